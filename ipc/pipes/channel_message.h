// File: ipc/pipes/channel_message.h
// DoviChannelMessage: the unit a channel writes. One heap buffer holds a header, a table of
// 32-bit handle slots and the payload; the handles that travel with the message ride beside
// it as DoviHandleInTransit values. Layout (little-endian):
//
//   0  u32  total size (header, slots and payload)
//   4  u16  normal: header size (16 + slot area); legacy: handle count (always 0)
//   6  u16  message type: 0 legacy, anything else normal (the channel's own messages use 1)
//   8  u16  normal only: handle slots in use
//   10      6 bytes of zero padding
//   16      normal only: the slot area, 4 bytes per reserved handle rounded up to 8
//   header size: payload (a legacy header is 8 bytes)
//
//   auto message = DoviChannelMessage::Create(/*payload_size=*/24, /*max_handles=*/1);
//   std::memcpy(message->payload(), bytes, 24);
//   message->SetHandles(std::move(handles));
//
// Broken invariants (a handle list longer than the reserved slots, a handle count that does
// not match a legacy header) are programming errors and stop the process.
// Thread-safety: a value, used by one thread at a time.
#ifndef IPC_PIPES_CHANNEL_MESSAGE_H_
#define IPC_PIPES_CHANNEL_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/pipes/handle_in_transit.h"
#include "ipc/pipes/platform_handle.h"

namespace dovi {

class DoviChannelMessage {
 public:
  static constexpr uint16_t kLegacyType = 0;
  static constexpr uint16_t kNormalType = 1;
  static constexpr size_t kNormalHeaderSize = 16;
  static constexpr size_t kLegacyHeaderSize = 8;

  // A normal message (type 1) whose capacity equals its payload size.
  static std::unique_ptr<DoviChannelMessage> Create(size_t payload_size, size_t max_handles);

  // `capacity` and `payload_size` count payload bytes; a legacy message (type 0) reserves no
  // handles. Allocation failure and a zero-sized buffer stop the process.
  DoviChannelMessage(size_t capacity, size_t payload_size, size_t max_handles,
                     uint16_t message_type);
  DoviChannelMessage(const DoviChannelMessage&) = delete;
  DoviChannelMessage& operator=(const DoviChannelMessage&) = delete;
  virtual ~DoviChannelMessage();

  // Sets the payload size to `new_payload_size`, growing the buffer to at least twice the old
  // payload capacity when it does not fit. Always true.
  virtual bool ExtendPayload(size_t new_payload_size);
  // The whole buffer in use: header, slots and payload.
  virtual const uint8_t* data() const { return data_.get(); }
  virtual uint8_t* mutable_data() { return data_.get(); }
  size_t allocated_length() const { return allocated_length_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  size_t max_handles() const { return max_handles_; }
  virtual size_t payload_capacity() const { return capacity_ - header_size(); }
  virtual bool has_handles() const;
  virtual bool is_legacy() const { return message_type() == kLegacyType; }

  uint16_t message_type() const;
  size_t header_size() const;
  uint8_t* payload() { return data_.get() + header_size(); }
  const uint8_t* payload() const { return data_.get() + header_size(); }
  size_t payload_size() const { return size_ - header_size(); }
  // The slot table (null for a message without reserved handles).
  const uint32_t* handle_slots() const { return slots_; }

  // Attaches `handles`; each slot gets the low 32 bits of the handle's remote value when it
  // has one, else of its local value.
  virtual void SetHandles(std::vector<DoviHandleInTransit> handles);
  virtual void SetHandles(std::vector<DoviPlatformHandle> handles);
  // Moves the attached handles out.
  virtual std::vector<DoviHandleInTransit> TakeHandles();
  const std::vector<DoviHandleInTransit>& handles() const { return handles_; }

 private:
  void WriteU32(size_t offset, uint32_t value);
  void WriteU16(size_t offset, uint16_t value);
  uint16_t ReadU16(size_t offset) const;

  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  size_t allocated_length_ = 0;
  size_t capacity_ = 0;
  const size_t max_handles_;
  std::vector<DoviHandleInTransit> handles_;
  uint32_t* slots_ = nullptr;
};

// A received message checked against the layout above. `handle_values` are the slot values
// in use (never adopted here: only the caller knows whether they name its own handles).
struct ParsedChannelMessage {
  uint16_t message_type = 0;
  size_t payload_offset = 0;
  size_t payload_size = 0;
  std::vector<uint32_t> handle_values;
};

// The largest message a channel reads from a peer, and so the largest it writes.
inline constexpr size_t kMaxChannelMessageSize = 16 * 1024 * 1024;

// Whether a normal message of `payload_size` bytes with `num_handles` handle slots stays within
// kMaxChannelMessageSize.
constexpr bool FitsChannelMessage(size_t payload_size, size_t num_handles) {
  if (payload_size > kMaxChannelMessageSize || num_handles > kMaxChannelMessageSize / 4)
    return false;
  const size_t header = DoviChannelMessage::kNormalHeaderSize + (num_handles * 4 + 7) / 8 * 8;
  return header + payload_size <= kMaxChannelMessageSize;
}

// Checks `size` bytes read from a peer: the total size matches, the header fits, a legacy
// message carries no handles, a normal header is 16 bytes plus a slot area of a multiple of
// 8 that holds the slots in use, and every slot in use names a real handle, each once.
// False for anything else (the channel reports malformed data).
bool ParseChannelMessage(const uint8_t* data, size_t size, ParsedChannelMessage* out);

}  // namespace dovi

#endif  // IPC_PIPES_CHANNEL_MESSAGE_H_
