/*
 * Keeps a lock-guarded table of live shared-memory mappings, keyed by mapped address. As a
 * registered dump provider, it reports each mapping as a local "shared_memory/<id>" dump with
 * resident and virtual sizes. Each local dump is joined by an overridable ownership edge to a
 * global dump, whose identifier is the same in every process that maps the same id. The tracker is
 * one process-wide instance that registers itself on first use.
 */
#include "base/trace_event/shared_memory_tracker.h"

#include "base/hash/hash.h"
#include "base/immediate_crash.h"
#include "base/shared_memory/shared_memory_mapping.h"
#include "base/trace_event/memory_dump_manager.h"

namespace base {

// static
SharedMemoryTracker* SharedMemoryTracker::GetInstance() {
  // Never deleted; registration with the manager runs once, inside the one-time initialization.
  static SharedMemoryTracker* const tracker = [] {
    auto* created = new SharedMemoryTracker;
    MemoryDumpManager::GetInstance()->RegisterDumpProvider(created, "SharedMemoryTracker", nullptr);
    return created;
  }();
  return tracker;
}

// static
std::string SharedMemoryTracker::GetDumpNameForTracing(const Token& id) {
  return "shared_memory/" + id.ToString();
}

// static
uint64_t SharedMemoryTracker::GetGlobalDumpIdForTracing(const Token& id) {
  // Hashes the name without the process token, so every process that maps the same id gets the
  // same value; AddOwnershipEdges uses this hash for the global dump.
  return Sha1PrefixHash64(GetDumpNameForTracing(id));
}

// static
const MemoryAllocatorDump* SharedMemoryTracker::AddOwnershipEdges(void* mapped_address,
                                                                  size_t mapped_size,
                                                                  const Token& mapped_id,
                                                                  ProcessMemoryDump* dump) {
  const std::string name = GetDumpNameForTracing(mapped_id);
  // A second mapping with the same id finds the dump made for the first and adds nothing, so the
  // two sizes are not summed.
  if (MemoryAllocatorDump* existing = dump->GetAllocatorDump(name))
    return existing;

  const std::optional<size_t> counted =
      dump->CountResidentBytesInSharedMemory(mapped_address, mapped_size);
  // When the working set cannot be queried, the whole mapped size is reported as resident.
  const uint64_t resident = counted ? *counted : mapped_size;

  MemoryAllocatorDump* local = dump->CreateAllocatorDump(name);
  local->AddScalar("size", "bytes", resident);
  local->AddScalar("virtual_size", "bytes", mapped_size);

  MemoryAllocatorDump* global =
      dump->CreateSharedGlobalAllocatorDump(MemoryAllocatorDumpGuid(Sha1PrefixHash64(name)));
  global->AddScalar("size", "bytes", resident);

  // Overridable with importance 0, so an edge already stored for the local dump keeps precedence,
  // and a later strong edge replaces this one.
  dump->AddOverridableOwnershipEdge(local->guid(), global->guid(), /*importance=*/0);
  return local;
}

SharedMemoryTracker::SharedMemoryTracker() = default;
SharedMemoryTracker::~SharedMemoryTracker() = default;

void SharedMemoryTracker::IncrementMemoryUsage(const SharedMemoryMapping& mapping) {
  AutoLock hold(lock_);
  // Recording the same address again overwrites the earlier entry.
  usages_[mapping.memory()] = Usage{mapping.mapped_size(), mapping.guid()};
}

void SharedMemoryTracker::DecrementMemoryUsage(const SharedMemoryMapping& mapping) {
  AutoLock hold(lock_);
  auto it = usages_.find(mapping.memory());
  // Releasing an address that was never recorded ends the process.
  if (it == usages_.end())
    ImmediateCrash();
  usages_.erase(it);
}

bool SharedMemoryTracker::IsTracked(const void* mapped_address) const {
  AutoLock hold(lock_);
  return usages_.count(mapped_address) != 0;
}

bool SharedMemoryTracker::OnMemoryDump(const MemoryDumpArgs& /*args*/, ProcessMemoryDump* dump) {
  AutoLock hold(lock_);
  // The lock is held for the whole dump, so mappings cannot be added or removed during the loop;
  // the result is always true.
  for (const auto& [address, usage] : usages_) {
    AddOwnershipEdges(const_cast<void*>(address), static_cast<size_t>(usage.mapped_size),
                      usage.mapped_id, dump);
  }
  return true;
}

}  // namespace base
