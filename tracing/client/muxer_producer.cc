/*
 * Producer side of one tracing backend inside the muxer. It owns the current service endpoint
 * through an atomically swapped shared pointer, so writing threads can hold it while the muxer
 * thread replaces it, and the endpoint is always deleted on the muxer's task runner. The service's
 * set-up, start, stop, flush and clear requests are forwarded to the muxer under this backend's
 * id. Flush acknowledgements are sent once the instances that were still running a flush have
 * finished. An endpoint whose tracing was set up is kept after a disconnect until its arbiter can
 * shut down.
 */
#include "tracing/client/muxer_producer.h"

#include "tracing/base/logging.h"
#include "tracing/base/time.h"
#include "tracing/client/tracing_muxer_impl.h"

namespace lumetra {

ProducerImpl::ProducerImpl(TracingMuxerImpl* muxer, uint64_t backend_id,
                           uint32_t commit_batching_period_ms, bool direct_patching_enabled)
    : muxer_(muxer),
      backend_id_(backend_id),
      commit_batching_period_ms_(commit_batching_period_ms),
      direct_patching_enabled_(direct_patching_enabled) {}

ProducerImpl::~ProducerImpl() {
  // The endpoint's destructor calls OnDisconnect, which must not reconnect.
  muxer_ = nullptr;
  std::shared_ptr<TracingProducerEndpoint> none;
  // Stored atomically because other threads may be copying service_ at the same moment.
  std::atomic_store(&service_, none);
  dead_services_.clear();
}

void ProducerImpl::Initialize(std::unique_ptr<TracingProducerEndpoint> endpoint) {
  // Each new endpoint gets a fresh connection id, which SetupDataSource passes to the muxer with
  // every set-up.
  connection_id_.fetch_add(1, std::memory_order_acq_rel);
  is_producer_provided_smb_ = endpoint && endpoint->HasSharedMemory();
  // A new endpoint starts with no startup buffer reservations.
  last_startup_target_buffer_reservation_ = 0;
  TracingTaskRunner* runner = muxer_->task_runner();
  // The endpoint is always deleted on the muxer's task runner: a writing thread that drops the
  // last reference posts the deletion there.
  std::shared_ptr<TracingProducerEndpoint> shared(endpoint.release(),
                                                  [runner](TracingProducerEndpoint* doomed) {
                                                    if (runner->RunsTasksOnCurrentThread()) {
                                                      delete doomed;
                                                      return;
                                                    }
                                                    runner->PostTask([doomed] { delete doomed; });
                                                  });
  std::atomic_store(&service_, shared);
}

void ProducerImpl::OnConnect() {
  std::shared_ptr<TracingProducerEndpoint> endpoint = service();
  if (!muxer_ || !endpoint)
    return;
  // The producer offered its own shared memory but the service did not take it, so the connection
  // is dropped and the flag records that the offer failed.
  if (is_producer_provided_smb_ && !endpoint->IsShmemProvidedByProducer()) {
    LUMETRA_LOG(3,
                "The service likely doesn't support producer-provided SMBs. Preventing future "
                "attempts to use producer-provided SMB again with this backend.");
    producer_provided_smb_failed_ = true;
    endpoint->DropConnection();
    return;
  }
  connected_ = true;
  // Brings the new service up to date with every data source the muxer has registered.
  for (size_t i = 0; i < muxer_->data_sources().size(); ++i) {
    muxer_->SyncDataSourceWithBackends(
        const_cast<TracingMuxerImpl::DataSourceRecord&>(muxer_->data_sources()[i]), false);
  }
  const int64_t now_ms = static_cast<int64_t>(MonotonicNowNs() / 1000000);
  std::vector<std::string> triggers;
  while (!pending_triggers_.empty()) {
    // Only triggers whose stored time is still later than now are sent; expired ones are
    // discarded, and the queue ends up empty either way.
    if (pending_triggers_.front().second > now_ms)
      triggers.push_back(pending_triggers_.front().first);
    pending_triggers_.pop_front();
  }
  if (!triggers.empty())
    endpoint->ActivateTriggers(triggers);
}

void ProducerImpl::OnDisconnect() {
  if (!muxer_)
    return;
  connected_ = false;
  registered_data_sources_.reset();
  std::shared_ptr<TracingProducerEndpoint> old = service();
  // Once tracing was set up, writers may still use the old endpoint's arbiter, so it is parked for
  // ReleaseRetiredEndpoints and service_ keeps pointing at it; otherwise it is released at once.
  if (did_setup_tracing_ || did_setup_startup_tracing_) {
    if (old)
      dead_services_.push_back(old);
  } else {
    std::shared_ptr<TracingProducerEndpoint> none;
    std::atomic_store(&service_, none);
  }
  muxer_->HandleProducerDisconnect(this);
}

void ProducerImpl::OnTracingSetup() {
  did_setup_tracing_ = true;
  std::shared_ptr<TracingProducerEndpoint> endpoint = service();
  if (!endpoint)
    return;
  // Applies this backend's batching period and patching choice to the arbiter of the endpoint now
  // in use.
  InProcessArbiter* arbiter = endpoint->GetInProcessArbiter();
  arbiter->SetCommitBatchingPeriod(commit_batching_period_ms_);
  if (direct_patching_enabled_)
    arbiter->EnableDirectPatchingIfAllowed();
}

void ProducerImpl::OnStartupTracingReady() {
  did_setup_startup_tracing_ = true;
}

void ProducerImpl::SetupDataSource(uint64_t instance_id, const DataSourceConfig& config) {
  if (muxer_)
    muxer_->SetupDataSource(backend_id_, connection_id(), instance_id, config);
}

void ProducerImpl::StartDataSource(uint64_t instance_id, const DataSourceConfig&) {
  if (!muxer_)
    return;
  // The muxer starts the instance before the service is told it has started.
  muxer_->StartDataSource(backend_id_, instance_id);
  if (std::shared_ptr<TracingProducerEndpoint> endpoint = service())
    endpoint->NotifyDataSourceStarted(instance_id);
}

void ProducerImpl::StopDataSource(uint64_t instance_id) {
  if (!muxer_)
    return;
  const FindDataSourceRes ds = muxer_->FindDataSource(backend_id_, instance_id);
  if (!ds) {
    LUMETRA_LOG(3, "Could not find data source to stop");
    return;
  }
  muxer_->StopDataSource_AsyncBeginImpl(ds);
}

void ProducerImpl::Flush(uint64_t flush_request_id, const uint64_t* instance_ids, size_t count,
                         FlushFlags flags) {
  std::shared_ptr<TracingProducerEndpoint> endpoint = service();
  // With no muxer or no instances there is nothing to wait for, so the request is acknowledged at
  // once.
  if (!muxer_ || count == 0) {
    if (endpoint)
      endpoint->NotifyFlushComplete(flush_request_id);
    return;
  }
  bool all_done = true;
  for (size_t i = 0; i < count; ++i) {
    // Instances that cannot finish at once are recorded under the request id, and the
    // acknowledgement waits for CompleteInstanceFlush.
    if (!muxer_->FlushDataSource_AsyncBegin(backend_id_, instance_ids[i], flush_request_id,
                                            flags)) {
      pending_flushes_[flush_request_id].insert(instance_ids[i]);
      all_done = false;
    }
  }
  if (all_done && endpoint)
    endpoint->NotifyFlushComplete(flush_request_id);
}

void ProducerImpl::CompleteInstanceFlush(uint64_t flush_request_id, uint64_t instance_id) {
  // Completions that arrive after a disconnect are dropped.
  if (!connected_)
    return;
  auto it = pending_flushes_.find(flush_request_id);
  if (it == pending_flushes_.end())
    return;
  it->second.erase(instance_id);
  // A flush is acknowledged only once it and every older pending flush have finished.
  bool removed = false;
  uint64_t last_removed = 0;
  // Entries are popped from the front while they are empty, and only the last popped id is
  // notified. For example, with 5 holding {a} at the front and 7 holding {b}, finishing b sends
  // nothing, and finishing a then pops both and sends 7 once.
  while (!pending_flushes_.empty() && pending_flushes_.begin()->second.empty()) {
    last_removed = pending_flushes_.begin()->first;
    pending_flushes_.erase(pending_flushes_.begin());
    removed = true;
  }
  if (removed) {
    if (std::shared_ptr<TracingProducerEndpoint> endpoint = service())
      endpoint->NotifyFlushComplete(last_removed);
  }
}

void ProducerImpl::ClearIncrementalState(const uint64_t* instance_ids, size_t count) {
  if (!muxer_)
    return;
  // Forwards each instance separately; a count of 0 does nothing.
  for (size_t i = 0; i < count; ++i)
    muxer_->ClearInstanceIncrementalState(backend_id_, instance_ids[i]);
}

bool ProducerImpl::ReleaseRetiredEndpoints() {
  for (auto it = dead_services_.begin(); it != dead_services_.end();) {
    // An endpoint without shared memory has nothing to shut down and is dropped at once. Any other
    // is dropped only after its arbiter shuts down, and otherwise stays for a later call.
    InProcessArbiter* arbiter = (*it)->HasSharedMemory() ? (*it)->GetInProcessArbiter() : nullptr;
    if (!arbiter || arbiter->TryShutdown())
      it = dead_services_.erase(it);
    else
      ++it;
  }
  // True once no retired endpoint remains.
  return dead_services_.empty();
}

}  // namespace lumetra
