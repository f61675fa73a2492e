/*
 * Bounds each read of another process's memory to one address range. Initialize checks the range
 * in the process's width and borrows the memory object. InitializeSubrange narrows a parent's
 * range and joins the two names. Both read methods reject a request that leaves the range before
 * memory is touched, and a reader never initialized has no memory object, so every read on it
 * fails.
 */
#include "crash/snapshot/win/process_subrange_reader.h"

#include "base/logging.h"

namespace snagwell {

bool ProcessSubrangeReader::Initialize(const ProcessMemory* memory, bool is_64_bit, uint64_t base,
                                       uint64_t size, const std::string& name) {
  range_.SetRange(is_64_bit, base, size);
  if (!range_.IsValid()) {
    LOG(WARNING) << "invalid range " << range_.AsString() << " for " << name;
    return false;
  }
  name_ = name;
  memory_ = memory;
  return true;
}

bool ProcessSubrangeReader::InitializeSubrange(const ProcessSubrangeReader& parent, uint64_t base,
                                               uint64_t size, const std::string& sub_name) {
  const std::string name = parent.name_ + " " + sub_name;
  if (!Initialize(parent.memory_, parent.Is64Bit(), base, size, name))
    return false;
  if (!parent.range_.ContainsRange(range_)) {
    LOG(WARNING) << "range " << range_.AsString() << " outside of  range "
                 << parent.range_.AsString() << " for " << name;
    return false;
  }
  return true;
}

bool ProcessSubrangeReader::ReadMemory(uint64_t address, size_t size, void* into) const {
  // Checking the request as a range first catches an address plus size that wraps past the
  // process's width.
  const CheckedAddressRange request(range_.Is64Bit(), address, size);
  if (!request.IsValid()) {
    LOG(WARNING) << "invalid read range " << request.AsString();
    return false;
  }
  if (!memory_ || !range_.ContainsRange(request)) {
    LOG(WARNING) << "attempt to read outside of " << name_ << " range " << range_.AsString()
                 << " at range " << request.AsString();
    return false;
  }
  return memory_->Read(address, size, into);
}

bool ProcessSubrangeReader::ReadCString(uint64_t address, size_t limit, std::string* text) const {
  if (!memory_ || !range_.ContainsValue(address)) {
    LOG(WARNING) << "attempt to read outside of " << name_ << " range " << range_.AsString()
                 << " at 0x" << std::hex << address;
    return false;
  }
  // ContainsValue leaves at least one byte of room, and the limit is cut to it: with End 0x2000,
  // address 0x1FF0 and limit 64, the read stops after 16 bytes.
  const uint64_t room = range_.End() - address;
  return memory_->ReadCStringSizeLimited(address, limit < room ? limit : static_cast<size_t>(room),
                                         text);
}

}  // namespace snagwell
