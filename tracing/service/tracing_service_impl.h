// File: tracing/service/tracing_service_impl.h
//
// TracingServiceImpl: the in-process tracing service. Producers connect, register data
// sources and commit chunks of their shared buffers; consumers hand it a trace configuration
// and it runs a tracing session from it: it checks the configuration, creates the trace
// buffers, sets up and starts data-source instances in matching producers, flushes, stops and
// frees the session. Every timeout and periodic job is a task on the service's task runner
// that finds its session again by id, so a silent producer never holds a session: start,
// stop and flush acknowledgements all have timeouts.
//
//   TracingServiceImpl service(std::make_unique<ProcessLocalSharedMemoryFactory>(), runner);
//   auto producer = service.ConnectProducer(&my_producer, {uid, pid, 0}, "name");
//   auto consumer = service.ConnectConsumer(&my_consumer, uid);
//   consumer->EnableTracing(config);
//
// Thread-safety: none; every operation and posted task runs on the task runner given at
// construction (the service holds no lock).

#ifndef TRACING_SERVICE_TRACING_SERVICE_IMPL_H_
#define TRACING_SERVICE_TRACING_SERVICE_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tracing/base/circular_queue.h"
#include "tracing/base/status.h"
#include "tracing/base/task_runner.h"
#include "tracing/base/uuid.h"
#include "tracing/client/consumer.h"
#include "tracing/client/producer.h"
#include "tracing/core/id_allocator.h"
#include "tracing/core/shared_memory_abi.h"
#include "tracing/service/relay_endpoint.h"
#include "tracing/service/trace_buffer.h"
#include "tracing/service/tracing_session.h"
#include "tracing/vm/patch_vm.h"

namespace lumetra {

class ConsumerEndpointImpl;
class ProducerEndpointImpl;

// Makes the shared buffers the service gives producers that did not bring their own.
class SharedMemoryFactory {
 public:
  virtual ~SharedMemoryFactory() = default;
  virtual std::unique_ptr<SharedMemory> CreateSharedMemory(size_t size) = 0;
};
class ProcessLocalSharedMemoryFactory : public SharedMemoryFactory {
 public:
  std::unique_ptr<SharedMemory> CreateSharedMemory(size_t size) override;
};

// A data source a producer registered.
struct RegisteredDataSource {
  ProducerID producer_id = 0;
  DataSourceDescriptor descriptor;
};

class TracingServiceImpl {
 public:
  static constexpr size_t kMaxProducerID = 65535;
  static constexpr uint32_t kMaxTraceDurationMs = 604800000;             // 7 days
  static constexpr uint32_t kMaxUnsupervisedTraceDurationMs = 86400000;  // 24 hours
  static constexpr uint32_t kUnsupervisedBufferLimitKb = 131072;
  static constexpr size_t kMaxBuffers = 128;
  static constexpr int kMaxSessionsPerUid = 5;
  static constexpr size_t kMaxSessions = 15;
  static constexpr int64_t kUniqueNameRateLimitSeconds = 300;
  static constexpr uint32_t kDefaultFlushTimeoutMs = 5000;
  static constexpr uint32_t kDefaultStopTimeoutMs = 5000;
  static constexpr uint32_t kSlowStartReportDelayMs = 20000;
  static constexpr size_t kMaxPendingFlushes = 1000;
  static constexpr size_t kMaxPatchesPerChunk = 1024;

  // Who made the service, described in every session's trace once: |bytes| go into the
  // descriptor packet's field |kind| + 1, |name| (when not empty) into field 3.
  struct CreatorDescriptor {
    std::string name;
    std::vector<uint8_t> bytes;
    uint32_t kind = 0;
  };
  struct InitOpts {
    // Builds the patch machines of version-2 buffers; none: the buffers' own Quorvex machines.
    PatchVmFactory patch_vm_factory;
    // Packs a read-out batch in place (it may replace the packets). None: a session that asks
    // for compression is read out uncompressed.
    std::function<void(std::vector<TracePacket>*)> compressor;
    std::vector<CreatorDescriptor> creator_descriptors;
    // Draws in [0, 1) against triggers' skip probabilities; none: a UniformRandomSource
    // seeded with the monotonic time in milliseconds when the first trigger needs a draw.
    std::function<double()> random_source;
  };

  // Read-out batch sizes: into a consumer, into a session's file.
  static constexpr size_t kReadIntoConsumerBytes = 32768;
  static constexpr size_t kReadIntoFileBytes = 1048576;

  TracingServiceImpl(std::unique_ptr<SharedMemoryFactory> shm_factory,
                     TracingTaskRunner* task_runner, InitOpts init_opts = {});
  ~TracingServiceImpl();
  TracingServiceImpl(const TracingServiceImpl&) = delete;
  TracingServiceImpl& operator=(const TracingServiceImpl&) = delete;

  // Connections --------------------------------------------------------------------------
  // A new producer endpoint (owned by the caller), or null when refused: the producer lock
  // excludes its uid, or there are too many producers. Scraping mode: 0 the service default,
  // 1 on, 2 off. Offered shared memory is taken when its geometry is one the service accepts.
  std::unique_ptr<ProducerEndpointImpl> ConnectProducer(
      Producer* producer, const ClientIdentity& identity, const std::string& name,
      size_t shm_size_hint_bytes = 0, int scraping_mode = 0, size_t shm_page_size_hint_bytes = 0,
      std::unique_ptr<SharedMemory> shm = nullptr, const std::string& machine_name = "",
      bool in_process = false);
  std::unique_ptr<ConsumerEndpointImpl> ConnectConsumer(Consumer* consumer, int32_t uid);
  void SetSmbScrapingDefault(bool enabled) { smb_scraping_default_ = enabled; }
  void DisconnectProducer(ProducerID producer_id);
  void DisconnectConsumer(ConsumerEndpointImpl* consumer);
  ProducerID GetNextProducerID();
  ProducerEndpointImpl* GetProducer(ProducerID producer_id) const;
  bool DetachConsumer(ConsumerEndpointImpl* consumer, const std::string& key);
  bool AttachConsumer(ConsumerEndpointImpl* consumer, const std::string& key);

  // Data sources -------------------------------------------------------------------------
  void RegisterDataSource(ProducerID producer_id, const DataSourceDescriptor& descriptor);
  void UpdateDataSource(ProducerID producer_id, const DataSourceDescriptor& descriptor);
  void UnregisterDataSource(ProducerID producer_id, const std::string& name);

  // Chunks from producers: both check the producer's claims before a buffer sees anything,
  // and count what they refuse.
  void CopyChunkIntoBuffer(ProducerID producer_id, const ClientIdentity& identity,
                           uint16_t writer_id, uint32_t chunk_id, BufferID target_buffer,
                           uint16_t num_fragments, uint8_t chunk_flags, bool chunk_complete,
                           const uint8_t* src, size_t size);
  void ApplyCommittedPatches(ProducerID producer_id, const std::vector<ChunkToPatch>& chunks);
  void ScrapeSharedMemoryBuffers(TracingSession* session, ProducerEndpointImpl* producer);

  // Sessions -----------------------------------------------------------------------------
  Status EnableTracing(ConsumerEndpointImpl* consumer, const TraceConfig& config,
                       ScopedFile fd = ScopedFile());
  void StartTracing(uint64_t session_id);
  void DisableTracing(uint64_t session_id, bool disable_immediately, const std::string& error);
  void FreeBuffers(uint64_t session_id, const std::string& error);
  void NotifyDataSourceStarted(ProducerID producer_id, uint64_t instance_id);
  void NotifyDataSourceStopped(ProducerID producer_id, uint64_t instance_id);
  void Flush(uint64_t session_id, uint32_t timeout_ms, std::function<void(bool)> callback,
             FlushFlags flags);
  void NotifyFlushDoneForProducer(ProducerID producer_id, uint64_t flush_request_id);
  void MaybeNotifyAllDataSourcesStarted(TracingSession* session);
  // Widens the producer filters of the consumer's running session: producers that match only
  // the new filters get instances. Never removes an instance.
  void ChangeTraceConfig(ConsumerEndpointImpl* consumer, const TraceConfig& config);

  // Read-out (tracing_service_readout.cc) ---------------------------------------------------
  // The next batch of the session: the service's own packets, then buffered packets stamped
  // with their trusted fields, filtered and compressed as the session asks. Stops once the
  // batch holds |threshold| bytes; |*has_more| then tells that the buffers hold more.
  std::vector<TracePacket> ReadBuffers(TracingSession* session, size_t threshold, bool* has_more);
  // Delivers one batch to |consumer| and posts the next read while more remain; false when
  // nothing was read (no session, a file session, or a session not to be read yet).
  bool ReadBuffersIntoConsumer(uint64_t session_id, ConsumerEndpointImpl* consumer);
  // Writes the session's buffers into its file now (after a flush when |flush_first|); false
  // when nothing will be written.
  bool ReadBuffersIntoFile(uint64_t session_id, bool flush_first);
  // Whether the session's data may be read: not while its triggers hold it back.
  static bool MayReadSession(const TracingSession& session);
  // Triggers a producer activated: each name is matched against the triggers of every
  // session's configuration, filtered (producer name, skip probability, daily limit),
  // recorded, and acted on by the session's trigger mode.
  void ActivateTriggers(ProducerID producer_id, const std::vector<std::string>& names);
  // Starts a read-only copy of the session |args| selects for |consumer|: flushes, then
  // snapshots the buffers; the outcome reaches the consumer as OnSessionCloned. An error
  // status means nothing was started.
  Status FlushAndCloneSession(ConsumerEndpointImpl* consumer, CloneSessionArgs args);
  // The service's state as |consumer| may see it.
  ServiceState GetServiceState(const ConsumerEndpointImpl& consumer, bool sessions_only) const;
  // The statistics of |session|: service counters, the session's counters, each buffer's
  // counters and the per-writer payload histograms (unless the config turns those off).
  // Assigns sequence ids to writers seen for the first time.
  TraceStats SnapshotTraceStats(TracingSession* session);

  // Relay clients ---------------------------------------------------------------------
  RelayEndpoint* ConnectRelayClient(const RelayClientID& client_id);
  void DisconnectRelayClient(const RelayClientID& client_id);
  RelayEndpoint* GetRelayClient(const RelayClientID& client_id) const;

  TracingSession* GetTracingSession(uint64_t session_id);
  TraceBuffer* GetBuffer(BufferID id) const;
  const std::multimap<std::string, RegisteredDataSource>& data_sources() const {
    return data_sources_;
  }
  uint64_t chunks_discarded() const { return chunks_discarded_; }
  uint64_t patches_discarded() const { return patches_discarded_; }
  bool producer_uid_lock() const { return producer_uid_lock_; }
  size_t num_buffers() const { return buffers_.size(); }
  TracingTaskRunner* task_runner() const { return task_runner_; }

 private:
  friend class ConsumerEndpointImpl;

  void ErasePendingSession(uint64_t session_id);
  // EnableTracing's steps that look at the service's sessions or change them; each answers
  // the status that refuses the enable, or OK.
  Status EndSessionsBelowExclusivePriority(const TraceConfig& config);
  Status CheckUniqueSessionName(const TraceConfig& config) const;
  Status CheckSemaphores(const TraceConfig& config) const;
  Status CheckUnsupervisedRate(const TraceConfig& config);
  Status CheckSessionCounts(const ConsumerEndpointImpl* consumer) const;
  Status SetUpOutputFile(TracingSession* session, const TraceConfig& config, ScopedFile fd);
  // On failure the buffers made so far are freed again (the session stays).
  Status CreateSessionBuffers(TracingSession* session, const TraceConfig& config);
  void SetUpSessionDataSources(TracingSession* session, const TraceConfig& config);
  DataSourceInstance* SetupDataSource(const DataSourceEntry& entry,
                                      const ProducerSettings& settings,
                                      const RegisteredDataSource& registered,
                                      TracingSession* session);
  void RegisterPatchProgram(const DataSourceConfig& config, const RegisteredDataSource& registered,
                            BufferID target_buffer);
  void StartDataSourceInstance(ProducerEndpointImpl* producer, TracingSession* session,
                               DataSourceInstance* instance);
  void SnapshotLifecycleEvent(TracingSession* session, uint32_t field_id, bool snapshot_clocks);
  void MaybeSnapshotClocksIntoRingBuffer(TracingSession* session);
  void ReportSlowStartingDataSources(uint64_t session_id);
  void DisableTracingNotifyConsumerAndFlushFile(TracingSession* session, const std::string& error);
  void OnDisableTracingTimeout(uint64_t session_id);
  void FlushAndDisableTracing(uint64_t session_id, bool from_duration_timer);
  void OnFlushAndDisableDone(uint64_t session_id, bool success);
  void FlushDataSourceInstances(TracingSession* session, uint32_t timeout_ms,
                                const std::map<ProducerID, std::vector<uint64_t>>& instances,
                                std::function<void(bool)> callback, FlushFlags flags);
  void OnFlushTimeout(uint64_t session_id, uint64_t flush_request_id, FlushFlags flags);
  void CompleteFlush(uint64_t session_id, std::function<void(bool)> callback, bool success);
  void PeriodicFlushTask(uint64_t session_id, bool post_next_only);
  void PeriodicClearIncrementalStateTask(uint64_t session_id, bool post_next_only);
  void NotifyInstanceState(TracingSession* session, ProducerID producer_id,
                           const DataSourceInstance& instance);
  // A service packet (timestamp, uid, trusted sequence) whose service event holds, under
  // |list_field|, one entry per (producer name, data-source name) pair, at most 32.
  std::vector<uint8_t> BuildDataSourceListPacket(
      uint64_t now, uint32_t list_field,
      const std::vector<std::pair<std::string, std::string>>& entries) const;
  void MaybeLogUploadEvent(const TraceConfig& config, const uint8_t uuid[16]) const;
  // Cloning (tracing_service_clone.cc).
  std::map<ProducerID, std::vector<uint64_t>> CollectInstancesForBuffers(
      TracingSession* session, const std::set<BufferID>& buffers) const;
  void HandleCloneFlushResult(uint64_t session_id, uint64_t clone_id,
                              const std::set<BufferID>& buffers, bool flush_succeeded);
  bool SnapshotBuffersForClone(TracingSession* session, const std::set<BufferID>& buffers,
                               CloneInProgress* clone);
  Status CompleteClone(ConsumerEndpointImpl* consumer, uint64_t source_session_id,
                       CloneInProgress* clone, bool final_flush_succeeded, Uuid* out_uuid);
  // An empty buffer of the same kind, size and fill policy as |buffer|, or null.
  std::unique_ptr<TraceBuffer> NewEmptyBufferLike(const TraceBuffer& buffer) const;
  // Tells the consumers still waiting for clones of |session| that it is gone.
  void FailClonesInProgress(TracingSession* session);
  double NextRandom();
  uint64_t NowNs() const;
  // Read-out.
  void WriteIntoFileNow(uint64_t session_id, bool flush_first);
  // Appends |packets| to the session's file; true when writing must stop (the file reached
  // its size limit or a write failed).
  bool WritePacketsToFile(TracingSession* session, std::vector<TracePacket> packets);
  void EmitServicePackets(TracingSession* session, std::vector<TracePacket>* packets);
  // EmitServicePackets' steps, in the order the packets appear in a read-out.
  void EmitClockSnapshots(TracingSession* session, std::vector<TracePacket>* packets);
  void EmitSyncMarker(TracingSession* session, std::vector<TracePacket>* packets);
  void EmitConfigAndTriggers(TracingSession* session, std::vector<TracePacket>* packets);
  // The uuid, creator descriptors, buffer sequences and system information, once a session.
  void EmitInitialPackets(TracingSession* session, std::vector<TracePacket>* packets);
  void EmitRemoteClockSync(std::vector<TracePacket>* packets);
  void EmitPatchVmStates(TracingSession* session, std::vector<TracePacket>* packets);
  void EmitServiceEvents(TracingSession* session, std::vector<TracePacket>* packets);
  void EmitStats(TracingSession* session, std::vector<TracePacket>* packets);
  bool StampTrustedFields(TracingSession* session, const SequenceProperties& properties,
                          bool previous_packet_dropped, TracePacket* packet);
  void FilterPackets(TracingSession* session, std::vector<TracePacket>* packets);
  void PostTask(std::function<void()> task, uint32_t delay_ms = 0);

  TracingTaskRunner* const task_runner_;
  InitOpts init_opts_;
  std::unique_ptr<SharedMemoryFactory> shm_factory_;
  ProducerID last_producer_id_ = 0;
  uint64_t last_data_source_instance_id_ = 0;
  uint64_t last_tracing_session_id_ = 0;
  uint64_t last_flush_request_id_ = 0;
  const int32_t uid_ = 0;  // the service's own process: 0 on this platform
  IdAllocator buffer_ids_;
  std::multimap<std::string, RegisteredDataSource> data_sources_;
  std::map<ProducerID, ProducerEndpointImpl*> producers_;
  std::map<RelayClientID, std::unique_ptr<RelayEndpoint>> relay_clients_;
  std::map<uint64_t, std::unique_ptr<TracingSession>> tracing_sessions_;
  std::map<BufferID, std::unique_ptr<TraceBuffer>> buffers_;
  std::map<std::string, int64_t> last_session_start_by_name_;
  bool smb_scraping_default_ = false;
  bool producer_uid_lock_ = false;
  uint64_t chunks_discarded_ = 0;
  uint64_t patches_discarded_ = 0;
  // The sync-marker packet, built once; every read-out's marker refers to these bytes.
  uint8_t sync_marker_packet_[32] = {};
  size_t sync_marker_packet_size_ = 0;
  // Accepted triggers of the last 24 hours, oldest first: (time ns, name hash).
  CircularQueue<std::pair<int64_t, uint64_t>> trigger_history_{1024};
  // Last member: tasks posted through it are dropped once the service is gone.
  WeakRunner weak_runner_;
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_TRACING_SERVICE_IMPL_H_
