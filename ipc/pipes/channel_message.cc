/*
 * Builds and checks the byte frames a channel sends: one heap buffer holding a header, a table of
 * 32-bit handle slots and the payload, with the handle objects held beside it. The constructor
 * lays out the header and marks every reserved slot empty. ExtendPayload then resizes the payload,
 * and SetHandles writes the handle count and fills the slot table from the attached handles. The
 * slot pointer aliases the buffer, so it must be recomputed whenever the buffer is replaced.
 * ParseChannelMessage checks a received frame field by field and reports the slot values without
 * adopting them.
 */
#include "ipc/pipes/channel_message.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/container/flat_hash_set.h"

#include "base/immediate_crash.h"

namespace dovi {

namespace {

// Marks a reserved slot that holds no handle; any other value in the slot area is written by
// SetHandles.
constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;

size_t SlotAreaSize(size_t max_handles) {
  // Four bytes per handle, rounded up to a multiple of 8: 1 handle gives 11 & ~7 = 8, and 3
  // handles give 19 & ~7 = 16.
  return (max_handles * 4 + 7) & ~static_cast<size_t>(7);
}

uint32_t LoadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

uint16_t LoadU16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

std::unique_ptr<DoviChannelMessage> DoviChannelMessage::Create(size_t payload_size,
                                                               size_t max_handles) {
  return std::make_unique<DoviChannelMessage>(payload_size, payload_size, max_handles, kNormalType);
}

DoviChannelMessage::DoviChannelMessage(size_t capacity, size_t payload_size, size_t max_handles,
                                       uint16_t message_type)
    : max_handles_(message_type == kLegacyType ? 0 : max_handles) {
  // A legacy message is built without handle reservations.
  if (message_type == kLegacyType && max_handles != 0)
    base::ImmediateCrash();
  // A normal header is 16 bytes plus the slot area, so one reserved handle gives 24.
  const size_t header_size = message_type == kLegacyType
                                 ? kLegacyHeaderSize
                                 : kNormalHeaderSize + SlotAreaSize(max_handles_);
  // The header size must fit the 16-bit field at offset 4.
  if (header_size > 0xFFFF)
    base::ImmediateCrash();
  capacity_ = capacity + header_size;
  size_ = payload_size + header_size;
  // A sum that wraps shows up as capacity_ < header_size, and size_ > capacity_ means payload_size
  // exceeded capacity. The 32-bit limit keeps the size field at offset 0 exact.
  if (capacity_ == 0 || capacity_ < header_size || size_ > capacity_ || capacity_ > 0xFFFFFFFFu)
    base::ImmediateCrash();
  data_.reset(new uint8_t[capacity_]);
  allocated_length_ = capacity_;
  // Only the header and slot area are zeroed, which keeps the padding at 8..15 zero; the payload
  // bytes are left as allocated.
  std::memset(data_.get(), 0, header_size);
  WriteU32(0, static_cast<uint32_t>(size_));
  WriteU16(6, message_type);
  // In a legacy header, offset 4 is the handle count rather than the header size.
  WriteU16(4, message_type == kLegacyType ? 0 : static_cast<uint16_t>(header_size));
  if (max_handles_ > 0) {
    // slots_ points into data_ and is valid only until ExtendPayload replaces the buffer.
    slots_ = reinterpret_cast<uint32_t*>(data_.get() + kNormalHeaderSize);
    for (size_t i = 0; i < max_handles_; ++i)
      slots_[i] = kEmptySlot;
  }
}

DoviChannelMessage::~DoviChannelMessage() {
  slots_ = nullptr;
}

uint16_t DoviChannelMessage::message_type() const {
  return ReadU16(6);
}

size_t DoviChannelMessage::header_size() const {
  return is_legacy() ? kLegacyHeaderSize : ReadU16(4);
}

bool DoviChannelMessage::has_handles() const {
  // The handle count is at offset 4 in a legacy header and at offset 8 in a normal one.
  return is_legacy() ? ReadU16(4) != 0 : ReadU16(8) != 0;
}

bool DoviChannelMessage::ExtendPayload(size_t new_payload_size) {
  const size_t header = header_size();
  const size_t payload_capacity = capacity_ - header;
  if (new_payload_size > payload_capacity) {
    // Growth is at least doubling: with a 24-byte header and 16 payload bytes of capacity, a
    // request for 20 gives 24 + max(20, 32) = 56.
    const size_t new_capacity = header + std::max(new_payload_size, 2 * payload_capacity);
    if (new_capacity > 0xFFFFFFFFu)
      base::ImmediateCrash();
    std::unique_ptr<uint8_t[]> grown(new uint8_t[new_capacity]);
    // The whole old buffer is copied, so the header, the slot values and the payload survive the
    // move.
    std::memcpy(grown.get(), data_.get(), capacity_);
    data_ = std::move(grown);
    capacity_ = new_capacity;
    allocated_length_ = new_capacity;
    if (max_handles_ > 0)
      slots_ = reinterpret_cast<uint32_t*>(data_.get() + kNormalHeaderSize);
  }
  // A smaller size is accepted too; only size_ and the size field move, and the buffer is kept.
  size_ = header + new_payload_size;
  WriteU32(0, static_cast<uint32_t>(size_));
  return true;
}

void DoviChannelMessage::SetHandles(std::vector<DoviHandleInTransit> handles) {
  if (is_legacy()) {
    // For a legacy message the list must match the count at offset 4, or be empty when that count
    // is 0. The slot table is not touched.
    const uint16_t expected = ReadU16(4);
    if (expected != 0 ? handles.size() != expected : !handles.empty())
      base::ImmediateCrash();
    handles_ = std::move(handles);
    return;
  }
  // A normal message with no reserved slots accepts only an empty list and keeps no handles.
  if (max_handles_ == 0) {
    if (!handles.empty())
      base::ImmediateCrash();
    return;
  }
  if (handles.size() > max_handles_)
    base::ImmediateCrash();
  WriteU16(8, static_cast<uint16_t>(handles.size()));
  handles_ = std::move(handles);
  // The whole slot area is zeroed first, so reserved slots beyond the list read 0 rather than
  // kEmptySlot.
  std::memset(data_.get() + kNormalHeaderSize, 0, header_size() - kNormalHeaderSize);
  for (size_t i = 0; i < handles_.size(); ++i)
    slots_[i] = static_cast<uint32_t>(handles_[i].value_for_slot());
}

void DoviChannelMessage::SetHandles(std::vector<DoviPlatformHandle> handles) {
  // Each platform handle becomes an in-transit handle, and the other overload applies the same
  // checks.
  std::vector<DoviHandleInTransit> in_transit;
  in_transit.reserve(handles.size());
  for (DoviPlatformHandle& handle : handles)
    in_transit.emplace_back(std::move(handle));
  SetHandles(std::move(in_transit));
}

std::vector<DoviHandleInTransit> DoviChannelMessage::TakeHandles() {
  // This leaves an empty list but does not change the slot area or the count at offset 8.
  return std::exchange(handles_, {});
}

void DoviChannelMessage::WriteU32(size_t offset, uint32_t value) {
  std::memcpy(data_.get() + offset, &value, sizeof(value));
}

void DoviChannelMessage::WriteU16(size_t offset, uint16_t value) {
  std::memcpy(data_.get() + offset, &value, sizeof(value));
}

uint16_t DoviChannelMessage::ReadU16(size_t offset) const {
  return LoadU16(data_.get() + offset);
}

bool ParseChannelMessage(const uint8_t* data, size_t size, ParsedChannelMessage* out) {
  // The size field must equal the exact byte count, so a frame never claims bytes past the end of
  // the buffer.
  if (data == nullptr || size < DoviChannelMessage::kLegacyHeaderSize ||
      size > kMaxChannelMessageSize || LoadU32(data) != size) {
    return false;
  }
  // Results are built in a local object and moved out only on success, so *out is left as it was
  // on every refusal.
  ParsedChannelMessage parsed;
  parsed.message_type = LoadU16(data + 6);
  if (parsed.message_type == DoviChannelMessage::kLegacyType) {
    // Legacy messages never carry handles.
    if (LoadU16(data + 4) != 0)
      return false;
    parsed.payload_offset = DoviChannelMessage::kLegacyHeaderSize;
  } else {
    if (size < DoviChannelMessage::kNormalHeaderSize)
      return false;
    const size_t header_size = LoadU16(data + 4);
    // These checks keep the header inside the frame and make the slot area a multiple of 8, so the
    // payload offset can never pass size.
    if (header_size < DoviChannelMessage::kNormalHeaderSize || header_size > size ||
        (header_size - DoviChannelMessage::kNormalHeaderSize) % 8 != 0) {
      return false;
    }
    const size_t slots_in_use = LoadU16(data + 8);
    // The count is at most 65535, so the product cannot overflow; the slots in use must fit within
    // the slot area.
    if (slots_in_use * 4 > header_size - DoviChannelMessage::kNormalHeaderSize)
      return false;
    // One pass: a set of the values seen so far answers each duplicate test in constant time
    // (a header holds up to 16,378 slots; a search of the values before each would be
    // quadratic in a peer-chosen count).
    absl::flat_hash_set<uint32_t> seen;
    seen.reserve(slots_in_use);
    parsed.handle_values.reserve(slots_in_use);
    for (size_t i = 0; i < slots_in_use; ++i) {
      const uint32_t value = LoadU32(data + DoviChannelMessage::kNormalHeaderSize + 4 * i);
      // insert returns false in .second when the value was already seen; values that
      // IsRealHandleValue rejects are refused too.
      if (!IsRealHandleValue(value) || !seen.insert(value).second)
        return false;
      parsed.handle_values.push_back(value);
    }
    parsed.payload_offset = header_size;
  }
  // This cannot underflow, because payload_offset is 8 with size of at least 8, or a header size
  // already checked to be no larger than size.
  parsed.payload_size = size - parsed.payload_offset;
  *out = std::move(parsed);
  return true;
}

}  // namespace dovi
