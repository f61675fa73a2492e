/*
 * Stands for one producer connection on the service side. Calls from the producer are passed on to
 * TracingServiceImpl, tagged with this endpoint's id. Requests from the service go to the producer
 * as tasks posted through weak_runner_. Committed chunks are copied into the service's buffers,
 * either out of the installed shared memory or from bytes carried inline in the request.
 * InstallSharedMemory must run before CommitData does anything. For an endpoint created with
 * in_process set, it is also what builds the arbiter that CreateTraceWriter, GetInProcessArbiter
 * and NotifyFlushComplete depend on.
 */
#include "tracing/service/producer_endpoint_impl.h"

#include <utility>

#include "tracing/base/logging.h"
#include "tracing/core/shared_memory_arbiter.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {
namespace {
// Chunks carried inline in a commit (not in the shared buffer) are taken up to the largest
// size a chunk can have.
constexpr size_t kMaxInlineChunkSize = 65535;

// The producer's view of the arbiter an in-process endpoint owns.
class EndpointInProcessArbiter : public InProcessArbiter {
 public:
  // Takes ownership of the arbiter, and every override forwards unchanged to it.
  explicit EndpointInProcessArbiter(std::unique_ptr<SharedMemoryArbiterImpl> arbiter)
      : arbiter_(std::move(arbiter)) {}
  void SetCommitBatchingPeriod(uint32_t period_ms) override {
    arbiter_->SetCommitBatchingPeriod(period_ms);
  }
  bool EnableDirectPatchingIfAllowed() override {
    return arbiter_->EnableDirectPatchingIfAllowed();
  }
  bool TryShutdown() override { return arbiter_->TryShutdown(); }
  void FlushPendingCommitDataRequests(std::function<void()> callback) override {
    arbiter_->FlushPendingCommitDataRequests(std::move(callback));
  }
  void BindReservationToTargetBuffer(uint16_t reservation_id, uint16_t target_buffer) override {
    arbiter_->BindReservationToTargetBuffer(reservation_id, target_buffer);
  }
  void AbortStartupTracingForReservation(uint16_t reservation_id) override {
    arbiter_->AbortStartupTracingForReservation(reservation_id);
  }
  std::unique_ptr<TraceWriterBase> CreateReservedTraceWriter(uint16_t reservation_id) override {
    return arbiter_->CreateReservedTraceWriter(reservation_id);
  }
  // Non-owning access to the concrete arbiter, which the endpoint uses for CreateTraceWriter and
  // NotifyFlushComplete, neither of which this class overrides.
  SharedMemoryArbiterImpl* arbiter() { return arbiter_.get(); }

 private:
  std::unique_ptr<SharedMemoryArbiterImpl> arbiter_;
};

}  // namespace

// weak_runner_ wraps the same task_runner_, so producer-bound tasks and PostCallback tasks run on
// one runner.
ProducerEndpointImpl::ProducerEndpointImpl(ProducerID id, const ClientIdentity& identity,
                                           TracingServiceImpl* service,
                                           TracingTaskRunner* task_runner, Producer* producer,
                                           const std::string& name, const std::string& machine_name,
                                           bool smb_scraping_enabled, bool in_process)
    : id_(id),
      identity_(identity),
      service_(service),
      producer_(producer),
      name_(name),
      machine_name_(machine_name),
      smb_scraping_enabled_(smb_scraping_enabled),
      in_process_(in_process),
      task_runner_(task_runner),
      weak_runner_(std::make_unique<WeakRunner>(task_runner)) {}

// The service drops the producer before the producer hears OnDisconnect. Resetting weak_runner_
// here, rather than at member destruction, drops producer-bound tasks that are still queued.
ProducerEndpointImpl::~ProducerEndpointImpl() {
  service_->DisconnectProducer(id_);
  producer_->OnDisconnect();
  weak_runner_.reset();
  inproc_arbiter_.reset();  // before the shared buffer it writes into
}

void ProducerEndpointImpl::DropConnection() {
  LUMETRA_FATAL("Not supported (errno: %d, %s)");
}

// inproc_arbiter_ is only ever assigned an EndpointInProcessArbiter, at InstallSharedMemory, so
// the cast holds. Before that, or when in_process is false, the writer returned discards its
// packets, as the in-process test shows with BytesWritten() staying 0.
std::unique_ptr<TraceWriterBase> ProducerEndpointImpl::CreateTraceWriter(
    uint16_t target_buffer, uint32_t buffer_exhausted_policy) {
  if (!inproc_arbiter_)
    return std::make_unique<NullTraceWriter>();
  return static_cast<EndpointInProcessArbiter*>(inproc_arbiter_.get())
      ->arbiter()
      ->CreateTraceWriter(target_buffer,
                          static_cast<BufferExhaustedPolicy>(buffer_exhausted_policy));
}

// Fatal in both cases where InstallSharedMemory did not build an arbiter: the endpoint is not
// in-process, or no shared memory was installed yet.
InProcessArbiter* ProducerEndpointImpl::GetInProcessArbiter() {
  if (!inproc_arbiter_) {
    LUMETRA_FATAL(
        "The in-process SharedMemoryArbiter can only be used when CreateProducer has been "
        "called with in_process=true and after tracing has started. (errno: %d, %s)");
  }
  return inproc_arbiter_.get();
}

// When an arbiter exists, the acknowledgement is handed to it instead of going straight to the
// service.
void ProducerEndpointImpl::NotifyFlushComplete(uint64_t flush_request_id) {
  if (inproc_arbiter_) {
    static_cast<EndpointInProcessArbiter*>(inproc_arbiter_.get())
        ->arbiter()
        ->NotifyFlushComplete(flush_request_id);
    return;
  }
  // Without a shared buffer nothing can be pending: acknowledge directly.
  service_->NotifyFlushDoneForProducer(id_, flush_request_id);
}

void ProducerEndpointImpl::ActivateTriggers(const std::vector<std::string>& names) {
  service_->ActivateTriggers(id_, names);
}

// Posts on task_runner_ directly, not through weak_runner_.
void ProducerEndpointImpl::PostCallback(std::function<void()> callback) {
  task_runner_->PostTask(std::move(callback));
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

// The writer id is truncated to 16 bits, so 0x10001 and 1 share an entry. Registering the same id
// again overwrites its buffer.
void ProducerEndpointImpl::RegisterTraceWriter(uint32_t writer_id, uint32_t target_buffer) {
  writers_[static_cast<uint16_t>(writer_id)] = static_cast<BufferID>(target_buffer);
}

// Erasing an id that was never registered does nothing.
void ProducerEndpointImpl::UnregisterTraceWriter(uint32_t writer_id) {
  writers_.erase(static_cast<uint16_t>(writer_id));
}

void ProducerEndpointImpl::CommitData(const CommitDataRequest& request,
                                      std::function<void()> callback) {
  // With no shared memory the whole request is ignored, patches and flush id included.
  if (!shared_memory_)
    return;
  for (const ChunkToMove& move : request.chunks_to_move()) {
    // The page bound is checked for inline chunks too, even though their bytes never come from
    // that page.
    if (move.page() >= shmem_abi_.num_pages())
      continue;
    SharedMemoryABI::Chunk chunk;
    std::vector<uint8_t> inline_copy;  // aligned, and out of the request's hands
    bool complete = true;
    bool from_shmem = false;
    if (move.has_data()) {
      const std::string& data = move.data();
      // The upper bound keeps the size within the uint16_t cast below. Data shorter than a chunk
      // header is skipped before anything reads the header.
      if (data.size() > kMaxInlineChunkSize || data.size() < SharedMemoryABI::kChunkHeaderSize)
        continue;
      inline_copy.assign(data.begin(), data.end());
      chunk = SharedMemoryABI::Chunk(inline_copy.data(), static_cast<uint16_t>(data.size()), 0);
      // Only inline chunks can be marked incomplete; a chunk read from shared memory is always
      // passed on as complete.
      complete = !move.chunk_incomplete();
    } else {
      // The chunk index is bounded before the ABI is asked for it; a chunk the ABI will not hand
      // out comes back invalid and is skipped below.
      if (move.chunk() >= SharedMemoryABI::kMaxChunksPerPage)
        continue;
      chunk = shmem_abi_.AcquireChunkForReading(move.page(), move.chunk());
      from_shmem = true;
    }
    if (!chunk.is_valid())
      continue;
    const SharedMemoryABI::ChunkHeader* header = chunk.header();
    // Writer id, chunk id, packet count and flags come from the chunk's own header, not from the
    // request. The target buffer is the one the request names.
    service_->CopyChunkIntoBuffer(id_, identity_, header->writer_id.load(std::memory_order_relaxed),
                                  header->chunk_id.load(std::memory_order_relaxed),
                                  static_cast<BufferID>(move.target_buffer()),
                                  header->packet_count(), header->flags(), complete,
                                  chunk.payload_begin(), chunk.payload_size());
    // Only chunks taken from shared memory are returned as free; the inline copy is released when
    // the iteration ends.
    if (from_shmem)
      shmem_abi_.ReleaseChunkAsFree(std::move(chunk));
  }
  service_->ApplyCommittedPatches(id_, request.chunks_to_patch());
  // Zero means the request answers no flush. The acknowledgement follows the copies and patches,
  // so this request's data is already in the service's buffers when the service learns the flush
  // is done.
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

// Captures the producer pointer, not this, and posts through weak_runner_, like every
// service-to-producer request below.
void ProducerEndpointImpl::PostOnConnect() {
  Producer* producer = producer_;
  weak_runner_->PostTask([producer] { producer->OnConnect(); });
}

// The page size is stored in whole KiB and passed on as that times 1024. For example, 4096 bytes
// gives 4 KiB and 4096 again, while 6000 bytes gives 5 KiB and 5120. The ABI and the arbiter share
// the region, mode and page size. OnTracingSetup is posted only after both exist.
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
  if (in_process_) {
    inproc_arbiter_ =
        std::make_unique<EndpointInProcessArbiter>(std::make_unique<SharedMemoryArbiterImpl>(
            shared_memory_->start(), shared_memory_->size(),
            emulation ? SharedMemoryABI::ShmemMode::kShmemEmulation
                      : SharedMemoryABI::ShmemMode::kDefault,
            shared_buffer_page_size_kb_ * 1024, this, task_runner_));
  }
  Producer* producer = producer_;
  weak_runner_->PostTask([producer] { producer->OnTracingSetup(); });
}

// The target buffer is recorded as allowed before the setup request reaches the producer.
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

// instance_ids is copied into the closure, so the pointer and size passed to the producer stay
// valid until the task runs.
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

// Buffer ids that were never allowed are skipped silently by erase.
void ProducerEndpointImpl::RemoveAllowedTargetBuffers(const std::vector<BufferID>& buffers) {
  if (allowed_target_buffers_.empty())
    return;
  for (BufferID id : buffers)
    allowed_target_buffers_.erase(id);
}

}  // namespace lumetra
