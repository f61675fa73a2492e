/*
 * Heap slices that double in size up to a cap feed a ChunkedStreamWriter, and
 * HeapBufferedProtoMessage ties such a buffer, its writer, a root ProtoMessage and an arena
 * together so a message can be written and then read back as bytes. The writer calls GetNewBuffer
 * for each next range. Only the writer knows how far it got into the current slice, so every
 * reader of the slices first copies its bytes_available into the last slice's unused_bytes. Reset
 * keeps the first slice so the next message reuses its memory.
 */
#include "tracing/encoding/scattered_heap_buffer.h"

#include <string.h>

#include <algorithm>

#include "tracing/base/logging.h"

namespace lumetra {

ScatteredHeapBuffer::ScatteredHeapBuffer(size_t initial_slice_size, size_t maximum_slice_size)
    : next_slice_size_(initial_slice_size), maximum_slice_size_(maximum_slice_size) {}

ScatteredHeapBuffer::~ScatteredHeapBuffer() = default;

// Only the last slice can be partly written; earlier slices got their unused_bytes here when the
// writer moved past them in GetNewBuffer.
void ScatteredHeapBuffer::UpdateLastSliceUnusedBytes() {
  if (!slices_.empty() && writer_)
    slices_.back().unused_bytes = writer_->bytes_available();
}

ContiguousMemoryRange ScatteredHeapBuffer::GetNewBuffer() {
  LUMETRA_CHECK(writer_);
  UpdateLastSliceUnusedBytes();
  // A slice kept by Reset is handed out before any new allocation, at its full size.
  if (cached_slice_.data) {
    slices_.push_back(std::move(cached_slice_));
    cached_slice_ = Slice();
  } else {
    Slice slice;
    slice.data.reset(new uint8_t[next_slice_size_]);
    slice.size = next_slice_size_;
    slice.unused_bytes = next_slice_size_;
    slices_.push_back(std::move(slice));
  }
  // The size doubles on every call, including the cached case, and stops at the maximum: 4096
  // gives 8192, then 16384, and so on while the maximum allows. With the default 4096/4096 every
  // slice is 4096 bytes.
  next_slice_size_ = std::min(next_slice_size_ * 2, maximum_slice_size_);
  Slice& last = slices_.back();
  return {last.data.get(), last.data.get() + last.size};
}

const std::vector<ScatteredHeapBuffer::Slice>& ScatteredHeapBuffer::GetSlices() {
  UpdateLastSliceUnusedBytes();
  return slices_;
}

std::vector<ContiguousMemoryRange> ScatteredHeapBuffer::GetRanges() {
  UpdateLastSliceUnusedBytes();
  std::vector<ContiguousMemoryRange> ranges;
  for (const Slice& slice : slices_)
    ranges.push_back({slice.data.get(), slice.data.get() + (slice.size - slice.unused_bytes)});
  return ranges;
}

std::vector<uint8_t> ScatteredHeapBuffer::StitchSlices() {
  UpdateLastSliceUnusedBytes();
  size_t total = 0;
  for (const Slice& slice : slices_)
    total += slice.size - slice.unused_bytes;
  std::vector<uint8_t> bytes(total);
  size_t offset = 0;
  for (const Slice& slice : slices_) {
    const size_t used = slice.size - slice.unused_bytes;
    if (used)
      memcpy(bytes.data() + offset, slice.data.get(), used);
    offset += used;
  }
  return bytes;
}

void ScatteredHeapBuffer::Reset() {
  if (slices_.empty())
    return;
  // The slice is marked wholly unused again; the other slices are freed by the clear.
  cached_slice_ = std::move(slices_.front());
  cached_slice_.unused_bytes = cached_slice_.size;
  slices_.clear();
}

HeapBufferedProtoMessage::HeapBufferedProtoMessage(size_t initial_slice_size,
                                                   size_t maximum_slice_size)
    : buffer_(initial_slice_size, maximum_slice_size), stream_writer_(&buffer_) {
  buffer_.set_writer(&stream_writer_);
  root_.Reset(&stream_writer_, &arena_);
}

HeapBufferedProtoMessage::~HeapBufferedProtoMessage() {
  arena_.FreeAllBlocks();
}

std::vector<uint8_t> HeapBufferedProtoMessage::SerializeAsBytes() {
  root_.Finalize();
  return buffer_.StitchSlices();
}

std::string HeapBufferedProtoMessage::SerializeAsString() {
  const std::vector<uint8_t> bytes = SerializeAsBytes();
  return std::string(bytes.begin(), bytes.end());
}

void HeapBufferedProtoMessage::Reset() {
  buffer_.Reset();
  // With an empty range, the writer's next write must call GetNewBuffer, which hands back the
  // cached first slice.
  stream_writer_.Reset(ContiguousMemoryRange());
  arena_.KeepFirstBlocks(1);
  arena_.ResetFirstBlockCount();
  root_.Reset(&stream_writer_, &arena_);
}

ContiguousMemoryRange StaticBufferDelegate::GetNewBuffer() {
  if (handed_out_)
    LUMETRA_FATAL("Static buffer too small (errno: %d, %s)");
  handed_out_ = true;
  return range_;
}

PackedVarIntBuffer::~PackedVarIntBuffer() {
  delete[] heap_;
}

void PackedVarIntBuffer::Reset() {
  delete[] heap_;
  heap_ = nullptr;
  begin_ = write_ptr_ = inline_bytes_;
  end_ = begin_ + sizeof(inline_bytes_);
}

void PackedVarIntBuffer::Grow() {
  const size_t capacity = static_cast<size_t>(end_ - begin_);
  // Below 64 KiB the capacity doubles, above it grows by half, then it is rounded up to 4 KiB: the
  // 8192 inline bytes become 16384, and 65536 becomes 98304.
  size_t new_capacity = capacity < 65536 ? capacity * 2 : capacity * 3 / 2;
  new_capacity = (new_capacity + 4095) / 4096 * 4096;
  const size_t used = static_cast<size_t>(write_ptr_ - begin_);
  uint8_t* block = new uint8_t[new_capacity];
  memcpy(block, begin_, used);
  delete[] heap_;
  heap_ = block;
  begin_ = block;
  end_ = block + new_capacity;
  write_ptr_ = block + used;
}

void PackedVarIntBuffer::Append(uint64_t value) {
  // Ten bytes is the longest varint, so a single check before writing keeps WriteVarInt inside the
  // block.
  if (end_ - write_ptr_ < static_cast<ptrdiff_t>(proto_utils::kMaxVarIntSize))
    Grow();
  write_ptr_ = proto_utils::WriteVarInt(value, write_ptr_);
}

void PackedVarIntBuffer::WriteTo(ProtoMessage* message, uint32_t field_id) {
  message->AppendBytes(field_id, begin_, static_cast<uint32_t>(write_ptr_ - begin_));
  // After the field is written the buffer drops any heap block and is back on the inline array for
  // the next field.
  delete[] heap_;
  heap_ = nullptr;
  begin_ = write_ptr_ = inline_bytes_;
  end_ = begin_ + sizeof(inline_bytes_);
}

}  // namespace lumetra
