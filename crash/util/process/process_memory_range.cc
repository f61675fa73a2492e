/*
 * Checks each request before reading: it is built as a CheckedAddressRange in the window's width
 * and refused unless valid and inside the window, so only in-window requests reach the borrowed
 * ProcessMemory.
 */
#include "crash/util/process/process_memory_range.h"

#include <limits>

#include "base/logging.h"

namespace snagwell {

bool ProcessMemoryRange::Initialize(const ProcessMemory* memory, bool is_64_bit) {
  memory_ = memory;
  // Base 0 with the width's largest size; in 32 bits the window covers 0 through 0xFFFFFFFE, since
  // a size of 2^32 does not fit the width.
  range_.SetRange(
      is_64_bit, 0,
      is_64_bit ? std::numeric_limits<uint64_t>::max() : std::numeric_limits<uint32_t>::max());
  if (!range_.IsValid()) {
    LOG(ERROR) << "invalid range";
    return false;
  }
  return true;
}

bool ProcessMemoryRange::Initialize(const ProcessMemoryRange& other) {
  memory_ = other.memory_;
  range_ = other.range_;
  if (!range_.IsValid()) {
    LOG(ERROR) << "invalid range";
    return false;
  }
  return true;
}

bool ProcessMemoryRange::RestrictRange(uint64_t base, uint64_t size) {
  // The narrowed range keeps the current width, so a 32-bit window cannot be narrowed to addresses
  // above 32 bits.
  const CheckedAddressRange narrowed(range_.Is64Bit(), base, size);
  if (!narrowed.IsValid() || !range_.ContainsRange(narrowed)) {
    LOG(ERROR) << "invalid range";
    return false;
  }
  range_ = narrowed;
  return true;
}

bool ProcessMemoryRange::Read(uint64_t address, size_t size, void* buffer) const {
  const CheckedAddressRange request(range_.Is64Bit(), address, size);
  // The check precedes any read, so a refused request costs no system call.
  if (!memory_ || !request.IsValid() || !range_.ContainsRange(request)) {
    LOG(ERROR) << "read out of range";
    return false;
  }
  return memory_->Read(address, size, buffer);
}

bool ProcessMemoryRange::ReadCStringSizeLimited(uint64_t address, size_t size,
                                                std::string* string) const {
  if (!memory_ || !range_.ContainsValue(address)) {
    LOG(ERROR) << "read out of range";
    return false;
  }
  // Never past the window's end.
  const uint64_t room = range_.End() - address;
  return memory_->ReadCStringSizeLimited(address, size < room ? size : static_cast<size_t>(room),
                                         string);
}

}  // namespace snagwell
