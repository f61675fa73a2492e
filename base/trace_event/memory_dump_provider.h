// A component that reports how much memory it holds implements MemoryDumpProvider and
// registers it once with the process-wide MemoryDumpManager; when a dump is taken each
// provider fills allocator dumps into the ProcessMemoryDump of the request.

#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_

#include <stdint.h>

namespace base {

class ProcessMemoryDump;

// How detailed a dump is.
enum class MemoryDumpLevelOfDetail : int32_t { kBackground = 0, kLight = 1, kDetailed = 2 };

struct MemoryDumpArgs {
  MemoryDumpLevelOfDetail level_of_detail = MemoryDumpLevelOfDetail::kDetailed;
};

class MemoryDumpProvider {
 public:
  struct Options {
    // Options byte of the registration: 1 when the provider may be dumped on any thread.
    uint8_t flags = 1;
  };

  virtual ~MemoryDumpProvider() = default;
  // Adds this provider's dumps to `dump`; returns false when it could not.
  virtual bool OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* dump) = 0;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
