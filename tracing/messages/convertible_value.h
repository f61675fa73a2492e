// File: tracing/messages/convertible_value.h
//
// Values that turn themselves into trace data (debug-annotation values of the track-event
// writer): `AppendConvertibleValue` lets such a value write itself as a protobuf field through
// a `ProtoAppender`, and falls back to its text form (field 9) when it has no such form.
//
// Thread-safety: none; used while one thread writes one packet.

#ifndef TRACING_MESSAGES_CONVERTIBLE_VALUE_H_
#define TRACING_MESSAGES_CONVERTIBLE_VALUE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tracing/encoding/proto_message.h"

namespace lumetra {

// Collects byte slices and appends them, in order, to an open message as one length-delimited
// field. Destroying it drops the slices and leaves the message alone.
class ProtoAppender {
 public:
  explicit ProtoAppender(ProtoMessage* message) : message_(message) {}
  virtual ~ProtoAppender() = default;
  ProtoAppender(const ProtoAppender&) = delete;
  ProtoAppender& operator=(const ProtoAppender&) = delete;

  virtual void AddBuffer(const void* begin, size_t size) {
    const auto* bytes = static_cast<uint8_t*>(const_cast<void*>(begin));
    slices_.push_back({const_cast<uint8_t*>(bytes), const_cast<uint8_t*>(bytes) + size});
  }
  // Appends every collected slice as one field of |field_id|; returns its length.
  virtual size_t Commit(uint32_t field_id) {
    return message_->AppendScatteredBytes(field_id, slices_.data(), slices_.size());
  }

 private:
  ProtoMessage* message_;
  std::vector<ContiguousMemoryRange> slices_;
};

// A value that knows its trace forms.
class ConvertibleToTraceFormat {
 public:
  virtual ~ConvertibleToTraceFormat() = default;
  // Appends the value's text form to |out|.
  virtual void AppendText(std::string* out) const = 0;
  // Writes the value through |appender| (adding slices and committing them); false when it
  // has no such form.
  virtual bool AppendProto(ProtoAppender* appender) const = 0;
};

// Writes |value| into |msg|: its own protobuf form when it has one, else its text as field 9.
void AppendConvertibleValue(const ConvertibleToTraceFormat& value, ProtoMessage* msg);

}  // namespace lumetra

#endif  // TRACING_MESSAGES_CONVERTIBLE_VALUE_H_
