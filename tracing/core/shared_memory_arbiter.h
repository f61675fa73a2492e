// File: tracing/core/shared_memory_arbiter.h
//
// The producer-side owner of one shared buffer: hands chunks to trace writers (with the
// writer's buffer-exhausted policy), allocates writer ids, creates writers (also on startup
// reservations, before tracing is connected), and batches finished chunks and size patches
// into commit-data requests that it sends to the producer endpoint after a batching period, at
// once when they grow large, or on a flush.
//
//   SharedMemoryArbiterImpl arbiter(start, size, ShmemMode::kDefault, 4096, endpoint, runner);
//   std::unique_ptr<TraceWriter> writer =
//       arbiter.CreateTraceWriter(1, BufferExhaustedPolicy::kDrop);
//
// Thread-safety: writers on any thread acquire chunks and hand them over; one lock covers the
// arbiter's state and is never held while calling the endpoint, running callbacks or sleeping.
// Sending happens on the task runner's thread; other threads post.

#ifndef TRACING_CORE_SHARED_MEMORY_ARBITER_H_
#define TRACING_CORE_SHARED_MEMORY_ARBITER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tracing/base/task_runner.h"
#include "tracing/core/id_allocator.h"
#include "tracing/core/producer_endpoint.h"
#include "tracing/core/shared_memory_abi.h"
#include "tracing/core/trace_writer.h"
#include "tracing/messages/messages.h"

namespace lumetra {

class SharedMemoryArbiterImpl {
 public:
  static constexpr uint32_t kMaxWriterId = 32767;
  static constexpr int kMaxStallCount = 300;
  // Emulated commits are split so each request carries less than this much chunk data.
  static constexpr size_t kMaxCommitDataRequestBytes = 130560;

  // Startup writers target their reservation id shifted left by 16.
  static bool IsReservationTargetBufferId(uint32_t target) { return target > 0xFFFF; }

  struct ChunkStats {
    size_t free = 0, being_written = 0, being_read = 0, complete = 0;
    size_t pages_free = 0, pages_error = 0;
  };

  // Without an endpoint and task runner the arbiter starts unbound (startup tracing).
  SharedMemoryArbiterImpl(void* start, size_t size, SharedMemoryABI::ShmemMode mode,
                          size_t page_size, ProducerEndpoint* endpoint,
                          TracingTaskRunner* task_runner);
  ~SharedMemoryArbiterImpl();
  SharedMemoryArbiterImpl(const SharedMemoryArbiterImpl&) = delete;
  SharedMemoryArbiterImpl& operator=(const SharedMemoryArbiterImpl&) = delete;

  std::unique_ptr<TraceWriter> CreateTraceWriter(uint16_t target_buffer,
                                                 BufferExhaustedPolicy policy);
  std::unique_ptr<TraceWriter> CreateReservedTraceWriter(uint16_t reservation_id);
  void AttachProducerEndpoint(ProducerEndpoint* endpoint, TracingTaskRunner* task_runner);
  void BindReservationToTargetBuffer(uint16_t reservation_id, uint16_t target_buffer);
  void AbortStartupTracingForReservation(uint16_t reservation_id);
  void NotifyFlushComplete(uint64_t flush_request_id);
  void SetCommitBatchingPeriod(uint32_t period_ms);
  bool EnableDirectPatchingIfAllowed();
  void MarkDirectPatchingSupported();
  void FlushPendingCommitDataRequests(std::function<void()> callback);
  void CopyChunksForEmulation(const std::map<uint16_t, uint32_t>& writer_targets);
  bool TryShutdown();

  // For trace writers.
  SharedMemoryABI::Chunk AcquireNewChunk(const SharedMemoryABI::ChunkHeaderValues& header,
                                         BufferExhaustedPolicy policy);
  void HandOverCompletedChunk(SharedMemoryABI::Chunk chunk, uint32_t target_buffer,
                              PatchList* patch_list);
  void QueuePatches(uint16_t writer_id, uint32_t target_buffer, PatchList* patch_list);
  void ReleaseWriterID(uint16_t writer_id);

  ChunkStats CollectChunkStats();
  SharedMemoryABI* shmem_abi_for_testing() { return &abi_; }
  bool fully_bound_for_testing() const { return fully_bound_; }

 private:
  struct Reservation {
    bool resolved = false;
    uint16_t target_buffer = 0;
  };

  std::unique_ptr<TraceWriter> CreateTraceWriterInternal(uint32_t target,
                                                         BufferExhaustedPolicy policy);
  void UpdateCommitDataRequest(SharedMemoryABI::Chunk chunk, uint16_t writer_id,
                               uint32_t target_buffer, PatchList* patch_list);
  bool PatchInPlaceLocked(uint16_t writer_id, const Patch& patch, bool more_patches);
  void BindReservationLocked(std::unique_lock<std::mutex>* hold, uint16_t reservation_id,
                             uint16_t target_buffer);
  std::function<void()> TakePendingFlushCallbacksLocked();
  void ResolveReservationIdsLocked();
  void CommitInBatches(std::unique_ptr<CommitDataRequest> request, std::function<void()> callback);
  ChunkStats CollectChunkStatsLocked();
  // Posts |task| to run on the task runner while the arbiter exists.
  void PostWeak(std::function<void(SharedMemoryArbiterImpl*)> task, uint32_t delay_ms);

  ProducerEndpoint* producer_endpoint_ = nullptr;
  const bool use_shmem_emulation_;
  std::mutex lock_;
  TracingTaskRunner* task_runner_ = nullptr;
  SharedMemoryABI abi_;
  size_t page_idx_ = 0;
  std::unique_ptr<CommitDataRequest> commit_data_req_;
  size_t bytes_pending_commit_ = 0;
  IdAllocator active_writer_ids_{kMaxWriterId};
  bool did_shutdown_ = false;
  bool fully_bound_;
  bool was_always_bound_;
  bool all_writers_have_drop_policy_ = true;
  std::map<uint16_t, uint32_t> pending_writers_;
  std::vector<std::function<void()>> pending_flush_callbacks_;
  uint32_t batch_commits_duration_ms_ = 0;
  bool direct_patching_enabled_ = false;
  bool direct_patching_supported_by_service_ = false;
  bool delayed_flush_scheduled_ = false;
  bool immediate_flush_scheduled_ = false;
  std::map<uint32_t, Reservation> target_buffer_reservations_;
  std::shared_ptr<SharedMemoryArbiterImpl*> weak_anchor_;
};

// The shared buffer of a producer in the service's own process: paged memory it owns.
class ProcessLocalSharedMemory : public SharedMemory {
 public:
  explicit ProcessLocalSharedMemory(size_t size);
  ~ProcessLocalSharedMemory() override;
  void* start() const override;
  size_t size() const override;

 private:
  struct Region;
  std::unique_ptr<Region> region_;
};

}  // namespace lumetra

#endif  // TRACING_CORE_SHARED_MEMORY_ARBITER_H_
