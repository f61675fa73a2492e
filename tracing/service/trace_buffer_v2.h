// File: tracing/service/trace_buffer_v2.h
//
// TraceBufferV2: a ring of chunk records in which each writer's sequence keeps the offsets of
// its records in chunk-id order. Reading consumes: a fragment read is marked read inside its
// record and a record is freed once nothing in it is left. Records about to be overwritten are
// evicted through the same reader, which hands their packets to the patch programs registered
// for their producer before they are lost.
//
// Malformed producer data is counted in the statistics (ABI violations, writer packet loss,
// failed patches) and skipped; it is never fatal.
//
// Thread-safety: none; used from the service's task runner.

#ifndef TRACING_SERVICE_TRACE_BUFFER_V2_H_
#define TRACING_SERVICE_TRACE_BUFFER_V2_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tracing/base/circular_queue.h"
#include "tracing/base/paged_memory.h"
#include "tracing/service/fragment_vector.h"
#include "tracing/service/trace_buffer.h"
#include "tracing/vm/patch_vm.h"

namespace lumetra {

class TraceBufferV2 : public TraceBuffer {
 public:
  // Empty sequences are purged in bulk once more than this many have piled up...
  static constexpr size_t kMaxEmptySequences = 1152;
  // ...keeping the most recently active ones.
  static constexpr size_t kKeptEmptySequences = 1024;

  // A buffer of |size| bytes rounded up to whole pages (0 gives one page), or null when its
  // memory cannot be had (logged). |vm_factory| builds the machines of AddPatchProgram (tests
  // give their own); without one the buffer runs its programs on Quorvex machines.
  static std::unique_ptr<TraceBufferV2> Create(size_t size, OverwritePolicy policy = kOverwrite,
                                               PatchVmFactory vm_factory = nullptr);
  ~TraceBufferV2() override;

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
  uint64_t MemoryFootprint() const override;
  OverwritePolicy overwrite_policy() const override { return policy_; }
  bool HasData() const override { return used_size_ != 0; }
  BufferKind Kind() const override { return kV2; }

  // Registers a patch program for |producer_id|'s packets. A program of the same name and
  // bytes is shared; otherwise a machine is built with a limit of |memory_limit_kb| KiB
  // (logged and nothing added when that fails).
  void AddPatchProgram(const std::string& name, const std::vector<uint8_t>& program,
                       uint32_t memory_limit_kb, uint16_t producer_id);
  size_t patch_program_count() const { return programs_.size(); }
  // Calls |visit| for each registered program, in registration order, with its name, machine,
  // memory limit in KiB and the producers it serves.
  void ForEachPatchProgram(
      const std::function<void(const std::string& name, const PatchVm& vm, uint32_t memory_limit_kb,
                               const std::vector<uint16_t>& producers)>& visit) const;
  // Number of sequences the buffer tracks, empty ones included.
  size_t sequence_count() const { return sequences_.size(); }

 private:
  // A record's header. Records start at multiples of 16 and span outer_size() bytes.
  struct ChunkHeader {
    static constexpr uint8_t kIncomplete = 0x80;
    uint32_t chunk_id;
    uint32_t producer_and_writer;  // 0 marks a free record
    uint16_t capacity;             // payload room
    uint16_t size;                 // payload bytes held
    uint16_t unread;               // payload bytes not yet read
    uint8_t flags;                 // chunk flags; bit 7 the chunk was incomplete when copied
    uint8_t checksum;              // ties the header to its offset (see Checksum)
    size_t outer_size() const { return (capacity + sizeof(ChunkHeader) + 15) & ~size_t{15}; }
    bool is_free() const { return producer_and_writer == 0; }
    bool incomplete() const { return flags & kIncomplete; }
    size_t read_position() const { return size - unread; }
    uint8_t* payload() { return reinterpret_cast<uint8_t*>(this + 1); }
  };
  static_assert(sizeof(ChunkHeader) == 16);

  struct LastConsumed {
    uint32_t chunk_id = 0;
    uint16_t payload_bytes = 0;
    bool incomplete = false;
  };
  struct SequenceState {
    uint16_t producer_id = 0;
    uint16_t writer_id = 0;
    ClientIdentity client_identity;
    uint64_t pass_mark = 0;  // the read pass in which the sequence was blocked
    uint64_t last_activity = 0;
    bool has_last_consumed = false;
    LastConsumed last_consumed;
    bool data_loss = false;
    CircularQueue<uint64_t> chunks{64};  // record offsets in chunk-id order
  };

  struct PatchProgram {
    std::unique_ptr<PatchVm> vm;
    std::string name;
    uint64_t hash = 0;
    uint32_t memory_limit_kb = 0;
    std::vector<uint16_t> producer_ids;  // sorted
  };

  // Reads one sequence from its oldest record up to a starting record: in read mode it yields
  // the packets a read pass returns; in eviction mode it consumes everything up to and
  // including the starting record, which ends up free.
  class SequenceReader {
   public:
    enum Mode { kRead = 0, kEvict = 1 };
    SequenceReader(TraceBufferV2* buffer, SequenceState* sequence, uint64_t start_offset,
                   Mode mode);
    // The next packet, or false when the reader has nothing more to give.
    bool NextPacket(TracePacket* packet);
    SequenceState* sequence() const { return sequence_; }
    uint64_t start_offset() const { return start_offset_; }

   private:
    enum FragmentKind { kWhole = 0, kBegins = 1, kContinues = 2, kEnds = 3 };
    struct ParsedFragment {
      const uint8_t* body = nullptr;
      uint64_t body_size = 0;
      size_t total_size = 0;  // varint and body
      FragmentKind kind = kWhole;
    };
    enum class Parse { kOk, kNone, kBad, kDropped };
    enum class Reassembly { kComplete, kNotYet, kDataLoss };

    ChunkHeader* Front() const;
    Parse ParseFragment(ChunkHeader* chunk, ParsedFragment* out) const;
    void Consume(ChunkHeader* chunk, size_t bytes);
    Reassembly Reassemble(ChunkHeader* chunk, const ParsedFragment& first, TracePacket* packet);
    // Pops the front record, which is done. False when the reader has to stop.
    bool EraseFrontChunk();
    // Checks a new front record against the last chunk consumed; false when a read-mode
    // reader has to wait for a missing chunk.
    bool OnNewFront();
    // Holds the sequence back for the rest of the read pass.
    void Block();

    TraceBufferV2* buffer_;
    SequenceState* sequence_;
    uint64_t start_offset_;
    Mode mode_;
    bool done_ = false;
    FragmentVector fragments_;
  };

  TraceBufferV2(size_t size, OverwritePolicy policy, PatchVmFactory vm_factory);
  bool Initialize();

  uint8_t* begin() const { return static_cast<uint8_t*>(memory_.Get()); }
  // The record at |offset|, checked against the buffer's end and its checksum.
  ChunkHeader* ChunkAt(uint64_t offset) const;
  static uint8_t Checksum(uint64_t offset, uint16_t capacity);
  void WriteFreeRecord(uint64_t offset, uint16_t capacity);
  void DeleteNextChunksFor(size_t bytes);
  // CopyChunk's steps.
  static size_t KeptFragmentBytes(const uint8_t* src, size_t size, uint16_t num_fragments,
                                  bool* violation, bool* writer_lost_data);
  // Step 7: wraps or evicts until |outer_size| bytes are free at the write offset; false when
  // a discarding buffer is full (it then discards every later write).
  bool MakeRoomFor(size_t outer_size);
  // Step 8: the record of |chunk_id| in the sequence, or null with |*insert_at| the list
  // position that keeps chunk-id order.
  ChunkHeader* FindCopyOf(const SequenceState& sequence, uint32_t chunk_id,
                          size_t* insert_at) const;
  // Step 10: a re-commit of a chunk already held grows its record in place.
  void RewriteChunk(ChunkHeader* existing, uint8_t flags, bool chunk_complete, const uint8_t* src,
                    size_t kept);
  // Step 9: a new record at the write offset, entered in its sequence's list.
  void WriteNewChunk(SequenceState* sequence, bool created, size_t insert_at,
                     ProducerAndWriterID key, uint32_t chunk_id, uint8_t flags, size_t capacity,
                     const uint8_t* src, size_t kept, size_t consumed_prefix);
  void EvictChunk(uint64_t offset);
  // Step 6 of a copy: whether the chunk is older than what its sequence already consumed;
  // |*consumed_prefix| is what a partly read earlier copy of it already gave.
  bool IsStale(const SequenceState& sequence, uint32_t chunk_id, size_t kept,
               size_t* consumed_prefix) const;
  void PurgeEmptySequences();
  void ApplyPatchPrograms(const TracePacket& packet, uint16_t producer_id);
  void OnChunkEmptied(SequenceState* sequence);
  void CountConsumed(SequenceReader::Mode mode, const ChunkHeader* chunk);
  // Moves the read walk on by |bytes|, wrapping at the used size; false at the pass's end.
  bool AdvanceReadOffset(size_t bytes);

  PagedMemory memory_;
  size_t size_ = 0;
  size_t used_size_ = 0;
  size_t write_offset_ = 0;
  size_t read_offset_ = 0;
  bool read_pass_open_ = false;
  bool reader_active_ = false;
  std::unique_ptr<SequenceReader> reader_;
  BufferCounters counters_;
  WriterStatsMap writer_stats_{0, 75};
  OverwritePolicy policy_;
  std::unordered_map<ProducerAndWriterID, SequenceState> sequences_;
  uint64_t empty_sequences_ = 0;
  uint64_t read_pass_ = 0;
  uint64_t activity_counter_ = 0;
  bool read_only_ = false;
  bool discard_writes_ = false;
  std::vector<PatchProgram> programs_;
  PatchVmFactory vm_factory_;
  std::string program_scratch_;
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_TRACE_BUFFER_V2_H_
