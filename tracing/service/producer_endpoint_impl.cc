#include "tracing/service/producer_endpoint_impl.h"

#include <utility>

#include "tracing/service/tracing_service_impl.h"

namespace lumetra {
namespace {
// Chunks carried inline in a commit (not in the shared buffer) are taken up to the largest
// size a chunk can have.
constexpr size_t kMaxInlineChunkSize = 65535;
}  // namespace

ProducerEndpointImpl::ProducerEndpointImpl(ProducerID id, const ClientIdentity& identity,
                                           TracingServiceImpl* service,
                                           TracingTaskRunner* task_runner, Producer* producer,
                                           const std::string& name, const std::string& machine_name,
                                           bool smb_scraping_enabled)
    : id_(id),
      identity_(identity),
      service_(service),
      producer_(producer),
      name_(name),
      machine_name_(machine_name),
      smb_scraping_enabled_(smb_scraping_enabled),
      weak_runner_(std::make_unique<WeakRunner>(task_runner)) {}

ProducerEndpointImpl::~ProducerEndpointImpl() {
  service_->DisconnectProducer(id_);
  producer_->OnDisconnect();
  weak_runner_.reset();
}

void ProducerEndpointImpl::RegisterDataSource(const DataSourceDescriptor& descriptor) {
  service_->RegisterDataSource(id_, descriptor);
}

void ProducerEndpointImpl::UpdateDataSource(const DataSourceDescriptor& descriptor) {
  service_->UpdateDataSource(id_, descriptor);
}

void ProducerEndpointImpl::UnregisterDataSource(const std::string& name) {
  service_->UnregisterDataSource(id_, name);
}

void ProducerEndpointImpl::RegisterTraceWriter(uint32_t writer_id, uint32_t target_buffer) {
  writers_[static_cast<uint16_t>(writer_id)] = static_cast<BufferID>(target_buffer);
}

void ProducerEndpointImpl::UnregisterTraceWriter(uint32_t writer_id) {
  writers_.erase(static_cast<uint16_t>(writer_id));
}

void ProducerEndpointImpl::CommitData(const CommitDataRequest& request,
                                      std::function<void()> callback) {
  if (!shared_memory_)
    return;
  for (const ChunkToMove& move : request.chunks_to_move()) {
    if (move.page() >= shmem_abi_.num_pages())
      continue;
    SharedMemoryABI::Chunk chunk;
    std::vector<uint8_t> inline_copy;  // aligned, and out of the request's hands
    bool complete = true;
    bool from_shmem = false;
    if (move.has_data()) {
      const std::string& data = move.data();
      if (data.size() > kMaxInlineChunkSize || data.size() < SharedMemoryABI::kChunkHeaderSize)
        continue;
      inline_copy.assign(data.begin(), data.end());
      chunk = SharedMemoryABI::Chunk(inline_copy.data(), static_cast<uint16_t>(data.size()), 0);
      complete = !move.chunk_incomplete();
    } else {
      if (move.chunk() >= SharedMemoryABI::kMaxChunksPerPage)
        continue;
      chunk = shmem_abi_.AcquireChunkForReading(move.page(), move.chunk());
      from_shmem = true;
    }
    if (!chunk.is_valid())
      continue;
    const SharedMemoryABI::ChunkHeader* header = chunk.header();
    service_->CopyChunkIntoBuffer(id_, identity_, header->writer_id.load(std::memory_order_relaxed),
                                  header->chunk_id.load(std::memory_order_relaxed),
                                  static_cast<BufferID>(move.target_buffer()),
                                  header->packet_count(), header->flags(), complete,
                                  chunk.payload_begin(), chunk.payload_size());
    if (from_shmem)
      shmem_abi_.ReleaseChunkAsFree(std::move(chunk));
  }
  service_->ApplyCommittedPatches(id_, request.chunks_to_patch());
  if (request.flush_request_id())
    service_->NotifyFlushDoneForProducer(id_, request.flush_request_id());
  if (callback)
    callback();
}

void ProducerEndpointImpl::NotifyDataSourceStarted(uint64_t instance_id) {
  service_->NotifyDataSourceStarted(id_, instance_id);
}

void ProducerEndpointImpl::NotifyDataSourceStopped(uint64_t instance_id) {
  service_->NotifyDataSourceStopped(id_, instance_id);
}

void ProducerEndpointImpl::PostOnConnect() {
  Producer* producer = producer_;
  weak_runner_->PostTask([producer] { producer->OnConnect(); });
}

void ProducerEndpointImpl::InstallSharedMemory(std::unique_ptr<SharedMemory> shm,
                                               size_t page_size_bytes, bool provided_by_producer,
                                               bool emulation) {
  shared_memory_ = std::move(shm);
  shared_buffer_page_size_kb_ = page_size_bytes / 1024;
  shmem_provided_by_producer_ = provided_by_producer;
  shmem_abi_.Initialize(static_cast<uint8_t*>(shared_memory_->start()), shared_memory_->size(),
                        shared_buffer_page_size_kb_ * 1024,
                        emulation ? SharedMemoryABI::ShmemMode::kShmemEmulation
                                  : SharedMemoryABI::ShmemMode::kDefault);
  Producer* producer = producer_;
  weak_runner_->PostTask([producer] { producer->OnTracingSetup(); });
}

void ProducerEndpointImpl::SetupDataSource(uint64_t instance_id, const DataSourceConfig& config) {
  allowed_target_buffers_.insert(static_cast<BufferID>(config.target_buffer()));
  Producer* producer = producer_;
  weak_runner_->PostTask(
      [producer, instance_id, config] { producer->SetupDataSource(instance_id, config); });
}

void ProducerEndpointImpl::StartDataSource(uint64_t instance_id, const DataSourceConfig& config) {
  Producer* producer = producer_;
  weak_runner_->PostTask(
      [producer, instance_id, config] { producer->StartDataSource(instance_id, config); });
}

void ProducerEndpointImpl::StopDataSource(uint64_t instance_id) {
  Producer* producer = producer_;
  weak_runner_->PostTask([producer, instance_id] { producer->StopDataSource(instance_id); });
}

void ProducerEndpointImpl::Flush(uint64_t flush_request_id,
                                 const std::vector<uint64_t>& instance_ids, FlushFlags flags) {
  Producer* producer = producer_;
  weak_runner_->PostTask([producer, flush_request_id, instance_ids, flags] {
    producer->Flush(flush_request_id, instance_ids.data(), instance_ids.size(), flags);
  });
}

void ProducerEndpointImpl::ClearIncrementalState(const std::vector<uint64_t>& instance_ids) {
  Producer* producer = producer_;
  weak_runner_->PostTask([producer, instance_ids] {
    producer->ClearIncrementalState(instance_ids.data(), instance_ids.size());
  });
}

void ProducerEndpointImpl::RemoveAllowedTargetBuffers(const std::vector<BufferID>& buffers) {
  if (allowed_target_buffers_.empty())
    return;
  for (BufferID id : buffers)
    allowed_target_buffers_.erase(id);
}

}  // namespace lumetra
