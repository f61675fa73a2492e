// The muxer's registries, backends, trace writers, triggers and session operations. The
// data-source instance protocol is in tracing_muxer_instances.cc.

#include "tracing/client/tracing_muxer_impl.h"

#include <io.h>

#include <utility>

#include "tracing/base/logging.h"
#include "tracing/base/time.h"
#include "tracing/client/muxer_consumer.h"
#include "tracing/client/muxer_producer.h"

namespace lumetra {
namespace {

// Ids start at 1, so the 0 that ClearInstances writes into an instance's muxer_id matches no
// muxer; the first muxer gets 1, the second 2.
std::atomic<uint32_t> g_next_muxer_id{1};

// The writer of an instance that belongs to an older producer connection: drops everything.
class MuxerDroppingWriter : public TraceWriterBase {
 public:
  // Each packet gets a fresh heap message that replaces the previous one, so whatever was written
  // is discarded.
  PacketHandle BeginPacket() override {
    buffer_ = std::make_unique<HeapBufferedProtoMessage>();
    return {buffer_->get(), nullptr};
  }
  void FinalizeCurrentPacket() override {}
  // Nothing is ever pending, so the callback runs at once.
  void Flush(std::function<void()> callback) override {
    if (callback)
      callback();
  }
  uint64_t BytesWritten() const override { return 0; }
  uint64_t DropCount() const override { return 0; }

 private:
  std::unique_ptr<HeapBufferedProtoMessage> buffer_;
};

// Folds the 8 bytes of value into hash from the lowest byte up, each by an xor followed by a
// multiply.
uint64_t Fnv1a64Bytes(uint64_t hash, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xFF;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

TracingError::TracingError(Code code, std::string message)
    : code(code), message(std::move(message)) {
  // An error must always carry a message.
  LUMETRA_CHECK(!this->message.empty());
}

TracingMuxerImpl::TracingMuxerImpl(TracingPlatform* platform,
                                   std::unique_ptr<TracingTaskRunner> task_runner,
                                   bool allow_multiple_instances,
                                   uint32_t max_producer_reconnections)
    : TracingMuxer(platform),
      task_runner_(std::move(task_runner)),
      allow_multiple_instances_(allow_multiple_instances),
      muxer_id_(g_next_muxer_id.fetch_add(1)),
      max_producer_reconnections_(max_producer_reconnections) {}

// The task runner is released only after every registry has been cleared.
TracingMuxerImpl::~TracingMuxerImpl() {
  interceptors_.clear();
  consumer_backends_.clear();
  producer_backends_.clear();
  data_sources_.clear();
  task_runner_.reset();
}

// Backends -------------------------------------------------------------------------------------

void TracingMuxerImpl::AddProducerBackend(TracingProducerBackend* backend, uint32_t backend_type,
                                          const std::string& producer_name,
                                          uint32_t shmem_size_hint_bytes,
                                          uint32_t shmem_page_size_hint_bytes,
                                          uint32_t commit_batching_period_ms) {
  if (!backend)
    return;
  // The id equals the record's position when it is added, because records are only appended here:
  // 0, 1, 2 and so on.
  const uint64_t id = producer_backends_.size();
  producer_backends_.emplace_back();
  ProducerBackendRecord& record = producer_backends_.back();
  record.backend = backend;
  record.id = id;
  record.type = backend_type;
  // The connection arguments stay in the record so that HandleProducerDisconnect can reconnect
  // with them.
  record.producer = std::make_unique<ProducerImpl>(this, id, commit_batching_period_ms,
                                                   /*direct_patching=*/false);
  record.producer_conn_args.producer_name = producer_name;
  record.producer_conn_args.producer = record.producer.get();
  record.producer_conn_args.task_runner = task_runner_.get();
  record.producer_conn_args.shmem_size_hint_bytes = shmem_size_hint_bytes;
  record.producer_conn_args.shmem_page_size_hint_bytes = shmem_page_size_hint_bytes;
  record.producer->Initialize(backend->ConnectProducer(record.producer_conn_args));
}

void TracingMuxerImpl::AddConsumerBackend(TracingConsumerBackend* backend, uint64_t backend_type) {
  if (!backend)
    return;
  consumer_backends_.emplace_back();
  consumer_backends_.back().backend = backend;
  consumer_backends_.back().type = backend_type;
}

TracingMuxerImpl::ProducerBackendRecord* TracingMuxerImpl::FindProducerBackendById(
    uint64_t backend_id) {
  for (ProducerBackendRecord& record : producer_backends_) {
    if (record.id == backend_id)
      return &record;
  }
  return nullptr;
}

// Registration -------------------------------------------------------------------------------

bool TracingMuxerImpl::RegisterDataSource(const DataSourceDescriptor& descriptor,
                                          DataSourceFactory factory, const DataSourceParams& params,
                                          bool is_registrant, DataSourceStaticState* static_state) {
  // An index other than kMaxDataSources means the state is already registered, so a repeated call
  // succeeds without doing anything.
  if (static_state->index != kMaxDataSources)
    return true;
  // Indexes are never reused; once the counter passes kMaxDataSources, every later registration
  // fails, and UnregisterDataSourcesForTesting does not reset it.
  const uint32_t index = next_data_source_index_.fetch_add(1, std::memory_order_acq_rel);
  if (index >= kMaxDataSources)
    return false;
  ClearInstances(static_state);
  static_state->index = index;
  // The id hashes the state's address and then the current time; 0 is mapped to 1 because 0 marks
  // an unregistered state.
  uint64_t id = Fnv1a64Bytes(0xcbf29ce484222325ull, reinterpret_cast<uintptr_t>(static_state));
  id = Fnv1a64Bytes(id, MonotonicNowNs());
  static_state->id = id ? id : 1;

  // The index and id are set on the calling thread, but data_sources_ is touched only inside tasks
  // posted to the task runner.
  task_runner_->PostTask([this, descriptor, factory = std::move(factory), static_state, params,
                          is_registrant]() mutable {
    DataSourceRecord record;
    record.descriptor = descriptor;
    record.factory = std::move(factory);
    record.params = params;
    if (!allow_multiple_instances_)
      record.params.supports_multiple_instances = false;
    record.is_registrant = is_registrant;
    record.static_state = static_state;
    data_sources_.push_back(std::move(record));
    // Passing false registers the source only with connected producers that do not already know
    // its index.
    SyncDataSourceWithBackends(data_sources_.back(), false);
  });
  return true;
}

void TracingMuxerImpl::UnregisterDataSourcesForTesting() {
  for (DataSourceRecord& record : data_sources_) {
    ClearInstances(record.static_state);
    record.static_state->index = kMaxDataSources;
    record.static_state->id = 0;
  }
  data_sources_.clear();
}

// Each instance is reset under its own lock; valid_instances is cleared only after every instance
// has been reset.
void TracingMuxerImpl::ClearInstances(DataSourceStaticState* static_state) {
  for (DataSourceInstanceState& instance : static_state->instances) {
    std::lock_guard<std::mutex> hold(instance.lock);
    instance.enabled.store(0, std::memory_order_relaxed);
    instance.muxer_id = 0;
    instance.target_buffer = 0;
    instance.backend_id = 0;
    instance.backend_connection_id = 0;
    instance.instance_id = 0;
    instance.startup_target_buffer_reservation = 0;
    instance.startup_session_id = 0;
    instance.config.reset();
    instance.interceptor_id = 0;
    instance.stop_in_progress = false;
    instance.will_notify_on_stop = false;
    instance.buffer_exhausted_policy = 1;
    instance.incremental_state_generation.store(0, std::memory_order_relaxed);
    instance.data_source.reset();
    instance.interceptor.reset();
  }
  static_state->valid_instances.store(0, std::memory_order_relaxed);
}

void TracingMuxerImpl::SyncDataSourceWithBackends(DataSourceRecord& record, bool changed) {
  for (ProducerBackendRecord& backend : producer_backends_) {
    ProducerImpl* producer = backend.producer.get();
    if (!producer || !producer->connected())
      continue;
    const uint32_t index = record.static_state->index;
    // Guards the bitset test below, which would otherwise be handed an out-of-range index.
    if (index >= kMaxDataSources)
      LUMETRA_FATAL("bitset test argument out of range (errno: %d, %s)");
    const bool known = producer->registered_data_sources().test(index);
    // An unchanged descriptor is sent only to producers that have not seen this index.
    if (!changed && known)
      continue;
    // skips_flush and acks_stop keep any value already set; acks_start, clears_incremental_state
    // and the id are always overwritten.
    if (!record.descriptor.skips_flush())
      record.descriptor.set_skips_flush(record.is_registrant);
    if (!record.descriptor.has_acks_stop())
      record.descriptor.set_acks_stop(true);
    record.descriptor.set_acks_start(true);
    record.descriptor.set_clears_incremental_state(true);
    record.descriptor.set_id(record.static_state->id);
    std::shared_ptr<TracingProducerEndpoint> endpoint = producer->service();
    // Without an endpoint the bit stays unset, so the next sync with changed false still registers
    // the source with this producer.
    if (!endpoint)
      continue;
    if (known)
      endpoint->UpdateDataSource(record.descriptor);
    else
      endpoint->RegisterDataSource(record.descriptor);
    producer->registered_data_sources().set(index);
  }
}

void TracingMuxerImpl::UpdateDataSourceDescriptor(const DataSourceDescriptor& descriptor,
                                                  DataSourceStaticState* static_state) {
  task_runner_->PostTask([this, descriptor, static_state] {
    for (DataSourceRecord& record : data_sources_) {
      if (record.static_state != static_state)
        continue;
      // The new descriptor must keep its name; its id is replaced by the state's. Passing true
      // updates producers that know the source and registers it with the rest. If no record
      // matches, nothing happens.
      LUMETRA_CHECK(record.descriptor.name() == descriptor.name());
      record.descriptor = descriptor;
      record.descriptor.set_id(static_state->id);
      SyncDataSourceWithBackends(record, true);
      return;
    }
  });
}

void TracingMuxerImpl::RegisterInterceptor(const InterceptorDescriptor& descriptor,
                                           InterceptorFactory factory,
                                           InterceptorTlsFactory tls_factory,
                                           InterceptorBase::TracePacketCallback packet_callback) {
  task_runner_->PostTask([this, descriptor, factory = std::move(factory), tls_factory,
                          packet_callback]() mutable {
    // A second interceptor with the same name is ignored silently.
    for (const InterceptorRecord& record : interceptors_) {
      if (record.descriptor.name() == descriptor.name())
        return;
    }
    const std::string& name = descriptor.name();
    if (name != "console" && name != "etwexport" && name != "test_interceptor") {
      LUMETRA_LOG(3, "Interceptors are experimental and only the built-in ones may be registered.");
      return;
    }
    // The position in interceptors_ plus one is what CreateTraceWriter expects in interceptor_id,
    // so 0 means no interceptor.
    interceptors_.push_back({descriptor, std::move(factory), tls_factory, packet_callback});
  });
}

void TracingMuxerImpl::ActivateTriggers(const std::vector<std::string>& triggers, uint32_t ttl_ms) {
  // The expiry is fixed when the call is made: at 5,000,000,000 ns with a ttl of 2000, it is 5000
  // + 2000 = 7000 ms.
  const int64_t expiry_ms = static_cast<int64_t>(MonotonicNowNs() / 1000000) + ttl_ms;
  task_runner_->PostTask([this, triggers, expiry_ms] {
    for (ProducerBackendRecord& backend : producer_backends_) {
      ProducerImpl* producer = backend.producer.get();
      if (!producer)
        continue;
      std::shared_ptr<TracingProducerEndpoint> endpoint = producer->service();
      // Connected producers get the triggers now; every other producer queues each name with the
      // shared expiry.
      if (producer->connected() && endpoint) {
        endpoint->ActivateTriggers(triggers);
      } else {
        for (const std::string& name : triggers)
          producer->pending_triggers().emplace_back(name, expiry_ms);
      }
    }
  });
}

// Writers ------------------------------------------------------------------------------------

std::unique_ptr<TraceWriterBase> TracingMuxerImpl::CreateTraceWriter(
    DataSourceStaticState* static_state, uint32_t instance_index, DataSourceInstanceState* instance,
    uint32_t buffer_exhausted_policy) {
  // An interceptor takes precedence over any backend: interceptor_id n selects interceptors_[n -
  // 1].
  if (instance->interceptor_id != 0) {
    const uint32_t slot = instance->interceptor_id - 1;
    LUMETRA_CHECK(slot < interceptors_.size());
    const InterceptorRecord& record = interceptors_[slot];
    return std::make_unique<InterceptorTraceWriter>(
        record.tls_factory(static_state, instance_index), record.packet_callback, static_state,
        instance_index);
  }
  ProducerBackendRecord* backend = FindProducerBackendById(instance->backend_id);
  // Writing to an instance whose backend or producer is unknown is discarded, not failed.
  if (!backend || !backend->producer)
    return std::make_unique<MuxerDroppingWriter>();
  std::shared_ptr<TracingProducerEndpoint> endpoint = backend->producer->service();
  // A connection id that differs means the instance was started on an earlier connection of this
  // producer, so its packets are dropped.
  if (!endpoint || backend->producer->connection_id() != instance->backend_connection_id)
    return std::make_unique<MuxerDroppingWriter>();
  // A nonzero startup reservation gets a writer reserved from the in-process arbiter instead of
  // one bound to target_buffer.
  if (instance->startup_target_buffer_reservation) {
    return endpoint->GetInProcessArbiter()->CreateReservedTraceWriter(
        instance->startup_target_buffer_reservation);
  }
  return endpoint->CreateTraceWriter(instance->target_buffer, buffer_exhausted_policy);
}

void TracingMuxerImpl::ReleaseStaleThreadWriters() {
  const uint32_t generation_now = generation();
  // Creates the thread state if the thread has none, and hands over the generation read before
  // cleaning.
  ReleaseStaleRecords(platform()->GetOrCreateThreadLocalObject(), generation_now);
}

void TracingMuxerImpl::HandleProducerDisconnect(ProducerImpl* producer) {
  for (ProducerBackendRecord& backend : producer_backends_) {
    if (backend.producer.get() != producer)
      continue;
    for (DataSourceRecord& record : data_sources_) {
      for (uint32_t i = 0; i < kMaxDataSourceInstances; ++i) {
        // Bit i of valid_instances marks slot i as in use; other slots are skipped.
        if (!(record.static_state->valid_instances.load(std::memory_order_acquire) & (1u << i)))
          continue;
        DataSourceInstanceState& instance = record.static_state->instances[i];
        // Only instances started on this backend through its current connection are stopped.
        if (instance.backend_id != backend.id ||
            instance.backend_connection_id != producer->connection_id()) {
          continue;
        }
        FindDataSourceRes ds;
        ds.static_state = record.static_state;
        ds.instance_state = &instance;
        ds.instance_idx = i;
        ds.requires_callbacks_under_lock = record.params.requires_callbacks_under_lock;
        StopDataSource_AsyncBeginImpl(ds);
      }
    }
    // With a maximum of 2, a producer whose connection id is 2 is reconnected, while one at 3 is
    // not.
    if (producer->connection_id() > max_producer_reconnections_) {
      LUMETRA_LOG(3, "Producer disconnected too many times; not reconnecting");
      continue;
    }
    producer->Initialize(backend.backend->ConnectProducer(backend.producer_conn_args));
    // The reconnection just made still used the old value of this flag; only later reconnections
    // see it cleared.
    backend.producer_conn_args.use_producer_provided_smb = false;
  }
}

// Sessions -----------------------------------------------------------------------------------

uint64_t TracingMuxerImpl::CreateConsumer() {
  // With no consumer backend the result is 0; otherwise ids start at 1 because of the
  // pre-increment, and only the first backend is used.
  if (consumer_backends_.empty())
    return 0;
  ConsumerBackendRecord& backend = consumer_backends_.front();
  const uint64_t session_id = ++next_session_id_;
  auto consumer = std::make_unique<ConsumerImpl>(this, session_id);
  ConsumerImpl* raw = consumer.get();
  backend.consumers.push_back(std::move(consumer));
  // The consumer is already in its backend's list when it connects, so FindConsumer can locate it
  // from then on.
  raw->Initialize(backend.backend->ConnectConsumer(raw, task_runner_.get()));
  return session_id;
}

ConsumerImpl* TracingMuxerImpl::FindConsumer(uint64_t session_id) {
  for (ConsumerBackendRecord& backend : consumer_backends_) {
    for (std::unique_ptr<ConsumerImpl>& consumer : backend.consumers) {
      if (consumer->session_id() == session_id)
        return consumer.get();
    }
  }
  return nullptr;
}

void TracingMuxerImpl::SetupSession(uint64_t session_id, std::shared_ptr<TraceConfig> config,
                                    int trace_fd) {
  // A file descriptor may be given only with a config that writes into a file.
  if (trace_fd >= 0 && !config->write_into_file())
    LUMETRA_FATAL("LUMETRA_CHECK(!trace_fd || trace_config->write_into_file()) (errno: %d, %s)");
  ConsumerImpl* consumer = FindConsumer(session_id);
  if (!consumer) {
    // The descriptor is closed here for an unknown session, since nothing else would own it.
    if (trace_fd >= 0)
      _close(trace_fd);
    return;
  }
  consumer->trace_config_ = config;
  if (trace_fd >= 0) {
    // A new descriptor replaces any earlier one, which is closed.
    if (consumer->trace_fd_ >= 0)
      _close(consumer->trace_fd_);
    consumer->trace_fd_ = trace_fd;
  }
  // With deferred start, a connected session is enabled now and started later by StartSession; the
  // descriptor is moved out, leaving trace_fd_ at -1.
  if (consumer->connected_ && config->deferred_start()) {
    consumer->service_->EnableTracing(*config, ScopedFile(std::exchange(consumer->trace_fd_, -1)));
  }
}

void TracingMuxerImpl::StartSession(uint64_t session_id) {
  ConsumerImpl* consumer = FindConsumer(session_id);
  if (!consumer)
    return;
  if (!consumer->trace_config_) {
    LUMETRA_LOG(3, "Must call Setup(config) first");
    return;
  }
  if (!consumer->connected_) {
    // The start is only recorded here while the consumer is not yet connected.
    consumer->start_pending_ = true;
    return;
  }
  consumer->start_pending_ = false;
  // Deferred sessions were already enabled by SetupSession, so only the start is sent; the rest
  // are enabled with the stored file.
  if (consumer->trace_config_->deferred_start()) {
    consumer->service_->StartTracing();
  } else {
    consumer->service_->EnableTracing(*consumer->trace_config_,
                                      ScopedFile(std::exchange(consumer->trace_fd_, -1)));
  }
}

void TracingMuxerImpl::StopSession(uint64_t session_id) {
  ConsumerImpl* consumer = FindConsumer(session_id);
  if (!consumer)
    return;
  if (consumer->start_pending_) {
    // A stop that arrives while the start is still pending is recorded and not sent.
    consumer->stop_pending_ = true;
    return;
  }
  consumer->stop_pending_ = false;
  if (consumer->stopped_) {
    // An already stopped session reports completion at once instead of asking the service.
    consumer->ReportStopComplete();
  } else if (!consumer->trace_config_) {
    LUMETRA_LOG(3, "Must call Setup(config) and Start() first");
    return;
  } else {
    consumer->service_->DisableTracing();
  }
  // Clearing the config means a new Setup is needed before the session can start again; the early
  // return above leaves it unset.
  consumer->trace_config_.reset();
}

void TracingMuxerImpl::FlushSession(uint64_t session_id, uint32_t timeout_ms,
                                    std::function<void(bool)> callback) {
  ConsumerImpl* consumer = FindConsumer(session_id);
  // An unknown or unconnected session answers false at once.
  if (!consumer || !consumer->connected_) {
    if (callback)
      callback(false);
    return;
  }
  consumer->service_->Flush(timeout_ms, std::move(callback), 0);
}

void TracingMuxerImpl::ReadSession(uint64_t session_id,
                                   std::function<void(ReadTraceChunkArgs)> callback) {
  ConsumerImpl* consumer = FindConsumer(session_id);
  if (!consumer || !consumer->connected_) {
    // An unknown or unconnected session answers with empty chunk arguments.
    if (callback)
      callback(ReadTraceChunkArgs{});
    return;
  }
  consumer->read_trace_callback_ = std::move(callback);
  consumer->service_->ReadBuffers();
}

void TracingMuxerImpl::DestroySession(uint64_t session_id) {
  if (ConsumerImpl* consumer = FindConsumer(session_id)) {
    // The error callback is dropped first, then the consumer is removed and destroyed.
    consumer->error_callback_ = nullptr;
    RemoveConsumer(consumer);
  }
}

void TracingMuxerImpl::GetSessionTraceStats(
    uint64_t session_id, std::function<void(GetTraceStatsCallbackArgs)> callback) {
  ConsumerImpl* consumer = FindConsumer(session_id);
  if (!consumer) {
    if (callback)
      callback(GetTraceStatsCallbackArgs{});
    return;
  }
  consumer->get_trace_stats_callback_ = std::move(callback);
  // When the consumer is not connected, the request is marked pending and the callback is kept for
  // later.
  if (consumer->connected_) {
    consumer->get_trace_stats_pending_ = false;
    consumer->service_->GetTraceStats();
  } else {
    consumer->get_trace_stats_pending_ = true;
  }
}

void TracingMuxerImpl::QueryServiceState(
    uint64_t session_id, std::function<void(QueryServiceStateCallbackArgs)> callback) {
  ConsumerImpl* consumer = FindConsumer(session_id);
  if (!consumer) {
    if (callback)
      callback(QueryServiceStateCallbackArgs{});
    return;
  }
  if (!consumer->connected_) {
    // Only the callback is stored while the consumer is not connected.
    consumer->query_service_state_callback_ = std::move(callback);
    return;
  }
  consumer->service_->QueryServiceState(
      false, [callback = std::move(callback)](bool success, const ServiceState& state) {
        QueryServiceStateCallbackArgs args;
        args.success = success;
        args.service_state_data = state.SerializeAsArray();
        if (callback)
          callback(std::move(args));
      });
}

void TracingMuxerImpl::RemoveConsumer(ConsumerImpl* consumer) {
  for (ConsumerBackendRecord& backend : consumer_backends_) {
    for (auto it = backend.consumers.begin(); it != backend.consumers.end(); ++it) {
      if (it->get() == consumer) {
        // The consumer is moved out before the erase, so it is destroyed at return, after its
        // entry has left the list.
        std::unique_ptr<ConsumerImpl> doomed = std::move(*it);
        backend.consumers.erase(it);
        return;
      }
    }
  }
}

}  // namespace lumetra
