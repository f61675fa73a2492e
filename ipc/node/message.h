// File: message.h
// Node messages: the one wire format every message between nodes has (a 24-byte header, a
// sized parameter block, 8-aligned arrays behind it and a driver-object array), the table of
// all message types with their versioned parameter fields, and Message, which builds a message
// for a transport or parses and validates bytes and handles received from another process.
// Received bytes are untrusted: every offset, size and index is checked before use, and every
// received handle is either adopted by a rebuilt driver object or closed.
// A Message is used by one thread at a time.
#ifndef IPC_NODE_MESSAGE_H_
#define IPC_NODE_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "ipc/node/driver.h"
#include "ipc/node/large_buffer_cache.h"
#include "ipc/node/message_params.h"

namespace pexa {

inline constexpr uint32_t kNoDriverObject = 0xFFFFFFFFu;
inline constexpr size_t kMessageHeaderSize = 24;
// The largest node message a link sends in one transmission: what the drivers carry. A parcel
// too large for it is refused when it is put, never queued.
inline constexpr uint64_t kMaxMessageSize = uint64_t{128} << 20;

// What Message::AllocateArray adds to a message for `count` elements of `element_size` bytes
// (an 8-byte array header, the elements, padding to 8). `count` times `element_size` must not
// overflow.
constexpr uint64_t ArrayBytes(uint64_t element_size, uint64_t count) {
  return count == 0 ? 0 : (element_size * count + 8 + 7) & ~uint64_t{7};
}

enum class FieldKind : uint8_t { kData, kEnum, kArray, kDriverObject, kDriverObjectArray };

struct ParamFieldInfo {
  uint32_t offset;  // within its version
  uint32_t size;
  uint32_t array_element_size;
  uint32_t max_value;
  FieldKind kind;
};

struct ParamsVersionInfo {
  uint32_t version;
  uint32_t params_offset;  // where the version's fields start in the parameter block
  uint32_t size;
  const ParamFieldInfo* fields;
  size_t num_fields;
};

struct MessageTypeInfo {
  uint8_t id;
  const char* name;
  uint32_t params_size;  // the whole parameter block as built here, all versions
  const ParamsVersionInfo* versions;
  size_t num_versions;
};

// The type of message `id`, or null for an id outside the table.
const MessageTypeInfo* FindMessageType(uint8_t id);
// All 28 message types, in table order; `count` receives their number.
const MessageTypeInfo* AllMessageTypes(size_t* count);

class Message {
 public:
  // An empty message, for parsing.
  Message();
  // A message of type `id` built here: header and params header written, fragment descriptor
  // fields set to null descriptors (known types).
  explicit Message(uint8_t id);
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  const uint8_t* data() const { return view_; }
  size_t size() const { return view_size_; }
  uint8_t id() const { return size() >= kMessageHeaderSize ? view_[2] : 0xff; }
  uint32_t header_size() const { return size() >= kMessageHeaderSize ? view_[0] : 0; }
  uint64_t sequence_number() const;
  void set_sequence_number(uint64_t n);

  // Parameter block access. Field offsets count from the parameter block start. A read of a
  // field that the params size does not cover yields false.
  uint32_t params_size() const;
  bool ReadParam(uint32_t offset, void* out, size_t n) const;
  void WriteParam(uint32_t offset, const void* in, size_t n);  // own messages only
  uint32_t ReadParamU32(uint32_t offset, uint32_t missing = 0) const;

  // The whole parameter block of a message of type P::kId (a declaration of
  // message_params.h). SetParams writes every field behind the params header (own messages
  // only); GetParams copies the fields the params size covers and leaves the rest zero, so a
  // field of a version the sender did not build reads as not sent. Fatal for a message of
  // another type.
  template <typename P>
  void SetParams(const P& params);
  template <typename P>
  P GetParams() const;

  // Appends an array of `count` elements; returns its offset (0 for count 0). Fatal on
  // arithmetic overflow or when the data is not the message's own.
  uint32_t AllocateArray(size_t element_size, size_t count);
  // AllocateArray, then copies the `count` elements from `elements` into it.
  uint32_t AddArray(size_t element_size, const void* elements, size_t count);
  // Elements and count of the array at `offset` (0 = none); null when there is none.
  const uint8_t* GetArray(uint32_t offset, uint32_t* count) const;

  uint32_t AppendDriverObject(DriverObject object);
  // Returns the 8-byte field value: low 32 bits first index, high 32 bits count.
  uint64_t AppendDriverObjects(DriverObject* objects, size_t count);
  DriverObject TakeDriverObject(uint32_t index);
  size_t num_driver_objects() const { return objects_.size(); }
  bool CanTransmitOn(const DriverObject& transport) const;

  // Writes the driver-object array and collects handles for transmission.
  bool SerializeDriverObjects(const DriverObject& transport);
  const DriverHandle* handles() const { return handles_.data(); }
  size_t num_handles() const { return handles_.size(); }

  // Parses received bytes and handles; the message takes ownership of all `handles` whatever
  // the result. Header and driver-object checks only.
  bool DeserializeHeaderAndObjects(const void* bytes, size_t num_bytes, const DriverHandle* handles,
                                   size_t num_handles, const DriverObject& transport);
  // DeserializeHeaderAndObjects, then ValidateParams against `type`.
  bool DeserializeFromTransport(const MessageTypeInfo& type, const void* bytes, size_t num_bytes,
                                const DriverHandle* handles, size_t num_handles,
                                const DriverObject& transport);
  // For a message relayed inside another: the driver objects are already rebuilt.
  bool DeserializeFromRelay(const MessageTypeInfo& type, const void* bytes, size_t num_bytes,
                            DriverObject* objects, size_t num_objects);
  bool ValidateParams(const MessageTypeInfo& type) const;

  void SetEnvelope(DriverObject envelope) { envelope_ = static_cast<DriverObject&&>(envelope); }
  DriverObject TakeEnvelope() { return static_cast<DriverObject&&>(envelope_); }
  // Moves the received copy out with the size of its buffer (which may be longer than the
  // message; see LargeBufferCache); the message is left without data.
  std::unique_ptr<uint8_t[]> TakeReceivedData(size_t* capacity);

 private:
  bool CopyInAndCheckHeader(const void* bytes, size_t num_bytes);
  // AllocateArray with the elements copied from `elements`, or zeroed when it is null.
  uint32_t AllocateArrayOf(size_t element_size, size_t count, const void* elements);
  // Fatal unless this message is of type `id`.
  void CheckId(uint8_t id) const;
  // Copies the first `n` bytes of the parameter block, at most what its size covers and the
  // message holds, into `out`; returns the number copied.
  size_t CopyParams(void* out, size_t n) const;
  // Checks an array header at `offset`: inside the message, 8 bytes of header, byte size fits.
  bool CheckArray(uint32_t offset, uint32_t* byte_size, uint32_t* count) const;
  void SetView();

  CachedBytes data_;
  bool owns_data_ = false;
  std::unique_ptr<uint8_t[]> received_;
  size_t received_size_ = 0;
  size_t received_capacity_ = 0;  // Of `received_`, which may be longer than the message.
  const uint8_t* view_ = nullptr;
  size_t view_size_ = 0;
  absl::InlinedVector<DriverObject, 2> objects_;
  absl::InlinedVector<DriverHandle, 2> handles_;
  DriverObject envelope_;
};

template <typename P>
void Message::SetParams(const P& params) {
  static_assert(std::is_trivially_copyable<P>::value, "parameters are plain bytes");
  CheckId(P::kId);
  WriteParam(sizeof(ParamsHeader), reinterpret_cast<const uint8_t*>(&params) + sizeof(ParamsHeader),
             sizeof(P) - sizeof(ParamsHeader));
}

template <typename P>
P Message::GetParams() const {
  static_assert(std::is_trivially_copyable<P>::value, "parameters are plain bytes");
  CheckId(P::kId);
  uint8_t bytes[sizeof(P)] = {};
  CopyParams(bytes, sizeof(P));
  P params;
  std::memcpy(&params, bytes, sizeof(P));
  return params;
}

// Filling the object and array fields of a message being built.
// Moves `object` into the message; an empty object gives "none" (kNoDriverObject).
ObjectField AddObject(Message& m, DriverObject object);
// Moves the `count` objects into the message.
ObjectsField AddObjects(Message& m, DriverObject* objects, size_t count);
template <uint32_t kElementSize>
ArrayField<kElementSize> AddArray(Message& m, const void* elements, size_t count) {
  return {m.AddArray(kElementSize, elements, count)};
}
// A feature array of one element.
FeaturesField AddFeatures(Message& m, Features features);

// Reading the object and array fields of a received, validated message.
// Moves the object out; an empty object for "none".
DriverObject TakeObject(Message& m, ObjectField field);
// Moves every driver object of the message out, in order.
std::vector<DriverObject> TakeAllObjects(Message& m);
// The array's elements and count; null and 0 for none.
template <uint32_t kElementSize>
const uint8_t* GetArray(const Message& m, ArrayField<kElementSize> field, uint32_t* count) {
  return m.GetArray(field.offset, count);
}
// The first element of a feature array; 0 when the field is absent or the array empty.
Features ReadFeatures(const Message& m, FeaturesField field);

}  // namespace pexa

#endif  // IPC_NODE_MESSAGE_H_
