// The service's tables and connections: producers and consumers coming and going, data-source
// registration, the chunk copy and patching that guard the trace buffers against what
// producers claim, shared-memory scraping, detach and attach, and freeing a session.
// EnableTracing and the session lifecycle are in tracing_service_session.cc.

#include "tracing/service/tracing_service_impl.h"

#include <algorithm>
#include <utility>

#include "tracing/base/logging.h"
#include "tracing/base/time.h"
#include "tracing/core/shared_memory_arbiter.h"
#include "tracing/service/consumer_endpoint_impl.h"
#include "tracing/service/producer_endpoint_impl.h"
#include "tracing/service/trace_buffer_v2.h"

namespace lumetra {
namespace {

// ShmGeometry clamps wishes above kMaxShmPageSize or kMaxShmSize down to these limits rather than
// rejecting them, and zero wishes take the defaults.
constexpr size_t kDefaultShmPageSize = 4096;
constexpr size_t kMaxShmPageSize = 32768;
constexpr size_t kDefaultShmSize = 262144;
constexpr size_t kMaxShmSize = 33554432;

// The shared-buffer geometry the service accepts for a page-size and buffer-size wish.
std::pair<size_t, size_t> ShmGeometry(size_t page, size_t size) {
  page = page == 0 ? kDefaultShmPageSize : std::min(page, kMaxShmPageSize);
  size = size == 0 ? kDefaultShmSize : std::min(size, kMaxShmSize);
  // The page must be a multiple of 4096 whose count of 4096-byte units is a power of two, and the
  // size must be at least one page and a multiple of it. Page 8192 with size 65536 passes. Page
  // 12288 gives 3 units, and 3 & 2 is nonzero, so the defaults come back. Page 8192 with size
  // 20000 also falls back, because 20000 % 8192 != 0.
  const size_t units = page / 4096;
  if (page < 4096 || page % 4096 != 0 || (units & (units - 1)) != 0 || size < page ||
      size % page != 0) {
    return {kDefaultShmPageSize, kDefaultShmSize};
  }
  return {page, size};
}

}  // namespace

std::unique_ptr<SharedMemory> ProcessLocalSharedMemoryFactory::CreateSharedMemory(size_t size) {
  return std::make_unique<ProcessLocalSharedMemory>(size);
}

TracingServiceImpl::TracingServiceImpl(std::unique_ptr<SharedMemoryFactory> shm_factory,
                                       TracingTaskRunner* task_runner, InitOpts init_opts)
    : task_runner_(task_runner),
      init_opts_(std::move(init_opts)),
      shm_factory_(std::move(shm_factory)),
      buffer_ids_(0xFFFF),
      weak_runner_(task_runner) {}

TracingServiceImpl::~TracingServiceImpl() = default;

uint64_t TracingServiceImpl::NowNs() const {
  return MonotonicNowNs();
}

void TracingServiceImpl::PostTask(std::function<void()> task, uint32_t delay_ms) {
  if (delay_ms)
    weak_runner_.PostDelayedTask(std::move(task), delay_ms);
  else
    weak_runner_.PostTask(std::move(task));
}

// Connections --------------------------------------------------------------------------------

std::unique_ptr<ProducerEndpointImpl> TracingServiceImpl::ConnectProducer(
    Producer* producer, const ClientIdentity& identity, const std::string& name,
    size_t shm_size_hint_bytes, int scraping_mode, size_t shm_page_size_hint_bytes,
    std::unique_ptr<SharedMemory> shm, const std::string& machine_name, bool in_process) {
  // The connection is refused with nullptr in two cases: producer uids are locked to the service
  // uid and the caller's uid differs, or the producer table already holds kMaxProducerID entries.
  // Either way no producer id is consumed.
  if (producer_uid_lock_ && identity.uid != uid_)
    return nullptr;
  if (producers_.size() >= kMaxProducerID)
    return nullptr;
  const ProducerID id = GetNextProducerID();
  // scraping_mode 2 forces scraping off, 1 forces it on, and any other value takes
  // smb_scraping_default_.
  const bool scraping = scraping_mode == 2   ? false
                        : scraping_mode == 1 ? true
                                             : smb_scraping_default_;
  auto endpoint = std::make_unique<ProducerEndpointImpl>(id, identity, this, task_runner_, producer,
                                                         name, machine_name, scraping, in_process);
  // producers_ keeps only a non-owning pointer. Ownership passes to the caller with the returned
  // endpoint, and DisconnectProducer is what erases this entry.
  producers_[id] = endpoint.get();
  endpoint->set_shmem_hints(shm_size_hint_bytes, shm_page_size_hint_bytes);
  endpoint->PostOnConnect();
  if (shm) {
    // A caller-supplied buffer is installed only when ShmGeometry accepts both its size and the
    // page hint unchanged; otherwise it is dropped here. A zero page hint never matches, since
    // ShmGeometry turns it into 4096.
    const auto [page, size] = ShmGeometry(shm_page_size_hint_bytes, shm->size());
    if (shm->size() == size && page == shm_page_size_hint_bytes)
      endpoint->InstallSharedMemory(std::move(shm), page, true, identity.machine_id != 0);
  }
  return endpoint;
}

std::unique_ptr<ConsumerEndpointImpl> TracingServiceImpl::ConnectConsumer(Consumer* consumer,
                                                                          int32_t uid) {
  auto endpoint = std::make_unique<ConsumerEndpointImpl>(this, task_runner_, consumer, uid);
  WeakPtr<ConsumerEndpointImpl> weak = endpoint->GetWeakPtr();
  // OnConnect runs from a posted task, after this method has returned the endpoint. The weak
  // pointer makes the task do nothing if the endpoint has been destroyed before the task runs.
  task_runner_->PostTask([weak, consumer] {
    if (weak)
      consumer->OnConnect();
  });
  return endpoint;
}

ProducerID TracingServiceImpl::GetNextProducerID() {
  // Ids advance from the last one handed out, skipping 0 and any id still present in producers_,
  // so a live id is never handed out twice.
  LUMETRA_CHECK(producers_.size() < kMaxProducerID);
  do {
    ++last_producer_id_;
  } while (last_producer_id_ == 0 || producers_.count(last_producer_id_));
  return last_producer_id_;
}

ProducerEndpointImpl* TracingServiceImpl::GetProducer(ProducerID producer_id) const {
  auto it = producers_.find(producer_id);
  return it == producers_.end() ? nullptr : it->second;
}

void TracingServiceImpl::DisconnectConsumer(ConsumerEndpointImpl* consumer) {
  // A consumer with no session (id 0) has nothing to free. Otherwise its whole session is torn
  // down through FreeBuffers with an empty error.
  if (consumer->tracing_session_id())
    FreeBuffers(consumer->tracing_session_id(), "");
}

void TracingServiceImpl::DisconnectProducer(ProducerID producer_id) {
  auto it = producers_.find(producer_id);
  // Before the producer's entry goes away, whatever its shared memory still holds is scraped into
  // each session's buffers.
  if (it != producers_.end()) {
    for (auto& [id, session] : tracing_sessions_)
      ScrapeSharedMemoryBuffers(session.get(), it->second);
  }
  for (auto entry = data_sources_.begin(); entry != data_sources_.end();) {
    // UnregisterDataSource erases the current entry from data_sources_, so the following iterator
    // is taken first; advancing the erased one would be undefined.
    auto next = std::next(entry);
    if (entry->second.producer_id == producer_id)
      UnregisterDataSource(producer_id, entry->first);
    entry = next;
  }
  // Erasing an id that is not present does nothing.
  producers_.erase(producer_id);
}

bool TracingServiceImpl::DetachConsumer(ConsumerEndpointImpl* consumer, const std::string& key) {
  TracingSession* session = GetTracingSession(consumer->tracing_session_id());
  if (!session)
    return false;
  // Two detached sessions of one uid may not share a key, because AttachConsumer takes the first
  // session that matches uid and key and could not tell them apart.
  for (const auto& [id, other] : tracing_sessions_) {
    if (other->consumer_uid == session->consumer_uid && other->detach_key == key &&
        !other->consumer) {
      LUMETRA_LOG(3, "Another session has been detached with the same key \"%s\"", key.c_str());
      return false;
    }
  }
  // The session keeps running without a consumer. Only this key, under the same uid, can reattach
  // it later.
  session->consumer = nullptr;
  session->detach_key = key;
  // Clearing the consumer's session id keeps DisconnectConsumer from freeing the detached session.
  consumer->set_tracing_session_id(0);
  return true;
}

bool TracingServiceImpl::AttachConsumer(ConsumerEndpointImpl* consumer, const std::string& key) {
  // A consumer already tied to a session cannot take over another one.
  if (consumer->tracing_session_id()) {
    LUMETRA_LOG(3,
                "Cannot reattach consumer to session %s while it already attached tracing "
                "session ID %llu",
                key.c_str(), static_cast<unsigned long long>(consumer->tracing_session_id()));
    return false;
  }
  for (auto& [id, session] : tracing_sessions_) {
    // Only a detached session can be taken over: the key alone must not steal an attached one.
    if (session->consumer_uid != consumer->uid() || session->detach_key != key ||
        session->consumer) {
      continue;
    }
    // Attaching clears the key, so the same key can be used again by a later detach.
    consumer->set_tracing_session_id(id);
    session->consumer = consumer;
    session->detach_key.clear();
    return true;
  }
  LUMETRA_LOG(3, "Failed to attach consumer, session '%s' not found for uid %d", key.c_str(),
              consumer->uid());
  return false;
}

TracingSession* TracingServiceImpl::GetTracingSession(uint64_t session_id) {
  // Id 0 means "no session" throughout, so it is never looked up.
  if (!session_id)
    return nullptr;
  auto it = tracing_sessions_.find(session_id);
  return it == tracing_sessions_.end() ? nullptr : it->second.get();
}

TraceBuffer* TracingServiceImpl::GetBuffer(BufferID id) const {
  auto it = buffers_.find(id);
  return it == buffers_.end() ? nullptr : it->second.get();
}

// Data sources -------------------------------------------------------------------------------

void TracingServiceImpl::RegisterDataSource(ProducerID producer_id,
                                            const DataSourceDescriptor& descriptor) {
  // Descriptors with an empty name are dropped silently, and so are registrations from unknown
  // producer ids.
  if (descriptor.name().empty())
    return;
  ProducerEndpointImpl* producer = GetProducer(producer_id);
  if (!producer)
    return;
  // Duplicate ids are checked only within one producer and only for nonzero ids; a zero id skips
  // the check. The same name may be registered by many producers, since data_sources_ holds
  // several entries per name.
  if (descriptor.id()) {
    for (const auto& [name, registered] : data_sources_) {
      if (registered.producer_id == producer_id && registered.descriptor.id() == descriptor.id()) {
        LUMETRA_LOG(3,
                    "Failed to register data source \"%s\". A data source with the same id "
                    "%llu (name=\"%s\") is already registered for producer %d",
                    descriptor.name().c_str(), static_cast<unsigned long long>(descriptor.id()),
                    name.c_str(), producer_id);
        return;
      }
    }
  }
  auto entry =
      data_sources_.emplace(descriptor.name(), RegisteredDataSource{producer_id, descriptor});
  const RegisteredDataSource& registered = entry->second;

  // A data source that registers late joins every configured or started session whose config asks
  // for its name. It gets an instance in each such session, and in a started session that instance
  // is started at once.
  for (auto& [id, session_ptr] : tracing_sessions_) {
    TracingSession* session = session_ptr.get();
    if (session->state != TracingSession::CONFIGURED && session->state != TracingSession::STARTED) {
      continue;
    }
    // When no producer_settings entry names this producer, default-constructed settings are used.
    ProducerSettings settings;
    for (const ProducerSettings& candidate : session->config.producer_settings()) {
      if (candidate.producer_name() == producer->name()) {
        settings = candidate;
        break;
      }
    }
    for (const DataSourceEntry& ds : session->config.data_sources()) {
      if (ds.config().name() != descriptor.name())
        continue;
      // SetupDataSource may return nullptr, in which case nothing is started.
      DataSourceInstance* instance = SetupDataSource(ds, settings, registered, session);
      if (instance && session->state == TracingSession::STARTED)
        StartDataSourceInstance(producer, session, instance);
    }
  }
}

void TracingServiceImpl::UpdateDataSource(ProducerID producer_id,
                                          const DataSourceDescriptor& descriptor) {
  // The existing entry is found by name, producer and id together, which is why a nonzero id is
  // required. Only the stored descriptor is replaced; instances already set up are left as they
  // are.
  if (!descriptor.id()) {
    LUMETRA_LOG(3, "UpdateDataSource() must have a non-zero id");
    return;
  }
  auto range = data_sources_.equal_range(descriptor.name());
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.producer_id == producer_id && it->second.descriptor.id() == descriptor.id()) {
      it->second.descriptor = descriptor;
      return;
    }
  }
  LUMETRA_LOG(3,
              "UpdateDataSource() failed, could not find an existing data source with "
              "name=\"%s\" id=%llu",
              descriptor.name().c_str(), static_cast<unsigned long long>(descriptor.id()));
}

void TracingServiceImpl::UnregisterDataSource(ProducerID producer_id, const std::string& name) {
  LUMETRA_CHECK(producer_id);
  // GetProducer may return nullptr here. Instances are still stopped, notified and erased in that
  // case; only the StopDataSource call is skipped.
  ProducerEndpointImpl* producer = GetProducer(producer_id);
  for (auto& [id, session_ptr] : tracing_sessions_) {
    TracingSession* session = session_ptr.get();
    bool removed = false;
    auto range = session->data_source_instances.equal_range(producer_id);
    // Only this producer's instances with this name are removed. The iterator advances by hand
    // because erase returns the next position.
    for (auto it = range.first; it != range.second;) {
      DataSourceInstance& instance = it->second;
      if (instance.data_source_name != name) {
        ++it;
        continue;
      }
      const uint64_t instance_id = instance.instance_id;
      // An instance already stopping only gets its stop notification. An instance already stopped
      // is erased without any notification.
      if (instance.state == DataSourceInstance::kStopping) {
        NotifyDataSourceStopped(producer_id, instance_id);
      } else if (instance.state != DataSourceInstance::kStopped) {
        // An instance that acknowledges stops passes through kStopping and is reported stopped
        // right after the StopDataSource call. An instance that does not acknowledge goes straight
        // to kStopped.
        instance.state =
            instance.acks_stop ? DataSourceInstance::kStopping : DataSourceInstance::kStopped;
        NotifyInstanceState(session, producer_id, instance);
        if (producer)
          producer->StopDataSource(instance_id);
        // The producer is going away: its acknowledgement is not awaited.
        if (instance.state == DataSourceInstance::kStopping)
          NotifyDataSourceStopped(producer_id, instance_id);
      }
      // The stop notification may have ended the session's stop wait, but never erases
      // instances, so |it| is still valid.
      it = session->data_source_instances.erase(it);
      removed = true;
    }
    // Removing instances may leave every remaining instance started, so a still-attached consumer
    // gets the chance to hear about it.
    if (removed && session->consumer)
      MaybeNotifyAllDataSourcesStarted(session);
  }
  auto range = data_sources_.equal_range(name);
  // Only the first registry entry of this producer under the name is removed. Breaking right after
  // the erase also avoids advancing an erased iterator.
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.producer_id == producer_id) {
      data_sources_.erase(it);
      break;
    }
  }
}

void TracingServiceImpl::RegisterPatchProgram(const DataSourceConfig& config,
                                              const RegisteredDataSource& registered,
                                              BufferID target_buffer) {
  // A patch program is registered only when the config's vm_settings and the descriptor's program
  // are both present and a memory limit is given. Any one-sided or incomplete pairing is logged
  // and ignored.
  const bool has_section = config.has_vm_settings();
  const bool has_program = registered.descriptor.has_patch_program();
  if (!has_section && !has_program)
    return;
  const std::string& name = config.name();
  if (!has_section) {
    LUMETRA_LOG(3,
                "Received Quorvex program from data souce instance (ProducerID: %d, Data source "
                "name: %s), but the data source config doesn't specify a Quorvex.",
                registered.producer_id, registered.descriptor.name().c_str());
    return;
  }
  if (!has_program) {
    LUMETRA_LOG(3,
                "Quorvex config for data source %s specifies a Quorvex, but the data source "
                "instance (ProducerID: %d) doesn't specify a Quorvex program",
                name.c_str(), registered.producer_id);
    return;
  }
  if (!config.vm_settings().has_memory_limit_kb()) {
    LUMETRA_LOG(3, "Quorvex config for data source %s doesn't specify a memory limit",
                name.c_str());
    return;
  }
  auto it = buffers_.find(target_buffer);
  // The target buffer must already exist in buffers_; a missing one aborts through the check.
  LUMETRA_CHECK(it != buffers_.cend());
  // Only V2 buffers accept patch programs, which is what makes the cast below valid.
  if (it->second->Kind() != TraceBuffer::kV2) {
    LUMETRA_LOG(3,
                "Data source %s is configured to run a Quorvex, but the corresponding buffer is "
                "not of type V2",
                name.c_str());
    return;
  }
  static_cast<TraceBufferV2*>(it->second.get())
      ->AddPatchProgram(name, registered.descriptor.patch_program().SerializeAsArray(),
                        config.vm_settings().memory_limit_kb(), registered.producer_id);
}

// Chunks ---------------------------------------------------------------------------------------

void TracingServiceImpl::CopyChunkIntoBuffer(ProducerID producer_id, const ClientIdentity& identity,
                                             uint16_t writer_id, uint32_t chunk_id,
                                             BufferID target_buffer, uint16_t num_fragments,
                                             uint8_t chunk_flags, bool chunk_complete,
                                             const uint8_t* src, size_t size) {
  // Each refused chunk raises chunks_discarded_ and is otherwise dropped. A chunk is refused for
  // an unknown producer, an unknown buffer, a buffer this producer may not write to, or a writer
  // bound to another buffer.
  ProducerEndpointImpl* producer = GetProducer(producer_id);
  if (!producer) {
    ++chunks_discarded_;
    return;
  }
  TraceBuffer* buffer = GetBuffer(target_buffer);
  if (!buffer) {
    ++chunks_discarded_;
    return;
  }
  if (!producer->allowed_target_buffers().count(target_buffer)) {
    LUMETRA_LOG(3, "Producer %hu tried to write into forbidden target buffer %hu", producer_id,
                target_buffer);
    ++chunks_discarded_;
    return;
  }
  // A writer id the producer never registered is not refused here; only a writer bound to a
  // different buffer is.
  auto writer = producer->writers().find(writer_id);
  if (writer != producer->writers().end() && writer->second != target_buffer) {
    LUMETRA_LOG(3,
                "Writer %hu of producer %hu was registered to write into target buffer %hu, but "
                "tried to write into buffer %hu",
                writer_id, producer_id, writer->second, target_buffer);
    ++chunks_discarded_;
    return;
  }
  buffer->CopyChunk(producer_id, identity, writer_id, chunk_id, num_fragments, chunk_flags,
                    chunk_complete, src, size);
}

void TracingServiceImpl::ApplyCommittedPatches(ProducerID producer_id,
                                               const std::vector<ChunkToPatch>& chunks) {
  // One fixed-size array is reused for every chunk. Only the first gathered slots are passed on,
  // so leftovers from an earlier chunk are never read.
  TraceBuffer::Patch patches[kMaxPatchesPerChunk] = {};
  for (const ChunkToPatch& chunk : chunks) {
    const size_t count = chunk.patches().size();
    const BufferID target = static_cast<BufferID>(chunk.target_buffer());
    const int16_t writer_id = static_cast<int16_t>(chunk.writer_id());
    TraceBuffer* buffer = GetBuffer(target);
    // The target is checked on the raw value because the cast truncates: 0x10001 would otherwise
    // become buffer 1. Writer ids that are zero, or negative once read as a signed 16-bit value,
    // are refused too. Every patch of a refused chunk counts as discarded.
    if (!buffer || writer_id <= 0 || chunk.target_buffer() > 0xFFFF) {
      patches_discarded_ += count;
      continue;
    }
    // Refusing larger batches keeps gathered within kMaxPatchesPerChunk, the size of the array.
    if (count > kMaxPatchesPerChunk) {
      LUMETRA_LOG(3, "Too many patches (%zu) batched in the same request", kMaxPatchesPerChunk);
      patches_discarded_ += count;
      continue;
    }
    size_t gathered = 0;
    for (const ChunkPatch& patch : chunk.patches()) {
      // Each patch must carry exactly 4 bytes. Other patches are counted and skipped, while the
      // chunk's remaining patches are still applied.
      if (patch.data().size() != 4) {
        LUMETRA_LOG(3, "Received patch from producer: %hu of unexpected size %zu", producer_id,
                    patch.data().size());
        ++patches_discarded_;
        continue;
      }
      patches[gathered].offset = patch.offset();
      std::copy_n(patch.data().begin(), 4, patches[gathered].data.begin());
      ++gathered;
    }
    // PatchChunk is called even when gathered is 0, and has_more_patches is passed through
    // unchanged.
    buffer->PatchChunk(producer_id, static_cast<uint16_t>(writer_id), chunk.chunk_id(), patches,
                       gathered, chunk.has_more_patches());
  }
}

void TracingServiceImpl::ScrapeSharedMemoryBuffers(TracingSession* session,
                                                   ProducerEndpointImpl* producer) {
  // Scraping is skipped when it is turned off for the producer, when the producer has no shared
  // memory, under shared-memory emulation, or when the producer has no writers. Chunks are matched
  // to buffers only through the producer's writers.
  if (!producer->smb_scraping_enabled() || !producer->shared_memory() ||
      producer->shmem_abi()->use_shmem_emulation() || producer->writers().empty()) {
    return;
  }
  bool any_buffer = false;
  // The pages are walked only if the producer may write into at least one of this session's
  // buffers.
  for (BufferID id : session->buffers_index)
    any_buffer |= producer->allowed_target_buffers().count(id) > 0;
  if (!any_buffer)
    return;
  SharedMemoryABI* abi = producer->shmem_abi();
  for (size_t page = 0; page < abi->num_pages(); ++page) {
    const uint32_t header_word = abi->GetPageHeaderWord(page);
    const uint32_t layout = SharedMemoryABI::GetLayout(header_word);
    // Pages whose layout lies outside kPageDiv1..kPageDiv14 are skipped without reading chunks.
    if (layout < SharedMemoryABI::kPageDiv1 || layout > SharedMemoryABI::kPageDiv14)
      continue;
    const uint32_t chunks = SharedMemoryABI::GetNumChunksForLayout(header_word);
    for (uint32_t chunk_idx = 0; chunk_idx < chunks; ++chunk_idx) {
      const uint32_t state = SharedMemoryABI::GetChunkState(header_word, chunk_idx);
      if (state == SharedMemoryABI::kChunkFree)
        continue;
      SharedMemoryABI::Chunk chunk = abi->GetChunkUnchecked(page, header_word, chunk_idx);
      if (!chunk.is_valid())
        continue;
      // A chunk that is neither free nor complete is still copied, marked incomplete, except in
      // the case below.
      const bool complete = state == SharedMemoryABI::kChunkComplete;
      const SharedMemoryABI::ChunkHeader* header = chunk.header();
      const uint16_t packets = header->packet_count();
      // A chunk still being written whose only packet may be half written is left alone.
      if (!complete && packets <= 1)
        continue;
      const uint16_t writer_id = header->writer_id.load(std::memory_order_relaxed);
      auto writer = producer->writers().find(writer_id);
      // Chunks from writers the producer has not registered, or whose buffer belongs to another
      // session, are skipped here.
      if (writer == producer->writers().end())
        continue;
      const BufferID target = writer->second;
      if (std::find(session->buffers_index.begin(), session->buffers_index.end(), target) ==
          session->buffers_index.end()) {
        continue;
      }
      // Scraped chunks go through CopyChunkIntoBuffer, so the same producer, buffer and writer
      // checks apply to them as to committed chunks.
      CopyChunkIntoBuffer(producer->id(), producer->client_identity(), writer_id,
                          header->chunk_id.load(std::memory_order_relaxed), target, packets,
                          header->flags(), complete, chunk.payload_begin(), chunk.payload_size());
    }
  }
}

// Freeing ------------------------------------------------------------------------------------

void TracingServiceImpl::FreeBuffers(uint64_t session_id, const std::string& error) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session)
    return;
  // Tracing is disabled first, while instances and buffers still exist. The session is erased only
  // at the end, because session is used until then.
  DisableTracing(session_id, true, error);
  session->data_source_instances.clear();
  for (auto& [id, producer] : producers_)
    producer->RemoveAllowedTargetBuffers(session->buffers_index);
  for (BufferID id : session->buffers_index) {
    buffer_ids_.Free(id);
    buffers_.erase(id);
  }
  // Clones still in progress are failed while session is still valid.
  FailClonesInProgress(session);
  tracing_sessions_.erase(session_id);
}

}  // namespace lumetra
