/*
 * Runs a version-1 and a version-2 trace buffer side by side: every chunk and patch goes to both,
 * reads are answered from version 1, and packet fingerprints from both are counted in one map so
 * Stats can report how far the two agree. StartRead must come before ReadNextPacket, because it
 * drains version 2's whole pass into the map up front, while version-1 packets are counted one at
 * a time as the caller reads them. Comparison stops after kMaxComparedPackets version-1 packets,
 * and from then on version 2 is no longer read.
 */
#include "tracing/service/combined_trace_buffer.h"

#include <algorithm>
#include <utility>

#include "tracing/base/hash.h"

namespace lumetra {
namespace {

constexpr uint64_t kFingerprintSeed = 0xE17A1465u;

// Scrambles an id so that small producer and writer ids affect all 64 bits before they are
// combined.
uint64_t Mix(uint64_t k) {
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

// Folds |value| into |h|. The result depends on the order of calls, so slices and ids are folded
// in a fixed order.
uint64_t Combine(uint64_t h, uint64_t value) {
  return h ^ ((h << 6) + 0x9E3779B9ull + (h >> 2) + value);
}

// Saturating increment: at 65535 the count stays put rather than wrapping to 0, which would make
// surplus copies look like mismatches.
void Raise(uint16_t* count) {
  if (*count < UINT16_MAX)
    ++*count;
}

}  // namespace

std::unique_ptr<CombinedTraceBuffer> CombinedTraceBuffer::Create(size_t size,
                                                                 OverwritePolicy policy,
                                                                 PatchVmFactory vm_factory) {
  std::unique_ptr<TraceBuffer> v1 = TraceBufferV1::Create(size, policy);
  std::unique_ptr<TraceBuffer> v2 = TraceBufferV2::Create(size, policy, std::move(vm_factory));
  // If either buffer cannot be made, the other is dropped and no combined buffer is returned.
  if (!v1 || !v2)
    return nullptr;
  return std::unique_ptr<CombinedTraceBuffer>(
      new CombinedTraceBuffer(std::move(v1), std::move(v2)));
}

uint64_t CombinedTraceBuffer::Fingerprint(const TracePacket& packet,
                                          const SequenceProperties& properties) {
  uint64_t h = kFingerprintSeed;
  for (const TracePacket::Slice& slice : packet.slices())
    h = Combine(h, MurmurHash64A(slice.start, slice.size, kFingerprintSeed));
  h = Combine(h, Mix(properties.producer_id));
  h = Combine(h, Mix(properties.writer_id));
  return h;
}

void CombinedTraceBuffer::CopyChunk(uint16_t producer_id, const ClientIdentity& client_identity,
                                    uint16_t writer_id, uint32_t chunk_id, uint16_t num_fragments,
                                    uint8_t chunk_flags, bool chunk_complete, const uint8_t* src,
                                    size_t size) {
  v1_->CopyChunk(producer_id, client_identity, writer_id, chunk_id, num_fragments, chunk_flags,
                 chunk_complete, src, size);
  v2_->CopyChunk(producer_id, client_identity, writer_id, chunk_id, num_fragments, chunk_flags,
                 chunk_complete, src, size);
}

bool CombinedTraceBuffer::PatchChunk(uint16_t producer_id, uint16_t writer_id, uint32_t chunk_id,
                                     const Patch* patches, size_t num_patches,
                                     bool other_patches_pending) {
  ++patch_calls_;
  const bool v1_ok = v1_->PatchChunk(producer_id, writer_id, chunk_id, patches, num_patches,
                                     other_patches_pending);
  const bool v2_ok = v2_->PatchChunk(producer_id, writer_id, chunk_id, patches, num_patches,
                                     other_patches_pending);
  v1_patch_successes_ += v1_ok;
  v2_patch_successes_ += v2_ok;
  // Callers see only version 1's result; version 2's outcome feeds only its success counter.
  return v1_ok;
}

void CombinedTraceBuffer::StartRead() {
  v1_->StartRead();
  // Once the cap is reached, version 2 is not read at all, so later output goes uncompared.
  if (packets_compared_ >= kMaxComparedPackets)
    return;
  // Version 2 consumes what it reads, so its whole pass is read (and fingerprinted) now.
  v2_->StartRead();
  TracePacket packet;
  SequenceProperties properties;
  bool dropped = false;
  while (v2_->ReadNextPacket(&packet, &properties, &dropped)) {
    // Insert returns the entry for the fingerprint, new or existing, whose v2 count is raised.
    Raise(&fingerprints_.Insert(Fingerprint(packet, properties), Seen()).first->v2);
    packet.Clear();
  }
}

bool CombinedTraceBuffer::ReadNextPacket(TracePacket* packet, SequenceProperties* properties,
                                         bool* previous_packet_dropped) {
  if (!v1_->ReadNextPacket(packet, properties, previous_packet_dropped))
    return false;
  // Only version-1 reads advance packets_compared_, so the cap counts packets the caller actually
  // received.
  if (packets_compared_ < kMaxComparedPackets) {
    Raise(&fingerprints_.Insert(Fingerprint(*packet, *properties), Seen()).first->v1);
    ++packets_compared_;
  }
  return true;
}

std::unique_ptr<TraceBuffer> CombinedTraceBuffer::CloneForReading() {
  std::unique_ptr<TraceBuffer> v1 = v1_->CloneForReading();
  std::unique_ptr<TraceBuffer> v2 = v2_->CloneForReading();
  if (!v1 || !v2)
    return nullptr;
  std::unique_ptr<CombinedTraceBuffer> clone(new CombinedTraceBuffer(std::move(v1), std::move(v2)));
  // Counters carry over but fingerprints_ does not, so the clone starts with an empty map.
  clone->packets_compared_ = packets_compared_;
  clone->patch_calls_ = patch_calls_;
  clone->v1_patch_successes_ = v1_patch_successes_;
  clone->v2_patch_successes_ = v2_patch_successes_;
  return clone;
}

void CombinedTraceBuffer::MakeReadOnly() {
  v1_->MakeReadOnly();
  v2_->MakeReadOnly();
}

TraceBufferStats CombinedTraceBuffer::Stats() const {
  TraceBufferStats stats = v1_->Stats();
  uint64_t matched = 0;
  uint64_t only_v1 = 0;
  uint64_t only_v2 = 0;
  fingerprints_.ForEach([&](const uint64_t&, const Seen& seen) {
    // Per fingerprint, the smaller count is the matched copies and the excess goes to whichever
    // buffer returned more. For example, v1 = 3 and v2 = 1 add 1 matched and 2 only-in-v1.
    matched += std::min(seen.v1, seen.v2);
    if (seen.v1 > seen.v2)
      only_v1 += seen.v1 - seen.v2;
    else
      only_v2 += seen.v2 - seen.v1;
  });
  BufferComparisonStats* comparison = stats.mutable_buffer_comparison();
  comparison->set_buffer_kind(kCombined);
  comparison->set_packets_compared(packets_compared_);
  comparison->set_packets_matched(matched);
  comparison->set_packets_only_in_v1(only_v1);
  comparison->set_packets_only_in_v2(only_v2);
  comparison->set_patch_calls(patch_calls_);
  comparison->set_v1_patches_succeeded(v1_patch_successes_);
  comparison->set_v2_patches_succeeded(v2_patch_successes_);
  return stats;
}

}  // namespace lumetra
