/*
 * Reads patch bytes in place for the patch machine. A cursor starts on a whole serialized message,
 * and each Enter call scans the current bytes with a ProtoDecoder and narrows the cursor onto one
 * field. SearchBytes is the shared guard: a whole message or a length-delimited field yields bytes
 * to search, and any other field aborts. A miss returns a plain error and leaves the cursor
 * unchanged, so callers can probe for optional fields. RepeatedFieldIterator scans the same bytes
 * lazily, one matching occurrence per step.
 */
#include "tracing/vm/ro_cursor.h"

#include "tracing/encoding/proto_utils.h"

namespace lumetra {

namespace {

// Protobuf wire types; a field of wire type 3 or 4 fails both IsScalar and IsBytes here.
constexpr uint8_t kVarInt = 0;
constexpr uint8_t kFixed64 = 1;
constexpr uint8_t kLengthDelimited = 2;
constexpr uint8_t kFixed32 = 5;

}  // namespace

RoCursor::RepeatedFieldIterator::RepeatedFieldIterator(const uint8_t* data, uint64_t size,
                                                       uint32_t field_id)
    : decoder_(data, static_cast<size_t>(size)), field_id_(field_id) {
  FindNext();
}

void RoCursor::RepeatedFieldIterator::FindNext() {
  // Stops on the first field with the wanted id; when the decoder runs out or meets malformed
  // bytes, current_ is left invalid, which ends iteration.
  for (current_ = decoder_.ReadField(); current_.valid(); current_ = decoder_.ReadField()) {
    if (current_.id() == field_id_)
      return;
  }
}

RoCursor::RepeatedFieldIterator& RoCursor::RepeatedFieldIterator::operator++() {
  // Once invalid, the iterator stays invalid, since the decoder is not read again.
  if (valid())
    FindNext();
  return *this;
}

bool RoCursor::IsScalar() const {
  if (!is_field_)
    return false;
  const uint8_t type = field_.type();
  return type == kVarInt || type == kFixed64 || type == kFixed32;
}

bool RoCursor::IsBytes() const {
  return !is_field_ || field_.type() == kLengthDelimited;
}

VmStatusOr<VmScalar> RoCursor::GetScalar() const {
  if (!IsScalar())
    return VM_ABORT("Attempted to access length-delimited field as a scalar");
  return VmScalar{field_.type(), field_.as_uint64()};
}

VmStatusOr<VmBytes> RoCursor::GetBytes() const {
  if (!is_field_)
    return VmBytes{data_, size_};
  if (field_.type() != kLengthDelimited) {
    return VM_ABORT("Attempted to access field as length-delimited but actual wire type is %u",
                    static_cast<unsigned>(field_.type()));
  }
  return VmBytes{field_.data(), field_.size()};
}

VmStatusOr<VmBytes> RoCursor::SearchBytes() const {
  if (!is_field_)
    return VmBytes{data_, size_};
  if (field_.type() != kLengthDelimited) {
    VmStatus status =
        VM_ABORT("Attempted to access field as length-delimited, but actual wire type is %u",
                 static_cast<unsigned>(field_.type()));
    // The extra empty line gives the aborts from EnterField and IterateRepeatedField two trace
    // lines, while GetBytes reports one.
    status.AddLine(VM_NO_MESSAGE());
    return status;
  }
  return VmBytes{field_.data(), field_.size()};
}

VmStatus RoCursor::EnterField(uint32_t field_id) {
  VmStatusOr<VmBytes> bytes = SearchBytes();
  if (!bytes.ok())
    return bytes.status();
  ProtoDecoder decoder(bytes->data, static_cast<size_t>(bytes->size));
  for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
    if (field.id() == field_id) {
      *this = RoCursor(field);
      return VmStatus::Ok();
    }
  }
  return VmStatus::Error();
}

VmStatus RoCursor::EnterIndexedRepeatedField(uint32_t field_id, uint32_t index) {
  VmStatusOr<VmBytes> bytes = SearchBytes();
  if (!bytes.ok())
    return bytes.status();
  ProtoDecoder decoder(bytes->data, static_cast<size_t>(bytes->size));
  uint32_t seen = 0;
  for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
    if (field.id() != field_id)
      continue;
    // Post-increment counts every occurrence of the id, so index 2 picks the third; fields with
    // other ids are not counted.
    if (seen++ != index)
      continue;
    // The occurrence becomes a whole message over its payload; a scalar occurrence has no
    // payload bytes and becomes an empty message.
    if (field.type() == kLengthDelimited) {
      *this = RoCursor(field.data(), field.size());
    } else {
      *this = RoCursor(nullptr, 0);
    }
    return VmStatus::Ok();
  }
  return VmStatus::Error();
}

VmStatusOr<RoCursor::RepeatedFieldIterator> RoCursor::IterateRepeatedField(
    uint32_t field_id) const {
  VmStatusOr<VmBytes> bytes = SearchBytes();
  if (!bytes.ok())
    return bytes.status();
  return RepeatedFieldIterator(bytes->data, bytes->size, field_id);
}

}  // namespace lumetra
