// ProcessSubrangeReader: a named, bounded view of another process's memory. Every read of
// a module image (headers, sections, debug data, resources) goes through one, so a field of
// the image can never steer a read outside the module or the part of it being read.
//
//   snagwell::ProcessSubrangeReader image;
//   if (!image.Initialize(&memory, /*is_64_bit=*/true, base, size, "brelto.dll")) ...
//
// Messages are warnings that name the reader. One thread at a time.

#ifndef CRASH_SNAPSHOT_WIN_PROCESS_SUBRANGE_READER_H_
#define CRASH_SNAPSHOT_WIN_PROCESS_SUBRANGE_READER_H_

#include <stdint.h>

#include <string>

#include "crash/util/process/checked_address_range.h"
#include "crash/util/process/process_memory.h"

namespace snagwell {

class ProcessSubrangeReader {
 public:
  ProcessSubrangeReader() = default;

  // A reader over [base, base + size) of `memory` (borrowed), in the process's width.
  // False ("invalid range ... for <name>") when the range is not valid in that width.
  bool Initialize(const ProcessMemory* memory, bool is_64_bit, uint64_t base, uint64_t size,
                  const std::string& name);
  // A reader for part of `parent`'s range, named "<parent name> <sub_name>"; false when the
  // part is invalid or not inside the parent's range.
  bool InitializeSubrange(const ProcessSubrangeReader& parent, uint64_t base, uint64_t size,
                          const std::string& sub_name);

  // Reads exactly `size` bytes at `address`, which must lie inside the range.
  bool ReadMemory(uint64_t address, size_t size, void* into) const;
  // A NUL-terminated string inside the range, at most `limit` bytes before the NUL.
  bool ReadCString(uint64_t address, size_t limit, std::string* text) const;

  uint64_t Base() const { return range_.Base(); }
  uint64_t Size() const { return range_.Size(); }
  bool Is64Bit() const { return range_.Is64Bit(); }
  const std::string& name() const { return name_; }
  const ProcessMemory* memory() const { return memory_; }

 private:
  std::string name_;
  CheckedAddressRange range_;
  const ProcessMemory* memory_ = nullptr;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_PROCESS_SUBRANGE_READER_H_
