// Session cloning: a consumer asks for a read-only copy of a running session. The service
// flushes the session's data sources in two passes (buffers flagged separate_clone_group,
// then the others), snapshots each pass's buffers as its flush completes, and once both are
// done builds a new session in CLONED_READ_ONLY that owns the snapshots and is attached to the
// asking consumer. The source session goes on tracing; a source freed meanwhile fails the
// clone ("Original session ended").

#include <string.h>

#include <algorithm>
#include <utility>

#include "tracing/base/file_utils.h"
#include "tracing/base/logging.h"
#include "tracing/service/combined_trace_buffer.h"
#include "tracing/service/consumer_endpoint_impl.h"
#include "tracing/service/producer_endpoint_impl.h"
#include "tracing/service/trace_buffer_v1.h"
#include "tracing/service/trace_buffer_v2.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {
namespace {

// Added to the clone's flush flags for bug-report requests; producers see it next to
// kFlushTraceClone.
constexpr FlushFlags kCloneForBugreportFlag = 0x100;

// The error of a refused clone request: logged and returned.
Status CloneRefusal(const std::string& text) {
  LUMETRA_LOG(3, "%s", text.c_str());
  return ErrorStatusPrintf("%s", text.c_str());
}

// uid 0 may clone any session; any other uid may clone only sessions opened under that same uid.
bool IsConsumerAllowed(const TracingSession& session, int32_t consumer_uid) {
  return consumer_uid == 0 || consumer_uid == session.consumer_uid;
}

// Builds the low half little-endian: uuid[0] becomes the lowest byte and uuid[7] the highest. For
// example, bytes {1,0,0,0,0,0,0,0} give 1. CompleteClone writes the half back in the same order.
uint64_t UuidLowHalf(const uint8_t uuid[16]) {
  uint64_t low = 0;
  for (int i = 7; i >= 0; --i)
    low = low << 8 | uuid[i];
  return low;
}

}  // namespace

// Returns an empty buffer of the same kind, size and overwrite policy. Callers treat a null
// result, including one from an unlisted kind, as a failed allocation.
std::unique_ptr<TraceBuffer> TracingServiceImpl::NewEmptyBufferLike(
    const TraceBuffer& buffer) const {
  const size_t size = static_cast<size_t>(buffer.Size());
  const TraceBuffer::OverwritePolicy policy = buffer.overwrite_policy();
  switch (buffer.Kind()) {
    case TraceBuffer::kV1:
      return TraceBufferV1::Create(size, policy);
    case TraceBuffer::kV2:
      return TraceBufferV2::Create(size, policy, init_opts_.patch_vm_factory);
    case TraceBuffer::kCombined:
      return CombinedTraceBuffer::Create(size, policy, init_opts_.patch_vm_factory);
  }
  return nullptr;
}

Status TracingServiceImpl::FlushAndCloneSession(ConsumerEndpointImpl* consumer,
                                                CloneSessionArgs args) {
  // 1. The source session.
  TracingSession* session = nullptr;
  // Only STARTED sessions with a positive score are candidates, and the strictly higher score
  // wins. For example, started sessions scored 5, 5 and -1 plus an unstarted 7 give the first 5.
  if (args.session_id == kBugreportSessionId) {
    for (auto& [id, candidate] : tracing_sessions_) {
      if (candidate->state != TracingSession::STARTED || candidate->config.bugreport_score() <= 0)
        continue;
      // Ties go to the lower id: the table is walked in id order.
      if (!session || candidate->config.bugreport_score() > session->config.bugreport_score())
        session = candidate.get();
    }
    if (!session)
      return CloneRefusal("No tracing sessions eligible for bugreport found");
    // The request is rewritten as a clone by id; bug-report clones always skip the trace filter
    // and tag their flushes.
    args.session_id = session->id;
    args.skip_trace_filter = true;
    args.for_bugreport = true;
  } else if (args.session_id == 0) {
    // An id of 0 means the session is chosen by name, so an empty name can match nothing.
    if (args.unique_session_name.empty())
      return CloneRefusal("Tracing session not found");
    for (auto& [id, candidate] : tracing_sessions_) {
      // Read-only clones are skipped, so a name picks the first live session with that name in id
      // order, never an earlier clone of it.
      if (candidate->state != TracingSession::CLONED_READ_ONLY &&
          candidate->config.unique_session_name() == args.unique_session_name) {
        session = candidate.get();
        break;
      }
    }
    if (!session)
      return CloneRefusal("Tracing session not found");
  } else {
    session = GetTracingSession(args.session_id);
    if (!session)
      return CloneRefusal("Tracing session not found");
  }
  // 2.
  if (!IsConsumerAllowed(*session, consumer->uid()))
    return CloneRefusal("Not allowed to clone a session from another UID");

  // 3. A session writing into a file has that file copied into the caller's.
  if (!session->write_into_file()) {
    // A session that does not write into a file ignores any descriptor the caller passed, so its
    // clone writes into no file.
    args.output_file.reset();
  } else if (args.output_file.get() < 0) {
    return CloneRefusal(
        "Failed to clone 'write_into_file' session: a file descriptor is required to copy "
        "existing file");
  } else {
    // The file is committed and copied at once, before any flush, so the caller's file holds what
    // the session has written up to the request.
    FileCommit(session->output_fd.get());
    const Status copied = CopyFileContents(session->output_fd.get(), args.output_file.get());
    if (!copied.ok()) {
      return CloneRefusal(
          "Failed to clone 'write_into_file' session: failed to copy existing file: " +
          copied.message());
    }
  }

  // 4. Buffers flagged clear_on_clone are replaced by empty ones first.
  const auto& specs = session->config.buffers();
  // Both bounds are kept, so buffers beyond the config's list are never cleared.
  for (size_t i = 0; i < session->buffers_index.size() && i < specs.size(); ++i) {
    if (!specs[i].clear_on_clone())
      continue;
    auto it = buffers_.find(session->buffers_index[i]);
    LUMETRA_CHECK(it != buffers_.end());
    // A buffer with no data is left as it is; only one with data is swapped.
    if (!it->second->HasData())
      continue;
    std::unique_ptr<TraceBuffer> fresh = NewEmptyBufferLike(*it->second);
    if (!fresh)
      return CloneRefusal("Buffer allocation failed while attempting to clone");
    // Assigning into the map slot destroys the old buffer and its data; the BufferID stays the
    // same.
    it->second = std::move(fresh);
  }

  // 5.
  const uint64_t clone_id = session->last_clone_id++;
  CloneInProgress& clone = session->clones_in_progress[clone_id];
  clone.consumer = consumer->GetWeakPtr();
  clone.buf_snaps.reserve(session->buffers_index.size());
  clone.snapshot_times_ns.reserve(session->buffers_index.size());
  clone.skip_trace_filter = args.skip_trace_filter;
  if (!args.clone_trigger.trigger_name.empty())
    clone.clone_trigger = args.clone_trigger;
  clone.output_file = std::move(args.output_file);

  // 6. Two passes: the separate clone group, then the rest.
  std::set<BufferID> separate_group;
  std::set<BufferID> others;
  for (size_t i = 0; i < session->buffers_index.size(); ++i) {
    // Buffers past the end of the config's list go with the others.
    const bool separate = i < specs.size() && specs[i].separate_clone_group();
    (separate ? separate_group : others).insert(session->buffers_index[i]);
  }

  // 7, 8.
  SnapshotLifecycleEvent(session, TracingSession::kFlushStarted, true);
  // Both passes are counted even when a group is empty: each pass reports through
  // HandleCloneFlushResult, and the clone completes when the count reaches zero.
  clone.flushes_pending = 2;
  clone.clone_start_time_ns = NowNs();

  // 9, 10. A flush may complete (and even end the clone) before this returns.
  const FlushFlags flags = kFlushTraceClone | (args.for_bugreport ? kCloneForBugreportFlag : 0);
  // Only the id is kept, because a pass that completes synchronously can change the session table.
  const uint64_t session_id = session->id;
  for (const std::set<BufferID>* group : {&separate_group, &others}) {
    // The session is looked up again before each pass; if it is gone, the remaining pass is not
    // started.
    TracingSession* source = GetTracingSession(session_id);
    if (!source)
      break;
    FlushDataSourceInstances(
        source, 0, CollectInstancesForBuffers(source, *group),
        [this, session_id, clone_id, buffers = *group](bool ok) {
          HandleCloneFlushResult(session_id, clone_id, buffers, ok);
        },
        flags);
  }
  // OK only means the request was accepted; the result reaches the consumer later through
  // OnSessionCloned.
  return OkStatus();
}

// Groups instance ids by producer for the instances whose target buffer is in |buffers|. Instances
// marked skips_flush are left out, and an empty map results when none match.
std::map<ProducerID, std::vector<uint64_t>> TracingServiceImpl::CollectInstancesForBuffers(
    TracingSession* session, const std::set<BufferID>& buffers) const {
  std::map<ProducerID, std::vector<uint64_t>> instances;
  for (const auto& [producer_id, instance] : session->data_source_instances) {
    if (instance.skips_flush)
      continue;
    if (buffers.count(static_cast<BufferID>(instance.config.target_buffer())))
      instances[producer_id].push_back(instance.instance_id);
  }
  return instances;
}

void TracingServiceImpl::HandleCloneFlushResult(uint64_t session_id, uint64_t clone_id,
                                                const std::set<BufferID>& buffers,
                                                bool flush_succeeded) {
  TracingSession* session = GetTracingSession(session_id);
  // A freed source or an already-erased clone record means the outcome has already been reported,
  // so a late flush result is ignored.
  if (!session)
    return;
  auto it = session->clones_in_progress.find(clone_id);
  if (it == session->clones_in_progress.end())
    return;
  CloneInProgress& clone = it->second;
  // A failed pass does not stop the clone; it only makes the clone's final flush outcome kFailed.
  if (!flush_succeeded)
    clone.flush_failed = true;

  Status result = OkStatus();
  Uuid uuid;
  // A snapshot failure ends the clone at once: the error is reported below and the record erased,
  // so the other pass's result finds nothing.
  if (!SnapshotBuffersForClone(session, buffers, &clone)) {
    LUMETRA_LOG(3, "Buffer allocation failed");
    result = ErrorStatusPrintf("Buffer allocation failed");
  } else {
    // With 2 pending, the first pass to finish returns here at 1; the second reaches 0 and
    // completes the clone.
    if (--clone.flushes_pending > 0)
      return;  // the other pass is still flushing
    // If the consumer has gone, no clone session is created; the record is still erased below.
    if (ConsumerEndpointImpl* consumer = clone.consumer.get()) {
      result = CompleteClone(consumer, session_id, &clone, !clone.flush_failed, &uuid);
    }
  }
  // CompleteClone added a session to the table: find the source and its record again.
  session = GetTracingSession(session_id);
  if (!session)
    return;
  it = session->clones_in_progress.find(clone_id);
  if (it == session->clones_in_progress.end())
    return;
  if (ConsumerEndpointImpl* consumer = it->second.consumer.get()) {
    SessionClonedArgs args;
    args.success = result.ok();
    args.error = result.message();
    if (result.ok()) {
      // The uuid halves are sent only on success; a failure leaves them unset.
      args.uuid_lsb = uuid.first;
      args.uuid_msb = uuid.second;
    }
    consumer->OnSessionCloned(args);
  }
  // Erasing the record ends the clone whatever its outcome.
  session->clones_in_progress.erase(clone_id);
}

// Each pass resizes both vectors to the full buffer count, which keeps the earlier pass's entries.
// Slot i matches the source's buffer i, so the clone keeps the source's buffer order.
bool TracingServiceImpl::SnapshotBuffersForClone(TracingSession* session,
                                                 const std::set<BufferID>& buffers,
                                                 CloneInProgress* clone) {
  const size_t count = session->buffers_index.size();
  clone->buf_snaps.resize(count);
  clone->snapshot_times_ns.resize(count);
  const uint64_t now = NowNs();
  const auto& specs = session->config.buffers();
  for (size_t i = 0; i < count; ++i) {
    const BufferID id = session->buffers_index[i];
    if (!buffers.count(id))
      continue;
    auto it = buffers_.find(id);
    LUMETRA_CHECK(it != buffers_.end());
    std::unique_ptr<TraceBuffer> snapshot;
    // A buffer in the separate group is moved, not copied. The clone gets the live data and the
    // source keeps writing into a fresh buffer of the same kind.
    if (i < specs.size() && specs[i].separate_clone_group()) {
      // The live buffer moves into the clone; the session goes on with an empty one.
      std::unique_ptr<TraceBuffer> fresh = NewEmptyBufferLike(*it->second);
      if (!fresh)
        return false;
      snapshot = std::move(it->second);
      it->second = std::move(fresh);
    } else {
      // The other buffers stay live in the source; the clone gets a copy made for reading.
      snapshot = it->second->CloneForReading();
      if (!snapshot)
        return false;
    }
    clone->buf_snaps[i] = std::move(snapshot);
    // All buffers of one pass share a single snapshot time.
    clone->snapshot_times_ns[i] = now;
  }
  return true;
}

Status TracingServiceImpl::CompleteClone(ConsumerEndpointImpl* consumer, uint64_t source_session_id,
                                         CloneInProgress* clone, bool final_flush_succeeded,
                                         Uuid* out_uuid) {
  TracingSession* source = GetTracingSession(source_session_id);
  if (!source)
    return CloneRefusal("session not found");
  // A consumer can hold only one session, so one already attached, such as the source's own
  // consumer, gets no clone.
  if (consumer->tracing_session_id() != 0)
    return CloneRefusal("The consumer is already attached to another tracing session");

  // Buffer ids for every snapshot, all or none.
  std::vector<BufferID> ids;
  for (size_t i = 0; i < clone->buf_snaps.size(); ++i) {
    // An id of 0 means allocation failed. The ids taken so far are freed, so a refused clone holds
    // none.
    const BufferID id = static_cast<BufferID>(buffer_ids_.Allocate());
    if (!id) {
      for (BufferID taken : ids)
        buffer_ids_.Free(taken);
      return CloneRefusal("Buffer id allocation failed");
    }
    ids.push_back(id);
  }
  // By now both passes have run and each buffer belongs to exactly one group, so every slot must
  // hold a snapshot.
  LUMETRA_CHECK(
      std::none_of(clone->buf_snaps.begin(), clone->buf_snaps.end(),
                   [](const std::unique_ptr<TraceBuffer>& buf) { return buf == nullptr; }));

  // The clone is a new session owned by the asking consumer, with a copy of the source's config.
  const uint64_t clone_session_id = ++last_tracing_session_id_;
  auto created = std::make_unique<TracingSession>(clone_session_id, consumer, consumer->uid(),
                                                  source->config, task_runner_);
  TracingSession* session = created.get();
  tracing_sessions_[clone_session_id] = std::move(created);
  session->state = TracingSession::CLONED_READ_ONLY;

  // A fresh uuid that shares its low half with the source's.
  Uuid uuid = NewRandomUuid();
  // Bytes 0 to 7 get the source's low half in the same little-endian order UuidLowHalf reads, and
  // bytes 8 to 15 get the random high half.
  uuid.first = UuidLowHalf(source->trace_uuid);
  for (int i = 0; i < 8; ++i) {
    session->trace_uuid[i] = static_cast<uint8_t>(uuid.first >> (8 * i));
    session->trace_uuid[8 + i] = static_cast<uint8_t>(uuid.second >> (8 * i));
  }
  *out_uuid = uuid;

  for (size_t i = 0; i < clone->buf_snaps.size(); ++i) {
    // Each snapshot becomes read-only and is owned through a new BufferID; no producer is given
    // these ids as targets.
    clone->buf_snaps[i]->MakeReadOnly();
    buffers_[ids[i]] = std::move(clone->buf_snaps[i]);
    session->buffers_index.push_back(ids[i]);
  }
  clone->buf_snaps.clear();
  session->should_emit_stats = true;
  session->clone_trigger = clone->clone_trigger;

  // The clone's trace carries the triggers received so far; the source starts a new list.
  session->received_triggers = std::move(source->received_triggers);
  source->received_triggers.clear();
  // The emitted count is reset so the source writes its new trigger list from the start.
  source->num_triggers_emitted_into_trace = 0;

  session->lifecycle_events.clear();
  // Lifecycle events are rebuilt entry by entry with the same field id, capacity and timestamps.
  for (const LifecycleEvent& event : source->lifecycle_events) {
    LifecycleEvent& copy = session->lifecycle_events.emplace_back(event.field_id, event.capacity);
    for (size_t i = 0; i < event.timestamps.size(); ++i)
      copy.timestamps.emplace_back(event.timestamps[i]);
  }
  // Counters and clock snapshots are copied, so the clone's stats include the source's history up
  // to the clone, including the clone's own two flushes.
  session->clock_snapshots = source->clock_snapshots;
  session->initial_clock_snapshot = source->initial_clock_snapshot;
  session->slow_start_event = source->slow_start_event;
  session->flush_timeout_events = source->flush_timeout_events;
  session->invalid_packets = source->invalid_packets;
  session->flushes_requested = source->flushes_requested;
  session->flushes_succeeded = source->flushes_succeeded;
  session->flushes_failed = source->flushes_failed;
  // Sessions carry no packet filter (configurations with one are refused), so there is no
  // filter to copy whether or not the request skips it.

  session->buffer_clone_times = std::move(clone->snapshot_times_ns);
  session->SetLifecycleEvent(TracingSession::kCloneStarted, clone->clone_start_time_ns);
  // The clone is recorded as disabled now, since it is never traced into.
  SnapshotLifecycleEvent(session, TracingSession::kTracingDisabled, true);
  consumer->set_tracing_session_id(clone_session_id);
  // The outcome is kFailed if either pass failed or timed out, even though the clone succeeds.
  session->final_flush_outcome =
      final_flush_succeeded ? TracingSession::kSucceeded : TracingSession::kFailed;
  if (clone->output_file.get() >= 0) {
    session->output_fd = std::move(clone->output_file);
    session->write_period_ms = 0;
  }
  return OkStatus();
}

// Posts one failure notice for each clone that still has a consumer. The weak pointer is checked
// again inside the task, because the consumer may disconnect before the task runs.
void TracingServiceImpl::FailClonesInProgress(TracingSession* session) {
  for (auto& [clone_id, clone] : session->clones_in_progress) {
    WeakPtr<ConsumerEndpointImpl> weak = clone.consumer;
    if (!weak)
      continue;
    PostTask([weak] {
      if (ConsumerEndpointImpl* consumer = weak.get()) {
        SessionClonedArgs args;
        args.success = false;
        args.error = "Original session ended";
        consumer->OnSessionCloned(args);
      }
    });
  }
}

}  // namespace lumetra
