// File: tracing/encoding/proto_message.h
//
// The compact protobuf message writer: fields are appended in order straight into the memory
// of a `ChunkedStreamWriter`, with no message object built first. Nested messages open and
// close like a stack: `BeginNestedMessage` reserves 4 bytes for the child's length, which is
// written when the child ends (compacted to one byte when the body is at most 127 bytes and
// stayed in one range). Writing anything to a parent ends its open child, whose pointer must
// not be used again.
//
//   HeapBufferedProtoMessage msg;
//   msg->AppendVarInt(1, 42u);
//   ProtoMessage* child = msg->BeginNestedMessage(2);
//   child->AppendString(1, "name");
//   std::vector<uint8_t> bytes = msg.SerializeAsBytes();
//
// Thread-safety: none; a message, its writer and arena are used by one thread at a time.

#ifndef TRACING_ENCODING_PROTO_MESSAGE_H_
#define TRACING_ENCODING_PROTO_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "tracing/encoding/chunked_stream_writer.h"
#include "tracing/encoding/proto_utils.h"

namespace lumetra {

class ProtoMessageArena;

class ProtoMessage {
 public:
  enum State : uint8_t { kOpen = 0, kFinalized = 1, kFinalizedCompacted = 2 };

  ProtoMessage() = default;
  ProtoMessage(const ProtoMessage&) = delete;
  ProtoMessage& operator=(const ProtoMessage&) = delete;

  // Binds the message to |writer| and |arena| and clears it, for a new root or reuse.
  void Reset(ChunkedStreamWriter* writer, ProtoMessageArena* arena);

  // Inlined at every call: the common case is a few instructions.
  __attribute__((always_inline)) void AppendVarInt(uint32_t field_id, uint64_t value) {
    EndOpenChild();
    if (stream_writer_->bytes_available() >= kMaxTagAndVarIntSize) {
      // Room for any tag and value: encoded in place, with no copy.
      uint8_t* begin = stream_writer_->write_ptr();
      uint8_t* end =
          proto_utils::WriteVarInt(proto_utils::MakeTag(field_id, proto_utils::kWireVarInt), begin);
      end = proto_utils::WriteVarInt(value, end);
      stream_writer_->Advance(static_cast<size_t>(end - begin));
      size_ += static_cast<uint32_t>(end - begin);
      return;
    }
    AppendVarIntNearRangeEnd(field_id, value);
  }
  __attribute__((always_inline)) void AppendVarInt(uint32_t field_id, uint32_t value) {
    AppendVarInt(field_id, static_cast<uint64_t>(value));
  }
  // Signed values are sign-extended to 64 bits: a negative value takes 10 bytes.
  __attribute__((always_inline)) void AppendVarInt(uint32_t field_id, int64_t value) {
    AppendVarInt(field_id, static_cast<uint64_t>(value));
  }
  __attribute__((always_inline)) void AppendVarInt(uint32_t field_id, int32_t value) {
    AppendVarInt(field_id, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  // Exactly one value byte (bools and values up to 127).
  void AppendTinyVarInt(uint32_t field_id, uint32_t value);
  void AppendFixed64(uint32_t field_id, uint64_t value);
  void AppendFixed64(uint32_t field_id, double value);
  void AppendFixed32(uint32_t field_id, uint32_t value);
  void AppendFixed32(uint32_t field_id, float value);
  void AppendBytes(uint32_t field_id, const void* data, uint32_t length);
  void AppendString(uint32_t field_id, const std::string& text) {
    AppendBytes(field_id, text.data(), static_cast<uint32_t>(text.size()));
  }
  void AppendString(uint32_t field_id, const char* text) {
    AppendBytes(field_id, text, static_cast<uint32_t>(strlen(text)));
  }
  // One length-delimited field made of |count| ranges in order; returns the summed length.
  size_t AppendScatteredBytes(uint32_t field_id, const ContiguousMemoryRange* ranges, size_t count);
  // Already encoded bytes, appended as they are.
  void AppendRawBytes(const std::string& bytes);
  void AppendRawBytes(const void* data, size_t length);

  // Opens a nested message of |field_id|; the child stays valid until this message writes
  // anything else, begins another child or ends.
  ProtoMessage* BeginNestedMessage(uint32_t field_id);

  // Ends the message: writes its length (when it has a size field) and returns its size.
  // Calling it again returns the same size and writes nothing.
  uint32_t Finalize();

  // Bytes written for this message so far (tags, values, reserved size fields, ended
  // children's bodies).
  uint32_t size() const { return size_; }
  State state() const { return static_cast<State>(state_); }
  bool is_finalized() const { return state_ != kOpen; }

  // The 4 bytes reserved for this message's length, or null. The owner of the memory may
  // redirect it before the length is written (a chunk handed away before the packet ends).
  uint8_t* size_field() const { return size_field_; }
  void set_size_field(uint8_t* size_field) { size_field_ = size_field; }

  ChunkedStreamWriter* stream_writer() const { return stream_writer_; }
  ProtoMessage* open_child() const { return open_child_; }

 private:
  friend class ProtoMessageArena;

  // A tag of a field id below 2^29 and a 64-bit varint.
  static constexpr size_t kMaxTagAndVarIntSize = 5 + proto_utils::kMaxVarIntSize;

  void EndOpenChild() {
    if (open_child_)
      EndNestedChild();
  }
  void EndNestedChild();
  // AppendVarInt when the current range may be too short: the field may straddle ranges.
  void AppendVarIntNearRangeEnd(uint32_t field_id, uint64_t value);
  void WriteSmallToStream(const uint8_t (&buffer)[ChunkedStreamWriter::kSmallWriteSize],
                          size_t length) {
    stream_writer_->WriteSmall(buffer, length);
    size_ += static_cast<uint32_t>(length);
  }
  void WriteToStream(const uint8_t* data, size_t length) {
    stream_writer_->WriteBytes(data, length);
    size_ += static_cast<uint32_t>(length);
  }

  ChunkedStreamWriter* stream_writer_ = nullptr;
  ProtoMessageArena* arena_ = nullptr;
  ProtoMessage* open_child_ = nullptr;
  uint8_t* size_field_ = nullptr;
  uint32_t size_ = 0;
  uint8_t state_ = kOpen;
};

// Nested-message slots, handed out and given back in stack order from blocks of 16; the last
// block of the list is kept when its slots are given back.
class ProtoMessageArena {
 public:
  static constexpr uint32_t kSlotsPerBlock = 16;

  ProtoMessageArena();
  ~ProtoMessageArena();
  ProtoMessageArena(const ProtoMessageArena&) = delete;
  ProtoMessageArena& operator=(const ProtoMessageArena&) = delete;

  // A cleared slot for a nested message.
  ProtoMessage* NewMessage();
  // Gives back the slot handed out last.
  void ReleaseLastMessage();
  // Keeps the first |n| blocks (adding empty ones when there are fewer); callers pass 1 and
  // then clear the remaining block with ResetFirstBlockCount.
  void KeepFirstBlocks(size_t n);
  void ResetFirstBlockCount();
  void FreeAllBlocks();

  size_t block_count_for_testing() const;

 private:
  struct Block {
    Block* next = nullptr;
    ProtoMessage slots[kSlotsPerBlock];
    uint32_t count = 0;
  };
  void PushBlock();

  Block* head_ = nullptr;
};

// Told when a packet's message has been finalized through its handle.
class FinalizationListener {
 public:
  virtual ~FinalizationListener() = default;
  virtual void OnFinalized(ProtoMessage* message) = 0;
};

// What a trace writer hands out for one packet: the root message and who to tell when it
// ends.
struct PacketHandle {
  ProtoMessage* message = nullptr;
  FinalizationListener* listener = nullptr;

  ProtoMessage* operator->() const { return message; }
  // Finalizes the message (when there is one) and tells the listener.
  void Finish();
};

}  // namespace lumetra

#endif  // TRACING_ENCODING_PROTO_MESSAGE_H_
