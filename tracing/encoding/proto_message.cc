/*
 * Writes protobuf fields straight into a ChunkedStreamWriter. Each Append method first ends any
 * open nested child, then encodes the tag and value into a small stack buffer (or in place), hands
 * the bytes to the writer and adds their count to size_. BeginNestedMessage takes a child slot
 * from the arena, reserves a 4-byte length field for it and records it as open_child_. The child
 * is finalized and its slot given back, in stack order, when the parent next writes, begins
 * another child or finalizes. Finalize either shrinks that length to one byte by moving a short
 * body back, or writes a padded 4-byte varint.
 */
#include "tracing/encoding/proto_message.h"

#include <string.h>

namespace lumetra {

using proto_utils::MakeTag;
using proto_utils::WriteVarInt;

// A message reset here has no size field, so finalizing it writes no length; BeginNestedMessage
// sets size_field_ only after calling this.
void ProtoMessage::Reset(ChunkedStreamWriter* writer, ProtoMessageArena* arena) {
  stream_writer_ = writer;
  arena_ = arena;
  open_child_ = nullptr;
  size_field_ = nullptr;
  size_ = 0;
  state_ = kOpen;
}

// The field is staged in a stack buffer and handed to WriteSmallToStream, so it can land across a
// range boundary; EndOpenChild already ran in the inline caller.
void ProtoMessage::AppendVarIntNearRangeEnd(uint32_t field_id, uint64_t value) {
  uint8_t buffer[ChunkedStreamWriter::kSmallWriteSize];
  uint8_t* end = WriteVarInt(MakeTag(field_id, proto_utils::kWireVarInt), buffer);
  end = WriteVarInt(value, end);
  WriteSmallToStream(buffer, static_cast<size_t>(end - buffer));
}

// The value's low byte is stored with no continuation bit, so the result is a valid varint only
// for values up to 127; for example, field 3 with 1 gives 0x18 0x01.
void ProtoMessage::AppendTinyVarInt(uint32_t field_id, uint32_t value) {
  EndOpenChild();
  uint8_t buffer[ChunkedStreamWriter::kSmallWriteSize];
  uint8_t* end = WriteVarInt(MakeTag(field_id, proto_utils::kWireVarInt), buffer);
  *end++ = static_cast<uint8_t>(value);
  WriteSmallToStream(buffer, static_cast<size_t>(end - buffer));
}

// The buffer holds the tag and 8 raw value bytes, so the written length is the tag length plus 8.
void ProtoMessage::AppendFixed64(uint32_t field_id, uint64_t value) {
  EndOpenChild();
  uint8_t buffer[ChunkedStreamWriter::kSmallWriteSize];
  uint8_t* end = WriteVarInt(MakeTag(field_id, proto_utils::kWireFixed64), buffer);
  memcpy(end, &value, 8);  // little-endian target
  WriteSmallToStream(buffer, static_cast<size_t>(end - buffer) + 8);
}

// The double's bit pattern takes the integer path, and memcpy avoids reading it through a cast
// pointer.
void ProtoMessage::AppendFixed64(uint32_t field_id, double value) {
  uint64_t bits;
  memcpy(&bits, &value, 8);
  AppendFixed64(field_id, bits);
}

void ProtoMessage::AppendFixed32(uint32_t field_id, uint32_t value) {
  EndOpenChild();
  uint8_t buffer[ChunkedStreamWriter::kSmallWriteSize];
  uint8_t* end = WriteVarInt(MakeTag(field_id, proto_utils::kWireFixed32), buffer);
  memcpy(end, &value, 4);
  WriteSmallToStream(buffer, static_cast<size_t>(end - buffer) + 4);
}

// The float's bits are copied with memcpy and sent down the uint32_t path, as the double overload
// does.
void ProtoMessage::AppendFixed32(uint32_t field_id, float value) {
  uint32_t bits;
  memcpy(&bits, &value, 4);
  AppendFixed32(field_id, bits);
}

// Only the tag and length go through the small buffer; the payload is written separately, so it
// may be of any size. A length of 0 gives just the tag and 0x00.
void ProtoMessage::AppendBytes(uint32_t field_id, const void* data, uint32_t length) {
  EndOpenChild();
  uint8_t buffer[ChunkedStreamWriter::kSmallWriteSize];
  uint8_t* end = WriteVarInt(MakeTag(field_id, proto_utils::kWireLengthDelimited), buffer);
  end = WriteVarInt(length, end);
  WriteSmallToStream(buffer, static_cast<size_t>(end - buffer));
  WriteToStream(static_cast<const uint8_t*>(data), length);
}

// The ranges are summed before anything is written because the length prefix must come first; the
// varint carries that sum cast to 32 bits.
size_t ProtoMessage::AppendScatteredBytes(uint32_t field_id, const ContiguousMemoryRange* ranges,
                                          size_t count) {
  EndOpenChild();
  size_t total = 0;
  for (size_t i = 0; i < count; ++i)
    total += ranges[i].size();
  uint8_t buffer[ChunkedStreamWriter::kSmallWriteSize];
  uint8_t* end = WriteVarInt(MakeTag(field_id, proto_utils::kWireLengthDelimited), buffer);
  end = WriteVarInt(static_cast<uint32_t>(total), end);
  WriteSmallToStream(buffer, static_cast<size_t>(end - buffer));
  for (size_t i = 0; i < count; ++i)
    WriteToStream(ranges[i].begin, ranges[i].size());
  return total;
}

void ProtoMessage::AppendRawBytes(const std::string& bytes) {
  AppendRawBytes(bytes.data(), bytes.size());
}

// No tag is added, so the bytes must already form whole fields; they still count toward size_.
void ProtoMessage::AppendRawBytes(const void* data, size_t length) {
  EndOpenChild();
  WriteToStream(static_cast<const uint8_t*>(data), length);
}

// The tag and the 4 reserved bytes count toward this parent's size_, not the child's, so the
// child's size_ covers only its body.
ProtoMessage* ProtoMessage::BeginNestedMessage(uint32_t field_id) {
  EndOpenChild();
  uint8_t buffer[ChunkedStreamWriter::kSmallWriteSize];
  uint8_t* end = WriteVarInt(MakeTag(field_id, proto_utils::kWireLengthDelimited), buffer);
  WriteSmallToStream(buffer, static_cast<size_t>(end - buffer));
  // Slots are handed out and given back in stack order, which holds because EndOpenChild above has
  // already released any earlier child.
  ProtoMessage* child = arena_->NewMessage();
  child->Reset(stream_writer_, arena_);
  // Zeroed: a length that ends up written elsewhere (a patch) leaves 0 here, never old bytes.
  child->size_field_ = stream_writer_->ReserveBytes(proto_utils::kMessageLengthFieldSize);
  memset(child->size_field_, 0, proto_utils::kMessageLengthFieldSize);
  // EndNestedChild takes 3 of these bytes back off if the child compacts.
  size_ += proto_utils::kMessageLengthFieldSize;
  open_child_ = child;
  return child;
}

// For a child with a 2-byte body, the parent gets +4 at begin, +2 here and -3 for compaction, a
// net 3 bytes: one length byte plus the body.
void ProtoMessage::EndNestedChild() {
  ProtoMessage* child = open_child_;
  size_ += child->Finalize();
  if (child->state_ == kFinalizedCompacted)
    size_ -= proto_utils::kMessageLengthFieldSize - 1;
  // The child is the most recent slot because its own Finalize already ended any deeper child.
  arena_->ReleaseLastMessage();
  open_child_ = nullptr;
}

uint32_t ProtoMessage::Finalize() {
  // A second call returns the stored size and writes nothing.
  if (state_ != kOpen)
    return size_;
  EndOpenChild();
  // A root has no size field, so there is nothing to write.
  if (!size_field_) {
    state_ = kFinalized;
    return size_;
  }
  uint8_t* write_ptr = stream_writer_->write_ptr();
  // Compacts only when the length fits one varint byte, the body ends exactly at the write
  // pointer, and the length field lies in the current range. A 128-byte body, or one that crossed
  // into a new range, keeps 4 bytes.
  if (size_ <= 127 && size_field_ + proto_utils::kMessageLengthFieldSize + size_ == write_ptr &&
      size_field_ >= stream_writer_->cur_range_begin()) {
    // The body sits right behind its length field in one range: shift it 3 bytes back and
    // keep a one-byte length.
    memmove(size_field_ + 1, size_field_ + proto_utils::kMessageLengthFieldSize, size_);
    // Gives back the 3 freed bytes at the range end after the memmove.
    stream_writer_->Rewind(proto_utils::kMessageLengthFieldSize - 1);
    size_field_[0] = static_cast<uint8_t>(size_);
    state_ = kFinalizedCompacted;
  } else {
    // The padded varint keeps all 4 bytes valid; for example, 128 becomes 0x80 0x81 0x80 0x00.
    proto_utils::WriteRedundantVarInt(size_, size_field_);
    state_ = kFinalized;
  }
  // From here on, size_field() reports null.
  size_field_ = nullptr;
  return size_;
}

// One block exists up front, so the first 16 nested messages need no allocation.
ProtoMessageArena::ProtoMessageArena() {
  PushBlock();
}

ProtoMessageArena::~ProtoMessageArena() {
  FreeAllBlocks();
}

// New blocks go in front, so head_ is always the block currently handing out slots.
void ProtoMessageArena::PushBlock() {
  Block* block = new Block();
  block->next = head_;
  head_ = block;
}

// When the head block is full, a new one is pushed; for example, the 17th open level lands in a
// second block.
ProtoMessage* ProtoMessageArena::NewMessage() {
  if (!head_ || head_->count == kSlotsPerBlock)
    PushBlock();
  ProtoMessage* slot = &head_->slots[head_->count++];
  // The slot is left unbound; BeginNestedMessage binds it to its parent's writer and arena.
  slot->Reset(nullptr, nullptr);
  return slot;
}

// An emptied head block is deleted only if another block follows it, so the last block stays for
// reuse.
void ProtoMessageArena::ReleaseLastMessage() {
  --head_->count;
  if (head_->count == 0 && head_->next) {
    Block* next = head_->next;
    delete head_;
    head_ = next;
  }
}

// Walks n links from head_, creating missing blocks, then cuts the list there and deletes the
// rest; the slot counts of the kept blocks are not touched.
void ProtoMessageArena::KeepFirstBlocks(size_t n) {
  Block** link = &head_;
  for (size_t i = 0; i < n; ++i) {
    if (!*link)
      *link = new Block();
    link = &(*link)->next;
  }
  Block* rest = *link;
  *link = nullptr;
  while (rest) {
    Block* next = rest->next;
    delete rest;
    rest = next;
  }
}

// Only the head block's count is cleared, which matches callers keeping a single block.
void ProtoMessageArena::ResetFirstBlockCount() {
  if (head_)
    head_->count = 0;
}

void ProtoMessageArena::FreeAllBlocks() {
  while (head_) {
    Block* next = head_->next;
    delete head_;
    head_ = next;
  }
}

size_t ProtoMessageArena::block_count_for_testing() const {
  size_t count = 0;
  for (Block* block = head_; block; block = block->next)
    ++count;
  return count;
}

// The listener is told even when there is no message, and it receives null then.
void PacketHandle::Finish() {
  if (message)
    message->Finalize();
  if (listener)
    listener->OnFinalized(message);
}

}  // namespace lumetra
