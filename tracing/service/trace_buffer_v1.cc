/*
 * Keeps committed chunks as 16-byte-aligned records in a lazily committed paged ring, indexed by a
 * std::map from packed (producer, writer, chunk id) to the record offset and read progress.
 * CopyChunk appends at write_offset_, first erasing the records it covers through
 * DeleteNextChunksFor and padding the tail or a cut record's remains; an indexed chunk is instead
 * rewritten in place. PatchChunk edits stored payload and can clear the needs-patching flag that
 * holds reading back. StartRead and ReadNextPacket walk each sequence with a SequenceIterator,
 * decoding varint-prefixed fragments and joining packets split across chunks through
 * ReadAheadForFragments. Erasing any index entry ends the current read pass.
 */
#include "tracing/service/trace_buffer_v1.h"

#include <string.h>

#include <utility>

#include "tracing/base/logging.h"

namespace lumetra {
namespace {

// Equal to sizeof(ChunkRecord); every record, padding included, starts with one header.
constexpr size_t kRecordHeaderSize = 16;
// Written into the header of each chunk record; padding records leave these bytes zero.
constexpr uint8_t kMagic[3] = {0x43, 0x48, 0x55};  // "CHU"
// A fragment size its writer uses to mark a fragment it had to drop.
constexpr uint64_t kDroppedFragmentSize = 268435455;

// Header plus payload, rounded up to 16: a 1-byte payload takes 32 bytes, an empty one 16, a
// 4032-byte one 4048.
size_t RecordSizeFor(size_t payload_size) {
  return (payload_size + kRecordHeaderSize + 15) & ~size_t{15};
}

// Reads a varint of at most 4 bytes from [pos, end); false when it is longer or cut short.
bool ReadShortVarint(const uint8_t* pos, const uint8_t* end, uint64_t* value, size_t* length) {
  uint64_t result = 0;
  // Seven bits per byte, low group first; a set top bit means another byte follows.
  for (size_t i = 0; i < 4 && pos + i < end; ++i) {
    result |= uint64_t{static_cast<uint8_t>(pos[i] & 0x7F)} << (7 * i);
    if (!(pos[i] & 0x80)) {
      *value = result;
      *length = i + 1;
      return true;
    }
  }
  // Reached after four continuation bytes or at the end of the range; |value| and |length| are
  // left as they were.
  return false;
}

}  // namespace

std::unique_ptr<TraceBufferV1> TraceBufferV1::Create(size_t size, OverwritePolicy policy) {
  // Records are 16-byte aligned, so the tail of the ring always holds a whole header.
  size = (size + 15) & ~size_t{15};
  std::unique_ptr<TraceBufferV1> buffer(new TraceBufferV1(size, policy));
  if (!buffer->Initialize())
    return nullptr;
  return buffer;
}

bool TraceBufferV1::Initialize() {
  const size_t max_size = kMaxSize;
  // A size above kMaxSize aborts here rather than returning null; record offsets are stored as
  // uint32_t.
  LUMETRA_CHECK(size_ <= static_cast<size_t>(max_size));
  // A zero size becomes one header's worth, so only chunks with an empty payload fit.
  if (size_ == 0)
    size_ = 16;
  memory_ = PagedMemory::Allocate(size_, PagedMemory::kAllowFailure | PagedMemory::kCommitLazily);
  if (!memory_.IsValid()) {
    LUMETRA_LOG(3, "Trace buffer allocation failed (size: %zu)", size_);
    return false;
  }
  // ChunkRecord::size is 16 bits; since record sizes are multiples of 16, the largest record
  // accepted is 65520 bytes.
  max_record_size_ = size_ < 65535 ? size_ : 65535;
  counters_.value[kStatBufferSize] = size_;
  return true;
}

TraceBufferV1::ChunkRecord* TraceBufferV1::RecordAt(size_t offset) const {
  // A whole header must fit before the ring's end; records never straddle it.
  LUMETRA_CHECK(offset + sizeof(ChunkRecord) <= size_);
  return reinterpret_cast<ChunkRecord*>(begin() + offset);
}

void TraceBufferV1::TouchMemory(size_t end) {
  // used_size_ is the high-water mark of written bytes: DeleteNextChunksFor stops there and
  // CloneForReading copies only up to it.
  memory_.EnsureCommitted(end);
  if (end > used_size_)
    used_size_ = end;
}

void TraceBufferV1::AddPaddingRecord(size_t offset, size_t size) {
  // The size must hold a header and fit the 16-bit size field.
  LUMETRA_CHECK(size >= kRecordHeaderSize && size <= 65535 && offset + size <= size_);
  TouchMemory(offset + size);
  // Ids, fragment count and magic stay zero; only the size and the padding bit matter to
  // DeleteNextChunksFor.
  ChunkRecord header = {};
  header.size = static_cast<uint16_t>(size);
  header.flags = ChunkRecord::kPaddingBit;
  memcpy(begin() + offset, &header, sizeof(header));
  memset(begin() + offset + sizeof(header), 0, size - sizeof(header));
  counters_.Add(kStatPaddingBytesWritten, size);
}

void TraceBufferV1::WriteRecord(size_t offset, const ChunkRecord& header, const uint8_t* src,
                                size_t size) {
  uint8_t* wptr = begin() + offset;
  LUMETRA_CHECK(wptr + sizeof(header) + size <= begin() + size_);
  // Commits the whole record, alignment tail included.
  TouchMemory(offset + header.size);
  memcpy(wptr, &header, sizeof(header));
  if (size)
    memcpy(wptr + sizeof(header), src, size);
  // Zeroes the alignment tail so the bytes after the payload hold nothing from an earlier record.
  memset(wptr + sizeof(header) + size, 0, header.size - sizeof(header) - size);
}

void TraceBufferV1::CopyChunk(uint16_t producer_id, const ClientIdentity& client_identity,
                              uint16_t writer_id, uint32_t chunk_id, uint16_t num_fragments,
                              uint8_t chunk_flags, bool chunk_complete, const uint8_t* src,
                              size_t size) {
  // Clones made by CloneForReading and buffers after MakeReadOnly abort on writes.
  LUMETRA_CHECK(!read_only_);
  const size_t record_size = RecordSizeFor(size);
  // Dropped before has_data_ is set, so a buffer that only ever got oversized chunks reports no
  // data.
  if (record_size > max_record_size_) {
    counters_.Add(kStatAbiViolations);
    return;
  }
  has_data_ = true;
  // Keeps only bits 0-5, so producer flags cannot set the padding bit.
  chunk_flags &= ChunkRecord::kFlagsMask;
  // Three fragments committed incomplete are stored as two, and the continues-on-next and
  // needs-patching flags are cleared with the held-back fragment.
  if (!chunk_complete && num_fragments > 0) {
    --num_fragments;
    chunk_flags &= ~(kContinuesOnNext | kNeedsPatching);
  }

  ChunkRecord header = {};
  header.chunk_id = chunk_id;
  header.producer_id = producer_id;
  header.writer_id = writer_id;
  header.num_fragments = num_fragments;
  header.size = static_cast<uint16_t>(record_size);
  header.flags = chunk_flags;
  memcpy(header.magic, kMagic, sizeof(kMagic));

  const ChunkKey key = MakeKey(producer_id, writer_id, chunk_id);
  auto existing = index_.find(key);
  // A chunk already indexed is rewritten in place, even after discard_writes_ is set.
  if (existing != index_.end()) {
    ChunkMeta& meta = existing->second;
    const ChunkRecord* stored = RecordAt(meta.record_offset);
    // The stored header must match, the record must keep its size, the fragment count may only
    // grow and no flag set before may be cleared.
    const bool consistent = stored->chunk_id == chunk_id && stored->producer_id == producer_id &&
                            stored->writer_id == writer_id && stored->size == record_size &&
                            num_fragments >= meta.num_fragments &&
                            (meta.flags & chunk_flags) == meta.flags;
    if (!consistent) {
      counters_.Add(kStatAbiViolations);
      return;
    }
    // Same fragments: only the completion can still change (a chunk that never held a whole
    // fragment, committed again complete).
    if (num_fragments == meta.num_fragments && (meta.complete() || !chunk_complete))
      return;
    // Once the next chunk of the sequence has had fragments read, a rewrite is refused and counted
    // as an ABI violation.
    auto next = index_.find(MakeKey(producer_id, writer_id, chunk_id + 1));
    if (next != index_.end() && next->second.fragments_read > 0) {
      counters_.Add(kStatAbiViolations);
      return;
    }
    if (meta.num_fragments < meta.fragments_read) {
      LUMETRA_LOG(3, "TraceBufferV1 read too many fragments from an incomplete chunk");
      return;
    }
    // fragments_read and read_offset are kept, so reading resumes after what was already read.
    meta.num_fragments = num_fragments;
    meta.flags = chunk_flags;
    if (chunk_complete)
      meta.state |= ChunkMeta::kComplete;
    WriteRecord(meta.record_offset, header, src, size);
    counters_.Add(kStatChunksRewritten);
    return;
  }

  // Set when kDiscard refused an overwrite; from then on every new chunk is counted as discarded.
  if (discard_writes_) {
    counters_.Add(kStatChunksDiscarded);
    return;
  }
  // The record does not fit before the ring's end, so the tail is cleared, filled with one padding
  // record, and writing wraps to 0. For example, with a 1024-byte ring, write offset 960 and an
  // 80-byte record, 64 bytes of padding are written.
  if (size_ - write_offset_ < record_size) {
    const int64_t tail = DeleteNextChunksFor(size_ - write_offset_);
    if (tail < 0) {
      discard_writes_ = true;
      counters_.Add(kStatChunksDiscarded);
      return;
    }
    AddPaddingRecord(write_offset_, size_ - write_offset_);
    write_offset_ = 0;
    counters_.Add(kStatWriteWrapCount);
  }
  // A positive result is the part of the last erased record beyond the new one. For example,
  // writing 48 bytes at offset 0 over a 128-byte record leaves 80 bytes, which are padded at
  // offset 48 after the write.
  const int64_t padding = DeleteNextChunksFor(record_size);
  if (padding < 0) {
    discard_writes_ = true;
    counters_.Add(kStatChunksDiscarded);
    return;
  }

  counters_.Add(kStatChunksWritten);
  counters_.Add(kStatBytesWritten, record_size);
  ChunkMeta meta;
  meta.record_offset = static_cast<uint32_t>(write_offset_);
  meta.client_identity = client_identity;
  meta.state = chunk_complete ? ChunkMeta::kComplete : 0;
  meta.flags = chunk_flags;
  meta.num_fragments = num_fragments;
  index_.emplace(key, meta);
  WriteRecord(write_offset_, header, src, size);
  write_offset_ += record_size;
  // Taken before the wrap reset, because the padding goes straight after the new record.
  const size_t padding_offset = write_offset_;
  if (write_offset_ == size_) {
    write_offset_ = 0;
    counters_.Add(kStatWriteWrapCount);
  }

  const uint32_t sequence = MakeProducerAndWriterID(producer_id, writer_id);
  auto last = last_chunk_id_written_.find(sequence);
  // Unsigned difference: a chunk id behind the last written one gives a value above 2147483646.
  // With last 10, id 9 gives 4294967295 and is counted out of order without updating; id 11 gives
  // 1, and after 4294967295, id 0 also gives 1.
  if (last != last_chunk_id_written_.end() && chunk_id - last->second > 2147483646u) {
    counters_.Add(kStatChunksCommittedOutOfOrder);
  } else {
    last_chunk_id_written_[sequence] = chunk_id;
  }

  // Written last, so the ring stays a chain of records from the new one to the next surviving
  // record.
  if (padding > 0)
    AddPaddingRecord(padding_offset, static_cast<size_t>(padding));
}

int64_t TraceBufferV1::DeleteNextChunksFor(size_t bytes) {
  LUMETRA_CHECK(!discard_writes_);
  size_t next = write_offset_;
  const size_t search_end = write_offset_ + bytes;
  while (next < search_end) {
    // Past the high-water mark the ring was never written.
    if (next >= used_size_)
      return 0;
    const ChunkRecord* record = RecordAt(next);
    // A zero size is memory never written, which the walk cannot step over.
    if (record->size == 0)
      return 0;
    const size_t record_end = next + record->size;
    LUMETRA_CHECK(record_end <= size_);
    if (record->flags & ChunkRecord::kPaddingBit) {
      counters_.Add(kStatPaddingBytesCleared, record->size);
    } else {
      auto it = index_.find(MakeKey(record->producer_id, record->writer_id, record->chunk_id));
      // Only the entry that still points at this offset is erased; a record whose key is indexed
      // elsewhere is passed over.
      if (it != index_.end() && it->second.record_offset == next) {
        if (it->second.fragments_read < it->second.num_fragments) {
          // Unread data under kDiscard makes the caller refuse the write and set discard_writes_.
          if (policy_ == kDiscard)
            return -1;
          // A record that was fully read is erased without counting as overwritten.
          counters_.Add(kStatChunksOverwritten);
          counters_.Add(kStatBytesOverwritten, record->size);
        }
        // The read position may point at the erased entry: the pass ends here.
        read_valid_ = false;
        index_.erase(it);
      }
    }
    next = record_end;
  }
  // Not negative, because the walk only stops at or past the end of the range.
  return static_cast<int64_t>(next - search_end);
}

bool TraceBufferV1::PatchChunk(uint16_t producer_id, uint16_t writer_id, uint32_t chunk_id,
                               const Patch* patches, size_t num_patches,
                               bool other_patches_pending) {
  LUMETRA_CHECK(!read_only_);
  auto it = index_.find(MakeKey(producer_id, writer_id, chunk_id));
  if (it == index_.end()) {
    counters_.Add(kStatPatchesFailed);
    return false;
  }
  ChunkRecord* record = RecordAt(it->second.record_offset);
  // A record needs at least 4 payload bytes for any patch to fit.
  if (record->size < kRecordHeaderSize + 4) {
    counters_.Add(kStatPatchesFailed);
    return false;
  }
  uint8_t* payload = reinterpret_cast<uint8_t*>(record) + sizeof(ChunkRecord);
  for (size_t i = 0; i < num_patches; ++i) {
    // Offsets up to record size - 20 are accepted, so a 48-byte record takes offsets 0 to 28,
    // alignment tail included. Patches before a failing one stay applied, and the success count is
    // not raised.
    if (patches[i].offset > size_t{record->size} - kRecordHeaderSize - 4) {
      counters_.Add(kStatPatchesFailed);
      return false;
    }
    memcpy(payload + patches[i].offset, patches[i].data.data(), 4);
  }
  counters_.Add(kStatPatchesSucceeded, num_patches);
  // Clearing the flag in both the index and the header lets ReadNextPacket enter this chunk and
  // ReadAheadForFragments pass it.
  if (!other_patches_pending) {
    it->second.flags &= ~kNeedsPatching;
    record->flags &= ~kNeedsPatching;
  }
  return true;
}

TraceBufferV1::SequenceIterator TraceBufferV1::IteratorForSequence(ChunkMap::iterator first) {
  SequenceIterator iter;
  iter.seq_begin = first;
  const uint32_t sequence = SequenceOf(first->first);
  // The first key of the next (producer, writer) pair, with the addition done in 64 bits.
  iter.seq_end = index_.lower_bound(ChunkKey{sequence + uint64_t{1}} << 32);
  // operator[] inserts 0 for a sequence with no entry.
  iter.last_written = last_chunk_id_written_[sequence];
  iter.cur = iter.seq_begin;
  // The oldest chunk is the first one above the last written id, when ids have wrapped.
  auto above = index_.upper_bound(MakeKey(static_cast<uint16_t>(sequence >> 16),
                                          static_cast<uint16_t>(sequence), iter.last_written));
  // With ids 4294967294, 4294967295, 0 and 1 and last written 1, the search lands on 4294967294,
  // the oldest. Without a wrap, the last written id is the highest and reading starts at
  // seq_begin.
  if (above != iter.seq_end)
    iter.cur = above;
  return iter;
}

void TraceBufferV1::SequenceIterator::MoveNext() {
  if (cur == seq_end)
    return;
  // The walk never moves past an incomplete chunk or past the last chunk written.
  if (ChunkIdOf(cur->first) == last_written || !cur->second.complete()) {
    cur = seq_end;
    return;
  }
  const uint32_t id = ChunkIdOf(cur->first);
  if (++cur == seq_end)
    cur = seq_begin;
  // Together with the wrap to seq_begin, this check lets 0 follow 4294967295, since id + 1 wraps
  // in 32 bits; a gap in the ids ends the walk.
  if (ChunkIdOf(cur->first) != id + 1)
    cur = seq_end;
}

void TraceBufferV1::StartRead() {
  // Each pass starts at the first sequence in key order; an empty index gives no pass.
  read_valid_ = !index_.empty();
  if (read_valid_)
    read_iter_ = IteratorForSequence(index_.begin());
}

void TraceBufferV1::OnChunkFullyRead(ChunkMap::iterator it) {
  const ChunkMeta& meta = it->second;
  const ChunkRecord* record = RecordAt(meta.record_offset);
  counters_.Add(kStatChunksRead);
  // Counts the record size, header and alignment tail included.
  counters_.Add(kStatBytesRead, record->size);
  // After the last fragment, read_offset is the number of payload bytes consumed, and that goes
  // into the writer's histogram.
  writer_stats_.Insert(SequenceOf(it->first), WriterHistogram()).first->Add(meta.read_offset);
}

TraceBufferV1::ReadResult TraceBufferV1::ReadFragmentInChunk(ChunkMap::iterator it,
                                                             TracePacket* packet) {
  ChunkMeta& meta = it->second;
  const ChunkRecord* record = RecordAt(meta.record_offset);
  const uint8_t* record_begin = reinterpret_cast<const uint8_t*>(record);
  const uint8_t* record_end = record_begin + record->size;
  // read_offset marks where the next fragment's varint starts.
  const uint8_t* pos = record_begin + sizeof(ChunkRecord) + meta.read_offset;

  uint64_t fragment_size = 0;
  size_t varint_length = 0;
  // No bytes left while fragments remain unread is an ABI violation.
  bool valid = pos < record_end;
  if (!valid) {
    counters_.Add(kStatAbiViolations);
  } else {
    // The fragment must end by the record's end; the alignment tail counts as room.
    valid = ReadShortVarint(pos, record_end, &fragment_size, &varint_length) &&
            fragment_size <= static_cast<uint64_t>(record_end - (pos + varint_length));
    if (!valid) {
      // The marker size exceeds any record, so it always fails the check above and counts as
      // packet loss; a varint that failed to decode leaves fragment_size at 0.
      counters_.Add(fragment_size == kDroppedFragmentSize ? kStatWriterPacketLoss
                                                          : kStatAbiViolations);
    }
  }
  if (!valid) {
    // On a bad fragment the rest of the chunk is given up: it counts as fully read, and a complete
    // chunk is counted read once, without a histogram entry.
    const bool was_fully_read = meta.fragments_read >= meta.num_fragments;
    meta.read_offset = 0;
    meta.fragments_read = meta.num_fragments;
    if (meta.complete() && !was_fully_read) {
      counters_.Add(kStatChunksRead);
      counters_.Add(kStatBytesRead, record->size);
    }
    return ReadResult::kInvalid;
  }

  const uint8_t* body = pos + varint_length;
  // Fits 16 bits, since a record is at most 65535 bytes.
  meta.read_offset =
      static_cast<uint16_t>(body + fragment_size - (record_begin + sizeof(ChunkRecord)));
  ++meta.fragments_read;
  // Only a complete chunk is counted read, and only when its last fragment is taken.
  if (meta.fragments_read == meta.num_fragments && meta.complete())
    OnChunkFullyRead(it);
  // A fragment was consumed properly, so the chunk's skipped flag is cleared.
  meta.set_skipped(false);
  // A zero-length fragment yields no packet, and ReadNextPacket reads on.
  if (fragment_size == 0)
    return ReadResult::kEmpty;
  // With a null packet, the fragment is consumed and discarded.
  if (packet)
    packet->AddSlice(body, static_cast<size_t>(fragment_size));
  return ReadResult::kRead;
}

TraceBufferV1::ReadAheadResult TraceBufferV1::ReadAheadForFragments(TracePacket* packet) {
  ChunkMap::iterator start = read_iter_.cur;
  // Called with the read position on a chunk whose next unread fragment is its last and continues
  // on the next chunk. A packet that starts in an incomplete or last written chunk cannot be
  // finished yet.
  if (ChunkIdOf(start->first) == read_iter_.last_written || !start->second.complete())
    return ReadAheadResult::kNotYet;
  ChunkMap::iterator walk = start;
  ChunkMap::iterator stop = read_iter_.seq_end;
  // A sequence holds fewer than 2^32 chunks, and ids must be consecutive: the walk ends.
  for (;;) {
    if (ChunkIdOf(walk->first) == read_iter_.last_written || !walk->second.complete())
      return ReadAheadResult::kNotYet;
    const uint32_t id = ChunkIdOf(walk->first);
    ChunkMap::iterator next = std::next(walk);
    if (next == read_iter_.seq_end)
      next = read_iter_.seq_begin;
    // The next chunk must carry the following id; coming back round to |start| ends the walk
    // without a packet.
    if (ChunkIdOf(next->first) != id + 1 || next == start)
      return ReadAheadResult::kNotYet;
    const ChunkMeta& meta = next->second;
    if (meta.fragments_read > 0) {
      // The rest of the packet was already read past (skipped as an orphan when this chunk
      // arrived first): the packet cannot be completed any more. Drop its head, or the
      // sequence would wait for it forever.
      ReadFragmentInChunk(start, nullptr);
      packet->Clear();
      return ReadAheadResult::kDataLost;
    }
    // The chunk that would carry the packet on holds no fragments yet, does not continue from the
    // previous one, or still awaits patches, so the packet stays unread for now.
    if (meta.num_fragments == 0 || !(meta.flags & kContinuesFromPrevious) ||
        (meta.flags & kNeedsPatching)) {
      return ReadAheadResult::kNotYet;
    }
    if (meta.num_fragments == 1 && (meta.flags & kContinuesOnNext)) {
      walk = next;  // a chunk holding only a middle part of the packet
      continue;
    }
    // This chunk holds the packet's end.
    stop = next;
    break;
  }

  bool failed = false;
  // Reads one fragment per chunk from |start| to |stop|, moving the read position along so that it
  // ends on |stop|. After an invalid fragment, the rest are consumed without adding to the packet.
  for (ChunkMap::iterator it = start;;) {
    read_iter_.cur = it;
    if (ReadFragmentInChunk(it, failed ? nullptr : packet) == ReadResult::kInvalid)
      failed = true;
    if (it == stop)
      break;
    if (++it == read_iter_.seq_end)
      it = read_iter_.seq_begin;
  }
  if (failed) {
    packet->Clear();
    return ReadAheadResult::kDataLost;
  }
  return ReadAheadResult::kComplete;
}

bool TraceBufferV1::ReadNextPacket(TracePacket* packet, SequenceProperties* properties,
                                   bool* previous_packet_dropped) {
  *properties = SequenceProperties();
  *previous_packet_dropped = false;
  // Stays false after any erase from the index until the next StartRead.
  if (!read_valid_)
    return false;
  // Starts true; a chunk already partly read passes on its skipped flag instead.
  bool dropped = true;
  for (;;) {
    if (!read_iter_.valid()) {
      // seq_end reaching index_.end() means the last sequence is done.
      if (read_iter_.seq_end == index_.end())
        return false;
      read_iter_ = IteratorForSequence(read_iter_.seq_end);
      dropped = true;
    }
    ChunkMap::iterator it = read_iter_.cur;
    ChunkMeta& meta = it->second;
    // A chunk awaiting patches holds back the rest of its sequence for this pass.
    if (meta.flags & kNeedsPatching) {
      read_iter_.cur = read_iter_.seq_end;
      continue;
    }
    if (meta.fragments_read > 0)
      dropped = meta.skipped();
    enum { kChunkDone, kGotPacket, kLeaveSequence, kStayOnCurrent } outcome = kChunkDone;
    while (meta.fragments_read < meta.num_fragments) {
      // The tail of a packet whose head is not here is consumed and marked as a drop.
      if (meta.fragments_read == 0 && (meta.flags & kContinuesFromPrevious)) {
        ReadFragmentInChunk(it, nullptr);
        meta.set_skipped(true);
        dropped = true;
        continue;
      }
      // The last fragment continues on the next chunk, so the packet is assembled by read-ahead.
      if (meta.fragments_read == meta.num_fragments - 1 && (meta.flags & kContinuesOnNext)) {
        const ReadAheadResult result = ReadAheadForFragments(packet);
        if (result == ReadAheadResult::kComplete) {
          counters_.Add(kStatReadaheadsSucceeded);
          outcome = kGotPacket;
        } else if (result == ReadAheadResult::kNotYet) {
          counters_.Add(kStatReadaheadsFailed);
          // The fragment stays unread, and the rest of this sequence waits for a later pass.
          outcome = kLeaveSequence;
        } else {
          // The packet was lost; the read position is on the chunk that ended it (or still on
          // this one), whose remaining fragments are read next.
          read_iter_.cur->second.set_skipped(true);
          dropped = true;
          outcome = kStayOnCurrent;
        }
        break;
      }
      // kEmpty keeps the loop reading.
      const ReadResult result = ReadFragmentInChunk(it, packet);
      if (result == ReadResult::kRead) {
        outcome = kGotPacket;
        break;
      }
      if (result == ReadResult::kInvalid) {
        meta.set_skipped(true);
        dropped = true;
        // The chunk now counts as fully read, so the loop ends and MoveNext follows.
        break;
      }
    }
    if (outcome == kGotPacket) {
      // After a read-ahead, the read position is on the chunk that ended the packet, and that
      // chunk's client identity is reported.
      const uint32_t sequence = SequenceOf(read_iter_.cur->first);
      properties->producer_id = static_cast<uint16_t>(sequence >> 16);
      properties->writer_id = static_cast<uint16_t>(sequence);
      properties->client_identity = read_iter_.cur->second.client_identity;
      *previous_packet_dropped = dropped;
      return true;
    }
    // kStayOnCurrent goes round again on read_iter_.cur without moving.
    if (outcome == kLeaveSequence)
      read_iter_.cur = read_iter_.seq_end;
    else if (outcome == kChunkDone)
      read_iter_.MoveNext();
  }
}

std::unique_ptr<TraceBuffer> TraceBufferV1::CloneForReading() {
  // The source is left as it is; the clone gets its own memory of the same size.
  std::unique_ptr<TraceBufferV1> clone(new TraceBufferV1(size_, policy_));
  clone->memory_ =
      PagedMemory::Allocate(size_, PagedMemory::kAllowFailure | PagedMemory::kCommitLazily);
  if (!clone->memory_.IsValid()) {
    LUMETRA_LOG(3, "Trace buffer allocation failed (size: %zu)", size_);
    return nullptr;
  }
  clone->max_record_size_ = max_record_size_;
  clone->read_only_ = true;
  clone->discard_writes_ = discard_writes_;
  clone->has_data_ = has_data_;
  clone->write_offset_ = write_offset_;
  // Commits and copies only the bytes up to the high-water mark.
  clone->TouchMemory(used_size_);
  if (used_size_)
    memcpy(clone->begin(), begin(), used_size_);
  // The index copy carries each chunk's read progress, so the clone reads on from where the source
  // stopped. read_iter_ is not copied, so the clone reads only after StartRead.
  clone->index_ = index_;
  clone->last_chunk_id_written_ = last_chunk_id_written_;
  clone->counters_ = counters_;
  // Read counters restart at zero so the clone's stats cover only its own reads; writer_stats_
  // also starts empty.
  clone->counters_.value[kStatReadaheadsSucceeded] = 0;
  clone->counters_.value[kStatReadaheadsFailed] = 0;
  clone->counters_.value[kStatBytesRead] = 0;
  clone->counters_.value[kStatChunksRead] = 0;
  return clone;
}

}  // namespace lumetra
