// ProcessMemoryRange: a window of another process's memory that reads may not leave, 32 or
// 64 bits wide. The PE image reader and the library-info reader read through one, so a
// pointer found in client memory can never steer a read outside what the caller allowed.
//
//   snagwell::ProcessMemoryRange range;
//   range.Initialize(&memory, /*is_64_bit=*/true);
//   range.RestrictRange(module_base, module_size);
//   range.Read(address, sizeof(header), &header);  // false outside the module
//
// A small object over a borrowed reader; one thread at a time.

#ifndef CRASH_UTIL_PROCESS_PROCESS_MEMORY_RANGE_H_
#define CRASH_UTIL_PROCESS_PROCESS_MEMORY_RANGE_H_

#include "crash/util/process/checked_address_range.h"
#include "crash/util/process/process_memory.h"

namespace snagwell {

class ProcessMemoryRange {
 public:
  ProcessMemoryRange() = default;

  // A window over the whole address space of that width (`memory` borrowed).
  bool Initialize(const ProcessMemory* memory, bool is_64_bit);
  // A copy of `other`'s reader and window.
  bool Initialize(const ProcessMemoryRange& other);

  // Narrows the window to [base, base + size), which must lie inside it; otherwise logs
  // "invalid range" and keeps the window.
  bool RestrictRange(uint64_t base, uint64_t size);

  // ProcessMemory::Read inside the window only ("read out of range" otherwise, reading
  // nothing).
  bool Read(uint64_t address, size_t size, void* buffer) const;

  // A NUL-terminated string that lies inside the window within `size` bytes.
  bool ReadCStringSizeLimited(uint64_t address, size_t size, std::string* string) const;

  bool Is64Bit() const { return range_.Is64Bit(); }
  uint64_t Base() const { return range_.Base(); }
  uint64_t Size() const { return range_.Size(); }
  const ProcessMemory* memory() const { return memory_; }

 private:
  const ProcessMemory* memory_ = nullptr;
  CheckedAddressRange range_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_PROCESS_PROCESS_MEMORY_RANGE_H_
