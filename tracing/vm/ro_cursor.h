// File: tracing/vm/ro_cursor.h
//
// `RoCursor`: the patch machine's source cursor. It points into serialized protobuf bytes
// owned by the caller (the patch being applied) and moves into fields without copying or
// parsing ahead. It holds either a whole message (bytes) or one decoded field.
//
//   RoCursor cursor(patch.data(), patch.size());
//   if (cursor.EnterField(4).IsOk()) { auto bytes = cursor.GetBytes(); ... }
//
// Thread-safety: none. The bytes must outlive the cursor and its iterators.

#ifndef TRACING_VM_RO_CURSOR_H_
#define TRACING_VM_RO_CURSOR_H_

#include <stddef.h>
#include <stdint.h>

#include "tracing/encoding/proto_decoder.h"
#include "tracing/vm/vm_status.h"

namespace lumetra {

struct VmBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

struct VmScalar {
  uint32_t wire_type = 0;
  uint64_t value = 0;
};

class RoCursor {
 public:
  class RepeatedFieldIterator {
   public:
    RepeatedFieldIterator() : decoder_(nullptr, 0) {}
    RepeatedFieldIterator(const uint8_t* data, uint64_t size, uint32_t field_id);

    bool valid() const { return current_.valid(); }
    explicit operator bool() const { return valid(); }
    RepeatedFieldIterator& operator++();
    // A cursor holding the current field.
    RoCursor operator*() const { return RoCursor(current_); }

   private:
    void FindNext();

    ProtoDecoder decoder_;
    uint32_t field_id_ = 0;
    Field current_;
  };

  RoCursor() = default;
  RoCursor(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  explicit RoCursor(const Field& field) : is_field_(true), field_(field) {}

  bool IsScalar() const;
  bool IsBytes() const;
  VmStatusOr<VmScalar> GetScalar() const;
  VmStatusOr<VmBytes> GetBytes() const;
  VmStatus EnterField(uint32_t field_id);
  VmStatus EnterIndexedRepeatedField(uint32_t field_id, uint32_t index);
  VmStatusOr<RepeatedFieldIterator> IterateRepeatedField(uint32_t field_id) const;

 private:
  // The bytes to search, or an abort when the cursor holds a field that is not
  // length-delimited.
  VmStatusOr<VmBytes> SearchBytes() const;

  // Whole message.
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  // Field.
  bool is_field_ = false;
  Field field_;
};

}  // namespace lumetra

#endif  // TRACING_VM_RO_CURSOR_H_
