// File: tracing/base/trace_blob.h
//
// `TraceBlob`: a reference-counted block of trace bytes on the heap or in a mapped view of a
// file. `BlobPacketWriter`: a stream-writer delegate that writes packets into a chain of 4 MiB
// blobs and records, as slices, which byte ranges were written.
//
// Thread-safety: none; reference counts are plain integers and a blob with its references
// belongs to one thread at a time.

#ifndef TRACING_BASE_TRACE_BLOB_H_
#define TRACING_BASE_TRACE_BLOB_H_

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <memory>

#include "tracing/base/file_utils.h"
#include "tracing/encoding/chunked_stream_writer.h"
#include "tracing/encoding/proto_message.h"

namespace lumetra {

class TraceBlob {
 public:
  enum Ownership : uint32_t { kNullOrMapped = 0, kHeapBuffer = 1 };

  // |size| heap bytes, contents undefined; no references yet.
  static TraceBlob* Allocate(size_t size);
  // A blob over a mapped view; the blob owns the mapping.
  static TraceBlob* FromMapping(std::unique_ptr<ScopedMapping> mapping);

  void AddRef() { ++ref_count_; }
  // Drops a reference; the last one destroys and frees the blob.
  void Release();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint64_t ref_count() const { return ref_count_; }

 private:
  TraceBlob() = default;
  ~TraceBlob();

  uint64_t ref_count_ = 0;
  Ownership ownership_ = kNullOrMapped;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<ScopedMapping> mapping_;
};

// A counted reference to a blob.
class RefPtrTraceBlob {
 public:
  RefPtrTraceBlob() = default;
  explicit RefPtrTraceBlob(TraceBlob* blob) : blob_(blob) {
    if (blob_)
      blob_->AddRef();
  }
  RefPtrTraceBlob(const RefPtrTraceBlob& other) : RefPtrTraceBlob(other.blob_) {}
  RefPtrTraceBlob& operator=(const RefPtrTraceBlob& other) {
    RefPtrTraceBlob copy(other);
    std::swap(blob_, copy.blob_);
    return *this;
  }
  ~RefPtrTraceBlob() {
    if (blob_)
      blob_->Release();
  }
  TraceBlob* get() const { return blob_; }
  TraceBlob* operator->() const { return blob_; }

 private:
  TraceBlob* blob_ = nullptr;
};

class BlobPacketWriter : public StreamWriterDelegate {
 public:
  static constexpr size_t kBlobSize = 4194304;

  struct Slice {
    uint8_t* begin;
    uint8_t* end;
  };

  // A writer with its first slice open in a first blob.
  BlobPacketWriter();
  ~BlobPacketWriter() override;
  BlobPacketWriter(const BlobPacketWriter&) = delete;
  BlobPacketWriter& operator=(const BlobPacketWriter&) = delete;

  // Closes the open slice at the write pointer and opens a new one in a new blob.
  ContiguousMemoryRange GetNewBuffer() override;

  // Starts a packet (a root message written through the writer's stream).
  ProtoMessage* NewPacket();
  // The written ranges so far, in order, with the open slice closed at the write pointer.
  std::list<Slice> TakeSlices();

  size_t blob_count() const { return blobs_.size(); }
  const std::list<Slice>& slices() const { return slices_; }
  ChunkedStreamWriter* stream_writer() { return &stream_writer_; }

 private:
  ChunkedStreamWriter stream_writer_;
  ProtoMessage packet_;
  ProtoMessageArena arena_;
  std::list<RefPtrTraceBlob> blobs_;  // newest first
  std::list<Slice> slices_;
};

}  // namespace lumetra

#endif  // TRACING_BASE_TRACE_BLOB_H_
