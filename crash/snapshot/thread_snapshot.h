// ThreadSnapshot: one thread of a process snapshot.

#ifndef CRASH_SNAPSHOT_THREAD_SNAPSHOT_H_
#define CRASH_SNAPSHOT_THREAD_SNAPSHOT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "crash/snapshot/cpu_context.h"
#include "crash/snapshot/memory_snapshot.h"

namespace snagwell {

// Every member is a pure virtual const query.
class ThreadSnapshot {
 public:
  virtual ~ThreadSnapshot() = default;

  virtual const CPUContext* Context() const = 0;
  virtual const MemorySnapshot* Stack() const = 0;
  virtual uint64_t ThreadID() const = 0;
  virtual std::string ThreadName() const = 0;
  // Both are signed 32-bit; the minidump implementation converts its stored values with
  // static_cast.
  virtual int32_t SuspendCount() const = 0;
  virtual int32_t Priority() const = 0;
  // The thread environment block.
  virtual uint64_t ThreadSpecificDataAddress() const = 0;
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_THREAD_SNAPSHOT_H_
