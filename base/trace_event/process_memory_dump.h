// The dump of one process for one request: allocator dumps by absolute name, ownership edges
// between dump identifiers, and the level of detail that decides which names a background
// dump may carry. Filled by one thread at a time.

#ifndef BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
#define BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/token.h"
#include "base/trace_event/memory_allocator_dump.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {

class ProcessMemoryDump {
 public:
  struct MemoryAllocatorDumpEdge {
    MemoryAllocatorDumpGuid source;
    MemoryAllocatorDumpGuid target;
    int importance = 0;
    bool overridable = false;
  };

  explicit ProcessMemoryDump(const MemoryDumpArgs& args);
  ProcessMemoryDump(const ProcessMemoryDump&) = delete;
  ProcessMemoryDump& operator=(const ProcessMemoryDump&) = delete;
  virtual ~ProcessMemoryDump();

  // The token that makes this process's dump identifiers differ from other processes'.
  static const Token& GetProcessToken();

  const MemoryDumpArgs& dump_args() const { return args_; }

  // A dump named `absolute_name`; an existing dump of that name is returned instead. In a
  // background dump a name outside the allowlist gets the "discarded" dump, which belongs to
  // no map.
  MemoryAllocatorDump* CreateAllocatorDump(const std::string& absolute_name);
  MemoryAllocatorDump* GetAllocatorDump(const std::string& absolute_name) const;
  // The dump "global/<guid>", shared between processes; an existing one loses its weak flag.
  MemoryAllocatorDump* CreateSharedGlobalAllocatorDump(MemoryAllocatorDumpGuid guid);
  MemoryAllocatorDump* GetSharedGlobalAllocatorDump(MemoryAllocatorDumpGuid guid) const;

  void AddOwnershipEdge(MemoryAllocatorDumpGuid source, MemoryAllocatorDumpGuid target);
  void AddOverridableOwnershipEdge(MemoryAllocatorDumpGuid source, MemoryAllocatorDumpGuid target,
                                   int importance);
  // Creates "<target>/__<source guid>" and an ownership edge from `source` to it.
  void AddSuballocation(MemoryAllocatorDumpGuid source, const std::string& target_node_name);

  std::optional<MemoryAllocatorDumpEdge> GetOwnershipEdge(MemoryAllocatorDumpGuid source) const;

  const std::map<std::string, std::unique_ptr<MemoryAllocatorDump>>& allocator_dumps() const {
    return allocator_dumps_;
  }

  // Bytes of [start, start + size) in the working set (4 KiB pages, queried in chunks of at
  // most 8 MiB); nothing when the system cannot tell.
  static std::optional<size_t> CountResidentBytes(void* start, size_t size);
  // The same from `start` rounded down to its page. Virtual so that tests can choose it.
  virtual std::optional<size_t> CountResidentBytesInSharedMemory(void* start, size_t size);

 private:
  MemoryAllocatorDump* AddAllocatorDumpInternal(std::unique_ptr<MemoryAllocatorDump> dump);
  MemoryAllocatorDump* GetBlackHoleDump();

  const MemoryDumpArgs args_;
  std::map<std::string, std::unique_ptr<MemoryAllocatorDump>> allocator_dumps_;
  std::map<MemoryAllocatorDumpGuid, MemoryAllocatorDumpEdge> edges_;
  std::unique_ptr<MemoryAllocatorDump> black_hole_dump_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
