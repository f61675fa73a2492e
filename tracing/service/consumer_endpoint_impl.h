// File: tracing/service/consumer_endpoint_impl.h
//
// ConsumerEndpointImpl: the tracing service's side of one consumer connection, owned by the
// consumer. The consumer's requests go to the service with the endpoint's session id (those
// marked "with a session" do nothing without one); the service's notifications come back as
// tasks on the service's task runner that do nothing once the endpoint is gone. Observable
// events recorded before a delivery runs travel together in one message.
//
// Thread-safety: none; everything runs on the service's task runner.

#ifndef TRACING_SERVICE_CONSUMER_ENDPOINT_IMPL_H_
#define TRACING_SERVICE_CONSUMER_ENDPOINT_IMPL_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "tracing/base/file_utils.h"
#include "tracing/base/task_runner.h"
#include "tracing/client/consumer.h"
#include "tracing/client/producer.h"
#include "tracing/client/tracing_backend.h"
#include "tracing/service/tracing_session.h"

namespace lumetra {

class ProducerEndpointImpl;
class TracingServiceImpl;

class ConsumerEndpointImpl : public TracingConsumerEndpoint {
 public:
  // Bits of the observed-events mask.
  enum EventMask : uint32_t {
    kInstanceStateChanges = 1,
    kAllDataSourcesStarted = 2,
    kCloneTriggerHit = 4,
  };

  ConsumerEndpointImpl(TracingServiceImpl* service, TracingTaskRunner* task_runner,
                       Consumer* consumer, int32_t uid);
  ~ConsumerEndpointImpl() override;
  ConsumerEndpointImpl(const ConsumerEndpointImpl&) = delete;
  ConsumerEndpointImpl& operator=(const ConsumerEndpointImpl&) = delete;

  // What the consumer calls. A refused configuration reaches the consumer as
  // OnTracingDisabled with the refusal's text.
  void EnableTracing(const TraceConfig& config, ScopedFile fd = ScopedFile()) override;
  // This service does not change a running session's configuration: nothing happens.
  void ChangeTraceConfig(const TraceConfig& config) override;
  void StartTracing() override;    // with a session
  void DisableTracing() override;  // with a session
  // Asks for a read-only copy of session |session_id| (see CloneSessionArgs for 0 and
  // kBugreportSessionId). A refused request reaches the consumer at once as a failed
  // OnSessionCloned; an accepted one later, with the clone's outcome.
  void CloneSession(uint64_t session_id) override;
  void CloneSession(CloneSessionArgs args);
  // With a session; without one |callback| is dropped uncalled.
  void Flush(uint32_t timeout_ms, std::function<void(bool)> callback, FlushFlags flags) override;
  void ReadBuffers() override;
  void FreeBuffers() override;  // with a session
  void Detach(const std::string& key) override;
  void Attach(const std::string& key) override;
  void GetTraceStats() override;
  void ObserveEvents(uint32_t mask) override;
  void QueryServiceState(bool sessions_only,
                         std::function<void(bool, const ServiceState&)> callback) override;
  void QueryServiceCapabilities(std::function<void(const ServiceCapabilities&)> callback) override;
  void SaveTraceForBugreport(std::function<void(bool, const std::string&)> callback) override;

  // What the service calls.
  void NotifyOnTracingDisabled(const std::string& error);
  void OnDataSourceInstanceStateChange(const ProducerEndpointImpl& producer,
                                       const DataSourceInstance& instance);
  void OnAllDataSourcesStarted();
  // Records a clone-trigger-hit event (replacing one not yet delivered) when observed.
  void OnCloneTriggerHit(const TriggerRecord& trigger);
  // Tells the consumer the outcome of its clone request, directly.
  void OnSessionCloned(const SessionClonedArgs& args);
  // Posts the consumer's OnTraceData with |packets|.
  void DeliverTraceData(std::vector<TracePacket> packets, bool has_more);

  int32_t uid() const { return uid_; }
  uint64_t tracing_session_id() const { return tracing_session_id_; }
  void set_tracing_session_id(uint64_t id) { tracing_session_id_ = id; }
  WeakPtr<ConsumerEndpointImpl> GetWeakPtr() const { return weak_owner_.GetWeakPtr(); }

 private:
  // Posts |fn|(consumer) to run only if this endpoint still exists then.
  void PostToConsumer(std::function<void(Consumer*)> fn);
  ObservableEvents* AddObservableEvents();

  TracingTaskRunner* const task_runner_;
  TracingServiceImpl* const service_;
  Consumer* const consumer_;
  const int32_t uid_;
  uint64_t tracing_session_id_ = 0;
  uint32_t observable_events_mask_ = 0;
  std::unique_ptr<ObservableEvents> pending_events_;
  WeakPtrOwner<ConsumerEndpointImpl> weak_owner_{this};
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_CONSUMER_ENDPOINT_IMPL_H_
