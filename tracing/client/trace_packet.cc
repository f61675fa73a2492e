/*
 * Implements TracePacket, which collects slices whose sizes add up in size_. The packet is written
 * out either contiguously (CopyInto) or as a preamble followed by the slices. A move leaves the
 * source empty.
 */
#include "tracing/client/trace_packet.h"

#include <string.h>

#include "tracing/base/logging.h"
#include "tracing/encoding/proto_utils.h"

namespace lumetra {

TracePacket::TracePacket(TracePacket&& other) noexcept
    : slices_(std::move(other.slices_)), size_(other.size_), attributes_(other.attributes_) {
  // The moved-from packet is reset so it reports zero size and no attributes; preamble_ is not
  // carried over.
  other.slices_.clear();
  other.size_ = 0;
  other.attributes_ = 0;
}

TracePacket& TracePacket::operator=(TracePacket&& other) noexcept {
  // Without the guard, a self-move would clear the slices it had just kept.
  if (this != &other) {
    slices_ = std::move(other.slices_);
    size_ = other.size_;
    attributes_ = other.attributes_;
    other.slices_.clear();
    other.size_ = 0;
    other.attributes_ = 0;
  }
  return *this;
}

void TracePacket::AddSlice(Slice slice) {
  size_ += slice.size;
  slices_.push_back(std::move(slice));
}

void TracePacket::Clear() {
  slices_.clear();
  size_ = 0;
  attributes_ = 0;
}

std::pair<const uint8_t*, size_t> TracePacket::BuildPreamble() {
  preamble_[0] = 0x0A;
  // Example: size_ 300 gives the varint bytes 0xAC 0x02, so the preamble is 0x0A 0xAC 0x02 and its
  // length is 3.
  const uint8_t* end = proto_utils::WriteVarInt(size_, preamble_ + 1);
  return {preamble_, static_cast<size_t>(end - preamble_)};
}

void TracePacket::CopyInto(std::string* out) const {
  out->assign(size_, '\0');
  size_t pos = 0;
  for (const Slice& slice : slices_) {
    // The checked bound keeps the copy within the size_ bytes assigned above.
    LUMETRA_CHECK(pos + slice.size <= out->size());
    if (slice.size)
      memcpy(&(*out)[pos], slice.start, slice.size);
    pos += slice.size;
  }
}

}  // namespace lumetra
