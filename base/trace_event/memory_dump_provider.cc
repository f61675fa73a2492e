/*
 * Windows implementation of the dump data types and a plain provider list. Named dumps live in a
 * map and get process-local identifiers from a counter. Global dumps are keyed by an identifier
 * the caller supplies. Ownership edges are stored by source identifier, and resident pages of a
 * range are counted with QueryWorkingSetEx.
 */
#include "base/trace_event/memory_dump_provider.h"

#include <windows.h>

#include <psapi.h>

#include <utility>

namespace base {

void AllocatorDump::AddScalar(const char* name, const char* units, uint64_t value) {
  entries_.push_back(Entry{name, units, value});
}

// Returns the first entry with the name, whatever its units.
std::optional<uint64_t> AllocatorDump::GetScalar(const std::string& name) const {
  for (const Entry& entry : entries_) {
    if (entry.name == name)
      return entry.value;
  }
  return std::nullopt;
}

ProcessMemoryDump::ProcessMemoryDump(const MemoryDumpArgs& args) : args_(args) {}
ProcessMemoryDump::~ProcessMemoryDump() = default;

AllocatorDump* ProcessMemoryDump::FindAllocatorDump(const std::string& name) const {
  auto it = allocator_dumps_.find(name);
  return it == allocator_dumps_.end() ? nullptr : it->second.get();
}

// operator[] inserts an empty slot for a new name. Only that case builds a dump and consumes the
// next identifier, so asking twice for one name returns the same dump and the same identifier.
AllocatorDump* ProcessMemoryDump::CreateAllocatorDump(const std::string& name) {
  auto& slot = allocator_dumps_[name];
  if (!slot) {
    // Process-local identifiers never collide with each other; global ones are content
    // hashes chosen by the caller.
    slot = std::make_unique<AllocatorDump>(name, next_local_guid_++);
  }
  return slot.get();
}

AllocatorDump* ProcessMemoryDump::CreateGlobalAllocatorDump(uint64_t guid) {
  auto& slot = global_dumps_[guid];
  // The name is "global/" followed by the identifier in decimal, for example "global/42".
  if (!slot)
    slot = std::make_unique<AllocatorDump>("global/" + std::to_string(guid), guid);
  return slot.get();
}

AllocatorDump* ProcessMemoryDump::GetGlobalAllocatorDump(uint64_t guid) const {
  auto it = global_dumps_.find(guid);
  return it == global_dumps_.end() ? nullptr : it->second.get();
}

void ProcessMemoryDump::AddOverridableOwnershipEdge(uint64_t source, uint64_t target,
                                                    int importance) {
  edges_.emplace(source, Edge{target, importance, /*overridable=*/true});
}

std::optional<ProcessMemoryDump::Edge> ProcessMemoryDump::GetOwnershipEdge(
    uint64_t source) const {
  auto it = edges_.find(source);
  if (it == edges_.end())
    return std::nullopt;
  return it->second;
}

// The start is rounded down to a page boundary and the end rounded up. For example, with 4096-byte
// pages, start 0x1010 and size 0x2000 give begin 0x1000 and end 0x3010. That is (0x2010 + 0xFFF) /
// 0x1000 = 3 pages queried.
std::optional<size_t> ProcessMemoryDump::CountResidentBytesInSharedMemory(void* start,
                                                                          size_t size) {
  SYSTEM_INFO info = {};
  ::GetSystemInfo(&info);
  const uintptr_t page = info.dwPageSize;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(start) + size;
  const size_t pages = (end - begin + page - 1) / page;
  // This is reached only for a zero size at a page-aligned start. An unaligned zero-size range
  // still queries one page.
  if (pages == 0)
    return 0;
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> query(pages);
  for (size_t i = 0; i < pages; ++i)
    query[i].VirtualAddress = reinterpret_cast<void*>(begin + i * page);
  // A failed query returns nothing rather than 0, so callers can tell an error apart from no
  // resident pages.
  if (!::QueryWorkingSetEx(::GetCurrentProcess(), query.data(),
                           static_cast<DWORD>(query.size() * sizeof(query[0])))) {
    return std::nullopt;
  }
  size_t resident = 0;
  for (const auto& entry : query) {
    // Whole pages are counted, so the result can exceed `size` when the range only partly covers
    // its first or last page.
    if (entry.VirtualAttributes.Valid)
      resident += page;
  }
  return resident;
}

// static
MemoryDumpRegistry* MemoryDumpRegistry::Get() {
  // Created on first use and never deleted.
  static MemoryDumpRegistry* const registry = new MemoryDumpRegistry;
  return registry;
}

void MemoryDumpRegistry::RegisterProvider(MemoryDumpProvider* provider, const char* name,
                                          SequencedTaskRunner* task_runner,
                                          MemoryDumpProvider::Options options) {
  AutoLock hold(lock_);
  // Registrations are appended without a duplicate check, so the same name can be listed more than
  // once.
  providers_.push_back(Registration{provider, name, task_runner, options});
}

bool MemoryDumpRegistry::IsRegistered(const std::string& name) const {
  AutoLock hold(lock_);
  for (const Registration& r : providers_) {
    if (r.name == name)
      return true;
  }
  return false;
}

// Pointers are copied under the lock and the providers are called after it is released. Providers
// with a task runner are skipped, and there is no background filtering or failure tracking.
bool MemoryDumpRegistry::DumpProvidersOnAnyThread(ProcessMemoryDump* dump) {
  std::vector<MemoryDumpProvider*> providers;
  {
    AutoLock hold(lock_);
    for (const Registration& r : providers_) {
      if (!r.task_runner)
        providers.push_back(r.provider);
    }
  }
  bool ok = true;
  for (MemoryDumpProvider* provider : providers)
    ok = provider->OnMemoryDump(dump->dump_args(), dump) && ok;
  return ok;
}

}  // namespace base
