/*
 * Hands out chunks of the shared buffer to trace writers and turns their completed chunks and
 * packet patches into one pending CommitDataRequest, which is sent to the producer endpoint from
 * its task runner. Every shared field is guarded by lock_, and work for the task runner goes
 * through PostWeak, whose tasks become no-ops once weak_anchor_ is cleared. Writers may be created
 * before an endpoint is attached, or against reservation ids that are bound to real buffers later.
 * fully_bound_ gates every flush until then, and unbound state allows only writers that use the
 * drop policy. In emulation mode each flush copies chunk bytes into the request and frees the
 * chunk at once.
 */
#include "tracing/core/shared_memory_arbiter.h"

#include <string.h>

#include <algorithm>

#include "tracing/base/logging.h"
#include "tracing/base/paged_memory.h"
#include "tracing/base/time.h"

namespace lumetra {
namespace {

// Every free page is laid out as one chunk.
constexpr SharedMemoryABI::PageLayout kDefaultPageLayout = SharedMemoryABI::kPageDiv1;

// Under a stall policy AcquireNewChunk keeps retrying when the buffer is full, instead of
// returning an invalid chunk straight away.
bool IsStallPolicy(BufferExhaustedPolicy policy) {
  return policy == BufferExhaustedPolicy::kStall || policy == BufferExhaustedPolicy::kStallThenDrop;
}

}  // namespace

// Both bound flags start true only when an endpoint and a task runner are given together.
// weak_anchor_ holds a pointer back to this arbiter for PostWeak.
SharedMemoryArbiterImpl::SharedMemoryArbiterImpl(void* start, size_t size,
                                                 SharedMemoryABI::ShmemMode mode, size_t page_size,
                                                 ProducerEndpoint* endpoint,
                                                 TracingTaskRunner* task_runner)
    : producer_endpoint_(endpoint),
      use_shmem_emulation_(mode == SharedMemoryABI::ShmemMode::kShmemEmulation),
      task_runner_(task_runner),
      abi_(static_cast<uint8_t*>(start), size, page_size, mode),
      fully_bound_(endpoint && task_runner),
      was_always_bound_(endpoint && task_runner),
      weak_anchor_(std::make_shared<SharedMemoryArbiterImpl*>(this)) {}

// Clearing the shared pointer turns every task still queued through PostWeak into a no-op, so none
// of them reaches a destroyed arbiter.
SharedMemoryArbiterImpl::~SharedMemoryArbiterImpl() {
  *weak_anchor_ = nullptr;
}

// The closure holds a copy of the anchor, not this, and runs |task| only while the anchor is still
// set. A delay of 0 uses an ordinary PostTask. task_runner_ must be set before this is called.
void SharedMemoryArbiterImpl::PostWeak(std::function<void(SharedMemoryArbiterImpl*)> task,
                                       uint32_t delay_ms) {
  std::shared_ptr<SharedMemoryArbiterImpl*> anchor = weak_anchor_;
  auto run = [anchor, task = std::move(task)] {
    if (*anchor)
      task(*anchor);
  };
  if (delay_ms)
    task_runner_->PostDelayedTask(std::move(run), delay_ms);
  else
    task_runner_->PostTask(std::move(run));
}

SharedMemoryArbiterImpl::ChunkStats SharedMemoryArbiterImpl::CollectChunkStats() {
  std::lock_guard<std::mutex> hold(lock_);
  return CollectChunkStatsLocked();
}

// The caller holds lock_. Page words are read one at a time, so the counts form a snapshot that
// other threads may already have changed.
SharedMemoryArbiterImpl::ChunkStats SharedMemoryArbiterImpl::CollectChunkStatsLocked() {
  ChunkStats stats;
  for (size_t page = 0; page < abi_.num_pages(); ++page) {
    const uint32_t word = abi_.GetPageHeaderWord(page);
    const uint32_t layout = SharedMemoryABI::GetLayout(word);
    if (layout == SharedMemoryABI::kPageNotPartitioned) {
      ++stats.pages_free;
      continue;
    }
    // Layout values 6 and 7 have no chunks; pages carrying them are counted as errors.
    if (layout >= SharedMemoryABI::kPageDivReserved1) {
      ++stats.pages_error;
      continue;
    }
    for (uint32_t i = 0; i < SharedMemoryABI::GetNumChunksForLayout(word); ++i) {
      switch (SharedMemoryABI::GetChunkState(word, i)) {
        case SharedMemoryABI::kChunkFree:
          ++stats.free;
          break;
        case SharedMemoryABI::kChunkBeingWritten:
          ++stats.being_written;
          break;
        case SharedMemoryABI::kChunkBeingRead:
          ++stats.being_read;
          break;
        case SharedMemoryABI::kChunkComplete:
          ++stats.complete;
          break;
      }
    }
  }
  return stats;
}

// Scans the pages round-robin from page_idx_, which is left at the page that last gave a chunk.
// With 4 pages and page_idx_ = 2, the first visit stays on page 2 and the later ones go to 3, 0
// and 1. An unpartitioned page is split into one chunk, and if another thread partitions it first,
// its free mask is read again. A failed AcquireChunkForWriting means another thread took the
// chunk, and the scan continues.
SharedMemoryABI::Chunk SharedMemoryArbiterImpl::AcquireNewChunk(
    const SharedMemoryABI::ChunkHeaderValues& header, BufferExhaustedPolicy policy) {
  const bool stall = IsStallPolicy(policy);
  uint32_t stall_interval_us = 0;
  int stall_count = 0;
  for (;;) {
    bool flush_after = false;
    bool on_task_runner = false;
    {
      std::unique_lock<std::mutex> hold(lock_);
      // Only a stalling caller on the task runner thread may flush. It does so once pending bytes
      // reach half the buffer, for example 32 KiB of a 64 KiB buffer.
      if (task_runner_ && stall && task_runner_->RunsTasksOnCurrentThread()) {
        on_task_runner = true;
        if (commit_data_req_)
          flush_after = bytes_pending_commit_ >= abi_.size() / 2;
      }
      const size_t pages = abi_.num_pages();
      for (size_t visited = 0; visited < pages; ++visited) {
        page_idx_ = (page_idx_ + (visited ? 1 : 0)) % pages;
        const size_t page = page_idx_;
        uint32_t free_chunks;
        if (abi_.GetPageHeaderWord(page) == 0) {
          if (abi_.PartitionPage(page, kDefaultPageLayout))
            free_chunks = (1u << SharedMemoryABI::kNumChunksForLayout[kDefaultPageLayout]) - 1;
          else
            free_chunks = abi_.GetFreeChunks(page);
        } else {
          free_chunks = abi_.GetFreeChunks(page);
        }
        for (uint32_t chunk_idx = 0; free_chunks; ++chunk_idx, free_chunks >>= 1) {
          if (!(free_chunks & 1))
            continue;
          SharedMemoryABI::Chunk chunk = abi_.AcquireChunkForWriting(page, chunk_idx, header);
          if (!chunk.is_valid())
            continue;
          // The lock is released first because FlushPendingCommitDataRequests takes lock_ itself,
          // and std::mutex is not recursive.
          hold.unlock();
          if (flush_after)
            FlushPendingCommitDataRequests(nullptr);
          return chunk;
        }
      }
    }
    // Under the drop policy a full buffer gives an invalid chunk at once.
    if (!stall)
      return SharedMemoryABI::Chunk();
    // Stalling is allowed only while the arbiter has been bound since it was created; otherwise
    // the process aborts.
    LUMETRA_CHECK(was_always_bound_);
    // After kMaxStallCount rounds, kStallThenDrop gives up with an invalid chunk, while kStall
    // aborts and logs the chunk statistics.
    if (++stall_count == kMaxStallCount) {
      if (policy == BufferExhaustedPolicy::kStallThenDrop)
        return SharedMemoryABI::Chunk();
      const ChunkStats stats = CollectChunkStats();
      LUMETRA_FATAL(
          "Shared memory buffer max stall count exceeded; possible deadlock free=%zu bw=%zu "
          "br=%zu comp=%zu pages_free=%zu pages_err=%zu (errno: %d, %s)",
          stats.free, stats.being_written, stats.being_read, stats.complete, stats.pages_free,
          stats.pages_error);
    }
    // Odd rounds still sleep, so a caller on the task runner alternates between sleeping and
    // flushing.
    if (on_task_runner && stall_count % 2 == 0) {
      // On the producer's own thread, sleeping would keep the commits that free chunks from
      // going out: send them instead.
      FlushPendingCommitDataRequests(nullptr);
    } else {
      SleepMicroseconds(stall_interval_us);
      // The backoff goes 0, 8, 72, 584, 4680, 37448, then min(299584, 99992) + 8 = 100000 µs,
      // where it stays.
      stall_interval_us = std::min<uint32_t>(stall_interval_us * 8, 99992) + 8;
    }
  }
}

std::unique_ptr<TraceWriter> SharedMemoryArbiterImpl::CreateTraceWriter(
    uint16_t target_buffer, BufferExhaustedPolicy policy) {
  // 0 is refused as a target buffer; reservation writers use the upper 16 bits instead, as
  // CreateReservedTraceWriter shows.
  LUMETRA_CHECK(target_buffer > 0);
  return CreateTraceWriterInternal(target_buffer, policy);
}

std::unique_ptr<TraceWriter> SharedMemoryArbiterImpl::CreateReservedTraceWriter(
    uint16_t reservation_id) {
  LUMETRA_CHECK(reservation_id > 0);
  // The reservation id is moved into the upper 16 bits, so reservation 3 becomes 0x30000. This is
  // the same key that BindReservationLocked uses.
  return CreateTraceWriterInternal(static_cast<uint32_t>(reservation_id) << 16,
                                   BufferExhaustedPolicy::kDrop);
}

// Under the lock, a shutdown arbiter or an exhausted id pool (Allocate returning 0) gives a
// NullTraceWriter. A writer on an unresolved reservation is parked in pending_writers_ and left
// unregistered, and it marks the arbiter as unbound. A resolved reservation with target 0 was
// aborted, so its writer is never registered.
std::unique_ptr<TraceWriter> SharedMemoryArbiterImpl::CreateTraceWriterInternal(
    uint32_t target, BufferExhaustedPolicy policy) {
  uint16_t id = 0;
  bool register_writer = true;
  uint32_t register_target = target;
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (did_shutdown_)
      return std::make_unique<NullTraceWriter>();
    id = static_cast<uint16_t>(active_writer_ids_.Allocate());
    if (!id)
      return std::make_unique<NullTraceWriter>();
    if (IsReservationTargetBufferId(target)) {
      Reservation& reservation = target_buffer_reservations_[target];
      if (!reservation.resolved) {
        pending_writers_[id] = target;
        fully_bound_ = false;
        was_always_bound_ = false;
        register_writer = false;
      } else {
        register_target = reservation.target_buffer;
        if (register_target == 0)
          register_writer = false;  // an aborted reservation
      }
    }
    if (register_writer)
      LUMETRA_CHECK(producer_endpoint_ && task_runner_);
    const bool uses_drop_policy = policy == BufferExhaustedPolicy::kDrop;
    // all_writers_have_drop_policy_ becomes false for good once any writer uses another policy.
    // Non-drop writers then need a bound arbiter, and one that has been bound since creation.
    all_writers_have_drop_policy_ &= uses_drop_policy;
    LUMETRA_CHECK(fully_bound_ || all_writers_have_drop_policy_);
    LUMETRA_CHECK(was_always_bound_ || uses_drop_policy);
  }
  // Registration is posted only after the lock is released, and it is skipped if the arbiter is
  // destroyed first.
  if (register_writer) {
    PostWeak(
        [id, register_target](SharedMemoryArbiterImpl* self) {
          self->producer_endpoint_->RegisterTraceWriter(id, register_target);
        },
        0);
  }
  // Only a writer on a resolved, non-aborted reservation gets the real buffer id. Pending and
  // aborted ones keep the reservation key, which ResolveReservationIdsLocked rewrites at flush
  // time.
  const uint32_t writer_target =
      IsReservationTargetBufferId(target) && register_writer ? register_target : target;
  return std::make_unique<TraceWriterImpl>(this, id, writer_target, policy);
}

// A pending writer was never registered with the endpoint, so removing it from pending_writers_ is
// enough. Without a task runner there is nothing to unregister from.
void SharedMemoryArbiterImpl::ReleaseWriterID(uint16_t writer_id) {
  std::unique_lock<std::mutex> hold(lock_);
  active_writer_ids_.Free(writer_id);
  auto pending = pending_writers_.find(writer_id);
  if (pending != pending_writers_.end()) {
    pending_writers_.erase(pending);
    return;
  }
  if (!task_runner_)
    return;
  hold.unlock();
  PostWeak(
      [writer_id](SharedMemoryArbiterImpl* self) {
        self->producer_endpoint_->UnregisterTraceWriter(writer_id);
      },
      0);
}

// May be called once only, on an arbiter that has neither an endpoint nor a task runner. Until
// every reservation is resolved the arbiter stays unbound, and flushes keep queueing their
// callbacks.
void SharedMemoryArbiterImpl::AttachProducerEndpoint(ProducerEndpoint* endpoint,
                                                     TracingTaskRunner* task_runner) {
  std::function<void()> callbacks;
  {
    std::unique_lock<std::mutex> hold(lock_);
    LUMETRA_CHECK(!fully_bound_);
    LUMETRA_CHECK(!producer_endpoint_ && !task_runner_);
    producer_endpoint_ = endpoint;
    task_runner_ = task_runner;
    *weak_anchor_ = nullptr;
    weak_anchor_ = std::make_shared<SharedMemoryArbiterImpl*>(this);
    // Any writer still pending at this point must belong to a reservation; other writers were
    // registered when they were created.
    for (const auto& entry : pending_writers_)
      LUMETRA_CHECK(IsReservationTargetBufferId(entry.second));
    bool all_resolved = true;
    for (const auto& entry : target_buffer_reservations_)
      all_resolved &= entry.second.resolved;
    if (!all_resolved) {
      fully_bound_ = false;
      was_always_bound_ = false;
      return;
    }
    fully_bound_ = true;
    callbacks = TakePendingFlushCallbacksLocked();
  }
  FlushPendingCommitDataRequests(std::move(callbacks));
}

// Must run on the task runner thread of an attached endpoint, since BindReservationLocked calls
// the endpoint directly.
void SharedMemoryArbiterImpl::BindReservationToTargetBuffer(uint16_t reservation_id,
                                                            uint16_t target_buffer) {
  std::unique_lock<std::mutex> hold(lock_);
  LUMETRA_CHECK(producer_endpoint_);
  LUMETRA_CHECK(task_runner_);
  LUMETRA_CHECK(task_runner_->RunsTasksOnCurrentThread());
  BindReservationLocked(&hold, reservation_id, target_buffer);
}

// Called with |hold| locked and returns with it unlocked. Binding a reservation twice aborts.
// Target 0 aborts the reservation: its pending writers are dropped, and with to_register empty a
// null endpoint is never called. Registration and the flush run after the unlock because the flush
// takes lock_ again.
void SharedMemoryArbiterImpl::BindReservationLocked(std::unique_lock<std::mutex>* hold,
                                                    uint16_t reservation_id,
                                                    uint16_t target_buffer) {
  LUMETRA_CHECK(reservation_id > 0);
  const uint32_t key = static_cast<uint32_t>(reservation_id) << 16;
  Reservation& reservation = target_buffer_reservations_[key];
  LUMETRA_CHECK(!reservation.resolved);
  reservation.resolved = true;
  reservation.target_buffer = target_buffer;
  std::vector<std::pair<uint16_t, uint16_t>> to_register;
  for (auto it = pending_writers_.begin(); it != pending_writers_.end();) {
    if (it->second == key) {
      if (target_buffer)
        to_register.emplace_back(it->first, target_buffer);
      it = pending_writers_.erase(it);
    } else {
      ++it;
    }
  }
  std::function<void()> callbacks;
  bool became_bound = false;
  // The arbiter becomes bound only when an endpoint is attached and no reservation remains
  // unresolved. Only then are the queued flush callbacks released.
  if (producer_endpoint_) {
    bool all_resolved = true;
    for (const auto& entry : target_buffer_reservations_)
      all_resolved &= entry.second.resolved;
    if (all_resolved) {
      fully_bound_ = true;
      became_bound = true;
      callbacks = TakePendingFlushCallbacksLocked();
    } else {
      fully_bound_ = false;
      was_always_bound_ = false;
    }
  }
  ProducerEndpoint* endpoint = producer_endpoint_;
  hold->unlock();
  for (const auto& [writer_id, buffer] : to_register)
    endpoint->RegisterTraceWriter(writer_id, buffer);
  if (became_bound)
    FlushPendingCommitDataRequests(std::move(callbacks));
}

// Binds the reservation to 0 directly when there is no task runner or when already on its thread.
// Otherwise it posts itself to run there.
void SharedMemoryArbiterImpl::AbortStartupTracingForReservation(uint16_t reservation_id) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!task_runner_ || task_runner_->RunsTasksOnCurrentThread()) {
    BindReservationLocked(&hold, reservation_id, 0);
    return;
  }
  hold.unlock();
  PostWeak(
      [reservation_id](SharedMemoryArbiterImpl* self) {
        self->AbortStartupTracingForReservation(reservation_id);
      },
      0);
}

// Moves every queued callback into one closure that runs them in order, or returns null when none
// are queued.
std::function<void()> SharedMemoryArbiterImpl::TakePendingFlushCallbacksLocked() {
  if (pending_flush_callbacks_.empty())
    return nullptr;
  std::vector<std::function<void()>> callbacks = std::move(pending_flush_callbacks_);
  pending_flush_callbacks_.clear();
  return [callbacks = std::move(callbacks)] {
    for (const auto& callback : callbacks)
      callback();
  };
}

void SharedMemoryArbiterImpl::SetCommitBatchingPeriod(uint32_t period_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  batch_commits_duration_ms_ = period_ms;
}

void SharedMemoryArbiterImpl::MarkDirectPatchingSupported() {
  std::lock_guard<std::mutex> hold(lock_);
  direct_patching_supported_by_service_ = true;
}

bool SharedMemoryArbiterImpl::EnableDirectPatchingIfAllowed() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!direct_patching_supported_by_service_)
    return false;
  direct_patching_enabled_ = true;
  return true;
}

// After this call, new writers are NullTraceWriters. It returns true only if no writer id is still
// in use.
bool SharedMemoryArbiterImpl::TryShutdown() {
  std::lock_guard<std::mutex> hold(lock_);
  did_shutdown_ = true;
  return active_writer_ids_.IsEmpty();
}

void SharedMemoryArbiterImpl::HandOverCompletedChunk(SharedMemoryABI::Chunk chunk,
                                                     uint32_t target_buffer,
                                                     PatchList* patch_list) {
  // The writer id is read from the chunk header before the chunk is moved into the request.
  const uint16_t writer_id = chunk.header()->writer_id.load(std::memory_order_relaxed);
  UpdateCommitDataRequest(std::move(chunk), writer_id, target_buffer, patch_list);
}

void SharedMemoryArbiterImpl::QueuePatches(uint16_t writer_id, uint32_t target_buffer,
                                           PatchList* patch_list) {
  // An invalid chunk makes UpdateCommitDataRequest handle only the patches.
  UpdateCommitDataRequest(SharedMemoryABI::Chunk(), writer_id, target_buffer, patch_list);
}

// The first update after a flush creates the request and, when the arbiter is bound, schedules a
// flush after the batching period. A chunk that still needs patching stays in the writing state
// when direct patching is on; every other chunk is released as complete. Ready patches are taken
// from the front of the list, and consecutive ones for the same chunk share one ChunkToPatch
// entry. The first patch that is not ready stops the loop.
void SharedMemoryArbiterImpl::UpdateCommitDataRequest(SharedMemoryABI::Chunk chunk,
                                                      uint16_t writer_id, uint32_t target_buffer,
                                                      PatchList* patch_list) {
  bool post_delayed = false;
  bool post_immediate = false;
  bool flush_now = false;
  uint32_t delay_ms = 0;
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!commit_data_req_) {
      commit_data_req_ = std::make_unique<CommitDataRequest>();
      if (fully_bound_ && !delayed_flush_scheduled_) {
        delayed_flush_scheduled_ = true;
        post_delayed = true;
        delay_ms = batch_commits_duration_ms_;
      }
    }
    if (chunk.is_valid()) {
      bytes_pending_commit_ += chunk.size();
      ChunkToMove* entry = commit_data_req_->add_chunks_to_move();
      size_t page_idx;
      size_t chunk_idx;
      if (direct_patching_enabled_ &&
          (chunk.header()->flags() & SharedMemoryABI::kChunkNeedsPatching)) {
        // Kept in the writing state so that later patches can be written into it.
        std::tie(page_idx, chunk_idx) = abi_.GetPageAndChunkIndex(chunk);
      } else {
        chunk_idx = chunk.chunk_idx();
        page_idx = abi_.ReleaseChunkAsComplete(std::move(chunk));
      }
      entry->set_page(static_cast<uint32_t>(page_idx));
      entry->set_chunk(static_cast<uint32_t>(chunk_idx));
      entry->set_target_buffer(target_buffer);
    }
    // last_created is the ChunkToPatch entry created most recently in this call; consecutive
    // patches for one chunk are added to it.
    ChunkToPatch* last_created = nullptr;
    while (!patch_list->empty()) {
      Patch* patch = patch_list->front();
      if (!patch->is_ready()) {
        // A patch that is not ready for the chunk just added marks that entry as having more
        // patches to come.
        if (last_created && last_created->chunk_id() == patch->chunk_id)
          last_created->set_has_more_patches(true);
        break;
      }
      // The patch's fields are copied before pop_front removes it from the list.
      const Patch copy(patch->chunk_id, patch->offset);
      Patch ready = copy;
      memcpy(ready.size_field, patch->size_field, sizeof(ready.size_field));
      patch_list->pop_front();
      // next is null once the list is empty, which ends the check for more patches to the same
      // chunk.
      Patch* next = patch_list->front();
      const bool more_for_chunk = next && next->chunk_id == ready.chunk_id;
      // A patch written straight into the chunk needs no ChunkToPatch entry.
      if (direct_patching_enabled_ && PatchInPlaceLocked(writer_id, ready, more_for_chunk))
        continue;
      if (!last_created || last_created->chunk_id() != ready.chunk_id) {
        last_created = commit_data_req_->add_chunks_to_patch();
        last_created->set_target_buffer(target_buffer);
        last_created->set_writer_id(writer_id);
        last_created->set_chunk_id(ready.chunk_id);
      }
      ChunkPatch* chunk_patch = last_created->add_patches();
      chunk_patch->set_offset(ready.offset);
      chunk_patch->set_data(ready.size_field, sizeof(ready.size_field));
    }
    if (fully_bound_) {
      // A flush is posted at once when patches are waiting or pending bytes reach half the buffer,
      // unless one is already scheduled.
      if ((last_created || bytes_pending_commit_ >= abi_.size() / 2) &&
          !immediate_flush_scheduled_) {
        immediate_flush_scheduled_ = true;
        post_immediate = true;
      }
      // In emulation mode a call on the task runner thread flushes synchronously and cancels both
      // scheduled flags. Calls from other threads post an immediate flush.
      if (use_shmem_emulation_) {
        if (task_runner_->RunsTasksOnCurrentThread()) {
          delayed_flush_scheduled_ = false;
          immediate_flush_scheduled_ = false;
          post_delayed = false;
          post_immediate = false;
          flush_now = true;
        } else if (!immediate_flush_scheduled_) {
          immediate_flush_scheduled_ = true;
          post_immediate = true;
        }
      }
    }
  }
  if (flush_now) {
    FlushPendingCommitDataRequests(nullptr);
    return;
  }
  // The task clears both flags before flushing so that later updates can schedule the next flush.
  auto flush_task = [](SharedMemoryArbiterImpl* self) {
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      self->delayed_flush_scheduled_ = false;
      self->immediate_flush_scheduled_ = false;
    }
    self->FlushPendingCommitDataRequests(nullptr);
  };
  // An immediate flush covers the delayed one, so at most one task is posted per call.
  if (post_immediate)
    PostWeak(flush_task, 0);
  else if (post_delayed)
    PostWeak(flush_task, delay_ms);
}

// Searches the queued moves from the newest, looking for a chunk still being written with the same
// writer and chunk id, and gives up on any entry out of range. It writes the size field at the
// payload offset. When no further patch follows for that chunk, it clears the patching flag and
// completes the chunk. Returns false when no such chunk is found, so that the caller queues the
// patch instead.
bool SharedMemoryArbiterImpl::PatchInPlaceLocked(uint16_t writer_id, const Patch& patch,
                                                 bool more_patches) {
  const auto& chunks = commit_data_req_->chunks_to_move();
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    const size_t page_idx = it->page();
    const size_t chunk_idx = it->chunk();
    if (page_idx >= abi_.num_pages())
      continue;
    const uint32_t word = abi_.GetPageHeaderWord(page_idx);
    if (chunk_idx >= SharedMemoryABI::GetNumChunksForLayout(word) ||
        SharedMemoryABI::GetChunkState(word, chunk_idx) != SharedMemoryABI::kChunkBeingWritten) {
      continue;
    }
    SharedMemoryABI::Chunk chunk = abi_.GetChunkUnchecked(page_idx, word, chunk_idx);
    SharedMemoryABI::ChunkHeader* header = chunk.header();
    if (header->writer_id.load(std::memory_order_relaxed) != writer_id ||
        header->chunk_id.load(std::memory_order_relaxed) != patch.chunk_id) {
      continue;
    }
    uint8_t* ptr = chunk.payload_begin() + patch.offset;
    // The write must start at least kPacketHeaderSize bytes before the chunk end.
    LUMETRA_CHECK(ptr <= chunk.end() - SharedMemoryABI::kPacketHeaderSize);
    memcpy(ptr, patch.size_field, sizeof(patch.size_field));
    if (!more_patches) {
      header->ClearFlag(SharedMemoryABI::kChunkNeedsPatching);
      abi_.ReleaseChunkAsComplete(std::move(chunk));
    }
    return true;
  }
  return false;
}

// Rewrites reservation keys to their bound buffer (0 if aborted). Plain buffer ids and unresolved
// keys are left unchanged.
void SharedMemoryArbiterImpl::ResolveReservationIdsLocked() {
  auto resolve = [this](uint32_t target) {
    if (!IsReservationTargetBufferId(target))
      return target;
    auto it = target_buffer_reservations_.find(target);
    if (it == target_buffer_reservations_.end() || !it->second.resolved)
      return target;
    return static_cast<uint32_t>(it->second.target_buffer);
  };
  for (ChunkToMove& entry : *commit_data_req_->mutable_chunks_to_move())
    entry.set_target_buffer(resolve(entry.target_buffer()));
  for (ChunkToPatch& entry : *commit_data_req_->mutable_chunks_to_patch())
    entry.set_target_buffer(resolve(entry.target_buffer()));
}

// While unbound, the callback is queued and the request is kept for later. Off the task runner
// thread, the call reposts itself. On the thread, the request is finalized: chunks kept in the
// writing state for patching are completed, emulation copies each chunk's bytes and frees it, and
// the pending byte count is reset before sending.
void SharedMemoryArbiterImpl::FlushPendingCommitDataRequests(std::function<void()> callback) {
  std::unique_ptr<CommitDataRequest> request;
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!fully_bound_) {
      if (callback)
        pending_flush_callbacks_.push_back(std::move(callback));
      return;
    }
    if (!task_runner_->RunsTasksOnCurrentThread()) {
      hold.unlock();
      PostWeak(
          [callback = std::move(callback)](SharedMemoryArbiterImpl* self) {
            self->FlushPendingCommitDataRequests(callback);
          },
          0);
      return;
    }
    if (commit_data_req_) {
      ResolveReservationIdsLocked();
      for (ChunkToMove& entry : *commit_data_req_->mutable_chunks_to_move()) {
        const size_t page_idx = entry.page();
        const size_t chunk_idx = entry.chunk();
        if (page_idx >= abi_.num_pages())
          continue;
        uint32_t word = abi_.GetPageHeaderWord(page_idx);
        if (chunk_idx < SharedMemoryABI::GetNumChunksForLayout(word) &&
            SharedMemoryABI::GetChunkState(word, chunk_idx) ==
                SharedMemoryABI::kChunkBeingWritten) {
          abi_.ReleaseChunkAsComplete(abi_.GetChunkUnchecked(page_idx, word, chunk_idx));
          // The word is read again after the release changed this chunk's state.
          word = abi_.GetPageHeaderWord(page_idx);
        }
        if (use_shmem_emulation_) {
          SharedMemoryABI::Chunk chunk = abi_.GetChunkUnchecked(page_idx, word, chunk_idx);
          LUMETRA_CHECK(chunk.is_valid());
          entry.set_data(chunk.begin(), chunk.size());
          abi_.ReleaseChunkAsFree(std::move(chunk));
        }
      }
      request = std::move(commit_data_req_);
      bytes_pending_commit_ = 0;
    }
  }
  if (request) {
    if (use_shmem_emulation_)
      CommitInBatches(std::move(request), std::move(callback));
    else
      producer_endpoint_->CommitData(*request, std::move(callback));
    return;
  }
  // With nothing pending, an empty request is sent only to carry the callback through CommitData.
  if (callback)
    producer_endpoint_->CommitData(CommitDataRequest(), std::move(callback));
}

// A request whose chunk data stays under kMaxCommitDataRequestBytes goes out whole. Otherwise
// chunks are packed in order into requests that stay under the limit; with chunks of 0.4 of the
// limit, two fit per request. Patches, the flush id and the callback travel only with the last
// request.
void SharedMemoryArbiterImpl::CommitInBatches(std::unique_ptr<CommitDataRequest> request,
                                              std::function<void()> callback) {
  size_t total = 0;
  for (const ChunkToMove& entry : request->chunks_to_move())
    total += entry.data().size();
  if (total < kMaxCommitDataRequestBytes) {
    producer_endpoint_->CommitData(*request, std::move(callback));
    return;
  }
  auto current = std::make_unique<CommitDataRequest>();
  size_t running = 0;
  for (const ChunkToMove& entry : request->chunks_to_move()) {
    if (running + entry.data().size() >= kMaxCommitDataRequestBytes) {
      producer_endpoint_->CommitData(*current, nullptr);
      current = std::make_unique<CommitDataRequest>();
      running = 0;
    }
    ChunkToMove* copy = current->add_chunks_to_move();
    copy->set_page(entry.page());
    copy->set_chunk(entry.chunk());
    copy->set_target_buffer(entry.target_buffer());
    copy->set_chunk_incomplete(entry.chunk_incomplete());
    copy->set_data(entry.data());
    running += entry.data().size();
  }
  *current->mutable_chunks_to_patch() = std::move(*request->mutable_chunks_to_patch());
  if (request->has_flush_request_id())
    current->set_flush_request_id(request->flush_request_id());
  producer_endpoint_->CommitData(*current, std::move(callback));
}

// If a request is already pending, it takes the larger of the two flush ids and goes out with its
// own scheduled flush. Otherwise a request carrying only the flush id is created and, when bound,
// a flush is posted.
void SharedMemoryArbiterImpl::NotifyFlushComplete(uint64_t flush_request_id) {
  bool post = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (commit_data_req_) {
      commit_data_req_->set_flush_request_id(
          std::max(commit_data_req_->flush_request_id(), flush_request_id));
      return;
    }
    commit_data_req_ = std::make_unique<CommitDataRequest>();
    commit_data_req_->set_flush_request_id(flush_request_id);
    post = fully_bound_;
  }
  if (post) {
    PostWeak([](SharedMemoryArbiterImpl* self) { self->FlushPendingCommitDataRequests(nullptr); },
             0);
  }
}

// Builds a request with copies of complete chunks, and of chunks being written that hold at least
// 2 packet fragments, for the writers listed in |writer_targets|. Partial chunks are marked
// incomplete. The chunks keep their state, and nothing is sent when no chunk qualifies.
void SharedMemoryArbiterImpl::CopyChunksForEmulation(
    const std::map<uint16_t, uint32_t>& writer_targets) {
  LUMETRA_CHECK(use_shmem_emulation_);
  LUMETRA_CHECK(task_runner_->RunsTasksOnCurrentThread());
  CommitDataRequest request;
  for (size_t page = 0; page < abi_.num_pages(); ++page) {
    const uint32_t word = abi_.GetPageHeaderWord(page);
    const uint32_t layout = SharedMemoryABI::GetLayout(word);
    if (layout == 0 || layout >= SharedMemoryABI::kPageDivReserved1)
      continue;
    for (uint32_t i = 0; i < SharedMemoryABI::GetNumChunksForLayout(word); ++i) {
      const uint32_t state = SharedMemoryABI::GetChunkState(word, i);
      if (state == SharedMemoryABI::kChunkFree)
        continue;
      SharedMemoryABI::Chunk chunk = abi_.GetChunkUnchecked(page, word, i);
      const bool complete = state == SharedMemoryABI::kChunkComplete;
      if (!complete &&
          !(state == SharedMemoryABI::kChunkBeingWritten && chunk.header()->packet_count() >= 2)) {
        continue;
      }
      auto target = writer_targets.find(chunk.header()->writer_id.load(std::memory_order_relaxed));
      if (target == writer_targets.end())
        continue;
      ChunkToMove* entry = request.add_chunks_to_move();
      entry->set_page(static_cast<uint32_t>(page));
      entry->set_chunk(i);
      entry->set_target_buffer(target->second);
      entry->set_data(chunk.begin(), chunk.size());
      entry->set_chunk_incomplete(!complete);
    }
  }
  if (request.chunks_to_move_size() > 0)
    producer_endpoint_->CommitData(request, nullptr);
}

// Owns the allocated pages for the lifetime of the ProcessLocalSharedMemory; start() and size()
// read from them.
struct ProcessLocalSharedMemory::Region {
  PagedMemory memory;
};

ProcessLocalSharedMemory::ProcessLocalSharedMemory(size_t size)
    : region_(new Region{PagedMemory::Allocate(size, 0)}) {}
ProcessLocalSharedMemory::~ProcessLocalSharedMemory() = default;
void* ProcessLocalSharedMemory::start() const {
  return region_->memory.Get();
}
size_t ProcessLocalSharedMemory::size() const {
  return region_->memory.size();
}

}  // namespace lumetra
