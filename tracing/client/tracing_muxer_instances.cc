// The data-source instance protocol of the muxer: the service's set-up, start, stop, flush and
// clear requests become instance states of the registered data sources and calls of their
// callbacks; stops and flushes may finish later through closures run on any thread.

#include <inttypes.h>

#include <utility>

#include "tracing/base/logging.h"
#include "tracing/client/muxer_producer.h"
#include "tracing/client/tracing_muxer_impl.h"
#include "tracing/client/track_event_internal.h"

namespace lumetra {
namespace {

// Runs |fn| under the instance's lock when the data source asked for that, else after it.
template <typename Fn>
void RunInstanceCallback(const FindDataSourceRes& ds, Fn fn) {
  // When the data source asks for it, the instance lock is held for the whole callback, which
  // orders it with setup, stop and clear, since those also take that lock.
  if (ds.requires_callbacks_under_lock) {
    std::lock_guard<std::mutex> hold(ds.instance_state->lock);
    fn();
  } else {
    fn();
  }
}

// The config's numbering differs from the muxer's: config 1 gives 1, config 2 gives 0 and config 3
// gives 2. Any other value, including 0, gives the default, and the config is not read at all
// unless the data source made the policy configurable.
uint32_t ComputeBufferExhaustedPolicy(const DataSourceConfig& config,
                                      const DataSourceParams& params) {
  if (!params.buffer_exhausted_policy_configurable)
    return params.default_buffer_exhausted_policy;
  switch (config.buffer_exhausted_policy()) {
    case 1:
      return 1;  // kDrop
    case 2:
      return 0;  // kStall
    case 3:
      return 2;  // kStallThenDrop
    default:
      return params.default_buffer_exhausted_policy;
  }
}

// Bit |index| of valid_instances marks slot |index| as in use. Acquire pairs with the acq_rel
// fetch_or in SetupDataSourceInstance, so a reader that sees the bit also sees the slot's fields
// written before it.
bool IsValid(const DataSourceStaticState* state, uint32_t index) {
  return state->valid_instances.load(std::memory_order_acquire) & (1u << index);
}

}  // namespace

// An instance matches only on the backend's current connection id, so after a reconnect, instances
// set up on the old connection are no longer found. The scan walks every record's slots and
// returns the first match, or an empty result, which is false. An unknown backend id fails the
// check.
FindDataSourceRes TracingMuxerImpl::FindDataSource(uint64_t backend_id, uint64_t instance_id) {
  ProducerBackendRecord* backend = FindProducerBackendById(backend_id);
  LUMETRA_CHECK(backend != nullptr);
  const uint32_t connection_id = backend->producer->connection_id();
  for (DataSourceRecord& record : data_sources_) {
    DataSourceStaticState* state = record.static_state;
    for (uint32_t i = 0; i < kMaxDataSourceInstances; ++i) {
      if (!IsValid(state, i))
        continue;
      DataSourceInstanceState& instance = state->instances[i];
      if (instance.backend_id == backend_id && instance.backend_connection_id == connection_id &&
          instance.instance_id == instance_id) {
        return {state, &instance, i, record.params.requires_callbacks_under_lock};
      }
    }
  }
  return {};
}

// Adoption is tried first and the new setup second, so a service request that matches an instance
// a startup session already began reuses that instance instead of creating another.
void TracingMuxerImpl::SetupDataSource(uint64_t backend_id, uint32_t backend_connection_id,
                                       uint64_t instance_id, const DataSourceConfig& config) {
  // An instance a startup session began may be adopted by the service's request.
  for (DataSourceRecord& record : data_sources_) {
    DataSourceStaticState* state = record.static_state;
    for (uint32_t i = 0; i < kMaxDataSourceInstances; ++i) {
      if (!IsValid(state, i))
        continue;
      DataSourceInstanceState& instance = state->instances[i];
      // Only startup instances qualify: they hold a reservation and have not been given a service
      // instance id yet (still 0), on the same backend connection, with a config to compare.
      if (!instance.startup_target_buffer_reservation || instance.instance_id != 0 ||
          instance.backend_id != backend_id ||
          instance.backend_connection_id != backend_connection_id || !instance.config) {
        continue;
      }
      if (!instance.data_source ||
          !instance.data_source->MatchesStartupConfig(*instance.config, config)) {
        continue;
      }
      // Adoption rewrites the identity, buffer, policy and config under the instance lock. It does
      // not call OnSetup again, because the instance was already set up when the startup session
      // began.
      std::lock_guard<std::mutex> hold(instance.lock);
      instance.instance_id = instance_id;
      instance.target_buffer = static_cast<uint16_t>(config.target_buffer());
      instance.buffer_exhausted_policy = ComputeBufferExhaustedPolicy(config, record.params);
      instance.config = std::make_shared<DataSourceConfig>(config);
      return;
    }
  }
  // The first record with the requested name is used, unless it already has an instance with a
  // byte-identical serialized config on this backend connection; then the next record with that
  // name is tried.
  for (DataSourceRecord& record : data_sources_) {
    if (record.descriptor.name() != config.name())
      continue;
    bool duplicate = false;
    DataSourceStaticState* state = record.static_state;
    for (uint32_t i = 0; i < kMaxDataSourceInstances && !duplicate; ++i) {
      if (!IsValid(state, i))
        continue;
      const DataSourceInstanceState& instance = state->instances[i];
      duplicate = instance.backend_id == backend_id &&
                  instance.backend_connection_id == backend_connection_id && instance.config &&
                  instance.config->SerializeAsString() == config.SerializeAsString();
    }
    // If every record with this name holds a duplicate, or none has the name, the request is
    // dropped without logging.
    if (duplicate)
      continue;
    SetupDataSourceInstance(record, backend_id, backend_connection_id, instance_id, config, 0);
    return;
  }
}

// The lowest free slot is taken; for example, valid bits 0b0111 give index 3. Each refusal
// (single-instance source already active, no free slot, startup reservations used up) returns an
// empty result and leaves the valid bits unchanged.
FindDataSourceRes TracingMuxerImpl::SetupDataSourceInstance(
    DataSourceRecord& record, uint64_t backend_id, uint32_t backend_connection_id,
    uint64_t instance_id, const DataSourceConfig& config, uint64_t startup_session_id) {
  DataSourceStaticState* state = record.static_state;
  // One snapshot of the valid bits drives both the single-instance check and the slot search.
  const uint32_t valid = state->valid_instances.load(std::memory_order_acquire);
  if (!record.params.supports_multiple_instances && valid) {
    LUMETRA_LOG(3,
                "Failed to setup data source because some another instance of this data source "
                "is already active");
    return {};
  }
  uint32_t index = 0;
  while (index < kMaxDataSourceInstances && (valid & (1u << index)))
    ++index;
  if (index == kMaxDataSourceInstances) {
    LUMETRA_LOG(3, "Maximum number of data source instances exhausted. Dropping data source %llu",
                static_cast<unsigned long long>(instance_id));
    return {};
  }
  DataSourceInstanceState& instance = state->instances[index];
  std::unique_lock<std::mutex> hold(instance.lock);
  instance.muxer_id = muxer_id_;
  ProducerBackendRecord* backend = FindProducerBackendById(backend_id);
  LUMETRA_CHECK(backend != nullptr);
  uint16_t reservation = 0;
  // Only startup setups, where the session id is non-zero, take a reservation. The producer's
  // counter is raised before use, so the first reservation is 1 and 0 keeps meaning none; at
  // 0xFFFF the setup is refused.
  if (startup_session_id) {
    uint16_t& last = backend->producer->last_startup_target_buffer_reservation();
    if (last == 0xFFFF) {
      LUMETRA_LOG(3, "Startup buffer reservations exhausted, dropping data source");
      return {};
    }
    reservation = ++last;
  }
  instance.startup_target_buffer_reservation = reservation;
  instance.backend_id = backend_id;
  instance.backend_connection_id = backend_connection_id;
  instance.instance_id = instance_id;
  instance.target_buffer = static_cast<uint16_t>(config.target_buffer());
  instance.buffer_exhausted_policy = ComputeBufferExhaustedPolicy(config, record.params);
  instance.config = std::make_shared<DataSourceConfig>(config);
  instance.startup_session_id = startup_session_id;
  // A record registered without a factory gives an instance with no data source, and every later
  // callback on it is skipped.
  instance.data_source = record.factory ? std::shared_ptr<DataSourceBase>(record.factory())
                                        : std::shared_ptr<DataSourceBase>();
  instance.interceptor.reset();
  instance.interceptor_id = 0;
  // Copied from the descriptor at setup time; the end of a stop tells the service only when this
  // is set.
  instance.will_notify_on_stop = record.descriptor.acks_stop();

  DataSourceSetupArgs setup;
  setup.config = instance.config.get();
  setup.backend_type = backend->type;
  setup.internal_instance_index = index;
  // interceptor_id is the interceptor's position plus one, so 0 means none; for example, the
  // second registered interceptor gives 2. An unknown name is logged and the setup goes on without
  // an interceptor.
  if (config.has_interceptor()) {
    const std::string& name = config.interceptor().name();
    bool found = false;
    for (size_t i = 0; i < interceptors_.size(); ++i) {
      if (interceptors_[i].descriptor.name() != name)
        continue;
      instance.interceptor_id = static_cast<uint32_t>(i + 1);
      instance.interceptor = std::shared_ptr<InterceptorBase>(interceptors_[i].factory());
      instance.interceptor->OnSetup(setup);
      found = true;
      break;
    }
    if (!found)
      LUMETRA_LOG(3, "Unknown interceptor configured for data source: %s", name.c_str());
  }
  // The valid bit is set only after every field is written, so FindDataSource and writing threads
  // never see a half-built slot.
  state->valid_instances.fetch_or(1u << index, std::memory_order_acq_rel);
  // The local copy keeps the data source alive for OnSetup even if the lock is released and a stop
  // resets the instance's pointer meanwhile.
  std::shared_ptr<DataSourceBase> data_source = instance.data_source;
  if (!record.params.requires_callbacks_under_lock)
    hold.unlock();
  if (data_source)
    data_source->OnSetup(setup);
  return {state, &instance, index, record.params.requires_callbacks_under_lock};
}

// A startup instance was already running before the service asked for it, so its start only binds
// the reservation to the real target buffer. When the last unbound instance of its session is
// bound, on_adopted is posted and the session record goes away. Other instances get the
// interceptor's start under the lock, then the enabled flag, then the data source's OnStart.
void TracingMuxerImpl::StartDataSource(uint64_t backend_id, uint64_t instance_id) {
  const FindDataSourceRes ds = FindDataSource(backend_id, instance_id);
  if (!ds) {
    LUMETRA_LOG(3, "Could not find data source to start");
    return;
  }
  DataSourceInstanceState& instance = *ds.instance_state;
  if (instance.startup_target_buffer_reservation) {
    ProducerBackendRecord* backend = FindProducerBackendById(backend_id);
    for (auto it = backend->startup_sessions.begin(); it != backend->startup_sessions.end(); ++it) {
      if (it->session_id != instance.startup_session_id)
        continue;
      // An aborting startup session keeps its reservation, so the abort path can still account for
      // the instance.
      if (it->is_aborting)
        return;
      // Without a live service endpoint the bind is skipped, but the reservation is cleared
      // anyway.
      if (std::shared_ptr<TracingProducerEndpoint> endpoint = backend->producer->service()) {
        endpoint->GetInProcessArbiter()->BindReservationToTargetBuffer(
            instance.startup_target_buffer_reservation, instance.target_buffer);
      }
      instance.startup_target_buffer_reservation = 0;
      // Erasing invalidates the iterator, so the method returns straight after.
      if (--it->num_unbound_data_sources == 0) {
        if (it->on_adopted)
          task_runner_->PostTask(std::move(it->on_adopted));
        backend->startup_sessions.erase(it);
      }
      return;
    }
    return;
  }
  std::unique_lock<std::mutex> hold(instance.lock);
  if (instance.interceptor)
    instance.interceptor->OnStart(DataSourceStartArgs{ds.instance_idx});
  // The release store lets a thread that reads enabled as 1 see the fields written during setup.
  instance.enabled.store(1, std::memory_order_release);
  std::shared_ptr<DataSourceBase> data_source = instance.data_source;
  if (!ds.requires_callbacks_under_lock)
    hold.unlock();
  if (data_source)
    data_source->OnStart(DataSourceStartArgs{ds.instance_idx});
}

void TracingMuxerImpl::StopDataSource_AsyncBegin(uint64_t backend_id, uint64_t instance_id) {
  const FindDataSourceRes ds = FindDataSource(backend_id, instance_id);
  if (!ds) {
    LUMETRA_LOG(3, "Could not find data source to stop");
    return;
  }
  StopDataSource_AsyncBeginImpl(ds);
}

// The closure captures the instance's identity now, and the end of the stop compares it, so a
// second or late call of the closure is refused. The closure only posts, so a data source may call
// it from any thread. A repeated stop request returns early without a second OnStop. A data source
// that does not take the closure gets it run here at once, so the stop finishes on the next task.
void TracingMuxerImpl::StopDataSource_AsyncBeginImpl(const FindDataSourceRes& ds) {
  DataSourceInstanceState& instance = *ds.instance_state;
  const uint64_t backend_id = instance.backend_id;
  const uint32_t connection_id = instance.backend_connection_id;
  const uint64_t instance_id = instance.instance_id;
  DataSourceAsyncStopArgs args;
  args.internal_instance_index = ds.instance_idx;
  args.stop_closure = [this, backend_id, connection_id, instance_id, ds] {
    task_runner_->PostTask([this, backend_id, connection_id, instance_id, ds] {
      StopDataSource_AsyncEnd(backend_id, connection_id, instance_id, ds);
    });
  };
  std::unique_lock<std::mutex> hold(instance.lock);
  if (instance.stop_in_progress)
    return;
  instance.stop_in_progress = true;
  if (instance.interceptor)
    instance.interceptor->OnStop(DataSourceStopArgs{ds.instance_idx});
  std::shared_ptr<DataSourceBase> data_source = instance.data_source;
  if (!ds.requires_callbacks_under_lock)
    hold.unlock();
  if (data_source)
    data_source->OnStop(args);
  // The lock may still be held here when callbacks run under it, and it must be released before
  // the closure runs.
  if (hold.owns_lock())
    hold.unlock();
  if (std::function<void()> closure = args.TakeStopClosure())
    closure();
}

// The valid bit is cleared before the fields are reset, so lookups stop matching the instance
// first. The notify flag, reservation and session id are copied under the lock because the reset
// clears the instance. Raising the generation lets writing threads drop state they keep for this
// instance. A startup instance also aborts its reservation, and the last aborting instance of its
// session posts on_aborted.
void TracingMuxerImpl::StopDataSource_AsyncEnd(uint64_t backend_id, uint32_t backend_connection_id,
                                               uint64_t instance_id, const FindDataSourceRes& ds) {
  DataSourceInstanceState& instance = *ds.instance_state;
  if (!IsValid(ds.static_state, ds.instance_idx) || instance.backend_id != backend_id ||
      instance.backend_connection_id != backend_connection_id ||
      instance.instance_id != instance_id) {
    LUMETRA_LOG(3,
                "Async stop of data source %llu failed. This might be due to calling the "
                "async_stop_closure twice.",
                static_cast<unsigned long long>(instance_id));
    return;
  }
  ds.static_state->valid_instances.fetch_and(~(1u << ds.instance_idx), std::memory_order_acq_rel);
  bool notify_on_stop;
  uint16_t reservation;
  uint64_t startup_session_id;
  {
    std::lock_guard<std::mutex> hold(instance.lock);
    instance.enabled.store(0, std::memory_order_release);
    instance.data_source.reset();
    instance.interceptor.reset();
    instance.config.reset();
    instance.stop_in_progress = false;
    notify_on_stop = instance.will_notify_on_stop;
    reservation = instance.startup_target_buffer_reservation;
    startup_session_id = instance.startup_session_id;
  }
  BumpGeneration();
  // Backend ids must be below the number of producer backends.
  if (backend_id >= producer_backends_.size())
    LUMETRA_FATAL("LUMETRA_CHECK(backend_id < producer_backends_.size()) (errno: %d, %s)");
  ProducerBackendRecord* backend = FindProducerBackendById(backend_id);
  ProducerImpl* producer = backend->producer.get();
  if (!producer)
    return;
  std::shared_ptr<TracingProducerEndpoint> endpoint = producer->service();
  if (reservation) {
    if (endpoint)
      endpoint->GetInProcessArbiter()->AbortStartupTracingForReservation(reservation);
    for (auto it = backend->startup_sessions.begin(); it != backend->startup_sessions.end(); ++it) {
      if (it->session_id != startup_session_id)
        continue;
      if (--it->num_aborting_data_sources == 0) {
        if (it->on_aborted)
          task_runner_->PostTask(std::move(it->on_aborted));
        backend->startup_sessions.erase(it);
      }
      break;
    }
  }
  // Pending commits are flushed and the service notified only on the same live connection that set
  // the instance up, so a stop from an earlier connection is never reported on a newer one.
  if (producer->connected() && producer->connection_id() == backend_connection_id && endpoint) {
    if (endpoint->HasSharedMemory())
      endpoint->GetInProcessArbiter()->FlushPendingCommitDataRequests(nullptr);
    // A startup instance the service never adopted still has instance id 0, so the service has
    // nothing to be told about it.
    if (instance_id && notify_on_stop)
      endpoint->NotifyDataSourceStopped(instance_id);
  }
  producer->ReleaseRetiredEndpoints();
}

// An unknown instance counts as flushed, so the caller does not wait for it. The return value is
// true when the closure is still in the args, because the data source did not take it or there is
// no data source; false means the data source will run it later, which posts the end of the flush.
bool TracingMuxerImpl::FlushDataSource_AsyncBegin(uint64_t backend_id, uint64_t instance_id,
                                                  uint64_t flush_request_id, FlushFlags flags) {
  const FindDataSourceRes ds = FindDataSource(backend_id, instance_id);
  if (!ds) {
    LUMETRA_LOG(3, "Could not find data source to flush");
    return true;
  }
  const uint32_t connection_id = ds.instance_state->backend_connection_id;
  DataSourceFlushArgs args;
  args.internal_instance_index = ds.instance_idx;
  args.flush_flags = flags;
  args.flush_closure = [this, backend_id, connection_id, instance_id, ds, flush_request_id] {
    task_runner_->PostTask([this, backend_id, connection_id, instance_id, ds, flush_request_id] {
      FlushDataSource_AsyncEnd(backend_id, connection_id, instance_id, ds, flush_request_id);
    });
  };
  // Only the pointer is copied under the lock; OnFlush itself runs under the lock only when the
  // data source asked for that.
  std::shared_ptr<DataSourceBase> data_source;
  {
    std::lock_guard<std::mutex> hold(ds.instance_state->lock);
    data_source = ds.instance_state->data_source;
  }
  if (data_source)
    RunInstanceCallback(ds, [&] { data_source->OnFlush(args); });
  // A closure the data source did not take is dropped without running.
  return static_cast<bool>(args.flush_closure);
}

// The same identity check as at the end of a stop refuses a flush whose instance was stopped, or
// stopped and reused, in the meantime. Completion reaches the producer only on the connection the
// flush came from.
void TracingMuxerImpl::FlushDataSource_AsyncEnd(uint64_t backend_id, uint32_t backend_connection_id,
                                                uint64_t instance_id, const FindDataSourceRes& ds,
                                                uint64_t flush_request_id) {
  const DataSourceInstanceState& instance = *ds.instance_state;
  if (!IsValid(ds.static_state, ds.instance_idx) || instance.backend_id != backend_id ||
      instance.backend_connection_id != backend_connection_id ||
      instance.instance_id != instance_id) {
    LUMETRA_LOG(3,
                "Async flush of data source %llu failed. This might be due to the data source "
                "being stopped in the meantime",
                static_cast<unsigned long long>(instance_id));
    return;
  }
  if (backend_id >= producer_backends_.size())
    LUMETRA_FATAL("LUMETRA_CHECK(backend_id < producer_backends_.size()) (errno: %d, %s)");
  ProducerImpl* producer = FindProducerBackendById(backend_id)->producer.get();
  if (producer && producer->connected() && producer->connection_id() == backend_connection_id)
    producer->CompleteInstanceFlush(flush_request_id, instance_id);
}

// The instance's incremental-state counter is raised once per request, after the data source's
// callback has run, and it is raised even when the instance has no data source.
void TracingMuxerImpl::ClearInstanceIncrementalState(uint64_t backend_id, uint64_t instance_id) {
  const FindDataSourceRes ds = FindDataSource(backend_id, instance_id);
  if (!ds) {
    LUMETRA_LOG(3, "Could not find data source to clear incremental state for");
    return;
  }
  std::shared_ptr<DataSourceBase> data_source;
  {
    std::lock_guard<std::mutex> hold(ds.instance_state->lock);
    data_source = ds.instance_state->data_source;
  }
  if (data_source) {
    RunInstanceCallback(ds, [&] {
      data_source->WillClearIncrementalState(DataSourceClearIncrementalStateArgs{ds.instance_idx});
    });
  }
  ds.instance_state->incremental_state_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace lumetra
