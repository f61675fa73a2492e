/*
 * Implements the decoding declared in the header. DecodeOneField is the single step every reader
 * shares: it reads a tag, checks the id and wire type, reads the value or the payload bounds, and
 * reports abort, skip or ok along with the position after the field. ProtoDecoder::ReadField loops
 * over it and passes over skips. TypedProtoDecoderBase::ParseAllFields runs it across the whole
 * buffer, filling slots by id and pushing earlier occurrences into an overflow region that
 * ExpandStorage grows on the heap. RepeatedIterator walks that overflow region and finishes at the
 * slot, which yields arrival order.
 */
#include "tracing/encoding/proto_decoder.h"

#include <algorithm>

#include "tracing/base/logging.h"

namespace lumetra {
namespace proto_decoder_internal {
namespace {

// Reads a varint of at most 10 bytes; false when the buffer ends inside it or an eleventh
// byte would be needed.
bool ReadVarInt(const uint8_t** p, const uint8_t* end, uint64_t* value) {
  uint64_t result = 0;
  const uint8_t* pos = *p;
  // Shifts 0, 7, ..., 63 allow ten bytes; at shift 63 only the lowest payload bit still fits in 64
  // bits.
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (pos >= end)
      return false;
    const uint8_t byte = *pos++;
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) {
      *p = pos;
      *value = result;
      return true;
    }
  }
  // Ten continuation bytes in a row would need an eleventh, so the varint is rejected.
  return false;
}

}  // namespace

ParseFieldResult DecodeOneField(const uint8_t* p, const uint8_t* end) {
  // Every failure returns this, with next still at p, so a caller's read position stays on the bad
  // tag.
  const ParseFieldResult abort{ParseResult::kAbort, p, Field()};
  if (p >= end)
    return abort;
  const uint8_t* pos = p;
  uint64_t tag;
  if (!ReadVarInt(&pos, end, &tag))
    return abort;
  if (pos >= end)
    return abort;  // nothing follows the tag
  // Tag 0x12 splits into id 2 (0x12 >> 3) and wire type 2, length-delimited; 0x08 is id 1 with a
  // varint.
  const uint32_t field_id = static_cast<uint32_t>(tag >> 3);
  if (field_id == 0)
    return abort;
  const uint32_t wire_type = static_cast<uint32_t>(tag & 7);
  uint64_t value = 0;
  uint64_t length = 0;
  switch (wire_type) {
    case proto_utils::kWireVarInt:
      if (!ReadVarInt(&pos, end, &value))
        return abort;
      break;
    case proto_utils::kWireFixed64:
      if (end - pos < 8)
        return abort;
      memcpy(&value, pos, 8);
      pos += 8;
      break;
    case proto_utils::kWireFixed32: {
      if (end - pos < 4)
        return abort;
      uint32_t v;
      memcpy(&v, pos, 4);
      value = v;
      pos += 4;
      break;
    }
    case proto_utils::kWireLengthDelimited:
      if (!ReadVarInt(&pos, end, &length))
        return abort;
      // The payload must fit in what is left, so data() + size() never passes end; a length of 5
      // with 2 bytes left aborts.
      if (length > static_cast<uint64_t>(end - pos))
        return abort;
      // For length-delimited fields value carries the payload address, not a number.
      value = reinterpret_cast<uintptr_t>(pos);
      pos += length;
      break;
    // Wire types 3 and 4 (groups), 6 and 7 abort.
    default:
      return abort;
  }
  // An id from 2^24 does not fit the 24 id bits of Field; pos already lies past the field, so
  // readers step over it instead of stopping.
  if (field_id >= (1u << 24) || length >= (1u << 28))
    return {ParseResult::kSkip, pos, Field()};
  return {ParseResult::kOk, pos,
          Field(value, static_cast<uint32_t>(length), field_id, static_cast<uint8_t>(wire_type))};
}

}  // namespace proto_decoder_internal

using proto_decoder_internal::DecodeOneField;
using proto_decoder_internal::ParseResult;

void Field::CopyToString(std::string* out) const {
  out->assign(reinterpret_cast<const char*>(data()), length_);
}

void Field::AppendEncoded(std::string* out) const {
  const size_t old_size = out->size();
  // 15 spare bytes cover the largest header: an id below 2^24 plus 3 type bits makes a tag of at
  // most 4 varint bytes, and a varint value adds at most 10, so 14 is the worst case beyond the
  // payload.
  out->resize(old_size + length_ + 15);
  // The pointer is taken after the resize, which may move the string's storage.
  uint8_t* start = reinterpret_cast<uint8_t*>(&(*out)[old_size]);
  uint8_t* pos = start;
  switch (type()) {
    case proto_utils::kWireVarInt:
      pos = proto_utils::WriteVarInt(proto_utils::MakeTag(id(), proto_utils::kWireVarInt), pos);
      pos = proto_utils::WriteVarInt(value_, pos);
      break;
    case proto_utils::kWireFixed64:
      pos = proto_utils::WriteVarInt(proto_utils::MakeTag(id(), proto_utils::kWireFixed64), pos);
      memcpy(pos, &value_, 8);
      pos += 8;
      break;
    case proto_utils::kWireLengthDelimited:
      pos = proto_utils::WriteVarInt(proto_utils::MakeTag(id(), proto_utils::kWireLengthDelimited),
                                     pos);
      pos = proto_utils::WriteVarInt(length_, pos);
      if (length_)
        memcpy(pos, data(), length_);
      pos += length_;
      break;
    case proto_utils::kWireFixed32: {
      pos = proto_utils::WriteVarInt(proto_utils::MakeTag(id(), proto_utils::kWireFixed32), pos);
      const uint32_t low = static_cast<uint32_t>(value_);
      memcpy(pos, &low, 4);
      pos += 4;
      break;
    }
    default:
      LUMETRA_FATAL("Unknown field type %d (errno: %d, %s)", type());
  }
  // Shrinks back to the bytes actually written.
  out->resize(old_size + static_cast<size_t>(pos - start));
}

Field ProtoDecoder::ReadField() {
  for (;;) {
    const auto parsed = DecodeOneField(read_ptr_, end_);
    // On abort next equals the old position, so later calls stay put and keep returning the empty
    // field.
    read_ptr_ = parsed.next;
    if (parsed.result == ParseResult::kSkip)
      continue;
    return parsed.field;  // empty on abort and at the end
  }
}

bool ReadPackedVarInts(const Field& field, std::vector<uint64_t>* out) {
  const uint8_t* pos = field.data();
  const uint8_t* end = pos + field.size();
  while (pos < end) {
    uint64_t value = 0;
    bool complete = false;
    // Each value reads at most ten bytes and never past the payload; 0x82 0x01 gives 2 + (1 << 7)
    // = 130.
    for (unsigned shift = 0; shift < 70 && pos < end; shift += 7) {
      const uint8_t byte = *pos++;
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) {
        complete = true;
        break;
      }
    }
    if (!complete)
      return false;
    out->push_back(value);
  }
  return true;
}

TypedProtoDecoderBase::TypedProtoDecoderBase(const uint8_t* data, size_t size, Field* inline_fields,
                                             uint32_t num_fields, uint32_t capacity)
    : begin_(data),
      end_(data + size),
      read_ptr_(data),
      fields_(inline_fields),
      num_fields_(num_fields),
      size_(num_fields),
      capacity_(capacity) {
  // Schemas with more fields than inline slots start on the heap.
  if (num_fields_ > capacity_)
    ExpandStorage();
}

TypedProtoDecoderBase::~TypedProtoDecoderBase() = default;

void TypedProtoDecoderBase::ExpandStorage() {
  // At least doubles the capacity, or takes the schema width plus 2048 when that is larger: from
  // 100 inline slots with a 4-slot schema, 2052.
  const uint64_t wanted = std::max<uint64_t>(static_cast<uint64_t>(num_fields_) + 2048,
                                             2 * static_cast<uint64_t>(capacity_));
  // A size beyond 32 bits becomes 0, which the check below rejects.
  const uint32_t new_capacity = wanted > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(wanted);
  LUMETRA_CHECK(new_capacity > size_ && new_capacity > num_fields_);
  std::unique_ptr<Field[]> storage(new Field[new_capacity]);
  // min keeps the copy inside the old array when the constructor set size_ above capacity_ for a
  // schema wider than the inline slots.
  const uint32_t copied = std::min(size_, capacity_);
  for (uint32_t i = 0; i < copied; ++i)
    storage[i] = fields_[i];
  heap_storage_ = std::move(storage);
  fields_ = heap_storage_.get();
  capacity_ = new_capacity;
  // On the constructor's expansion this raises size_ to the schema width, so the overflow region
  // starts after all slots.
  size_ = std::max(size_, num_fields_);
}

void TypedProtoDecoderBase::ParseAllFields() {
  const uint8_t* pos = begin_;
  for (;;) {
    const auto parsed = DecodeOneField(pos, end_);
    // read_ptr_ then marks the bad tag and bytes_left() stays above 0.
    if (parsed.result == ParseResult::kAbort)
      break;
    pos = parsed.next;
    if (parsed.result == ParseResult::kSkip)
      continue;
    const Field& field = parsed.field;
    const uint32_t id = field.id();
    if (id >= num_fields_)
      continue;
    // Checked before every stored field, so the overflow write below always has room.
    if (size_ >= capacity_)
      ExpandStorage();
    if (!fields_[id].valid()) {
      fields_[id] = field;
      continue;
    }
    // A repeated field: the earlier occurrence moves to the overflow region.
    fields_[size_++] = fields_[id];
    fields_[id] = field;
  }
  read_ptr_ = pos;
}

TypedProtoDecoderBase::RepeatedIterator::RepeatedIterator(const Field* fields,
                                                          size_t overflow_begin,
                                                          size_t overflow_end, uint32_t id)
    : fields_(fields), overflow_end_(overflow_end), id_(id), index_(overflow_begin) {
  Advance(overflow_begin);
}

void TypedProtoDecoderBase::RepeatedIterator::Advance(size_t from) {
  for (index_ = from; index_ < overflow_end_; ++index_) {
    if (fields_[index_].id() == id_) {
      current_ = &fields_[index_];
      return;
    }
  }
  // The slot comes after the overflow region, since it holds the latest occurrence.
  if (index_ == overflow_end_ && fields_[id_].valid()) {
    current_ = &fields_[id_];
    return;
  }
  current_ = nullptr;
}

TypedProtoDecoderBase::RepeatedIterator& TypedProtoDecoderBase::RepeatedIterator::operator++() {
  if (!current_)
    return *this;
  // index_ at overflow_end_ means current_ is the slot; stepping past it ends the iteration.
  if (index_ >= overflow_end_) {
    current_ = nullptr;  // the slot itself was the last occurrence
    index_ = overflow_end_ + 1;
    return *this;
  }
  Advance(index_ + 1);
  return *this;
}

TypedProtoDecoderBase::RepeatedIterator TypedProtoDecoderBase::GetRepeated(uint32_t id) const {
  // size_ never drops below num_fields_, so the overflow region is [num_fields_, size_).
  return RepeatedIterator(fields_, std::min(num_fields_, size_), size_, id);
}

}  // namespace lumetra
