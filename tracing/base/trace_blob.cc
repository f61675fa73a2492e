/*
 * Implements the reference-counted trace blob and the packet writer that chains 4 MiB blobs. Each
 * time more room is asked for, GetNewBuffer closes the current slice at the write pointer and
 * hands out a fresh blob. The writer keeps a counted reference to every blob, so all its slices
 * stay valid while it lives.
 */
#include "tracing/base/trace_blob.h"

#include "tracing/base/logging.h"

namespace lumetra {

TraceBlob* TraceBlob::Allocate(size_t size) {
  TraceBlob* blob = new TraceBlob();
  blob->ownership_ = kHeapBuffer;
  // The nothrow allocation and the check turn a failed allocation into a fatal check instead of an
  // exception.
  blob->data_ = new (std::nothrow) uint8_t[size];
  LUMETRA_CHECK(blob->data_);
  blob->size_ = size;
  return blob;
}

TraceBlob* TraceBlob::FromMapping(std::unique_ptr<ScopedMapping> mapping) {
  TraceBlob* blob = new TraceBlob();
  blob->ownership_ = kNullOrMapped;
  blob->data_ = static_cast<uint8_t*>(mapping->data());
  blob->size_ = mapping->size();
  blob->mapping_ = std::move(mapping);
  return blob;
}

void TraceBlob::Release() {
  // A blob starts with no references, so the first RefPtrTraceBlob raises the count to one and the
  // last one's release deletes the blob.
  if (--ref_count_ == 0)
    delete this;
}

TraceBlob::~TraceBlob() {
  // A mapped blob gives its view back through the mapping, whose reset must succeed; a heap blob
  // frees its array instead.
  if (ownership_ == kNullOrMapped && mapping_) {
    LUMETRA_CHECK(mapping_->reset());
  } else if (ownership_ == kHeapBuffer) {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapping_.reset();
}

BlobPacketWriter::BlobPacketWriter() : stream_writer_(this) {
  RefPtrTraceBlob blob(TraceBlob::Allocate(kBlobSize));
  uint8_t* begin = blob->data();
  // The list's reference keeps the blob alive after the local pointer goes out of scope.
  blobs_.push_front(blob);
  slices_.push_back({begin, begin + kBlobSize});
  stream_writer_.Reset({begin, begin + kBlobSize});
}

BlobPacketWriter::~BlobPacketWriter() {
  slices_.clear();
  blobs_.clear();
  arena_.FreeAllBlocks();
}

ContiguousMemoryRange BlobPacketWriter::GetNewBuffer() {
  LUMETRA_CHECK(!slices_.empty());
  // The old slice is closed before the new one opens, so its end marks exactly the bytes written
  // into the old blob.
  slices_.back().end = stream_writer_.write_ptr();
  RefPtrTraceBlob blob(TraceBlob::Allocate(kBlobSize));
  uint8_t* begin = blob->data();
  blobs_.push_front(blob);
  slices_.push_back({begin, begin + kBlobSize});
  return {begin, begin + kBlobSize};
}

ProtoMessage* BlobPacketWriter::NewPacket() {
  // Finalizing the previous packet completes its encoding before the message object is reused.
  packet_.Finalize();
  packet_.Reset(&stream_writer_, &arena_);
  return &packet_;
}

std::list<BlobPacketWriter::Slice> BlobPacketWriter::TakeSlices() {
  packet_.Finalize();
  // This works on a copy: the writer's own last slice still ends at its blob's end, and only the
  // returned copy is closed at the write pointer.
  std::list<Slice> written = slices_;
  if (!written.empty())
    written.back().end = stream_writer_.write_ptr();
  return written;
}

}  // namespace lumetra
