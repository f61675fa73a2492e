// The sampling-allocator crash analysis: finds the Fidra-Guard detectors' state records in a
// crashed 64-bit client through its annotations ("fidra-guard-malloc",
// "fidra-guard-slabwick", "lightweight-uaf-detector"), decides whether the crash hit a
// sampled allocation, classifies the memory error and fills a fidra_guard.Crash message;
// FidraGuardCrashProducer adds it as user stream 0x4B6B0004. Every analysis that reaches a
// conclusion records one sample in "Security.FidraGuard.CrashAnalysisResult.Malloc" or
// ".Slabwick". Everything read from the client is bounded by the state record's validity
// rules before use.
//
// Runs on the crash-handling thread while the client is suspended.

#ifndef CRASH_MINIDUMP_USER_STREAMS_FIDRA_GUARD_CRASH_ANALYSIS_H_
#define CRASH_MINIDUMP_USER_STREAMS_FIDRA_GUARD_CRASH_ANALYSIS_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "crash/minidump/user_stream_data_source.h"

namespace fidra_guard {
class Crash;
class Crash_AllocationInfo;
}  // namespace fidra_guard

namespace snagwell {

class ProcessSnapshot;

inline constexpr uint32_t kFidraGuardCrashStreamType = 0x4B6B0004;

namespace fidra_guard_internal {

// The 88-byte allocator-state record of a detector.
struct AllocatorState {
  uint64_t pages_base;
  uint64_t pages_end;
  uint64_t first_page;
  uint64_t metadata_count;
  uint64_t metadata_capacity;
  uint64_t slot_count;
  uint64_t page_size;
  uint64_t metadata_table;
  uint64_t slot_to_metadata;
  uint64_t double_free_address;
  uint64_t free_invalid_address;
};
static_assert(sizeof(AllocatorState) == 88);

// The 24-byte state record of the lightweight detector.
struct LightweightState {
  uint8_t mode;
  uint8_t padding[7];
  uint64_t metadata_count;
  uint64_t metadata_table;
};
static_assert(sizeof(LightweightState) == 24);

bool IsValidState(const AllocatorState& state);
bool IsValidState(const LightweightState& state);

// Decodes a packed trace (zigzag base-128 deltas) into at most 400 addresses; empty when a
// value is longer than 10 bytes or runs past the end.
std::vector<uint64_t> UnpackTrace(const uint8_t* bytes, size_t size);

}  // namespace fidra_guard_internal

// Fills `crash`; true when an analysis took place (the message then says what it found).
bool AnalyzeCrash(const ProcessSnapshot* snapshot, fidra_guard::Crash* crash);

class FidraGuardCrashProducer final : public UserStreamProducer {
 public:
  std::unique_ptr<UserStreamDataSource> ProduceStreamData(const ProcessSnapshot* snapshot) override;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_USER_STREAMS_FIDRA_GUARD_CRASH_ANALYSIS_H_
