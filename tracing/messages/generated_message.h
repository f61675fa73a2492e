// File: tracing/messages/generated_message.h
//
// The common form of the tracing library's control messages (trace configurations,
// descriptors, commit-data requests, statistics...). The classes themselves are generated at
// build time by make_messages.py from messages.schema into tracing/messages/messages.h; this
// header holds what they share: the abstract base, the owning pointer of a nested field (never
// null: a default child, deep copies, a fresh default child left behind by a move), and the
// string read that ignores values of another wire type.
//
//   TraceConfig config;
//   config.add_buffers()->set_size_kb(1024);
//   std::string bytes = config.SerializeAsString();
//   TraceConfig copy;
//   bool whole = copy.ParseFromArray(bytes.data(), bytes.size());
//
// Thread-safety: messages are plain values; callers that share one serialize access.

#ifndef TRACING_MESSAGES_GENERATED_MESSAGE_H_
#define TRACING_MESSAGES_GENERATED_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tracing/encoding/proto_decoder.h"
#include "tracing/encoding/proto_message.h"

namespace lumetra {

// How deep messages may nest inside the outermost one when parsed. Every message class parses
// its children recursively, so input nested deeper (a patch program's instructions nest
// without a bound in the schema) is refused rather than allowed to exhaust the stack.
constexpr int kMaxMessageNesting = 100;

class GeneratedMessage {
 public:
  virtual ~GeneratedMessage() = default;
  virtual std::string SerializeAsString() const = 0;
  virtual std::vector<uint8_t> SerializeAsArray() const = 0;
  // Fills the message from wire bytes; false when the bytes were not all decodable (what was
  // read before the stop stays) or nest messages deeper than kMaxMessageNesting levels (the
  // message is left empty). Singular fields and presence bits not in the input are kept.
  virtual bool ParseFromArray(const void* data, size_t size) = 0;
};

// The child of a nested singular field: always present.
template <typename T>
class OwnedMessage {
 public:
  OwnedMessage() : child_(new T()) {}
  OwnedMessage(const OwnedMessage& other) : child_(new T(*other.child_)) {}
  OwnedMessage& operator=(const OwnedMessage& other) {
    if (this != &other)
      *child_ = *other.child_;
    return *this;
  }
  OwnedMessage(OwnedMessage&& other) noexcept : child_(std::move(other.child_)) {
    other.child_.reset(new T());
  }
  OwnedMessage& operator=(OwnedMessage&& other) noexcept {
    if (this != &other) {
      child_ = std::move(other.child_);
      other.child_.reset(new T());
    }
    return *this;
  }

  T& operator*() const { return *child_; }
  T* operator->() const { return child_.get(); }
  T* get() const { return child_.get(); }

 private:
  std::unique_ptr<T> child_;
};

// Parses |child|, the message in |field| of a message |depth| levels deep; false (with
// *too_deep set) when the child would lie beyond kMaxMessageNesting or nests too deep itself.
// Other faults in the child's bytes do not fail the enclosing message.
template <typename T>
bool ParseChild(const Field& field, int depth, bool* too_deep, T* child) {
  if (depth >= kMaxMessageNesting) {
    *too_deep = true;
    return false;
  }
  child->ParseAtDepth(field.data(), field.size(), depth + 1, too_deep);
  return !*too_deep;
}

// A string or bytes field: the payload of a length-delimited value; any other wire type reads
// as the empty string.
inline void ReadString(const Field& field, std::string* out) {
  if (field.type() == proto_utils::kWireLengthDelimited)
    field.CopyToString(out);
  else
    out->clear();
}

}  // namespace lumetra

#endif  // TRACING_MESSAGES_GENERATED_MESSAGE_H_
