// File: tracing/encoding/chunked_stream_writer.h
//
// A byte writer over memory that arrives in ranges: when the current range is full it asks
// its `StreamWriterDelegate` for the next one (a shared-memory chunk, a heap slice, a fixed
// array). A single write may straddle ranges; `ReserveBytes` always returns contiguous bytes
// and abandons the old range's tail when it does not fit.
//
// Thread-safety: none; a writer belongs to one thread at a time.

#ifndef TRACING_ENCODING_CHUNKED_STREAM_WRITER_H_
#define TRACING_ENCODING_CHUNKED_STREAM_WRITER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace lumetra {

struct ContiguousMemoryRange {
  uint8_t* begin = nullptr;
  uint8_t* end = nullptr;
  size_t size() const { return static_cast<size_t>(end - begin); }
};

class StreamWriterDelegate {
 public:
  virtual ~StreamWriterDelegate() = default;
  // The next range to write into: non-empty and at least 4 bytes long (not checked). Called
  // while the writer still shows the old range and write pointer.
  virtual ContiguousMemoryRange GetNewBuffer() = 0;
  // Where the value of the 4-byte size field at |size_field| must be written instead; the
  // default keeps it in place.
  virtual uint8_t* AnnotatePatch(uint8_t* size_field) { return size_field; }
};

class ChunkedStreamWriter {
 public:
  explicit ChunkedStreamWriter(StreamWriterDelegate* delegate) : delegate_(delegate) {}
  ChunkedStreamWriter(const ChunkedStreamWriter&) = delete;
  ChunkedStreamWriter& operator=(const ChunkedStreamWriter&) = delete;

  // Adopts |range| (empty is allowed: the next write asks the delegate); the bytes written
  // into the previous range count towards written().
  void Reset(ContiguousMemoryRange range);

  // Writes |n| bytes, spreading them over as many ranges as needed.
  void WriteBytes(const uint8_t* data, size_t n) {
    if (static_cast<size_t>(end_ - write_ptr_) >= n) {
      if (n)
        memcpy(write_ptr_, data, n);
      write_ptr_ += n;
      return;
    }
    WriteBytesSlow(data, n);
  }
  void WriteBytesSlow(const uint8_t* data, size_t n);

  // Writes the first |n| (at most kSmallWriteSize) bytes of a local encoding buffer of
  // kSmallWriteSize bytes: with room for the whole buffer it is copied with one fixed-size
  // move (no call), and the write pointer advances by |n|.
  static constexpr size_t kSmallWriteSize = 24;
  void WriteSmall(const uint8_t (&buffer)[kSmallWriteSize], size_t n) {
    if (static_cast<size_t>(end_ - write_ptr_) >= kSmallWriteSize) {
      memcpy(write_ptr_, buffer, kSmallWriteSize);
      write_ptr_ += n;
      return;
    }
    WriteBytes(buffer, n);
  }

  // |n| contiguous bytes; a new range is taken when fewer are available.
  uint8_t* ReserveBytes(size_t n);

  // Moves the write pointer back by |n| bytes of the current range (message compaction).
  void Rewind(size_t n) { write_ptr_ -= n; }
  // Moves the write pointer past |n| bytes the caller wrote at write_ptr(); at most
  // bytes_available().
  void Advance(size_t n) { write_ptr_ += n; }

  uint64_t written() const {
    return written_previously_ + static_cast<uint64_t>(write_ptr_ - begin_);
  }
  size_t bytes_available() const { return static_cast<size_t>(end_ - write_ptr_); }
  uint8_t* write_ptr() const { return write_ptr_; }
  uint8_t* cur_range_begin() const { return begin_; }
  uint8_t* cur_range_end() const { return end_; }
  StreamWriterDelegate* delegate() const { return delegate_; }

 private:
  void TakeNewRange();

  StreamWriterDelegate* delegate_;
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
  uint8_t* write_ptr_ = nullptr;
  uint64_t written_previously_ = 0;
};

}  // namespace lumetra

#endif  // TRACING_ENCODING_CHUNKED_STREAM_WRITER_H_
