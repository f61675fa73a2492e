/*
 * Writes trace packets into chunks of the shared buffer that it gets from the arbiter, putting a
 * size field before each packet fragment and splitting a packet across chunks when one runs out of
 * room. Each finished chunk goes back to the arbiter together with a patch list for size fields
 * whose values became known only after their chunk had left the writer. When no chunk can be had,
 * the writer marks the cut packet as dropped and writes into scratch memory until a later packet
 * gets a chunk again. NullTraceWriter takes packets into a private buffer and never sends them.
 */
#include "tracing/core/trace_writer.h"

#include <string.h>

#include "tracing/base/logging.h"
#include "tracing/core/shared_memory_arbiter.h"
#include "tracing/encoding/proto_utils.h"

namespace lumetra {

using Flags = SharedMemoryABI::ChunkFlags;

// Appends a heap-allocated patch owned by the list; pop_front or Clear deletes it.
Patch* PatchList::emplace_back(uint32_t chunk_id, uint16_t offset) {
  Patch* patch = new Patch(chunk_id, offset);
  if (tail_)
    tail_->next = patch;
  else
    head_ = patch;
  tail_ = patch;
  return patch;
}

void PatchList::pop_front() {
  // The list must not be empty, since head_ is dereferenced unchecked.
  Patch* head = head_;
  head_ = head->next;
  if (!head_)
    tail_ = nullptr;
  delete head;
}

void PatchList::Clear() {
  while (head_)
    pop_front();
}

TraceWriterImpl::TraceWriterImpl(SharedMemoryArbiterImpl* arbiter, uint16_t id,
                                 uint32_t target_buffer, BufferExhaustedPolicy policy)
    : arbiter_(arbiter),
      id_(id),
      target_buffer_(target_buffer),
      policy_(policy),
      stream_writer_(this) {
  // Id 0 is rejected, so writer ids handed to this constructor must start at 1.
  LUMETRA_CHECK(id_ != 0);
  // Finalized from the start, so the first BeginPacket finds the previous packet ended.
  cur_packet_.Reset(&stream_writer_, &arena_);
  cur_packet_.Finalize();
}

TraceWriterImpl::~TraceWriterImpl() {
  // Only a writer that still holds a chunk finalizes its open packet and flushes; the id is
  // released either way.
  if (cur_chunk_.is_valid()) {
    cur_packet_.Finalize();
    Flush(nullptr);
  }
  arbiter_->ReleaseWriterID(id_);
}

void TraceWriterImpl::CloseSizeField() {
  if (!cur_fragment_size_field_)
    return;
  uint8_t* write_ptr = stream_writer_.write_ptr();
  const uint32_t size = static_cast<uint32_t>(write_ptr - cur_fragment_start_);
  // The full four-byte size is written when the fragment is longer than 126 bytes, or when its
  // size field lies before the current range, that is, in an earlier chunk where bytes cannot be
  // moved.
  if (size > 126 || cur_fragment_size_field_ < stream_writer_.cur_range_begin()) {
    proto_utils::WriteRedundantVarInt(size, cur_fragment_size_field_);
  } else {
    // The fragment sits right behind its size field in this chunk: keep a one-byte size.
    memmove(cur_fragment_size_field_ + 1, cur_fragment_start_, size);
    // Example: a 10-byte fragment is shifted so it directly follows its size field, the write
    // pointer drops back 3 bytes, and the field becomes the single byte 10, which a reader takes
    // as a one-byte size because it is below 0x80.
    stream_writer_.Rewind(3);
    cur_fragment_size_field_[0] = static_cast<uint8_t>(size);
  }
  // Cleared so that a second call, such as the one in Flush after FinalizeCurrentPacket, changes
  // nothing.
  cur_fragment_size_field_ = nullptr;
}

void TraceWriterImpl::IncrementPacketCount() {
  SharedMemoryABI::ChunkHeader* header = cur_chunk_.header();
  // Only the low 10 bits are counted up and the flag bits above are kept; for example 0x0805
  // becomes 0x0806.
  const uint16_t packets = header->packets.load(std::memory_order_relaxed);
  const uint16_t count = static_cast<uint16_t>((packets & 0x3FF) + 1);
  header->packets.store(static_cast<uint16_t>((packets & ~0x3FF) | (count & 0x3FF)),
                        std::memory_order_relaxed);
  // Reaching the limit makes the next BeginPacket take a new chunk, so the 10-bit count never
  // overflows.
  if (count >= kMaxPacketsPerChunk)
    reached_max_packets_per_chunk_ = true;
}

PacketHandle TraceWriterImpl::BeginPacket() {
  LUMETRA_CHECK(cur_packet_.is_finalized());
  CloseSizeField();
  // Cleared before a possible GetNewBuffer, so a chunk taken here starts with no continuation flag
  // and no fragment header.
  fragmenting_packet_ = false;
  // Captured before GetNewBuffer can leave drop mode, so the first packet after a drop can report
  // it.
  const bool was_dropping = drop_packets_;
  // A new chunk is taken when fewer than 12 bytes remain, when the chunk already holds the most
  // packets, or when an earlier packet was cut off while dropping.
  if (stream_writer_.bytes_available() < 12 || reached_max_packets_per_chunk_ ||
      retry_new_chunk_after_packet_) {
    stream_writer_.Reset(GetNewBuffer());
  }
  if (!patch_list_.empty() && patch_list_.front()->is_ready())
    arbiter_->QueuePatches(id_, target_buffer_, &patch_list_);
  arena_.KeepFirstBlocks(1);
  arena_.ResetFirstBlockCount();
  cur_packet_.Reset(&stream_writer_, &arena_);
  // Zeroed now and filled in by CloseSizeField or GetNewBuffer once the fragment's length is
  // known.
  uint8_t* size_field = stream_writer_.ReserveBytes(SharedMemoryABI::kPacketHeaderSize);
  memset(size_field, 0, SharedMemoryABI::kPacketHeaderSize);
  cur_fragment_size_field_ = size_field;
  cur_fragment_start_ = stream_writer_.write_ptr();
  fragmenting_packet_ = true;
  if (!drop_packets_ && cur_chunk_.is_valid()) {
    // A count that FinalizeCurrentPacket already raised is taken over rather than counted twice.
    // In drop mode nothing is counted, because the packet goes to scratch.
    if (cur_chunk_packet_count_inflated_)
      cur_chunk_packet_count_inflated_ = false;
    else
      IncrementPacketCount();
    // The dropped-packet field goes only into a packet that really lands in a chunk.
    if (was_dropping)
      cur_packet_.AppendVarInt(kPreviousPacketDroppedFieldId, uint32_t{1});
  }
  if (first_packet_on_sequence_) {
    cur_packet_.AppendVarInt(kFirstPacketOnSequenceFieldId, uint32_t{1});
    first_packet_on_sequence_ = false;
  }
  // The writer is the handle's delegate, so finishing the packet through the handle reaches
  // OnFinalized.
  return PacketHandle{&cur_packet_, this};
}

void TraceWriterImpl::OnFinalized(ProtoMessage* /*message*/) {
  FinalizeCurrentPacket();
}

void TraceWriterImpl::FinalizeCurrentPacket() {
  // Ends the packet's open nested messages (writing their lengths) before its fragment closes.
  cur_packet_.Finalize();
  CloseSizeField();
  // Reset and finalized, the packet is idle again, which BeginPacket and Flush both check.
  cur_packet_.Reset(&stream_writer_, &arena_);
  cur_packet_.Finalize();
  if (cur_chunk_.is_valid() && !cur_chunk_packet_count_inflated_) {
    // With no byte left there is no room for the empty fragment that an inflated count would need,
    // so the chunk is handed over now.
    if (stream_writer_.write_ptr() >= cur_chunk_.end()) {
      ReturnChunk();
    } else {
      // Count the next packet already, so a reader of this chunk sees this one as complete.
      IncrementPacketCount();
      // Example: when the second packet ends, the count goes to 3. The next BeginPacket reuses
      // that count, while a Flush instead makes ReturnChunk write a zero-size third fragment.
      cur_chunk_packet_count_inflated_ = true;
    }
  }
  if (!patch_list_.empty() && patch_list_.front()->is_ready())
    arbiter_->QueuePatches(id_, target_buffer_, &patch_list_);
}

void TraceWriterImpl::ReturnChunk() {
  if (cur_chunk_packet_count_inflated_) {
    LUMETRA_CHECK(stream_writer_.bytes_available() != 0);
    const uint8_t zero = 0;
    stream_writer_.WriteBytes(&zero, 1);  // the empty fragment the inflated count promised
    cur_chunk_packet_count_inflated_ = false;
  }
  arbiter_->HandOverCompletedChunk(std::move(cur_chunk_), target_buffer_, &patch_list_);
}

void TraceWriterImpl::Flush(std::function<void()> callback) {
  LUMETRA_CHECK(cur_packet_.is_finalized());
  CloseSizeField();
  if (cur_chunk_.is_valid())
    ReturnChunk();
  // The callback may be null, as the destructor passes.
  arbiter_->FlushPendingCommitDataRequests(std::move(callback));
  // An empty range leaves no bytes available, so the next BeginPacket takes a fresh chunk.
  stream_writer_.Reset(ContiguousMemoryRange());
}

Patch* TraceWriterImpl::AddPatch(uint8_t* size_field) {
  SharedMemoryABI::ChunkHeader* header = cur_chunk_.header();
  // The offset counts from the payload start, not from the chunk start, and has to fit in 16 bits.
  const uint16_t offset = static_cast<uint16_t>(size_field - cur_chunk_.payload_begin());
  Patch* patch = patch_list_.emplace_back(header->chunk_id.load(std::memory_order_relaxed), offset);
  // Flags the chunk so its reader knows that some size fields will come later as patches.
  header->SetFlag(Flags::kChunkNeedsPatching);
  return patch;
}

uint8_t* TraceWriterImpl::AnnotatePatch(uint8_t* size_field) {
  // While writing into scratch there is no chunk, so nothing can be patched and null is returned.
  if (!cur_chunk_.is_valid())
    return nullptr;
  return AddPatch(size_field)->size_field;
}

ContiguousMemoryRange TraceWriterImpl::ScratchRange() {
  // Clearing the size field makes CloseSizeField do nothing, since bytes written to scratch are
  // thrown away.
  cur_fragment_size_field_ = nullptr;
  cur_fragment_start_ = scratch_;
  return {scratch_, scratch_ + sizeof(scratch_)};
}

ContiguousMemoryRange TraceWriterImpl::GetNewBuffer() {
  SharedMemoryABI::ChunkHeaderValues header;
  header.chunk_id = next_chunk_id_;
  header.writer_id = id_;
  // A chunk that continues a packet starts with one packet counted and a flag bit set above the 10
  // count bits; otherwise it starts at zero.
  header.packets =
      fragmenting_packet_ ? static_cast<uint16_t>(0x400 | 1) : static_cast<uint16_t>(0);
  // Already dropping in the middle of a packet: no chunk is tried until the packet ends, the rest
  // goes to scratch, and the next BeginPacket tries again.
  if (fragmenting_packet_ && drop_packets_) {
    retry_new_chunk_after_packet_ = true;
    return ScratchRange();
  }
  BufferExhaustedPolicy policy = policy_;
  // Once dropping, stall-then-drop falls back to plain drop, so further attempts do not stall
  // again.
  if (drop_packets_ && policy == BufferExhaustedPolicy::kStallThenDrop)
    policy = BufferExhaustedPolicy::kDrop;
  SharedMemoryABI::Chunk new_chunk = arbiter_->AcquireNewChunk(header, policy);

  if (!new_chunk.is_valid()) {
    if (fragmenting_packet_) {
      // The cut fragment's size becomes the drop marker, so a reader discards the packet up to
      // this point.
      if (cur_fragment_size_field_) {
        proto_utils::WriteRedundantVarInt(SharedMemoryABI::kPacketSizeDropPacket,
                                          cur_fragment_size_field_);
        cur_fragment_size_field_ = nullptr;
      }
      // Lengths of open nested messages in this chunk are never written.
      if (cur_chunk_.is_valid()) {
        for (ProtoMessage* m = cur_packet_.open_child(); m; m = m->open_child()) {
          uint8_t* field = m->size_field();
          if (field >= cur_chunk_.payload_begin() && field < cur_chunk_.end())
            m->set_size_field(nullptr);
        }
      }
    }
    if (cur_chunk_.is_valid())
      ReturnChunk();
    // Counts each run of drops once, not each failed attempt.
    if (!drop_packets_)
      ++drop_count_;
    drop_packets_ = true;
    reached_max_packets_per_chunk_ = false;
    retry_new_chunk_after_packet_ = false;
    cur_chunk_packet_count_inflated_ = false;
    return ScratchRange();
  }

  if (fragmenting_packet_ && cur_chunk_.is_valid()) {
    SharedMemoryABI::ChunkHeader* old_header = cur_chunk_.header();
    old_header->SetFlag(Flags::kLastPacketContinuesOnNextChunk);
    // The old fragment's size field may lie anywhere in the old chunk, so it always gets the
    // four-byte form.
    if (cur_fragment_size_field_) {
      const uint32_t size = static_cast<uint32_t>(stream_writer_.write_ptr() - cur_fragment_start_);
      proto_utils::WriteRedundantVarInt(size, cur_fragment_size_field_);
    }
    // Lengths of open nested messages that sit in the old chunk arrive later as patches.
    uint8_t* patchable_begin = cur_chunk_.payload_begin();
    // A size field must end inside the old chunk for a patch to cover it.
    uint8_t* patchable_end = cur_chunk_.end() - SharedMemoryABI::kPacketHeaderSize;
    for (ProtoMessage* m = cur_packet_.open_child(); m; m = m->open_child()) {
      uint8_t* field = m->size_field();
      if (field >= patchable_begin && field <= patchable_end)
        m->set_size_field(AddPatch(field)->size_field);
    }
  }
  if (cur_chunk_.is_valid())
    ReturnChunk();
  reached_max_packets_per_chunk_ = false;
  drop_packets_ = false;
  retry_new_chunk_after_packet_ = false;
  // The id advances only when a chunk is obtained, so failed attempts leave no gap in the chunk
  // ids.
  ++next_chunk_id_;
  cur_chunk_ = std::move(new_chunk);
  cur_chunk_packet_count_inflated_ = false;
  cur_fragment_size_field_ = nullptr;
  uint8_t* begin = cur_chunk_.payload_begin();
  uint8_t* end = cur_chunk_.end();
  // The continuing fragment gets its own zeroed size field at the payload start, filled in when
  // the fragment closes.
  if (fragmenting_packet_) {
    cur_fragment_size_field_ = begin;
    memset(begin, 0, SharedMemoryABI::kPacketHeaderSize);
    begin += SharedMemoryABI::kPacketHeaderSize;
    cur_fragment_start_ = begin;
  }
  return {begin, end};
}

// Packets go into a private 4096-byte buffer and never leave the writer.
NullTraceWriter::NullTraceWriter() : buffer_(4096), stream_writer_(&buffer_) {
  cur_packet_.Reset(&stream_writer_, &arena_);
  cur_packet_.Finalize();
}

NullTraceWriter::~NullTraceWriter() = default;

PacketHandle NullTraceWriter::BeginPacket() {
  cur_packet_.Finalize();
  arena_.KeepFirstBlocks(1);
  arena_.ResetFirstBlockCount();
  cur_packet_.Reset(&stream_writer_, &arena_);
  // No delegate is given, so finishing the packet does not call back into the writer.
  return PacketHandle{&cur_packet_, nullptr};
}

void NullTraceWriter::FinalizeCurrentPacket() {
  cur_packet_.Finalize();
}

void NullTraceWriter::Flush(std::function<void()> callback) {
  LUMETRA_CHECK(cur_packet_.is_finalized());
  // Nothing is ever pending, so the callback runs at once.
  if (callback)
    callback();
}

}  // namespace lumetra
