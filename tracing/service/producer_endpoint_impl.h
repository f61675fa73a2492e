// File: tracing/service/producer_endpoint_impl.h
//
// ProducerEndpointImpl: the tracing service's side of one producer connection, owned by the
// producer. The producer's calls (data-source registration, trace writers, commits, start and
// stop acknowledgements) reach the service under the producer's id; the service's requests
// (set up, start, stop, flush, clear incremental state) are posted to the producer through a
// weak runner, so none runs after the endpoint is gone.
//
// Thread-safety: none; everything runs on the service's task runner.

#ifndef TRACING_SERVICE_PRODUCER_ENDPOINT_IMPL_H_
#define TRACING_SERVICE_PRODUCER_ENDPOINT_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tracing/base/task_runner.h"
#include "tracing/client/producer.h"
#include "tracing/client/tracing_backend.h"
#include "tracing/core/producer_endpoint.h"
#include "tracing/core/shared_memory_abi.h"
#include "tracing/service/trace_buffer.h"
#include "tracing/service/tracing_session.h"

namespace lumetra {

class TracingServiceImpl;

class ProducerEndpointImpl : public ProducerEndpoint, public TracingProducerEndpoint {
 public:
  ProducerEndpointImpl(ProducerID id, const ClientIdentity& identity, TracingServiceImpl* service,
                       TracingTaskRunner* task_runner, Producer* producer, const std::string& name,
                       const std::string& machine_name, bool smb_scraping_enabled,
                       bool in_process = false);
  ~ProducerEndpointImpl() override;
  ProducerEndpointImpl(const ProducerEndpointImpl&) = delete;
  ProducerEndpointImpl& operator=(const ProducerEndpointImpl&) = delete;

  // What the producer calls.
  void DropConnection() override;
  void RegisterDataSource(const DataSourceDescriptor& descriptor) override;
  void UpdateDataSource(const DataSourceDescriptor& descriptor) override;
  void UnregisterDataSource(const std::string& name) override;
  void RegisterTraceWriter(uint32_t writer_id, uint32_t target_buffer) override;
  void UnregisterTraceWriter(uint32_t writer_id) override;
  // Copies the request's chunks (from the shared buffer, or carried inline up to 64 KiB),
  // applies its patches, reports its flush id, then runs |callback|. Without a shared buffer
  // nothing happens and the callback is dropped.
  void CommitData(const CommitDataRequest& request, std::function<void()> callback) override;
  bool HasSharedMemory() const override { return shared_memory_ != nullptr; }
  size_t shared_buffer_page_size_kb() const override { return shared_buffer_page_size_kb_; }
  // A writer from the in-process arbiter; a null writer before the buffer is in place.
  std::unique_ptr<TraceWriterBase> CreateTraceWriter(uint16_t target_buffer,
                                                     uint32_t buffer_exhausted_policy) override;
  InProcessArbiter* GetInProcessArbiter() override;
  bool IsShmemProvidedByProducer() const override { return shmem_provided_by_producer_; }
  void NotifyFlushComplete(uint64_t flush_request_id) override;
  void NotifyDataSourceStarted(uint64_t instance_id) override;
  void NotifyDataSourceStopped(uint64_t instance_id) override;
  void ActivateTriggers(const std::vector<std::string>& names) override;
  void PostCallback(std::function<void()> callback) override;

  // What the service calls.
  void PostOnConnect();
  void InstallSharedMemory(std::unique_ptr<SharedMemory> shm, size_t page_size_bytes,
                           bool provided_by_producer, bool emulation);
  void SetupDataSource(uint64_t instance_id, const DataSourceConfig& config);
  void StartDataSource(uint64_t instance_id, const DataSourceConfig& config);
  void StopDataSource(uint64_t instance_id);
  void Flush(uint64_t flush_request_id, const std::vector<uint64_t>& instance_ids,
             FlushFlags flags);
  void ClearIncrementalState(const std::vector<uint64_t>& instance_ids);
  void RemoveAllowedTargetBuffers(const std::vector<BufferID>& buffers);

  ProducerID id() const { return id_; }
  const ClientIdentity& client_identity() const { return identity_; }
  int32_t uid() const { return identity_.uid; }
  uint32_t machine_id() const { return identity_.machine_id; }
  const std::string& name() const { return name_; }
  const std::string& machine_name() const { return machine_name_; }
  bool smb_scraping_enabled() const { return smb_scraping_enabled_; }
  SharedMemory* shared_memory() const { return shared_memory_.get(); }
  SharedMemoryABI* shmem_abi() { return &shmem_abi_; }
  bool shmem_provided_by_producer() const { return shmem_provided_by_producer_; }
  size_t shmem_size_hint_bytes() const { return shmem_size_hint_bytes_; }
  size_t shmem_page_size_hint_bytes() const { return shmem_page_size_hint_bytes_; }
  void set_shmem_hints(size_t size, size_t page_size) {
    shmem_size_hint_bytes_ = size;
    shmem_page_size_hint_bytes_ = page_size;
  }
  const std::set<BufferID>& allowed_target_buffers() const { return allowed_target_buffers_; }
  const std::map<uint16_t, BufferID>& writers() const { return writers_; }

 private:
  const ProducerID id_;
  const ClientIdentity identity_;
  TracingServiceImpl* const service_;
  Producer* const producer_;
  std::unique_ptr<SharedMemory> shared_memory_;
  size_t shared_buffer_page_size_kb_ = 0;
  SharedMemoryABI shmem_abi_;
  size_t shmem_size_hint_bytes_ = 0;
  size_t shmem_page_size_hint_bytes_ = 0;
  bool shmem_provided_by_producer_ = false;
  const std::string name_;
  const std::string machine_name_;
  const bool smb_scraping_enabled_;
  std::set<BufferID> allowed_target_buffers_;
  std::map<uint16_t, BufferID> writers_;
  const bool in_process_;
  TracingTaskRunner* const task_runner_;
  std::unique_ptr<InProcessArbiter> inproc_arbiter_;
  // Last member: producer-bound posts are dropped once the endpoint is gone.
  std::unique_ptr<WeakRunner> weak_runner_;
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_PRODUCER_ENDPOINT_IMPL_H_
