// File: tracing/service/trace_buffer_v1.h
//
// TraceBufferV1: a ring of chunk records indexed by (producer, writer, chunk id). Reading does
// not consume: a pass walks each sequence oldest chunk first and remembers, per chunk, how
// many fragments were read, so later passes go on where earlier ones stopped. Chunks are only
// removed by being overwritten (kOverwrite) or refused once the ring is full (kDiscard).
//
// Thread-safety: none; used from the service's task runner.

#ifndef TRACING_SERVICE_TRACE_BUFFER_V1_H_
#define TRACING_SERVICE_TRACE_BUFFER_V1_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>

#include "tracing/base/paged_memory.h"
#include "tracing/service/trace_buffer.h"

namespace lumetra {

class TraceBufferV1 : public TraceBuffer {
 public:
  static constexpr size_t kMaxSize = 4294967295u;

  // A buffer of |size| bytes (rounded up to a multiple of 16), or null when its memory cannot
  // be had (logged).
  static std::unique_ptr<TraceBufferV1> Create(size_t size, OverwritePolicy policy = kOverwrite);

  void CopyChunk(uint16_t producer_id, const ClientIdentity& client_identity, uint16_t writer_id,
                 uint32_t chunk_id, uint16_t num_fragments, uint8_t chunk_flags,
                 bool chunk_complete, const uint8_t* src, size_t size) override;
  bool PatchChunk(uint16_t producer_id, uint16_t writer_id, uint32_t chunk_id, const Patch* patches,
                  size_t num_patches, bool other_patches_pending) override;
  void StartRead() override;
  bool ReadNextPacket(TracePacket* packet, SequenceProperties* properties,
                      bool* previous_packet_dropped) override;
  std::unique_ptr<TraceBuffer> CloneForReading() override;
  void MakeReadOnly() override { read_only_ = true; }
  TraceBufferStats Stats() const override { return counters_.ToMessage(); }
  const WriterStatsMap& WriterStats() const override { return writer_stats_; }
  uint64_t Size() const override { return size_; }
  uint64_t UsedSize() const override { return used_size_; }
  uint64_t MemoryFootprint() const override { return size_; }
  OverwritePolicy overwrite_policy() const override { return policy_; }
  bool HasData() const override { return has_data_; }
  BufferKind Kind() const override { return kV1; }

 private:
  // The header of a record in the ring. Records start at multiples of 16 and their size is a
  // multiple of 16; a size of 0 marks memory never written.
  struct ChunkRecord {
    static constexpr uint8_t kPaddingBit = 0x40;
    static constexpr uint8_t kFlagsMask = 0x3F;
    uint32_t chunk_id;  // 0 for padding
    uint16_t producer_id;
    uint16_t writer_id;
    uint16_t num_fragments;
    uint16_t size;  // header included
    uint8_t flags;  // bits 0-5 chunk flags, bit 6 padding
    uint8_t magic[3];
  };
  static_assert(sizeof(ChunkRecord) == 16);

  struct ChunkMeta {
    static constexpr uint8_t kComplete = 0x01;
    static constexpr uint8_t kLastReadSkipped = 0x02;
    uint32_t record_offset = 0;
    ClientIdentity client_identity;
    uint8_t state = 0;
    uint8_t flags = 0;
    uint16_t num_fragments = 0;
    uint16_t fragments_read = 0;
    uint16_t read_offset = 0;  // within the payload
    bool complete() const { return state & kComplete; }
    bool skipped() const { return state & kLastReadSkipped; }
    void set_skipped(bool on) {
      state = on ? (state | kLastReadSkipped) : (state & ~kLastReadSkipped);
    }
  };
  // (producer id, writer id, chunk id) packed so that the map orders by them in turn.
  using ChunkKey = uint64_t;
  static ChunkKey MakeKey(uint16_t producer_id, uint16_t writer_id, uint32_t chunk_id) {
    return uint64_t{producer_id} << 48 | uint64_t{writer_id} << 32 | chunk_id;
  }
  static uint32_t SequenceOf(ChunkKey key) { return static_cast<uint32_t>(key >> 32); }
  static uint32_t ChunkIdOf(ChunkKey key) { return static_cast<uint32_t>(key); }
  using ChunkMap = std::map<ChunkKey, ChunkMeta>;

  // The read position within one writer's sequence.
  struct SequenceIterator {
    ChunkMap::iterator seq_begin;
    ChunkMap::iterator seq_end;
    ChunkMap::iterator cur;
    uint32_t last_written = 0;
    bool valid() const { return cur != seq_end; }
    // Moves on only through complete chunks with consecutive ids, wrapping within the
    // sequence, and never past the last chunk written.
    void MoveNext();
  };

  enum class ReadResult { kRead = 0, kInvalid = 1, kEmpty = 2 };
  enum class ReadAheadResult { kComplete = 0, kNotYet = 1, kDataLost = 2 };

  TraceBufferV1(size_t size, OverwritePolicy policy) : size_(size), policy_(policy) {}
  bool Initialize();

  uint8_t* begin() const { return static_cast<uint8_t*>(memory_.Get()); }
  ChunkRecord* RecordAt(size_t offset) const;
  // Walks the records covering [write offset, + bytes), dropping them from the index. Returns
  // how far the last one reaches past that range, or -1 when kDiscard forbids the overwrite.
  int64_t DeleteNextChunksFor(size_t bytes);
  void AddPaddingRecord(size_t offset, size_t size);
  void WriteRecord(size_t offset, const ChunkRecord& header, const uint8_t* src, size_t size);
  void TouchMemory(size_t end);
  SequenceIterator IteratorForSequence(ChunkMap::iterator first);
  ReadResult ReadFragmentInChunk(ChunkMap::iterator it, TracePacket* packet);
  ReadAheadResult ReadAheadForFragments(TracePacket* packet);
  void OnChunkFullyRead(ChunkMap::iterator it);

  PagedMemory memory_;
  size_t size_ = 0;
  size_t used_size_ = 0;
  size_t max_record_size_ = 0;
  size_t write_offset_ = 0;
  ChunkMap index_;
  SequenceIterator read_iter_;
  bool read_valid_ = false;
  OverwritePolicy policy_;
  bool read_only_ = false;
  bool discard_writes_ = false;
  bool has_data_ = false;
  std::map<uint32_t, uint32_t> last_chunk_id_written_;
  BufferCounters counters_;
  WriterStatsMap writer_stats_{0, 75};
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_TRACE_BUFFER_V1_H_
