/*
 * Stores producer chunks as records in a ring inside lazily committed paged memory and rebuilds
 * packets from them. CopyChunk checks a chunk's fragments and makes space at the write offset by
 * evicting the oldest records; under kDiscard it instead closes the buffer to writes. It then
 * rewrites an earlier copy of the chunk in place, or writes a new record and links its offset into
 * the per-producer-and-writer SequenceState list, kept sorted by wrapped chunk id. A read pass
 * starts with StartRead and walks records from the oldest, opening a SequenceReader per sequence
 * that stitches fragments into packets and blocks the sequence on gaps. Eviction runs the same
 * reader in kEvict mode and hands the dropped packets to the patch programs.
 */
#include "tracing/service/trace_buffer_v2.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "tracing/base/hash.h"
#include "tracing/base/logging.h"
#include "tracing/vm/patch_machine.h"

namespace lumetra {
namespace {

// Bytes of ChunkHeader in front of every record's payload; OuterSizeFor adds them and
// ParseFragment reads from payload().
constexpr size_t kHeaderSize = 16;
// A fragment size its writer uses to mark a fragment it had to drop.
constexpr uint64_t kV2DroppedFragmentSize = 268435455;
// Only these low six producer flag bits are stored; any higher bits a producer sends are dropped
// before kIncomplete is ORed in.
constexpr uint8_t kChunkFlagsMask = 0x3F;

// Header plus capacity, rounded up to a multiple of 16, so every record and every record boundary
// is 16-aligned: capacity 10 gives (10 + 16 + 15) & ~15 = 32, and capacity 0 gives a bare 16-byte
// header.
size_t OuterSizeFor(size_t capacity) {
  return (capacity + kHeaderSize + 15) & ~size_t{15};
}

// Reads a varint of at most 10 bytes from [pos, end); false when it is longer or cut short.
bool ReadVarint(const uint8_t* pos, const uint8_t* end, uint64_t* value, size_t* length) {
  // Little-endian base-128: each byte adds its low 7 bits at shift 7*i until a byte without the
  // 0x80 bit ends the number, e.g. 0x96 0x01 gives 0x16 | 1 << 7 = 150 with length 2.
  uint64_t result = 0;
  for (size_t i = 0; i < 10 && pos + i < end; ++i) {
    result |= uint64_t{static_cast<uint8_t>(pos[i] & 0x7F)} << (7 * i);
    if (!(pos[i] & 0x80)) {
      *value = result;
      *length = i + 1;
      return true;
    }
  }
  // Reached when ten bytes all carried 0x80 or the range ended before a terminating byte.
  return false;
}

}  // namespace

std::unique_ptr<TraceBufferV2> TraceBufferV2::Create(size_t size, OverwritePolicy policy,
                                                     PatchVmFactory vm_factory) {
  // Size 0 becomes one page; any other size is rounded up to whole pages by mask, e.g. with a
  // 4096-byte page 5000 becomes 8192.
  size = size == 0 ? kPageSize : (size + kPageSize - 1) & ~(kPageSize - 1);
  std::unique_ptr<TraceBufferV2> buffer(new TraceBufferV2(size, policy, std::move(vm_factory)));
  // Initialize fails only when the memory cannot be allocated, and Create then returns nullptr.
  if (!buffer->Initialize())
    return nullptr;
  return buffer;
}

TraceBufferV2::TraceBufferV2(size_t size, OverwritePolicy policy, PatchVmFactory vm_factory)
    : size_(size),
      policy_(policy),
      vm_factory_(vm_factory ? std::move(vm_factory) : PatchMachineFactory()) {
  // Caps the average bucket load at one element, so the table rehashes to grow before sequence
  // lookups share buckets on average.
  sequences_.max_load_factor(1.0f);
}

TraceBufferV2::~TraceBufferV2() = default;

bool TraceBufferV2::Initialize() {
  // Checksum folds only the low 32 bits of an offset, so larger buffers are refused here.
  LUMETRA_CHECK(size_ <= UINT32_MAX);
  // Pages are committed on demand: WriteNewChunk and CloneForReading call EnsureCommitted up to
  // the end of what they write.
  memory_ = PagedMemory::Allocate(size_, PagedMemory::kAllowFailure | PagedMemory::kCommitLazily);
  if (!memory_.IsValid()) {
    LUMETRA_LOG(3, "Trace buffer allocation failed (size: %zu)", size_);
    return false;
  }
  counters_.value[kStatBufferSize] = size_;
  return true;
}

// XOR-folds the four low bytes of the offset and both bytes of the capacity into one byte, tying a
// header to where it was written: offset 0x120 and capacity 0x30 give 0x20 ^ 0x01 ^ 0x30 = 0x11.
uint8_t TraceBufferV2::Checksum(uint64_t offset, uint16_t capacity) {
  const uint64_t o = offset;
  const uint64_t c = capacity;
  return static_cast<uint8_t>(o ^ o >> 8 ^ o >> 16 ^ o >> 24 ^ c ^ c >> 8);
}

// Every record access goes through here; it aborts when the header would start past the end, when
// the record would run past the end of the buffer, or when the checksum does not match this
// offset.
TraceBufferV2::ChunkHeader* TraceBufferV2::ChunkAt(uint64_t offset) const {
  LUMETRA_CHECK(offset <= size_ - kHeaderSize);
  ChunkHeader* chunk = reinterpret_cast<ChunkHeader*>(begin() + offset);
  LUMETRA_CHECK(chunk->outer_size() <= (size_ - offset));
  LUMETRA_CHECK(chunk->checksum == Checksum(offset, chunk->capacity));
  return chunk;
}

// A header with only capacity and checksum set and all other fields zero, the same shape
// EraseFrontChunk leaves behind, marks padding that DeleteNextChunksFor counts as cleared and the
// read pass skips.
void TraceBufferV2::WriteFreeRecord(uint64_t offset, uint16_t capacity) {
  ChunkHeader header = {};
  header.capacity = capacity;
  header.checksum = Checksum(offset, capacity);
  memcpy(begin() + offset, &header, sizeof(header));
}

// Decides whether a commit of chunk_id comes too late, using the sequence's last consumed chunk.
// The age is a wrapped signed difference, so last id 4294967295 and new id 0 give age 1 and are
// not stale.
bool TraceBufferV2::IsStale(const SequenceState& sequence, uint32_t chunk_id, size_t kept,
                            size_t* consumed_prefix) const {
  *consumed_prefix = 0;
  if (!sequence.has_last_consumed)
    return false;
  const LastConsumed& last = sequence.last_consumed;
  const int32_t age = static_cast<int32_t>(chunk_id - last.chunk_id);
  if (age < 0)
    return true;
  // A re-commit of the last consumed chunk is stale unless that chunk was consumed while
  // incomplete and the new copy keeps more bytes. Example: 20 bytes consumed of an incomplete
  // copy, 50 now kept, gives consumed_prefix 20 so the new record starts unread after them.
  if (age == 0) {
    if (!last.incomplete || last.payload_bytes >= kept)
      return true;
    *consumed_prefix = last.payload_bytes;
  }
  return false;
}

// Step 3 of a copy: the bytes of the whole fragments the producer claims, up to the first that
// does not parse.
size_t TraceBufferV2::KeptFragmentBytes(const uint8_t* src, size_t size, uint16_t num_fragments,
                                        bool* violation, bool* writer_lost_data) {
  // Each claimed fragment is a varint length followed by that many bytes; for [04]aaaa[08]bbbbbbbb
  // and two fragments, kept becomes 5 + 9 = 14. A third claimed fragment would find no varint,
  // flag a violation and leave kept at 14.
  size_t kept = 0;
  *violation = *writer_lost_data = false;
  for (uint16_t i = 0; i < num_fragments; ++i) {
    uint64_t value = 0;
    size_t length = 0;
    if (!ReadVarint(src + kept, src + size, &value, &length)) {
      *violation = true;
      break;
    }
    // The writer's dropped-fragment mark counts both as a violation and as writer data loss, and
    // stops the walk there.
    if (value == kV2DroppedFragmentSize) {
      *violation = *writer_lost_data = true;
      break;
    }
    // Safe from underflow: a successful ReadVarint guarantees length fits in the size - kept bytes
    // that remain.
    if (value > size - kept - length) {
      *violation = true;
      break;
    }
    kept += length + static_cast<size_t>(value);
  }
  LUMETRA_CHECK(kept <= size);
  return kept;
}

void TraceBufferV2::CopyChunk(uint16_t producer_id, const ClientIdentity& client_identity,
                              uint16_t writer_id, uint32_t chunk_id, uint16_t num_fragments,
                              uint8_t chunk_flags, bool chunk_complete, const uint8_t* src,
                              size_t size) {
  // 1.
  LUMETRA_CHECK(!read_only_);
  // Set only by MakeRoomFor under kDiscard and never cleared here, so once the ring filled every
  // later copy is counted and dropped.
  if (discard_writes_) {
    counters_.Add(kStatChunksDiscarded);
    return;
  }
  // 2. Stored flags.
  uint8_t flags = chunk_flags & kChunkFlagsMask;
  // An incomplete copy does not keep the last claimed fragment, because it may still grow. It also
  // drops kContinuesOnNext and kNeedsPatching, which describe the finished chunk; RewriteChunk ORs
  // a later commit's flags into the record.
  if (!chunk_complete) {
    flags |= ChunkHeader::kIncomplete;
    if (num_fragments > 0) {
      --num_fragments;  // the last fragment may still grow
      flags &= ~(kContinuesOnNext | kNeedsPatching);
    }
  }
  // 3. The fragments kept.
  bool violation = false;
  bool writer_lost_data = false;
  const size_t kept = KeptFragmentBytes(src, size, num_fragments, &violation, &writer_lost_data);
  if (violation)
    counters_.Add(kStatAbiViolations);
  if (writer_lost_data)
    counters_.Add(kStatWriterPacketLoss);
  // 4. An incomplete chunk's record keeps room for its completion.
  const size_t capacity = chunk_complete ? kept : size;
  const size_t outer_size = OuterSizeFor(capacity);
  // Record fields are 16-bit, and a record larger than the whole buffer could never be placed.
  if (capacity > UINT16_MAX || outer_size > size_) {
    counters_.Add(kStatAbiViolations);
    return;
  }

  // 5. The writer's histogram and sequence.
  const ProducerAndWriterID key = MakeProducerAndWriterID(producer_id, writer_id);
  // The histogram counts the kept bytes even when the chunk is given up below.
  writer_stats_.Insert(key, WriterHistogram()).first->Add(kept);
  auto [seq_it, created] = sequences_.try_emplace(key);
  SequenceState* sequence = &seq_it->second;
  if (created) {
    sequence->producer_id = producer_id;
    sequence->writer_id = writer_id;
    sequence->client_identity = client_identity;
  }
  if (writer_lost_data)
    sequence->data_loss = true;
  // Counts the chunk as discarded and removes a sequence entry this call created, unless it holds
  // chunks or a loss still to report, so refused first commits leave no empty state.
  auto give_up = [&] {
    counters_.Add(kStatChunksDiscarded);
    if (created && sequence->chunks.empty() && !sequence->data_loss)
      sequences_.erase(seq_it);
  };

  // 6, 7. Not older than what was consumed, and room at the write offset; the eviction may
  // have consumed an earlier copy of this very chunk.
  size_t consumed_prefix = 0;
  // Staleness is checked before making room so a late chunk evicts nothing, and again after,
  // because evicting a record of this sequence can advance last_consumed, possibly past an earlier
  // copy of this very chunk.
  if (IsStale(*sequence, chunk_id, kept, &consumed_prefix) || !MakeRoomFor(outer_size) ||
      IsStale(*sequence, chunk_id, kept, &consumed_prefix)) {
    give_up();
    return;
  }

  // 8. A copy of this chunk already in the buffer (a re-commit), newest first.
  size_t insert_at = 0;
  // Searching also yields the list position that keeps the sequence sorted by wrapped chunk id
  // when no copy exists.
  ChunkHeader* existing = FindCopyOf(*sequence, chunk_id, &insert_at);
  if (existing) {
    // 10.
    RewriteChunk(existing, flags, chunk_complete, src, kept);
    return;
  }
  // 9.
  WriteNewChunk(sequence, created, insert_at, key, chunk_id, flags, capacity, src, kept,
                consumed_prefix);
}

// Under kOverwrite, when the record does not fit before the end, the records in the tail are
// evicted and writing restarts at offset 0. Example: size 4096, write offset 4032 and a 128-byte
// record clear [4032, 4096), wrap, then clear [0, 128). A record ending exactly at the end needs
// no wrap.
bool TraceBufferV2::MakeRoomFor(size_t outer_size) {
  // Wraps when the record does not fit before the end.
  if (write_offset_ + outer_size > size_) {
    // Under kDiscard the buffer closes for good instead of overwriting anything, even data already
    // read.
    if (policy_ == kDiscard) {
      discard_writes_ = true;
      return false;
    }
    if (write_offset_ != size_)
      DeleteNextChunksFor(size_ - write_offset_);
    write_offset_ = 0;
    counters_.Add(kStatWriteWrapCount);
  }
  DeleteNextChunksFor(outer_size);
  return true;
}

// Walks the sequence's list from the newest entry and stops at the first older id. For ids [5, 6,
// 8] and chunk 7, id 8 sets insert_at to 2, id 6 stops the walk, and 7 is later inserted between
// them.
TraceBufferV2::ChunkHeader* TraceBufferV2::FindCopyOf(const SequenceState& sequence,
                                                      uint32_t chunk_id, size_t* insert_at) const {
  const CircularQueue<uint64_t>& list = sequence.chunks;
  *insert_at = list.size();
  for (size_t i = list.size(); i-- > 0;) {
    ChunkHeader* chunk = ChunkAt(list[i]);
    const int32_t delta = static_cast<int32_t>(chunk->chunk_id - chunk_id);
    if (delta == 0)
      return chunk;
    if (delta < 0)
      break;
    *insert_at = i;
  }
  return nullptr;
}

void TraceBufferV2::RewriteChunk(ChunkHeader* existing, uint8_t flags, bool chunk_complete,
                                 const uint8_t* src, size_t kept) {
  // A re-commit must keep every continuation and patching flag already stored, must not shrink,
  // and must fit the capacity reserved by the first copy; otherwise it is counted and ignored.
  const uint8_t required =
      existing->flags & (kContinuesFromPrevious | kContinuesOnNext | kNeedsPatching);
  if (kept < existing->size || kept > existing->capacity || (required & ~flags) != 0) {
    counters_.Add(kStatAbiViolations);
    return;
  }
  // Completion clears kIncomplete even when no bytes were added, which lets readers erase the
  // record instead of blocking on it.
  if (chunk_complete)
    existing->flags &= ~ChunkHeader::kIncomplete;
  // The whole kept prefix is copied again and unread grows by the added bytes only, so what was
  // already read stays consumed: size 6 with unread 2 and a new kept of 14 gives unread 10.
  if (kept != existing->size) {
    memcpy(existing->payload(), src, kept);
    existing->unread = static_cast<uint16_t>(existing->unread + (kept - existing->size));
    existing->size = static_cast<uint16_t>(kept);
    existing->flags |= flags & kChunkFlagsMask;
    counters_.Add(kStatChunksRewritten);
  }
}

void TraceBufferV2::WriteNewChunk(SequenceState* sequence, bool created, size_t insert_at,
                                  ProducerAndWriterID key, uint32_t chunk_id, uint8_t flags,
                                  size_t capacity, const uint8_t* src, size_t kept,
                                  size_t consumed_prefix) {
  const size_t outer_size = OuterSizeFor(capacity);
  // Commits pages up to the end of this record before it is touched.
  memory_.EnsureCommitted(write_offset_ + outer_size);
  ChunkHeader* chunk = reinterpret_cast<ChunkHeader*>(begin() + write_offset_);
  chunk->chunk_id = chunk_id;
  chunk->producer_and_writer = key;
  chunk->capacity = static_cast<uint16_t>(capacity);
  chunk->size = static_cast<uint16_t>(kept);
  // Bytes an earlier incomplete copy already delivered start out consumed, so they are not read
  // twice.
  chunk->unread = static_cast<uint16_t>(kept - consumed_prefix);
  chunk->flags = flags;
  chunk->checksum = Checksum(write_offset_, chunk->capacity);
  if (kept)
    memcpy(chunk->payload(), src, kept);
  // Zeroes the reserved but unused capacity and the alignment slack so no bytes from an evicted
  // record remain.
  memset(chunk->payload() + kept, 0, outer_size - kHeaderSize - kept);
  // used_size_ is a high-water mark: after a wrap it keeps the end of the furthest record ever
  // written, which bounds eviction and reading.
  used_size_ = std::max(used_size_, write_offset_ + outer_size);

  CircularQueue<uint64_t>& list = sequence->chunks;
  // Any insertion not at the back means a producer committed this chunk after a later one.
  list.insert(insert_at, write_offset_);
  if (insert_at != list.size() - 1)
    counters_.Add(kStatChunksCommittedOutOfOrder);
  // A sequence that had emptied and was counted by OnChunkEmptied stops counting as empty once it
  // gets a chunk again; newly created sequences were never counted.
  if (list.size() == 1 && !created && empty_sequences_ > 0)
    --empty_sequences_;
  write_offset_ += outer_size;
  counters_.Add(kStatChunksWritten);
  counters_.Add(kStatBytesWritten, outer_size);
  if (empty_sequences_ > kMaxEmptySequences)
    PurgeEmptySequences();
}

// Evicts each record that starts inside [write offset, write offset + bytes), stopping at
// used_size_ since nothing past it was ever written. Free records are only counted.
void TraceBufferV2::DeleteNextChunksFor(size_t bytes) {
  LUMETRA_CHECK(!discard_writes_);
  const size_t range_begin = write_offset_;
  const size_t range_end = write_offset_ + bytes;
  size_t offset = range_begin;
  while (offset < range_end && offset < used_size_) {
    ChunkHeader* chunk = ChunkAt(offset);
    const size_t outer_size = chunk->outer_size();
    if (chunk->is_free())
      counters_.Add(kStatPaddingBytesCleared, outer_size);
    else
      EvictChunk(offset);
    offset += outer_size;
  }
  // A last record that reaches past the range leaves a remainder that becomes padding. Example:
  // one 4032-byte record at 0 and a 128-byte range leave a free record at 128 of 3904 bytes,
  // capacity 3888. Records are 16-aligned, so the tail always holds a header.
  if (offset > range_end) {
    // The last record reached past the range: its tail becomes a free record.
    const size_t tail = offset - range_end;
    WriteFreeRecord(range_end, static_cast<uint16_t>(tail - kHeaderSize));
    counters_.Add(kStatPaddingBytesWritten, tail);
  }
  // A read position inside the cleared range would point into the new record.
  if (read_offset_ > range_begin && read_offset_ < range_end)
    read_offset_ = range_end;
}

void TraceBufferV2::EvictChunk(uint64_t offset) {
  ChunkHeader* chunk = ChunkAt(offset);
  auto it = sequences_.find(chunk->producer_and_writer);
  LUMETRA_CHECK(it != sequences_.end());
  SequenceState* sequence = &it->second;
  // The active reader may stand on a record this eviction frees: the pass resumes from the
  // read offset with a new reader.
  reader_active_ = false;
  reader_.reset();
  SequenceReader reader(this, sequence, offset, SequenceReader::kEvict);
  TracePacket packet;
  while (reader.NextPacket(&packet)) {
    if (!programs_.empty())
      ApplyPatchPrograms(packet, sequence->producer_id);
    packet.Clear();
  }
  // The sequence lost records, so the next packet read from it reports a dropped predecessor.
  sequence->data_loss = true;
}

// A record is counted once, when its last unread byte is consumed, as read or as overwritten
// depending on the reader's mode.
void TraceBufferV2::CountConsumed(SequenceReader::Mode mode, const ChunkHeader* chunk) {
  if (chunk->unread != 0)
    return;
  if (mode == SequenceReader::kRead) {
    counters_.Add(kStatChunksRead);
    counters_.Add(kStatBytesRead, chunk->outer_size());
  } else {
    counters_.Add(kStatChunksOverwritten);
    counters_.Add(kStatBytesOverwritten, chunk->outer_size());
  }
}

// activity_counter_ orders sequences by when they emptied, which PurgeEmptySequences uses to keep
// the most recent ones.
void TraceBufferV2::OnChunkEmptied(SequenceState* sequence) {
  ++activity_counter_;
  sequence->last_activity = activity_counter_;
  ++empty_sequences_;
}

// SequenceReader -----------------------------------------------------------------------------

TraceBufferV2::SequenceReader::SequenceReader(TraceBufferV2* buffer, SequenceState* sequence,
                                              uint64_t start_offset, Mode mode)
    : buffer_(buffer), sequence_(sequence), start_offset_(start_offset), mode_(mode) {
  // The front record is checked at once; a gap may already block the sequence, and then the first
  // NextPacket returns nothing.
  LUMETRA_CHECK(!sequence_->chunks.empty());
  OnNewFront();
}

TraceBufferV2::ChunkHeader* TraceBufferV2::SequenceReader::Front() const {
  return buffer_->ChunkAt(sequence_->chunks.front());
}

// Checks that a newly reached front record continues from what was last consumed. Chunk id
// arithmetic wraps, so last id 4294967295 accepts 0 as its successor.
bool TraceBufferV2::SequenceReader::OnNewFront() {
  const ChunkHeader* front = Front();
  // Only a record not read from yet can reveal a gap; one already started on was checked.
  if (front->read_position() != 0 || !sequence_->has_last_consumed)
    return true;
  const LastConsumed& last = sequence_->last_consumed;
  const bool successor = front->chunk_id == last.chunk_id + 1;
  const bool same_incomplete = front->chunk_id == last.chunk_id && last.incomplete;
  if (successor || same_incomplete)
    return true;
  if (mode_ == kRead) {
    // Producers commit out of order: the missing chunk may still come, so the sequence waits
    // (as in version 1) until it does or the records are evicted.
    Block();
    return false;
  }
  // In evict mode the gap is recorded as data loss and reading continues, since the records are
  // going away.
  sequence_->data_loss = true;
  return true;
}

// Stamping the sequence with the current pass makes every later reader of it in this pass return
// nothing, so its records further along the ring are not read out of order.
void TraceBufferV2::SequenceReader::Block() {
  sequence_->pass_mark = buffer_->read_pass_;
  done_ = true;
}

// Parses the fragment at the record's read position. Only the fragment at position 0 of a chunk
// flagged kContinuesFromPrevious continues a packet, and only one ending exactly at the record's
// size in a chunk flagged kContinuesOnNext goes on, giving the four kinds.
TraceBufferV2::SequenceReader::Parse TraceBufferV2::SequenceReader::ParseFragment(
    ChunkHeader* chunk, ParsedFragment* out) const {
  if (chunk->unread == 0)
    return Parse::kNone;
  const uint8_t* payload = chunk->payload();
  const uint8_t* pos = payload + chunk->read_position();
  const uint8_t* end = payload + chunk->size;
  uint64_t value = 0;
  size_t length = 0;
  if (!ReadVarint(pos, end, &value, &length))
    return Parse::kBad;
  // The dropped-fragment mark is reported separately so the caller records writer data loss.
  if (value == kV2DroppedFragmentSize)
    return Parse::kDropped;
  if (value > static_cast<uint64_t>(end - (pos + length)))
    return Parse::kBad;
  out->body = pos + length;
  out->body_size = value;
  out->total_size = length + static_cast<size_t>(value);
  const bool continues_previous = pos == payload && (chunk->flags & kContinuesFromPrevious);
  const bool continues_next = out->body + value == end && (chunk->flags & kContinuesOnNext);
  if (continues_previous)
    out->kind = continues_next ? kContinues : kEnds;
  else
    out->kind = continues_next ? kBegins : kWhole;
  return Parse::kOk;
}

void TraceBufferV2::SequenceReader::Consume(ChunkHeader* chunk, size_t bytes) {
  LUMETRA_CHECK(bytes <= chunk->unread);
  chunk->unread = static_cast<uint16_t>(chunk->unread - bytes);
  buffer_->CountConsumed(mode_, chunk);
}

// Gathers the packet's beginning fragment and the continuing fragment at position 0 of each
// following chunk with consecutive ids. Example: chunks 7 ("x", "head-") with kContinuesOnNext, 8
// ("middle") with both flags and 9 ("-tail", "y") give three slices, "head-middle-tail".
TraceBufferV2::SequenceReader::Reassembly TraceBufferV2::SequenceReader::Reassemble(
    ChunkHeader* chunk, const ParsedFragment& first, TracePacket* packet) {
  fragments_.clear();
  fragments_.push_back({first.body, first.body_size, sequence_->chunks.front()});
  CircularQueue<uint64_t>& list = sequence_->chunks;
  Reassembly result = Reassembly::kNotYet;
  // The fragment that begins the packet may still wait for its size patch.
  if (chunk->flags & kNeedsPatching) {
    result = Reassembly::kNotYet;
  } else {
    uint32_t previous_id = chunk->chunk_id;
    for (size_t i = 1;; ++i) {
      if (i >= list.size()) {
        result = Reassembly::kNotYet;
        break;
      }
      ChunkHeader* next = buffer_->ChunkAt(list[i]);
      if (next->flags & kNeedsPatching) {
        result = Reassembly::kNotYet;
        break;
      }
      if (next->chunk_id != previous_id + 1) {
        // A gap: the missing chunk may still be committed, unless the records are going.
        result = mode_ == kRead ? Reassembly::kNotYet : Reassembly::kDataLoss;
        break;
      }
      // A record with nothing kept yet and nothing read is still being written, so the packet
      // waits for it.
      if (next->read_position() == 0 && next->unread == 0 && next->incomplete()) {
        result = Reassembly::kNotYet;  // nothing of it has been written yet
        break;
      }
      ParsedFragment fragment;
      // A continuation chunk already partly read, or whose first fragment does not parse, cannot
      // supply this packet's next part.
      if (next->read_position() != 0 || ParseFragment(next, &fragment) != Parse::kOk) {
        result = Reassembly::kDataLoss;
        break;
      }
      if (fragment.kind == kContinues) {
        fragments_.push_back({fragment.body, fragment.body_size, list[i]});
        previous_id = next->chunk_id;
        continue;
      }
      if (fragment.kind == kEnds) {
        fragments_.push_back({fragment.body, fragment.body_size, list[i]});
        result = Reassembly::kComplete;
      } else {
        // A whole or beginning fragment where a continuation was expected means the packet's tail
        // never arrived.
        result = Reassembly::kDataLoss;
      }
      break;
    }
  }

  // In read mode an unfinished packet leaves every gathered fragment unconsumed; in evict mode it
  // is consumed and dropped.
  if (result == Reassembly::kNotYet && mode_ == kRead)
    return result;  // left unread for a later pass
  for (Fragment& fragment : fragments_) {
    ChunkHeader* holder = buffer_->ChunkAt(fragment.record_offset);
    const size_t end_position =
        static_cast<size_t>(fragment.data + fragment.size - holder->payload());
    // Consumes from the holder's read position through the end of the fragment, which for the
    // first holder includes its varint and for the others runs from position 0.
    Consume(holder, end_position - holder->read_position());
    if (result == Reassembly::kComplete && fragment.size > 0)
      packet->AddSlice(fragment.data, static_cast<size_t>(fragment.size));
  }
  return result;
}

// Retires the front record: last_consumed keeps its id, size and completeness so IsStale and
// OnNewFront can judge later commits, and its header is reset to padding.
bool TraceBufferV2::SequenceReader::EraseFrontChunk() {
  const uint64_t offset = sequence_->chunks.front();
  ChunkHeader* chunk = buffer_->ChunkAt(offset);
  sequence_->has_last_consumed = true;
  sequence_->last_consumed = {chunk->chunk_id, chunk->size, chunk->incomplete()};
  sequence_->chunks.pop_front();
  if (sequence_->chunks.empty())
    buffer_->OnChunkEmptied(sequence_);
  chunk->producer_and_writer = 0;
  chunk->chunk_id = 0;
  chunk->size = 0;
  chunk->unread = 0;
  chunk->flags = 0;
  chunk->checksum = Checksum(offset, chunk->capacity);
  // The reader stops once the record it was started from is erased, so the read pass, or the
  // eviction, can move past that record.
  if (offset == start_offset_ || sequence_->chunks.empty())
    return false;
  return OnNewFront();
}

bool TraceBufferV2::SequenceReader::NextPacket(TracePacket* packet) {
  if (done_)
    return false;
  // A sequence blocked earlier in this pass yields nothing until the next StartRead.
  if (mode_ == kRead && sequence_->pass_mark == buffer_->read_pass_) {
    done_ = true;
    return false;
  }
  if (done_)
    return false;
  for (;;) {
    ChunkHeader* chunk = Front();
    ParsedFragment fragment;
    const Parse parse = ParseFragment(chunk, &fragment);
    if (parse == Parse::kOk) {
      // A beginning fragment needs the following chunks; a failed readahead is counted, blocks in
      // read mode if the rest may still come, or else marks loss and carries on.
      if (fragment.kind == kBegins) {
        const Reassembly result = Reassemble(chunk, fragment, packet);
        if (result == Reassembly::kComplete) {
          buffer_->counters_.Add(kStatReadaheadsSucceeded);
          return true;
        }
        buffer_->counters_.Add(kStatReadaheadsFailed);
        if (result == Reassembly::kNotYet && mode_ == kRead) {
          Block();
          return false;
        }
        sequence_->data_loss = true;
        continue;
      }
      Consume(chunk, fragment.total_size);
      // A continuing or ending fragment at the front belongs to a packet whose head was already
      // consumed or lost, so it is skipped.
      if (fragment.kind != kWhole) {
        sequence_->data_loss = true;  // the rest of a packet whose head is gone
        continue;
      }
      // A zero-length whole fragment is consumed without producing a packet.
      if (fragment.body_size == 0)
        continue;
      packet->AddSlice(fragment.body, static_cast<size_t>(fragment.body_size));
      return true;
    }
    // The record holds nothing more that can be read.
    if (parse != Parse::kNone)
      sequence_->data_loss = true;
    // In read mode an incomplete record blocks the sequence once its kept bytes are used up, since
    // more may be committed into it.
    if (chunk->incomplete() && mode_ == kRead) {
      Block();  // the rest is still being written
      return false;
    }
    if (!EraseFrontChunk()) {
      done_ = true;
      return false;
    }
  }
}

// Reading ------------------------------------------------------------------------------------

void TraceBufferV2::StartRead() {
  // The oldest data sits at the write offset, the next record to be overwritten, unless writing is
  // at the high-water end, in which case the ring starts at 0. Incrementing read_pass_ releases
  // sequences blocked in the previous pass.
  read_offset_ = write_offset_ == used_size_ ? 0 : write_offset_;
  reader_active_ = false;
  reader_.reset();
  ++read_pass_;
  read_pass_open_ = used_size_ != 0;
}

// The pass ends when it returns to the write offset. Past used_size_ it wraps to 0, unless the
// write offset is 0, where the pass began.
bool TraceBufferV2::AdvanceReadOffset(size_t bytes) {
  read_offset_ += bytes;
  if (read_offset_ == write_offset_)
    return false;
  if (read_offset_ >= used_size_) {
    if (write_offset_ == 0)
      return false;
    read_offset_ = 0;
  }
  return true;
}

// Stateful across calls: an active reader keeps yielding packets of its sequence, and each packet
// reports the sequence's data_loss flag, which is cleared once reported.
bool TraceBufferV2::ReadNextPacket(TracePacket* packet, SequenceProperties* properties,
                                   bool* previous_packet_dropped) {
  *properties = SequenceProperties();
  *previous_packet_dropped = false;
  for (;;) {
    if (reader_active_) {
      if (reader_->NextPacket(packet)) {
        SequenceState* sequence = reader_->sequence();
        properties->producer_id = sequence->producer_id;
        properties->writer_id = sequence->writer_id;
        properties->client_identity = sequence->client_identity;
        *previous_packet_dropped = sequence->data_loss;
        sequence->data_loss = false;
        return true;
      }
      // When a sequence has nothing more, the pass continues from the record its reader was
      // started at; erased records keep their capacity, so its outer size still holds.
      const uint64_t start = reader_->start_offset();
      reader_active_ = false;
      reader_.reset();
      read_offset_ = start;
      if (!AdvanceReadOffset(ChunkAt(start)->outer_size())) {
        read_pass_open_ = false;
        return false;
      }
      continue;
    }
    if (!read_pass_open_)
      return false;
    // Padding and erased records are skipped; any other record opens a reader for its sequence,
    // which may return nothing at once if the sequence is blocked.
    ChunkHeader* chunk = ChunkAt(read_offset_);
    if (chunk->is_free()) {
      if (!AdvanceReadOffset(chunk->outer_size())) {
        read_pass_open_ = false;
        return false;
      }
      continue;
    }
    auto it = sequences_.find(chunk->producer_and_writer);
    LUMETRA_CHECK(it != sequences_.end());
    reader_ =
        std::make_unique<SequenceReader>(this, &it->second, read_offset_, SequenceReader::kRead);
    reader_active_ = true;
  }
}

// Finds the chunk newest first in its sequence, with the same wrapped id comparison as FindCopyOf;
// an unknown writer or chunk counts one failure.
bool TraceBufferV2::PatchChunk(uint16_t producer_id, uint16_t writer_id, uint32_t chunk_id,
                               const Patch* patches, size_t num_patches,
                               bool other_patches_pending) {
  LUMETRA_CHECK(!read_only_);
  ChunkHeader* chunk = nullptr;
  auto it = sequences_.find(MakeProducerAndWriterID(producer_id, writer_id));
  if (it != sequences_.end()) {
    const CircularQueue<uint64_t>& list = it->second.chunks;
    for (size_t i = list.size(); i-- > 0;) {
      ChunkHeader* candidate = ChunkAt(list[i]);
      const int32_t delta = static_cast<int32_t>(candidate->chunk_id - chunk_id);
      if (delta == 0) {
        chunk = candidate;
        break;
      }
      if (delta < 0)
        break;
    }
  }
  if (!chunk) {
    counters_.Add(kStatPatchesFailed);
    return false;
  }
  for (size_t i = 0; i < num_patches; ++i) {
    // Each patch writes 4 bytes inside the kept size: with size 11, offsets 0 to 7 are accepted.
    // The subtraction follows the size check, so huge offsets cannot wrap around it. Patches
    // before a refused one stay applied and the patching flag stays set.
    if (chunk->size < 4 || patches[i].offset > chunk->size - 4u) {
      counters_.Add(kStatPatchesFailed);
      return false;
    }
    memcpy(chunk->payload() + patches[i].offset, patches[i].data.data(), 4);
  }
  counters_.Add(kStatPatchesSucceeded, num_patches);
  // Clearing kNeedsPatching releases Reassemble, which holds any packet touching a chunk still
  // waiting for patches.
  if (!other_patches_pending)
    chunk->flags &= ~kNeedsPatching;
  return true;
}

// Once enough sequences have emptied, keeps only the kKeptEmptySequences that emptied most
// recently; otherwise it just recounts them. The reader is dropped because it may point at an
// erased SequenceState.
void TraceBufferV2::PurgeEmptySequences() {
  std::vector<std::pair<uint64_t, ProducerAndWriterID>> empty;
  for (const auto& [key, sequence] : sequences_) {
    if (sequence.chunks.empty())
      empty.emplace_back(sequence.last_activity, key);
  }
  if (empty.size() < kMaxEmptySequences) {
    empty_sequences_ = empty.size();
    return;
  }
  std::sort(empty.begin(), empty.end());
  for (size_t i = 0; i + kKeptEmptySequences < empty.size(); ++i)
    sequences_.erase(empty[i].second);
  empty_sequences_ = kKeptEmptySequences;
  reader_active_ = false;
  reader_.reset();
}

// Patch programs -----------------------------------------------------------------------------

void TraceBufferV2::AddPatchProgram(const std::string& name, const std::vector<uint8_t>& program,
                                    uint32_t memory_limit_kb, uint16_t producer_id) {
  // A program is reused only when both its name and its content hash match; otherwise a new VM is
  // created with the limit converted from KiB to bytes.
  const uint64_t hash = MurmurHash64A(program.data(), program.size());
  PatchProgram* entry = nullptr;
  for (PatchProgram& candidate : programs_) {
    if (candidate.name == name && candidate.hash == hash) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) {
    std::unique_ptr<PatchVm> vm =
        vm_factory_(program.data(), program.size(), uint64_t{memory_limit_kb} * 1024);
    if (!vm) {
      LUMETRA_LOG(3, "Failed to allocate Quorvex");
      return;
    }
    programs_.push_back({std::move(vm), name, hash, memory_limit_kb, {}});
    entry = &programs_.back();
  }
  // producer_ids stays sorted and free of duplicates, which ApplyPatchPrograms relies on for
  // binary_search.
  auto pos = std::lower_bound(entry->producer_ids.begin(), entry->producer_ids.end(), producer_id);
  if (pos == entry->producer_ids.end() || *pos != producer_id)
    entry->producer_ids.insert(pos, producer_id);
}

// Runs, in registration order, each program registered for the producer on a copy of the packet,
// made once on first use, and stops at the first that reports the packet handled. An aborted
// program is logged and the next one runs.
void TraceBufferV2::ApplyPatchPrograms(const TracePacket& packet, uint16_t producer_id) {
  bool copied = false;
  for (PatchProgram& program : programs_) {
    if (!std::binary_search(program.producer_ids.begin(), program.producer_ids.end(),
                            producer_id)) {
      continue;
    }
    if (!copied) {
      packet.CopyInto(&program_scratch_);
      copied = true;
    }
    PatchVm::ApplyResult result = program.vm->Apply(
        reinterpret_cast<const uint8_t*>(program_scratch_.data()), program_scratch_.size());
    if (result.code == PatchVm::kHandled)
      break;
    if (result.code == PatchVm::kAborted) {
      std::string trace;
      for (const std::string& line : result.stack_trace) {
        if (!trace.empty())
          trace += '\n';
        trace += line;
      }
      LUMETRA_LOG(3, "Patch VM \"%s\" aborted while applying the patch:\n%s", program.name.c_str(),
                  trace.c_str());
    }
  }
}

// The ring's full reserved size plus each VM's own usage, whether or not pages are committed.
uint64_t TraceBufferV2::MemoryFootprint() const {
  uint64_t footprint = size_;
  for (const PatchProgram& program : programs_)
    footprint += program.vm->MemoryUsage();
  return footprint;
}

void TraceBufferV2::ForEachPatchProgram(
    const std::function<void(const std::string& name, const PatchVm& vm, uint32_t memory_limit_kb,
                             const std::vector<uint16_t>& producers)>& visit) const {
  for (const PatchProgram& program : programs_)
    visit(program.name, *program.vm, program.memory_limit_kb, program.producer_ids);
}

// Builds a read-only copy of the records and sequence state with the read statistics reset. The
// reader position is not copied, so reading the clone starts with StartRead. If any VM fails to
// clone, the clone keeps no patch programs at all.
std::unique_ptr<TraceBuffer> TraceBufferV2::CloneForReading() {
  std::unique_ptr<TraceBufferV2> clone(new TraceBufferV2(size_, policy_, vm_factory_));
  clone->memory_ =
      PagedMemory::Allocate(size_, PagedMemory::kAllowFailure | PagedMemory::kCommitLazily);
  if (!clone->memory_.IsValid()) {
    LUMETRA_LOG(3, "Trace buffer allocation failed (size: %zu)", size_);
    return nullptr;
  }
  clone->memory_.EnsureCommitted(used_size_);
  if (used_size_)
    memcpy(clone->begin(), begin(), used_size_);
  clone->used_size_ = used_size_;
  clone->write_offset_ = write_offset_;
  // With read_only_ set, CopyChunk and PatchChunk abort on the clone.
  clone->read_only_ = true;
  clone->discard_writes_ = discard_writes_;
  clone->sequences_ = sequences_;
  clone->empty_sequences_ = empty_sequences_;
  clone->activity_counter_ = activity_counter_;
  clone->read_pass_ = read_pass_;
  clone->counters_ = counters_;
  clone->counters_.value[kStatReadaheadsSucceeded] = 0;
  clone->counters_.value[kStatReadaheadsFailed] = 0;
  clone->counters_.value[kStatBytesRead] = 0;
  clone->counters_.value[kStatChunksRead] = 0;
  for (const PatchProgram& program : programs_) {
    std::unique_ptr<PatchVm> vm = program.vm->Clone();
    if (!vm) {
      LUMETRA_LOG(3, "Failed to clone the patch VMs of a trace buffer");
      clone->programs_.clear();
      break;
    }
    clone->programs_.push_back(
        {std::move(vm), program.name, program.hash, program.memory_limit_kb, program.producer_ids});
  }
  return clone;
}

}  // namespace lumetra
