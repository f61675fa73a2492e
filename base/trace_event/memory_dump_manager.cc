/*
 * Keeps registered providers as shared ProviderInfo references in a set ordered by Comparator.
 * Registration builds the record outside lock_ and inserts it under the lock. A dump copies the
 * chosen references under the lock, calls each provider with the lock released, and retakes it
 * only to update that provider's failure count. A scoped test object swaps in a separate manager
 * through an atomic pointer that GetInstance checks first.
 */
#include "base/trace_event/memory_dump_manager.h"

#include <functional>
#include <vector>

#include "base/trace_event/memory_infra_background_allowlist.h"
#include "base/trace_event/process_memory_dump.h"

namespace base {

MemoryDumpManager::ProviderInfo::ProviderInfo(MemoryDumpProvider* provider, const char* name,
                                              SequencedTaskRunner* task_runner,
                                              MemoryDumpProvider::Options options,
                                              bool allowed_in_background_mode)
    : provider(provider),
      name(name),
      task_runner(task_runner),
      options(options),
      allowed_in_background_mode(allowed_in_background_mode) {}

// Both keys use std::greater, so the order is descending. Two records with the same task runner
// and provider compare equivalent, so the set keeps only the first such registration.
bool MemoryDumpManager::ProviderInfo::Comparator::operator()(
    const ScopedRefPtr<ProviderInfo>& a, const ScopedRefPtr<ProviderInfo>& b) const {
  if (a->task_runner != b->task_runner)
    return std::greater<SequencedTaskRunner*>()(a->task_runner, b->task_runner);
  return std::greater<MemoryDumpProvider*>()(a->provider, b->provider);
}

// static
namespace {

// The manager of a ScopedInstanceForTesting, while one lives.
MemoryDumpManager* g_instance_for_testing = nullptr;

}  // namespace

// The shared manager is created once and never deleted. While a testing instance is installed, it
// takes precedence.
MemoryDumpManager* MemoryDumpManager::GetInstance() {
  static MemoryDumpManager* const manager = new MemoryDumpManager;
  MemoryDumpManager* const for_testing = __atomic_load_n(&g_instance_for_testing, __ATOMIC_ACQUIRE);
  return for_testing ? for_testing : manager;
}

// Installs a fresh manager and remembers the pointer it replaced.
MemoryDumpManager::ScopedInstanceForTesting::ScopedInstanceForTesting()
    : previous_(
          __atomic_exchange_n(&g_instance_for_testing, new MemoryDumpManager, __ATOMIC_ACQ_REL)) {}

MemoryDumpManager::ScopedInstanceForTesting::~ScopedInstanceForTesting() {
  // Puts the remembered pointer back and deletes the manager this object installed.
  delete __atomic_exchange_n(&g_instance_for_testing, previous_, __ATOMIC_ACQ_REL);
}

void MemoryDumpManager::RegisterDumpProvider(MemoryDumpProvider* provider, const char* name,
                                             SequencedTaskRunner* task_runner,
                                             MemoryDumpProvider::Options options) {
  // The allowlist is consulted before the lock is taken. When registrations are refused, the
  // record is simply released.
  ScopedRefPtr<ProviderInfo> info(new ProviderInfo(provider, name, task_runner, options,
                                                   IsMemoryDumpProviderInAllowlist(name)));
  AutoLock hold(lock_);
  if (refuse_registrations_)
    return;
  providers_.insert(std::move(info));
}

void MemoryDumpManager::RefuseRegistrationsForTesting() {
  AutoLock hold(lock_);
  refuse_registrations_ = true;
}

bool MemoryDumpManager::IsDumpProviderRegistered(const std::string& name) const {
  AutoLock hold(lock_);
  for (const auto& info : providers_) {
    if (info->name == name)
      return true;
  }
  return false;
}

bool MemoryDumpManager::IsAllowedInBackground(const std::string& name) const {
  AutoLock hold(lock_);
  for (const auto& info : providers_) {
    if (info->name == name)
      return info->allowed_in_background_mode;
  }
  return false;
}

// Background permission comes from the allowlist result stored at registration.
bool MemoryDumpManager::DumpProvidersWithoutTaskRunner(ProcessMemoryDump* dump) {
  const bool background = dump->dump_args().level_of_detail == MemoryDumpLevelOfDetail::kBackground;
  std::vector<ScopedRefPtr<ProviderInfo>> chosen;
  {
    AutoLock hold(lock_);
    for (const auto& info : providers_) {
      if (!info->task_runner && !info->disabled &&
          (!background || info->allowed_in_background_mode)) {
        chosen.push_back(info);
      }
    }
  }
  bool ok = true;
  // Providers run without lock_ held. The copied references keep each record alive for the whole
  // loop.
  for (const auto& info : chosen) {
    const bool dumped = info->provider->OnMemoryDump(dump->dump_args(), dump);
    AutoLock hold(lock_);
    // A success resets the failure count and a failure adds one. Because dumped is computed before
    // the && with ok, a failure does not stop the remaining providers from running.
    info->consecutive_failures = dumped ? 0 : info->consecutive_failures + 1;
    ok = ok && dumped;
  }
  return ok;
}

}  // namespace base
