// File: tracing/service/combined_trace_buffer.h
//
// CombinedTraceBuffer: a version-1 and a version-2 buffer fed the same chunks and patches side
// by side. Reads serve the version-1 output; the version-2 output is read alongside and both
// are fingerprinted, so the statistics tell how far the two stores agree (matched packets,
// packets only one of them returned, patch successes of each). This lets the service try the
// version-2 store on real traffic without depending on it.
//
// Thread-safety: none; used from the service's task runner.

#ifndef TRACING_SERVICE_COMBINED_TRACE_BUFFER_H_
#define TRACING_SERVICE_COMBINED_TRACE_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "tracing/base/flat_hash_map.h"
#include "tracing/service/trace_buffer.h"
#include "tracing/service/trace_buffer_v1.h"
#include "tracing/service/trace_buffer_v2.h"

namespace lumetra {

class CombinedTraceBuffer : public TraceBuffer {
 public:
  // Packets are compared (and version 2 read at all) only until this many were compared.
  static constexpr uint64_t kMaxComparedPackets = 1000000;

  // Both buffers of |size| bytes, or null when either cannot be made.
  static std::unique_ptr<CombinedTraceBuffer> Create(size_t size,
                                                     OverwritePolicy policy = kOverwrite,
                                                     PatchVmFactory vm_factory = nullptr);

  // The fingerprint of a packet read from |properties|' sequence: its bytes slice by slice,
  // then its producer and writer.
  static uint64_t Fingerprint(const TracePacket& packet, const SequenceProperties& properties);

  void CopyChunk(uint16_t producer_id, const ClientIdentity& client_identity, uint16_t writer_id,
                 uint32_t chunk_id, uint16_t num_fragments, uint8_t chunk_flags,
                 bool chunk_complete, const uint8_t* src, size_t size) override;
  bool PatchChunk(uint16_t producer_id, uint16_t writer_id, uint32_t chunk_id, const Patch* patches,
                  size_t num_patches, bool other_patches_pending) override;
  void StartRead() override;
  bool ReadNextPacket(TracePacket* packet, SequenceProperties* properties,
                      bool* previous_packet_dropped) override;
  std::unique_ptr<TraceBuffer> CloneForReading() override;
  void MakeReadOnly() override;
  TraceBufferStats Stats() const override;
  const WriterStatsMap& WriterStats() const override { return v1_->WriterStats(); }
  uint64_t Size() const override { return v1_->Size(); }
  uint64_t UsedSize() const override { return v1_->UsedSize(); }
  uint64_t MemoryFootprint() const override {
    return v1_->MemoryFootprint() + v2_->MemoryFootprint();
  }
  OverwritePolicy overwrite_policy() const override { return v1_->overwrite_policy(); }
  bool HasData() const override { return v1_->HasData(); }
  BufferKind Kind() const override { return kCombined; }

  TraceBufferV2* v2() const { return static_cast<TraceBufferV2*>(v2_.get()); }
  uint64_t packets_compared() const { return packets_compared_; }

 private:
  // How often a fingerprint was read from each buffer; each count stops at 65535.
  struct Seen {
    uint16_t v1 = 0;
    uint16_t v2 = 0;
  };

  CombinedTraceBuffer(std::unique_ptr<TraceBuffer> v1, std::unique_ptr<TraceBuffer> v2)
      : v1_(std::move(v1)), v2_(std::move(v2)) {}

  std::unique_ptr<TraceBuffer> v1_;  // a TraceBufferV1
  std::unique_ptr<TraceBuffer> v2_;  // a TraceBufferV2
  FlatHashMap<uint64_t, Seen> fingerprints_{0, 75};
  uint64_t packets_compared_ = 0;
  uint64_t patch_calls_ = 0;
  uint64_t v1_patch_successes_ = 0;
  uint64_t v2_patch_successes_ = 0;
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_COMBINED_TRACE_BUFFER_H_
