/*
 * Relays one consumer's requests to TracingServiceImpl, tagged with this endpoint's session id,
 * and brings the service's answers back to the consumer. Most replies are posted on the task
 * runner through a weak pointer, so a reply whose task runs after the endpoint is destroyed is
 * dropped. A few answers are given synchronously instead: a refused clone, a read without a
 * session, and the query callbacks. Observable events collect in one pending message that a single
 * posted task delivers and clears. The service sets the session id through set_tracing_session_id
 * and FreeBuffers resets it to 0; while it is 0, the requests that need a session do nothing.
 */
#include "tracing/service/consumer_endpoint_impl.h"

#include <utility>

#include "tracing/service/producer_endpoint_impl.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {

ConsumerEndpointImpl::ConsumerEndpointImpl(TracingServiceImpl* service,
                                           TracingTaskRunner* task_runner, Consumer* consumer,
                                           int32_t uid)
    : task_runner_(task_runner), service_(service), consumer_(consumer), uid_(uid) {}

ConsumerEndpointImpl::~ConsumerEndpointImpl() {
  // The service is told first and the consumer is then called directly, because any reply posted
  // from here would be dropped once this object is gone.
  service_->DisconnectConsumer(this);
  consumer_->OnDisconnect();
}

void ConsumerEndpointImpl::PostToConsumer(std::function<void(Consumer*)> fn) {
  // The task holds a weak pointer rather than this, so a task that runs after destruction finds
  // null and skips fn.
  WeakPtr<ConsumerEndpointImpl> weak = GetWeakPtr();
  task_runner_->PostTask([weak, fn = std::move(fn)] {
    if (ConsumerEndpointImpl* endpoint = weak.get())
      fn(endpoint->consumer_);
  });
}

void ConsumerEndpointImpl::EnableTracing(const TraceConfig& config, ScopedFile fd) {
  // A refusal is reported through a posted OnTracingDisabled, so the consumer sees it only after
  // this call returns and the task runner runs.
  const Status status = service_->EnableTracing(this, config, std::move(fd));
  if (!status.ok())
    NotifyOnTracingDisabled(status.message());
}

void ConsumerEndpointImpl::StartTracing() {
  // A session id of 0 means there is no session, and the request is then ignored without any
  // reply.
  if (tracing_session_id_)
    service_->StartTracing(tracing_session_id_);
}

void ConsumerEndpointImpl::DisableTracing() {
  if (tracing_session_id_)
    service_->DisableTracing(tracing_session_id_, false, "");
}

void ConsumerEndpointImpl::Flush(uint32_t timeout_ms, std::function<void(bool)> callback,
                                 FlushFlags flags) {
  // Without a session the callback is destroyed here without being called, so a caller waiting on
  // it gets no answer.
  if (tracing_session_id_)
    service_->Flush(tracing_session_id_, timeout_ms, std::move(callback), flags);
}

void ConsumerEndpointImpl::ChangeTraceConfig(const TraceConfig&) {}

void ConsumerEndpointImpl::CloneSession(uint64_t session_id) {
  CloneSessionArgs args;
  args.session_id = session_id;
  CloneSession(std::move(args));
}

void ConsumerEndpointImpl::CloneSession(CloneSessionArgs args) {
  // When the request is accepted, the outcome arrives later through OnSessionCloned. When it is
  // refused, a failure that carries the status text is delivered synchronously below.
  const Status status = service_->FlushAndCloneSession(this, std::move(args));
  if (status.ok())
    return;
  SessionClonedArgs result;
  result.success = false;
  result.error = status.message();
  consumer_->OnSessionCloned(result);
}

void ConsumerEndpointImpl::OnSessionCloned(const SessionClonedArgs& args) {
  consumer_->OnSessionCloned(args);
}

void ConsumerEndpointImpl::ReadBuffers() {
  // With no session, or when the service does not take the read, the consumer synchronously gets
  // an empty final batch (has_more false), which ends its read loop.
  if (tracing_session_id_ && service_->ReadBuffersIntoConsumer(tracing_session_id_, this))
    return;
  consumer_->OnTraceData({}, false);
}

void ConsumerEndpointImpl::DeliverTraceData(std::vector<TracePacket> packets, bool has_more) {
  // std::function needs a copyable callable, so the packets sit behind a shared_ptr and are moved
  // out only when the task runs.
  auto shared = std::make_shared<std::vector<TracePacket>>(std::move(packets));
  PostToConsumer([shared, has_more](Consumer* consumer) {
    consumer->OnTraceData(std::move(*shared), has_more);
  });
}

void ConsumerEndpointImpl::GetTraceStats() {
  TracingSession* session = service_->GetTracingSession(tracing_session_id_);
  const bool exists = session != nullptr;
  // If no session is found, the consumer gets exists=false together with default-constructed
  // stats.
  TraceStats stats = exists ? service_->SnapshotTraceStats(session) : TraceStats();
  PostToConsumer([exists, stats = std::move(stats)](Consumer* consumer) {
    consumer->OnTraceStats(exists, stats);
  });
}

void ConsumerEndpointImpl::QueryServiceState(
    bool sessions_only, std::function<void(bool, const ServiceState&)> callback) {
  const ServiceState state = service_->GetServiceState(*this, sessions_only);
  // The callback is called synchronously, and its first argument is always true.
  if (callback)
    callback(true, state);
}

void ConsumerEndpointImpl::QueryServiceCapabilities(
    std::function<void(const ServiceCapabilities&)> callback) {
  ServiceCapabilities capabilities;
  capabilities.set_capability_1(true);
  // The event types advertised here are the three EventMask bits: 1, 2 and 4.
  capabilities.add_observable_event_types(1);
  capabilities.add_observable_event_types(2);
  capabilities.add_observable_event_types(4);
  capabilities.set_capability_3(true);
  capabilities.set_capability_4(true);
  if (callback)
    callback(capabilities);
}

void ConsumerEndpointImpl::SaveTraceForBugreport(
    std::function<void(bool, const std::string&)> callback) {
  if (callback) {
    // This method always fails and never saves anything.
    callback(false,
             "SaveTraceForBugreport is deprecated. Use CloneSession(kBugreportSessionId) "
             "instead.");
  }
}

void ConsumerEndpointImpl::FreeBuffers() {
  if (!tracing_session_id_)
    return;
  service_->FreeBuffers(tracing_session_id_, "");
  // The id is cleared after freeing, so later with-session requests do nothing until the service
  // assigns a new id.
  tracing_session_id_ = 0;
}

void ConsumerEndpointImpl::Detach(const std::string& key) {
  const bool success = service_->DetachConsumer(this, key);
  PostToConsumer([success](Consumer* consumer) { consumer->OnDetach(success); });
}

void ConsumerEndpointImpl::Attach(const std::string& key) {
  const bool success = service_->AttachConsumer(this, key);
  TracingServiceImpl* service = service_;
  WeakPtr<ConsumerEndpointImpl> weak = GetWeakPtr();
  // The session is looked up when the task runs, not now, so OnAttach reports the session id the
  // endpoint holds at delivery time. If there is no session, OnAttach gets a default TraceConfig.
  task_runner_->PostTask([weak, service, success] {
    ConsumerEndpointImpl* endpoint = weak.get();
    if (!endpoint)
      return;
    TracingSession* session = service->GetTracingSession(endpoint->tracing_session_id_);
    endpoint->consumer_->OnAttach(success, session ? session->config : TraceConfig());
  });
}

void ConsumerEndpointImpl::ObserveEvents(uint32_t mask) {
  // The mask is stored even without a session, because every later notification is filtered by it.
  observable_events_mask_ = mask;
  TracingSession* session = service_->GetTracingSession(tracing_session_id_);
  if (!session)
    return;
  if (mask & kInstanceStateChanges) {
    // When instance-state observation is switched on, the current state of each instance is
    // replayed. An instance whose producer is no longer connected is skipped.
    for (const auto& [producer_id, instance] : session->data_source_instances) {
      if (ProducerEndpointImpl* producer = service_->GetProducer(producer_id))
        OnDataSourceInstanceStateChange(*producer, instance);
    }
  }
  if (mask & kAllDataSourcesStarted)
    service_->MaybeNotifyAllDataSourcesStarted(session);
}

void ConsumerEndpointImpl::NotifyOnTracingDisabled(const std::string& error) {
  PostToConsumer([error](Consumer* consumer) { consumer->OnTracingDisabled(error); });
}

ObservableEvents* ConsumerEndpointImpl::AddObservableEvents() {
  // The first event after a delivery creates the message and posts one delivery task. Events
  // recorded before that task runs are appended to the same message.
  if (!pending_events_) {
    pending_events_ = std::make_unique<ObservableEvents>();
    WeakPtr<ConsumerEndpointImpl> weak = GetWeakPtr();
    task_runner_->PostTask([weak] {
      ConsumerEndpointImpl* endpoint = weak.get();
      if (!endpoint || !endpoint->pending_events_)
        return;
      // The message is moved out before the callback runs, so an event added during the callback
      // starts a new message and posts a new task.
      std::unique_ptr<ObservableEvents> events = std::move(endpoint->pending_events_);
      endpoint->consumer_->OnObservableEvents(*events);
    });
  }
  return pending_events_.get();
}

void ConsumerEndpointImpl::OnDataSourceInstanceStateChange(const ProducerEndpointImpl& producer,
                                                           const DataSourceInstance& instance) {
  if (!(observable_events_mask_ & kInstanceStateChanges))
    return;
  // Only the configured, started and stopped states are reported; any other state is skipped.
  if (instance.state != DataSourceInstance::kConfigured &&
      instance.state != DataSourceInstance::kStarted &&
      instance.state != DataSourceInstance::kStopped) {
    return;
  }
  DataSourceStateChange* change = AddObservableEvents()->add_instance_state_changes();
  change->set_producer_name(producer.name());
  change->set_data_source_name(instance.data_source_name);
  // The started state maps to 2, while configured and stopped both map to 1.
  change->set_state(instance.state == DataSourceInstance::kStarted ? 2 : 1);
}

void ConsumerEndpointImpl::OnCloneTriggerHit(const TriggerRecord& trigger) {
  if (!(observable_events_mask_ & kCloneTriggerHit))
    return;
  CloneTriggerHit* hit = AddObservableEvents()->mutable_clone_trigger_hit();
  *hit = CloneTriggerHit();
  hit->set_tracing_session_id(tracing_session_id_);
  hit->set_trigger_name(trigger.trigger_name);
  hit->set_producer_name(trigger.producer_name);
  hit->set_producer_uid(trigger.producer_uid);
  hit->set_boot_time_ns(trigger.boot_time_ns);
  hit->set_trigger_delay_ms(trigger.delay_ms);
}

void ConsumerEndpointImpl::OnAllDataSourcesStarted() {
  // The flag is set only when observed; without the bit, nothing is queued and no task is posted.
  if (observable_events_mask_ & kAllDataSourcesStarted)
    AddObservableEvents()->set_all_data_sources_started(true);
}

}  // namespace lumetra
