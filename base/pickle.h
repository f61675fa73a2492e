// Pickle: a growable serialisation buffer, and PickleIterator, its bounds-checked reader.
//
// A serialised pickle is a header whose first field is the 32-bit payload size, followed by
// the payload: items each starting at a multiple of 4 bytes (int32, int64, a bool in 4 bytes,
// and length-prefixed bytes padded with zeros). Metrics and field-trial parameters travel as
// pickles; the messaging layer derives a message type from `Pickle` that carries attachments.
//
//   Pickle p;
//   p.WriteInt32(7);
//   p.WriteBytes("name");
//   PickleIterator it(p);
//   int n;
//   std::span<const uint8_t> name;
//   if (!it.ReadInt(&n) || !it.ReadLengthPrefixed(&name)) { /* damaged input */ }
//
// A PickleIterator accepts any bytes: a damaged buffer makes reads fail, never read outside
// the buffer. Thread-safety: none; a pickle is plain data used by one thread at a time.

#ifndef BASE_PICKLE_H_
#define BASE_PICKLE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <span>
#include <string_view>

namespace base {

class PickleIterator;

class Pickle {
 public:
  // An object carried beside a message's bytes (a handle, for example). Only subclasses of
  // Pickle that override the attachment operations keep them.
  class Attachment {
   public:
    virtual ~Attachment();
  };

  // An empty pickle with a 4-byte header and room for 64 payload bytes.
  Pickle();
  // A read-only pickle over `serialized`, which must outlive it. When `serialized` is no
  // valid pickle (see PickleIterator) the result is empty: size() is 0 and it reads nothing.
  // Writing to a read-only pickle is a fatal error.
  static std::unique_ptr<Pickle> WithUnownedBuffer(std::span<const uint8_t> serialized);

  Pickle(const Pickle&) = delete;
  Pickle& operator=(const Pickle&) = delete;
  virtual ~Pickle();

  // Takes `attachment`; the base class keeps none and returns false.
  virtual bool AttachObject(std::shared_ptr<Attachment> attachment);
  // Reads the next attachment reference; the base class has none and returns false.
  virtual bool ReadAttachedObject(PickleIterator* iter,
                                  std::shared_ptr<Attachment>* attachment) const;
  virtual bool HasAttachedObjects() const;

  // Appends items. Growth failure ends the process.
  void WriteInt32(int32_t value);
  void WriteInt64(int64_t value);
  void WriteBool(bool value);
  // Appends the length as int32, the bytes and zero padding to a multiple of 4. A length
  // above 0x7FFFFFFF ends the process.
  void WriteBytes(std::span<const uint8_t> data);
  void WriteBytes(std::string_view data);
  // Appends `n` zero bytes and returns where they start, for the caller to fill in; valid
  // until the next write. Claim a multiple of 4 to keep later items aligned.
  uint8_t* ClaimBytes(size_t n);

  // The serialised form: header and payload.
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(header_); }
  size_t size() const { return header_ ? header_size_ + payload_size() : 0; }
  std::span<const uint8_t> AsBytes() const { return std::span<const uint8_t>(data(), size()); }
  size_t header_size() const { return header_size_; }
  size_t payload_size() const;
  const uint8_t* payload() const { return data() + header_size_; }
  // Payload bytes the current block holds without growing; 0 for a read-only pickle.
  size_t capacity_after_header() const {
    return capacity_after_header_ == kReadOnly ? 0 : capacity_after_header_;
  }

 protected:
  // For subclasses with a longer header: `header_size` must be a multiple of 4, at least 4.
  explicit Pickle(size_t header_size);

  template <typename T>
  T* headerT() {
    static_assert(sizeof(T) % 4 == 0, "pickle headers are 4-byte aligned");
    return reinterpret_cast<T*>(header_);
  }

 private:
  static constexpr size_t kReadOnly = SIZE_MAX;
  static constexpr size_t kInitialCapacity = 64;

  struct ReadOnlyTag {};
  Pickle(ReadOnlyTag, std::span<const uint8_t> serialized);

  // Makes room for `n` more payload bytes and extends the payload over them; returns where
  // they start.
  uint8_t* Extend(size_t n);
  void Resize(size_t new_capacity);
  void SetPayloadSize(size_t size);

  // Header, then `capacity_after_header_` payload bytes, in one malloc block (not owned
  // when read-only). The first header field is the little-endian uint32 payload size.
  void* header_;
  size_t header_size_;
  // kReadOnly marks a pickle over a buffer it does not own.
  size_t capacity_after_header_;
  size_t write_offset_;
};

// Reads the items of a serialised pickle in writing order. Every read is checked against the
// bytes that remain, so no size or length taken from the buffer can reach past its end.
class PickleIterator {
 public:
  // Nothing to read.
  PickleIterator();
  // Reads `buffer`, which must outlive the iterator. The buffer is accepted when it is at
  // least 4 bytes long, its payload size is at most its length minus 4, and the header
  // (length minus payload size) is a multiple of 4; otherwise every read fails.
  explicit PickleIterator(std::span<const uint8_t> buffer);
  explicit PickleIterator(const Pickle& pickle);

  // Each read returns false when the item does not fit in what remains; the reader then
  // stands at the end, so later reads fail too. ReadBool with nothing left fails without
  // moving.
  bool ReadBool(bool* result);
  bool ReadInt(int* result);
  bool ReadInt64(int64_t* result);
  // A view of the bytes of a length-prefixed item, pointing into the buffer.
  bool ReadLengthPrefixed(std::span<const uint8_t>* result);

  // Payload bytes not yet read.
  size_t RemainingBytes() const { return remaining_; }

 private:
  void Advance(size_t n);
  void SkipToEnd();

  const uint8_t* read_ptr_;
  size_t remaining_;
  size_t payload_size_;
};

}  // namespace base

#endif  // BASE_PICKLE_H_
