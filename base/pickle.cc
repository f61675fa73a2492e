/*
 * Builds pickles in one growable malloc block that holds a header and then a payload, and reads
 * them back through PickleIterator. Every write goes through Extend. Extend refuses read-only
 * pickles, keeps the payload size within 32 bits, grows the block when needed and then stores the
 * new size in the header's first field. A read-only pickle views the caller's buffer instead,
 * marked by kReadOnly, and is never freed or grown.
 */
#include "base/pickle.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/immediate_crash.h"

namespace base {

namespace {

// The largest length that stays non-negative as the int32 prefix; the reader rejects negative
// lengths.
constexpr size_t kMaxBytesLength = 0x7FFFFFFF;

// Rounds n up to a multiple of multiple: RoundUp(5, 4) is 8 and RoundUp(8, 4) stays 8.
size_t RoundUp(size_t n, size_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

// Copying rather than dereferencing means p need not be 4-byte aligned.
uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

Pickle::Attachment::~Attachment() = default;

Pickle::Pickle() : Pickle(sizeof(uint32_t)) {}

Pickle::Pickle(size_t header_size)
    : header_(nullptr), header_size_(header_size), capacity_after_header_(0), write_offset_(0) {
  // The header must hold at least the 32-bit payload size and keep the payload start on a multiple
  // of 4.
  if (header_size < sizeof(uint32_t) || header_size % 4 != 0 || header_size > 4096)
    ImmediateCrash();
  Resize(kInitialCapacity);
  // Zeroing the header sets the payload size field to 0, so a new pickle serialises as an empty
  // payload.
  memset(header_, 0, header_size_);
}

Pickle::Pickle(ReadOnlyTag, std::span<const uint8_t> serialized)
    : header_(nullptr), header_size_(0), capacity_after_header_(kReadOnly), write_offset_(0) {
  // On any rejection header_ stays null, so size() and payload_size() are 0 and an iterator over
  // the pickle reads nothing.
  if (serialized.size() < sizeof(uint32_t))
    return;
  size_t payload = LoadU32(serialized.data());
  // This is the same acceptance rule as PickleIterator's constructor; comparing against the size
  // minus 4, rather than adding, avoids wraparound.
  if (payload > serialized.size() - sizeof(uint32_t) || (serialized.size() - payload) % 4 != 0)
    return;
  header_ = const_cast<uint8_t*>(serialized.data());
  header_size_ = serialized.size() - payload;
  write_offset_ = payload;
}

std::unique_ptr<Pickle> Pickle::WithUnownedBuffer(std::span<const uint8_t> serialized) {
  return std::unique_ptr<Pickle>(new Pickle(ReadOnlyTag(), serialized));
}

Pickle::~Pickle() {
  // A read-only pickle views memory it does not own.
  if (capacity_after_header_ != kReadOnly)
    free(header_);
}

bool Pickle::AttachObject(std::shared_ptr<Attachment> attachment) {
  // Dropping the reference here destroys the attachment if the caller kept no other.
  attachment.reset();
  return false;
}

bool Pickle::ReadAttachedObject(PickleIterator*, std::shared_ptr<Attachment>*) const {
  return false;
}

bool Pickle::HasAttachedObjects() const {
  return false;
}

size_t Pickle::payload_size() const {
  return header_ ? LoadU32(data()) : 0;
}

void Pickle::Resize(size_t new_capacity) {
  // header_size_ is small, so the sum cannot wrap once new_capacity fits the 32-bit size.
  void* block = realloc(header_, header_size_ + new_capacity);
  if (!block)
    ImmediateCrash();
  header_ = block;
  capacity_after_header_ = new_capacity;
}

void Pickle::SetPayloadSize(size_t size) {
  uint32_t v = static_cast<uint32_t>(size);
  memcpy(header_, &v, sizeof(v));
  write_offset_ = size;
}

uint8_t* Pickle::ClaimBytes(size_t n) {
  uint8_t* dest = Extend(n);
  // Memory grown by realloc is uninitialised, so claimed bytes are zeroed before the caller fills
  // them.
  memset(dest, 0, n);
  return dest;
}

uint8_t* Pickle::Extend(size_t n) {
  if (capacity_after_header_ == kReadOnly)
    ImmediateCrash();
  // The payload size travels as a uint32: a pickle can never outgrow it.
  if (n > UINT32_MAX || write_offset_ > UINT32_MAX - n)
    ImmediateCrash();
  size_t needed = write_offset_ + n;
  if (needed > capacity_after_header_) {
    size_t doubled = capacity_after_header_ * 2;
    // Up to 4096 the capacity doubles. Beyond that, the doubled size is rounded up to a multiple
    // of 4096, less 64: from 4096, doubled is 8192, which stays 8192, less 64 gives 8128.
    size_t candidate = doubled <= 4096 ? doubled : RoundUp(doubled, 4096) - 64;
    // A write larger than the doubled capacity gets what it needs, rounded up to 64: needing 1004
    // from 64 gives 1024.
    Resize(RoundUp(std::max(candidate, needed), 64));
  }
  // The address is taken after Resize because realloc may move the block.
  uint8_t* dest = static_cast<uint8_t*>(header_) + header_size_ + write_offset_;
  SetPayloadSize(needed);
  return dest;
}

void Pickle::WriteInt32(int32_t value) {
  memcpy(Extend(sizeof(value)), &value, 4);
}

void Pickle::WriteInt64(int64_t value) {
  memcpy(Extend(sizeof(value)), &value, 8);
}

void Pickle::WriteBool(bool value) {
  uint8_t* dest = Extend(4);
  // A bool takes a full 4-byte slot so that later items stay aligned.
  dest[0] = value ? 1 : 0;
  memset(dest + 1, 0, 3);
}

void Pickle::WriteBytes(std::span<const uint8_t> data) {
  if (data.size() > kMaxBytesLength)
    ImmediateCrash();
  // The length goes first even for empty data, so an empty item costs 4 bytes.
  WriteInt32(static_cast<int32_t>(data.size()));
  if (data.empty())
    return;
  size_t aligned = RoundUp(data.size(), 4);
  uint8_t* dest = Extend(aligned);
  // "abc" becomes length 3, then a, b, c and one zeroed padding byte.
  memset(dest + data.size(), 0, aligned - data.size());
  memcpy(dest, data.data(), data.size());
}

void Pickle::WriteBytes(std::string_view data) {
  WriteBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// -----------------------------------------------------------------------------------------
// PickleIterator

PickleIterator::PickleIterator() : read_ptr_(nullptr), remaining_(0), payload_size_(0) {}

PickleIterator::PickleIterator(std::span<const uint8_t> buffer) : PickleIterator() {
  if (buffer.size() < sizeof(uint32_t))
    return;
  size_t payload = LoadU32(buffer.data());
  if (payload > buffer.size() - sizeof(uint32_t))
    return;
  size_t header_size = buffer.size() - payload;
  if (header_size % 4 != 0)
    return;
  read_ptr_ = buffer.data() + header_size;
  remaining_ = payload;
  payload_size_ = payload;
}

PickleIterator::PickleIterator(const Pickle& pickle) : PickleIterator(pickle.AsBytes()) {}

void PickleIterator::Advance(size_t n) {
  // Callers never pass more than remains.
  read_ptr_ += n;
  remaining_ -= n;
}

void PickleIterator::SkipToEnd() {
  // A default iterator has a null pointer, which must not be offset.
  if (read_ptr_)
    read_ptr_ += remaining_;
  remaining_ = 0;
}

bool PickleIterator::ReadBool(bool* result) {
  if (remaining_ == 0)
    return false;
  *result = *read_ptr_ != 0;
  Advance(1);
  Advance(std::min<size_t>(3, remaining_));
  return true;
}

bool PickleIterator::ReadInt(int* result) {
  if (remaining_ < sizeof(int32_t)) {
    // Moving to the end on failure makes every later read fail too, so a chain of reads stops at
    // the first damaged item.
    SkipToEnd();
    return false;
  }
  memcpy(result, read_ptr_, sizeof(int32_t));
  Advance(sizeof(int32_t));
  return true;
}

bool PickleIterator::ReadInt64(int64_t* result) {
  if (remaining_ < sizeof(int64_t)) {
    SkipToEnd();
    return false;
  }
  memcpy(result, read_ptr_, sizeof(int64_t));
  Advance(sizeof(int64_t));
  return true;
}

bool PickleIterator::ReadLengthPrefixed(std::span<const uint8_t>* result) {
  int32_t length;
  if (remaining_ < sizeof(length)) {
    SkipToEnd();
    return false;
  }
  memcpy(&length, read_ptr_, sizeof(length));
  Advance(sizeof(length));
  // A negative length fails, and so does a length past what remains after the prefix, such as 5
  // with 4 bytes left.
  if (length < 0 || static_cast<size_t>(length) > remaining_) {
    SkipToEnd();
    return false;
  }
  size_t n = static_cast<size_t>(length);
  *result = std::span<const uint8_t>(read_ptr_, n);
  Advance(n);
  // Padding is clamped to what remains, so a final item whose padding was cut off still reads:
  // "hi" with both padding bytes missing reads and leaves 0.
  Advance(std::min(RoundUp(n, 4) - n, remaining_));
  return true;
}

}  // namespace base
