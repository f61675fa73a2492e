/*
 * Builds the memory dump of one process. Allocator dumps live in a map keyed by name, and their
 * identifiers come from a per-process random token plus the name. Ownership edges are kept one per
 * source identifier. In a background dump, every name outside the allowlist is routed to a single
 * discarded dump. Resident sizes come from querying the Windows working set one page at a time.
 */
#include "base/trace_event/process_memory_dump.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "base/trace_event/memory_infra_background_allowlist.h"

namespace base {
namespace {

constexpr size_t kPageSize = 4096;
// Each query covers at most 8 MiB, that is 2048 page entries, which bounds the size of the query
// vector.
constexpr size_t kMaxChunkSize = 8 * 1024 * 1024;

// The process token prefix makes the same name in two processes give different identifiers; shared
// global dumps skip this and use the caller's identifier.
MemoryAllocatorDumpGuid GuidForName(const std::string& absolute_name) {
  return MemoryAllocatorDumpGuid(ProcessMemoryDump::GetProcessToken().ToString() + ":" +
                                 absolute_name);
}

}  // namespace

ProcessMemoryDump::ProcessMemoryDump(const MemoryDumpArgs& args) : args_(args) {}
ProcessMemoryDump::~ProcessMemoryDump() = default;

// static
const Token& ProcessMemoryDump::GetProcessToken() {
  // Created once per process on first use; initialization of a function-local static is
  // thread-safe in C++11.
  static const Token token = Token::CreateRandom();
  return token;
}

MemoryAllocatorDump* ProcessMemoryDump::CreateAllocatorDump(const std::string& absolute_name) {
  return AddAllocatorDumpInternal(std::make_unique<MemoryAllocatorDump>(
      absolute_name, args_.level_of_detail, GuidForName(absolute_name)));
}

// Both plain and shared global dumps pass through here, so the background filter applies to both.
MemoryAllocatorDump* ProcessMemoryDump::AddAllocatorDumpInternal(
    std::unique_ptr<MemoryAllocatorDump> dump) {
  if (args_.level_of_detail == MemoryDumpLevelOfDetail::kBackground &&
      !IsMemoryAllocatorDumpNameInAllowlist(dump->absolute_name())) {
    return GetBlackHoleDump();
  }
  // try_emplace leaves an existing entry untouched. The new dump is then destroyed when this
  // function returns, and the earlier object is returned, so callers share one object per name.
  auto [it, inserted] = allocator_dumps_.try_emplace(dump->absolute_name());
  if (inserted)
    it->second = std::move(dump);
  return it->second.get();
}

// Made lazily and kept outside allocator_dumps_, so it never appears in allocator_dumps() and
// GetAllocatorDump("discarded") stays null. Every rejected name gets this one object.
MemoryAllocatorDump* ProcessMemoryDump::GetBlackHoleDump() {
  if (!black_hole_dump_) {
    black_hole_dump_ = std::make_unique<MemoryAllocatorDump>("discarded", args_.level_of_detail,
                                                             GuidForName("discarded"));
  }
  return black_hole_dump_.get();
}

MemoryAllocatorDump* ProcessMemoryDump::GetAllocatorDump(const std::string& absolute_name) const {
  auto it = allocator_dumps_.find(absolute_name);
  return it == allocator_dumps_.end() ? nullptr : it->second.get();
}

MemoryAllocatorDump* ProcessMemoryDump::CreateSharedGlobalAllocatorDump(
    MemoryAllocatorDumpGuid guid) {
  const std::string name = "global/" + guid.ToString();
  // Clearing kWeak on reuse lets a second creator of the same global dump make it strong, even
  // when an earlier caller marked it weak.
  if (MemoryAllocatorDump* existing = GetAllocatorDump(name)) {
    existing->clear_flags(MemoryAllocatorDump::kWeak);
    return existing;
  }
  return AddAllocatorDumpInternal(
      std::make_unique<MemoryAllocatorDump>(name, args_.level_of_detail, guid));
}

MemoryAllocatorDump* ProcessMemoryDump::GetSharedGlobalAllocatorDump(
    MemoryAllocatorDumpGuid guid) const {
  return GetAllocatorDump("global/" + guid.ToString());
}

// The target is replaced and the edge becomes non-overridable, but an existing importance above 0
// is kept. Worked: an overridable edge 1→2 with importance 5, then AddOwnershipEdge(1, 3), gives
// 1→3 with importance 5; an existing negative importance becomes 0.
void ProcessMemoryDump::AddOwnershipEdge(MemoryAllocatorDumpGuid source,
                                         MemoryAllocatorDumpGuid target) {
  int importance = 0;
  auto it = edges_.find(source);
  if (it != edges_.end())
    importance = std::max(importance, it->second.importance);
  edges_[source] = MemoryAllocatorDumpEdge{source, target, importance, false};
}

// try_emplace makes this a no-op when the source already has any edge, overridable or not, so the
// first edge stays.
void ProcessMemoryDump::AddOverridableOwnershipEdge(MemoryAllocatorDumpGuid source,
                                                    MemoryAllocatorDumpGuid target,
                                                    int importance) {
  edges_.try_emplace(source, MemoryAllocatorDumpEdge{source, target, importance, true});
}

void ProcessMemoryDump::AddSuballocation(MemoryAllocatorDumpGuid source,
                                         const std::string& target_node_name) {
  // Background dumps get neither the child dump nor the edge.
  if (args_.level_of_detail == MemoryDumpLevelOfDetail::kBackground)
    return;
  // Worked: source 0xfeed under "malloc/allocated_objects" names the child
  // "malloc/allocated_objects/__feed".
  MemoryAllocatorDump* child = CreateAllocatorDump(target_node_name + "/__" + source.ToString());
  AddOwnershipEdge(source, child->guid());
}

std::optional<ProcessMemoryDump::MemoryAllocatorDumpEdge> ProcessMemoryDump::GetOwnershipEdge(
    MemoryAllocatorDumpGuid source) const {
  auto it = edges_.find(source);
  if (it == edges_.end())
    return std::nullopt;
  return it->second;
}

// static
std::optional<size_t> ProcessMemoryDump::CountResidentBytes(void* start, size_t size) {
  // A zero size returns 0 without querying the system.
  if (size == 0)
    return 0;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(start);
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> query;
  query.reserve(kMaxChunkSize / kPageSize);
  size_t resident_pages = 0;
  // Each chunk rounds up to whole pages, so the total can exceed size. For example, a 10-byte
  // range counts as one page of 4096 bytes.
  for (size_t offset = 0; offset < size; offset += kMaxChunkSize) {
    const size_t chunk = std::min(kMaxChunkSize, size - offset);
    const size_t pages = (chunk + kPageSize - 1) / kPageSize;
    // assign resets every entry before the vector is reused, so attributes from the previous chunk
    // cannot carry over.
    query.assign(pages, PSAPI_WORKING_SET_EX_INFORMATION{});
    for (size_t i = 0; i < pages; ++i)
      query[i].VirtualAddress = reinterpret_cast<void*>(begin + offset + i * kPageSize);
    // A failure in any chunk abandons the whole count instead of returning a partial sum; PLOG
    // appends the last system error.
    if (!::K32QueryWorkingSetEx(::GetCurrentProcess(), query.data(),
                                static_cast<DWORD>(query.size() * sizeof(query[0])))) {
      PLOG(ERROR) << "CountResidentBytes";
      return std::nullopt;
    }
    for (const auto& entry : query) {
      // The Valid bit means the page was in the process working set at query time.
      if (entry.VirtualAttributes.Valid)
        ++resident_pages;
    }
  }
  return resident_pages * kPageSize;
}

std::optional<size_t> ProcessMemoryDump::CountResidentBytesInSharedMemory(void* start,
                                                                          size_t size) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(start);
  // Worked: an address 100 bytes into a page with size 10 becomes the page start with size 110,
  // which is one page, so 4096 bytes if that page is resident.
  const uintptr_t aligned = address & ~(uintptr_t{kPageSize} - 1);
  return CountResidentBytes(reinterpret_cast<void*>(aligned), size + (address - aligned));
}

}  // namespace base
