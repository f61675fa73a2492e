// File: tracing/encoding/scattered_heap_buffer.h
//
// Delegates that give a `ChunkedStreamWriter` its memory, and the heap-buffered message that
// serializes control messages:
// - `ScatteredHeapBuffer`: heap slices that double in size up to a maximum; `Reset` keeps the
//   first slice for reuse.
// - `HeapBufferedProtoMessage`: a root message over a scattered heap buffer (4096-byte slices
//   by default) with `SerializeAsBytes` / `SerializeAsString`.
// - `FixedHeapBuffer`: one array handed out again and again (output that is thrown away).
// - `StaticBufferDelegate`: a caller's small array; asking for a second range is fatal.
//
// Thread-safety: none; each object belongs to one thread at a time.

#ifndef TRACING_ENCODING_SCATTERED_HEAP_BUFFER_H_
#define TRACING_ENCODING_SCATTERED_HEAP_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tracing/encoding/chunked_stream_writer.h"
#include "tracing/encoding/proto_message.h"

namespace lumetra {

class ScatteredHeapBuffer : public StreamWriterDelegate {
 public:
  struct Slice {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    // Bytes at the end of the slice that were never written.
    uint64_t unused_bytes = 0;
  };

  ScatteredHeapBuffer(size_t initial_slice_size, size_t maximum_slice_size);
  ~ScatteredHeapBuffer() override;

  // Attaches the writer this buffer serves (before the first write).
  void set_writer(ChunkedStreamWriter* writer) { writer_ = writer; }

  ContiguousMemoryRange GetNewBuffer() override;

  // The slices, with the last one's unused bytes brought up to date.
  const std::vector<Slice>& GetSlices();
  // The used bytes of every slice, in order.
  std::vector<ContiguousMemoryRange> GetRanges();
  // All used bytes copied into one vector.
  std::vector<uint8_t> StitchSlices();
  // Frees every slice but the first, which is kept as the cached slice for the next write.
  void Reset();

 private:
  void UpdateLastSliceUnusedBytes();

  uint64_t next_slice_size_;
  uint64_t maximum_slice_size_;
  ChunkedStreamWriter* writer_ = nullptr;
  std::vector<Slice> slices_;
  Slice cached_slice_;
};

class HeapBufferedProtoMessage {
 public:
  HeapBufferedProtoMessage() : HeapBufferedProtoMessage(4096, 4096) {}
  HeapBufferedProtoMessage(size_t initial_slice_size, size_t maximum_slice_size);
  ~HeapBufferedProtoMessage();
  HeapBufferedProtoMessage(const HeapBufferedProtoMessage&) = delete;
  HeapBufferedProtoMessage& operator=(const HeapBufferedProtoMessage&) = delete;

  ProtoMessage* get() { return &root_; }
  ProtoMessage* operator->() { return &root_; }

  std::vector<uint8_t> SerializeAsBytes();
  std::string SerializeAsString();
  const std::vector<ScatteredHeapBuffer::Slice>& GetSlices() { return buffer_.GetSlices(); }
  std::vector<ContiguousMemoryRange> GetRanges() { return buffer_.GetRanges(); }
  // Starts over; the next write reuses the first slice's memory.
  void Reset();

 private:
  ScatteredHeapBuffer buffer_;
  ChunkedStreamWriter stream_writer_;
  ProtoMessage root_;
  ProtoMessageArena arena_;
};

class FixedHeapBuffer : public StreamWriterDelegate {
 public:
  explicit FixedHeapBuffer(size_t size) : size_(size), data_(new uint8_t[size]) {}
  // The same whole array every time: a writer running past the end starts over at its start.
  ContiguousMemoryRange GetNewBuffer() override { return {data_.get(), data_.get() + size_}; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

class StaticBufferDelegate : public StreamWriterDelegate {
 public:
  explicit StaticBufferDelegate(ContiguousMemoryRange range) : range_(range) {}
  // The caller's range once; a second request is fatal ("Static buffer too small").
  ContiguousMemoryRange GetNewBuffer() override;

 private:
  ContiguousMemoryRange range_;
  bool handed_out_ = false;
};

// Collects the elements of a packed repeated varint field (8 KiB inline, then the heap) and
// writes them as one length-delimited field.
class PackedVarIntBuffer {
 public:
  PackedVarIntBuffer() { Reset(); }
  ~PackedVarIntBuffer();
  PackedVarIntBuffer(const PackedVarIntBuffer&) = delete;
  PackedVarIntBuffer& operator=(const PackedVarIntBuffer&) = delete;

  void Reset();
  void Append(uint64_t value);
  // Appends the collected elements to |message| as field |field_id| and frees the heap block.
  void WriteTo(ProtoMessage* message, uint32_t field_id);

  size_t size() const { return static_cast<size_t>(write_ptr_ - begin_); }
  size_t capacity() const { return static_cast<size_t>(end_ - begin_); }
  const uint8_t* data() const { return begin_; }

 private:
  void Grow();

  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
  uint8_t* write_ptr_ = nullptr;
  uint8_t* heap_ = nullptr;
  uint8_t inline_bytes_[8192];
};

}  // namespace lumetra

#endif  // TRACING_ENCODING_SCATTERED_HEAP_BUFFER_H_
