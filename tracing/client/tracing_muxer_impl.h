// File: tracing/client/tracing_muxer_impl.h
//
// TracingMuxerImpl: the process's real tracing muxer. It keeps the registry of data sources
// and interceptors, one record per producer backend (with the muxer's producer on it) and per
// consumer backend (with one consumer per tracing session), turns the service's requests into
// data-source instances (set up, start, stop, flush, clear), and hands writing threads their
// trace writers. Created and installed by `Tracing::Initialize` (tracing.h).
//
// Thread-safety: RegisterDataSource, UpdateDataSourceDescriptor, RegisterInterceptor and
// ActivateTriggers may be called on any thread (they post); CreateTraceWriter and
// ReleaseStaleThreadWriters run on writing threads and read the backend list without a lock,
// so backends are only added while the muxer is set up; everything else runs on the muxer's
// task runner.

#ifndef TRACING_CLIENT_TRACING_MUXER_IMPL_H_
#define TRACING_CLIENT_TRACING_MUXER_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "tracing/client/data_source_base.h"
#include "tracing/client/interceptor.h"
#include "tracing/client/tracing_backend.h"
#include "tracing/client/tracing_muxer.h"
#include "tracing/messages/messages.h"

namespace lumetra {

class ConsumerImpl;
class ProducerImpl;

struct DataSourceParams {
  uint32_t default_buffer_exhausted_policy = 1;  // kDrop
  bool buffer_exhausted_policy_configurable = false;
  bool supports_multiple_instances = true;
  bool requires_callbacks_under_lock = false;
};

struct FindDataSourceRes {
  DataSourceStaticState* static_state = nullptr;
  DataSourceInstanceState* instance_state = nullptr;
  uint32_t instance_idx = 0;
  bool requires_callbacks_under_lock = false;
  explicit operator bool() const { return instance_state != nullptr; }
};

// A tracing error reported to a session: code 1 the service connection was lost, 2 tracing
// failed. The message is never empty.
struct TracingError {
  enum Code : uint32_t { kDisconnected = 1, kTracingFailed = 2 };
  TracingError(Code code, std::string message);
  Code code;
  std::string message;
};

struct ReadTraceChunkArgs {
  const char* data = nullptr;
  size_t size = 0;
  bool has_more = false;
};
struct GetTraceStatsCallbackArgs {
  bool success = false;
  std::vector<uint8_t> trace_stats_data;
};
struct QueryServiceStateCallbackArgs {
  bool success = false;
  std::vector<uint8_t> service_state_data;
};
struct CloneTraceCallbackArgs {
  bool success = false;
  std::string error;
  uint64_t uuid_msb = 0;
  uint64_t uuid_lsb = 0;
};

class TracingMuxerImpl : public TracingMuxer {
 public:
  using DataSourceFactory = std::function<std::unique_ptr<DataSourceBase>()>;
  using InterceptorFactory = std::function<std::unique_ptr<InterceptorBase>()>;
  using InterceptorTlsFactory = std::unique_ptr<InterceptorBase::ThreadLocalState> (*)(
      DataSourceStaticState* static_state, uint32_t instance_index);

  static constexpr uint32_t kDefaultMaxProducerReconnections = 100;

  struct DataSourceRecord {
    DataSourceDescriptor descriptor;
    DataSourceFactory factory;
    DataSourceParams params;
    bool is_registrant = false;
    DataSourceStaticState* static_state = nullptr;
  };
  struct StartupSessionRecord {
    uint64_t session_id = 0;
    uint32_t num_unbound_data_sources = 0;
    bool is_aborting = false;
    uint32_t num_aborting_data_sources = 0;
    std::function<void()> on_aborted;
    uint64_t start_timestamp = 0;
    std::function<void()> on_adopted;
  };
  struct ProducerBackendRecord {
    TracingProducerBackend* backend = nullptr;
    uint64_t id = 0;
    uint32_t type = 0;
    ProducerConnectArgs producer_conn_args;
    std::unique_ptr<ProducerImpl> producer;
    std::vector<StartupSessionRecord> startup_sessions;
  };
  struct ConsumerBackendRecord {
    TracingConsumerBackend* backend = nullptr;
    uint64_t type = 0;
    std::vector<std::unique_ptr<ConsumerImpl>> consumers;
  };
  struct InterceptorRecord {
    InterceptorDescriptor descriptor;
    InterceptorFactory factory;
    InterceptorTlsFactory tls_factory = nullptr;
    InterceptorBase::TracePacketCallback packet_callback = nullptr;
  };

  // |task_runner| runs all muxer work; |platform| keeps the writing threads' states.
  TracingMuxerImpl(TracingPlatform* platform, std::unique_ptr<TracingTaskRunner> task_runner,
                   bool allow_multiple_instances = true,
                   uint32_t max_producer_reconnections = kDefaultMaxProducerReconnections);
  ~TracingMuxerImpl() override;

  // Set-up, on the task runner before any data source is used: connects the producer with
  // |producer_name| through |backend|.
  void AddProducerBackend(TracingProducerBackend* backend, uint32_t backend_type,
                          const std::string& producer_name, uint32_t shmem_size_hint_bytes = 0,
                          uint32_t shmem_page_size_hint_bytes = 0,
                          uint32_t commit_batching_period_ms = 0);
  void AddConsumerBackend(TracingConsumerBackend* backend, uint64_t backend_type);

  // Registration (any thread). False when 32 data sources are already registered.
  bool RegisterDataSource(const DataSourceDescriptor& descriptor, DataSourceFactory factory,
                          const DataSourceParams& params, bool is_registrant,
                          DataSourceStaticState* static_state);
  void UpdateDataSourceDescriptor(const DataSourceDescriptor& descriptor,
                                  DataSourceStaticState* static_state);
  // Returns every registered data source's static state to unregistered, with no instance,
  // so that a later muxer registers it afresh (task runner; tests that tear a muxer down).
  void UnregisterDataSourcesForTesting();
  void RegisterInterceptor(const InterceptorDescriptor& descriptor, InterceptorFactory factory,
                           InterceptorTlsFactory tls_factory,
                           InterceptorBase::TracePacketCallback packet_callback);
  void ActivateTriggers(const std::vector<std::string>& triggers, uint32_t ttl_ms);

  // The writing path (writing threads).
  std::unique_ptr<TraceWriterBase> CreateTraceWriter(DataSourceStaticState* static_state,
                                                     uint32_t instance_index,
                                                     DataSourceInstanceState* instance,
                                                     uint32_t buffer_exhausted_policy) override;
  void ReleaseStaleThreadWriters() override;

  // Producer side (task runner).
  void SyncDataSourceWithBackends(DataSourceRecord& record, bool changed);
  void HandleProducerDisconnect(ProducerImpl* producer);

  // The data-source instance protocol (task runner).
  FindDataSourceRes FindDataSource(uint64_t backend_id, uint64_t instance_id);
  void SetupDataSource(uint64_t backend_id, uint32_t backend_connection_id, uint64_t instance_id,
                       const DataSourceConfig& config);
  FindDataSourceRes SetupDataSourceInstance(DataSourceRecord& record, uint64_t backend_id,
                                            uint32_t backend_connection_id, uint64_t instance_id,
                                            const DataSourceConfig& config,
                                            uint64_t startup_session_id);
  void StartDataSource(uint64_t backend_id, uint64_t instance_id);
  void StopDataSource_AsyncBegin(uint64_t backend_id, uint64_t instance_id);
  void StopDataSource_AsyncBeginImpl(const FindDataSourceRes& ds);
  void StopDataSource_AsyncEnd(uint64_t backend_id, uint32_t backend_connection_id,
                               uint64_t instance_id, const FindDataSourceRes& ds);
  // True when the flush completed at once.
  bool FlushDataSource_AsyncBegin(uint64_t backend_id, uint64_t instance_id,
                                  uint64_t flush_request_id, FlushFlags flags);
  void FlushDataSource_AsyncEnd(uint64_t backend_id, uint32_t backend_connection_id,
                                uint64_t instance_id, const FindDataSourceRes& ds,
                                uint64_t flush_request_id);
  void ClearInstanceIncrementalState(uint64_t backend_id, uint64_t instance_id);

  // Tracing sessions (task runner). A new session's consumer on the first consumer backend;
  // 0 when there is none.
  uint64_t CreateConsumer();
  ConsumerImpl* FindConsumer(uint64_t session_id);
  void SetupSession(uint64_t session_id, std::shared_ptr<TraceConfig> config, int trace_fd);
  void StartSession(uint64_t session_id);
  void StopSession(uint64_t session_id);
  void FlushSession(uint64_t session_id, uint32_t timeout_ms, std::function<void(bool)> callback);
  void ReadSession(uint64_t session_id, std::function<void(ReadTraceChunkArgs)> callback);
  void DestroySession(uint64_t session_id);
  void GetSessionTraceStats(uint64_t session_id,
                            std::function<void(GetTraceStatsCallbackArgs)> callback);
  void QueryServiceState(uint64_t session_id,
                         std::function<void(QueryServiceStateCallbackArgs)> callback);
  void RemoveConsumer(ConsumerImpl* consumer);

  TracingTaskRunner* task_runner() const { return task_runner_.get(); }
  uint32_t muxer_id() const { return muxer_id_; }
  const std::vector<DataSourceRecord>& data_sources() const { return data_sources_; }
  std::list<ProducerBackendRecord>& producer_backends() { return producer_backends_; }
  ProducerBackendRecord* FindProducerBackendById(uint64_t backend_id);
  // Raises the generation: writing threads drop their records of torn-down instances.
  void BumpGeneration() { set_generation(generation() + 1); }

 private:
  // Clears every instance state of |static_state| (none valid afterwards).
  static void ClearInstances(DataSourceStaticState* static_state);

  std::unique_ptr<TracingTaskRunner> task_runner_;
  std::vector<DataSourceRecord> data_sources_;
  std::list<ProducerBackendRecord> producer_backends_;
  std::list<ConsumerBackendRecord> consumer_backends_;
  std::vector<InterceptorRecord> interceptors_;
  bool allow_multiple_instances_;
  std::atomic<uint32_t> next_data_source_index_{0};
  uint32_t muxer_id_;
  uint32_t max_producer_reconnections_;
  uint64_t next_session_id_ = 0;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACING_MUXER_IMPL_H_
