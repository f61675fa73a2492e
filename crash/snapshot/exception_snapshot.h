// ExceptionSnapshot: the exception that a process snapshot was taken for.

#ifndef CRASH_SNAPSHOT_EXCEPTION_SNAPSHOT_H_
#define CRASH_SNAPSHOT_EXCEPTION_SNAPSHOT_H_

#include <stdint.h>

#include <vector>

#include "crash/snapshot/cpu_context.h"
#include "crash/snapshot/memory_snapshot.h"

namespace snagwell {

// Implementations describe one exception of a process snapshot; ExceptionSnapshotMinidump reads
// every value here from a minidump's exception stream.
class ExceptionSnapshot {
 public:
  virtual ~ExceptionSnapshot() = default;

  virtual const CPUContext* Context() const = 0;
  virtual uint64_t ThreadID() const = 0;
  virtual uint32_t ExceptionCode() const = 0;
  virtual uint32_t ExceptionFlags() const = 0;
  virtual uint64_t ExceptionAddress() const = 0;
  // In the minidump implementation, these are the record's first NumberParameters parameters, at
  // most 15.
  virtual const std::vector<uint64_t>& Codes() const = 0;
  // The minidump implementation always returns an empty list.
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_EXCEPTION_SNAPSHOT_H_
