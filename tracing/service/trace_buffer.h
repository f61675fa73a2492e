// File: tracing/service/trace_buffer.h
//
// TraceBuffer: a session buffer of the tracing service. The service copies the payload of
// chunks committed by producers into it, applies size patches to them and reads complete
// packets out of it, reassembled in order across the chunks of each writer's sequence.
// Malformed producer data is never fatal: it is counted in the buffer's statistics and
// skipped. Implementations: TraceBufferV1 (a ring indexed by chunk), TraceBufferV2 (a ring of
// records consumed as they are read) and CombinedTraceBuffer (both, compared).
//
// Thread-safety: none; a buffer lives on the service's task runner.

#ifndef TRACING_SERVICE_TRACE_BUFFER_H_
#define TRACING_SERVICE_TRACE_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>

#include "tracing/base/flat_hash_map.h"
#include "tracing/client/trace_packet.h"
#include "tracing/messages/messages.h"

namespace lumetra {

// Who wrote a chunk, as the service knows it; the buffer only stores and returns it.
struct ClientIdentity {
  int32_t uid = -1;
  int32_t pid = -1;
  uint32_t machine_id = 0;
  bool operator==(const ClientIdentity&) const = default;
};

// The sequence a packet read out of a buffer came from.
struct SequenceProperties {
  uint16_t producer_id = 0;
  ClientIdentity client_identity;
  uint16_t writer_id = 0;
};

// producer id << 16 | writer id.
using ProducerAndWriterID = uint32_t;
inline ProducerAndWriterID MakeProducerAndWriterID(uint16_t producer_id, uint16_t writer_id) {
  return static_cast<uint32_t>(producer_id) << 16 | writer_id;
}

// Chunk flags as the shared-memory chunk header carries them.
enum ChunkFlags : uint8_t {
  kContinuesFromPrevious = 0x01,
  kContinuesOnNext = 0x02,
  kNeedsPatching = 0x04,
};

// Per-writer histogram of the payload bytes of chunks: 11 buckets (<= 8, 32, 128, 512, 1024,
// 2048, 4096, 8192, 12288, 16384, larger), each a byte sum and a count.
struct WriterHistogram {
  static constexpr size_t kBuckets = 11;
  static constexpr uint64_t kLimits[kBuckets - 1] = {8,    32,   128,  512,   1024,
                                                     2048, 4096, 8192, 12288, 16384};
  std::array<uint64_t, kBuckets> sum = {};
  std::array<uint64_t, kBuckets> count = {};
  void Add(uint64_t bytes);
};
using WriterStatsMap = FlatHashMap<ProducerAndWriterID, WriterHistogram>;

// The counters of TraceBufferStats, by field number.
enum BufferStat : int {
  kStatBytesWritten = 1,
  kStatChunksWritten = 2,
  kStatChunksOverwritten = 3,
  kStatWriteWrapCount = 4,
  kStatPatchesSucceeded = 5,
  kStatPatchesFailed = 6,
  kStatReadaheadsSucceeded = 7,
  kStatReadaheadsFailed = 8,
  kStatAbiViolations = 9,
  kStatChunksRewritten = 10,
  kStatChunksCommittedOutOfOrder = 11,
  kStatBufferSize = 12,
  kStatBytesOverwritten = 13,
  kStatBytesRead = 14,
  kStatPaddingBytesWritten = 15,
  kStatPaddingBytesCleared = 16,
  kStatChunksRead = 17,
  kStatChunksDiscarded = 18,
  kStatWriterPacketLoss = 19,
};
struct BufferCounters {
  std::array<uint64_t, 20> value = {};
  void Add(BufferStat field, uint64_t n = 1) { value[field] += n; }
  uint64_t Get(BufferStat field) const { return value[field]; }
  TraceBufferStats ToMessage() const;
};

class TraceBuffer {
 public:
  enum OverwritePolicy : int32_t {
    kOverwrite = 0,  // wrap and overwrite the oldest data
    kDiscard = 1,    // once data would have to be overwritten, accept nothing more
  };
  enum BufferKind : int32_t { kV1 = 0, kV2 = 1, kCombined = 2 };

  // A size patch: 4 bytes at |offset| from the first payload byte of a chunk (the byte after the
  // producer's 8-byte chunk header). The offset comes from the producer and is checked.
  struct Patch {
    uint64_t offset = 0;
    std::array<uint8_t, 4> data = {};
  };

  virtual ~TraceBuffer() = default;

  // Copies the payload of a committed chunk (|src|, |size| bytes after the chunk header).
  // An incomplete chunk's last fragment is left out: it may still grow.
  virtual void CopyChunk(uint16_t producer_id, const ClientIdentity& client_identity,
                         uint16_t writer_id, uint32_t chunk_id, uint16_t num_fragments,
                         uint8_t chunk_flags, bool chunk_complete, const uint8_t* src,
                         size_t size) = 0;
  // Applies |num_patches| patches to a stored chunk; false (counted) when the chunk is absent
  // or a patch falls outside it. Without |other_patches_pending| the chunk becomes readable.
  virtual bool PatchChunk(uint16_t producer_id, uint16_t writer_id, uint32_t chunk_id,
                          const Patch* patches, size_t num_patches, bool other_patches_pending) = 0;
  // Starts a read pass.
  virtual void StartRead() = 0;
  // The next complete packet of the pass; false at its end. |previous_packet_dropped| tells
  // whether data of the packet's sequence was lost before it.
  virtual bool ReadNextPacket(TracePacket* packet, SequenceProperties* properties,
                              bool* previous_packet_dropped) = 0;
  // A read-only copy, or null when its memory cannot be had.
  virtual std::unique_ptr<TraceBuffer> CloneForReading() = 0;
  virtual void MakeReadOnly() = 0;
  virtual TraceBufferStats Stats() const = 0;
  virtual const WriterStatsMap& WriterStats() const = 0;
  virtual uint64_t Size() const = 0;
  virtual uint64_t UsedSize() const = 0;
  virtual uint64_t MemoryFootprint() const = 0;
  virtual OverwritePolicy overwrite_policy() const = 0;
  virtual bool HasData() const = 0;
  virtual BufferKind Kind() const = 0;
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_TRACE_BUFFER_H_
