// CaptureMemory: the memory that a thread's registers and stack point to, added to a
// snapshot as ranges around each plausible pointer, within a byte budget.

#ifndef CRASH_SNAPSHOT_CAPTURE_MEMORY_H_
#define CRASH_SNAPSHOT_CAPTURE_MEMORY_H_

#include <stdint.h>

#include <vector>

#include "crash/snapshot/cpu_context.h"
#include "crash/snapshot/memory_snapshot.h"
#include "crash/util/process/checked_address_range.h"

namespace snagwell {

class CaptureMemory {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual bool Is64Bit() const = 0;
    virtual bool ReadMemory(uint64_t address, uint64_t size, void* buffer) const = 0;
    virtual std::vector<CheckedAddressRange> GetReadableRanges(
        const CheckedAddressRange& range) const = 0;
    virtual void AddNewMemorySnapshot(const CheckedAddressRange& range) = 0;
  };

  // Below a candidate value and the candidate range's length.
  static constexpr uint64_t kBytesBefore = 128;
  static constexpr uint64_t kRangeSize = 512;

  // Around the instruction pointer and the general registers (never the stack pointer).
  static void PointedToByContext(const CPUContext& context, Delegate* delegate);
  // Around every pointer-sized word of `memory`.
  static void PointedToByMemoryRange(const MemorySnapshot& memory, Delegate* delegate);
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_CAPTURE_MEMORY_H_
