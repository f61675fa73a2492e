// SharedMemoryTracker: the process's live shared-memory mappings, reported in memory dumps.
// For every mapping it adds a process-local allocator dump and a global dump shared between
// processes, linked by an ownership edge, so that a consumer attributes shared memory once.
// Thread-safe: every access holds the tracker's lock.

#ifndef BASE_TRACE_EVENT_SHARED_MEMORY_TRACKER_H_
#define BASE_TRACE_EVENT_SHARED_MEMORY_TRACKER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "base/synchronization/lock.h"
#include "base/token.h"
#include "base/trace_event/memory_dump_provider.h"
#include "base/trace_event/process_memory_dump.h"

namespace base {

class SharedMemoryMapping;

class SharedMemoryTracker : public MemoryDumpProvider {
 public:
  // The tracker, created (and registered as the memory-dump provider "SharedMemoryTracker")
  // on first use; never destroyed.
  static SharedMemoryTracker* GetInstance();

  // The name of a mapping's dumps: "shared_memory/" and the id's 32 hexadecimal digits.
  static std::string GetDumpNameForTracing(const Token& id);
  // The identifier of the global dump shared by every process that maps `id`.
  static uint64_t GetGlobalDumpIdForTracing(const Token& id);

  // Adds the dumps of one mapping (address, size, id) to `dump`, or returns the existing local
  // dump when one of that name is already there.
  static const MemoryAllocatorDump* AddOwnershipEdges(void* mapped_address, size_t mapped_size,
                                                      const Token& mapped_id,
                                                      ProcessMemoryDump* dump);

  SharedMemoryTracker(const SharedMemoryTracker&) = delete;
  SharedMemoryTracker& operator=(const SharedMemoryTracker&) = delete;

  // Records a new mapping under its mapped address.
  void IncrementMemoryUsage(const SharedMemoryMapping& mapping);
  // Removes the mapping's record; a mapping that is not tracked is a fatal error.
  void DecrementMemoryUsage(const SharedMemoryMapping& mapping);
  // Whether a mapping is recorded at `mapped_address`.
  bool IsTracked(const void* mapped_address) const;

  // Adds the dumps of every tracked mapping, in address order. Always true.
  bool OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* dump) override;

 private:
  struct Usage {
    uint64_t mapped_size;
    Token mapped_id;
  };

  SharedMemoryTracker();
  ~SharedMemoryTracker() override;

  mutable Lock lock_;
  std::map<const void*, Usage> usages_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_SHARED_MEMORY_TRACKER_H_
