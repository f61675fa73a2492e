// What the service answers its consumer and relay endpoints: the service state a consumer may
// see, and the relay-client table. The read-out is in tracing_service_readout.cc.

#include <utility>

#include "tracing/service/consumer_endpoint_impl.h"
#include "tracing/service/producer_endpoint_impl.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {
namespace {

// Maps a session state to the label reported to consumers. Any value outside the five listed
// states yields nullptr, which GetServiceState takes as "leave the state field unset".
const char* SessionStateName(uint32_t state) {
  switch (state) {
    case TracingSession::DISABLED:
      return "DISABLED";
    case TracingSession::CONFIGURED:
      return "CONFIGURED";
    case TracingSession::STARTED:
      return "STARTED";
    case TracingSession::STOP_WAIT:
      return "STOP_WAIT";
    case TracingSession::CLONED_READ_ONLY:
      return "CLONED_READ_ONLY";
    default:
      return nullptr;
  }
}

}  // namespace

ServiceState TracingServiceImpl::GetServiceState(const ConsumerEndpointImpl& consumer,
                                                 bool sessions_only) const {
  ServiceState state;
  state.set_service_version("Lumetra v0.0 (unknown)");
  // The session counters cover every session, including those whose entries below are hidden from
  // this consumer.
  state.set_num_sessions(static_cast<int32_t>(tracing_sessions_.size()));
  int32_t started = 0;
  for (const auto& [id, session] : tracing_sessions_)
    started += session->state == TracingSession::STARTED ? 1 : 0;
  state.set_num_sessions_started(started);
  // With sessions_only set, the producer and data-source lists stay empty and only the counters
  // and the session list are filled.
  if (!sessions_only) {
    for (const auto& [id, producer] : producers_) {
      ServiceStateProducer* entry = state.add_producers();
      entry->set_id(id);
      entry->set_name(producer->name());
      entry->set_version("");
      entry->set_uid(producer->client_identity().uid);
      entry->set_pid(producer->client_identity().pid);
      entry->set_state_flag(false);
    }
    for (const auto& [name, registered] : data_sources_) {
      ServiceStateDataSource* entry = state.add_data_sources();
      *entry->mutable_descriptor() = registered.descriptor;
      entry->set_producer_id(registered.producer_id);
    }
  }
  state.set_has_session_list(true);
  for (const auto& [id, session] : tracing_sessions_) {
    // A consumer with uid 0 sees every session. Any other uid sees only sessions whose
    // consumer_uid equals its own, so uid 1000 skips a session owned by uid 2000.
    if (consumer.uid() != 0 && consumer.uid() != session->consumer_uid)
      continue;
    ServiceStateSession* entry = state.add_tracing_sessions();
    entry->set_id(id);
    entry->set_consumer_uid(session->consumer_uid);
    entry->set_duration_ms(session->config.duration_ms());
    entry->set_num_data_sources(static_cast<uint32_t>(session->data_source_instances.size()));
    entry->set_unique_session_name(session->config.unique_session_name());
    if (session->config.has_bugreport_score())
      entry->set_bugreport_score(session->config.bugreport_score());
    if (session->config.has_bugreport_filename())
      entry->set_bugreport_filename(session->config.bugreport_filename());
    // Only a snapshot entry with clock id 1 fills start_realtime_ns, and a later entry with that
    // id would overwrite an earlier one. With no such entry the field stays unset.
    for (const auto& [clock_id, timestamp] : session->initial_clock_snapshot) {
      if (clock_id == 1)
        entry->set_start_realtime_ns(static_cast<int64_t>(timestamp));
    }
    for (const BufferSpec& buffer : session->config.buffers())
      entry->add_buffer_size_kb(buffer.size_kb());
    // is_started is set only for STARTED. A state that SessionStateName does not know leaves both
    // state and is_started unset.
    if (const char* name = SessionStateName(session->state)) {
      entry->set_state(name);
      if (session->state == TracingSession::STARTED)
        entry->set_is_started(true);
    }
  }
  return state;
}

// Inserting under an existing client_id replaces and destroys the previous endpoint, so a pointer
// returned earlier for that id is stale afterwards. relay_clients_ keeps ownership of the endpoint
// behind the returned pointer.
RelayEndpoint* TracingServiceImpl::ConnectRelayClient(const RelayClientID& client_id) {
  auto endpoint = std::make_unique<RelayEndpoint>(client_id, this);
  RelayEndpoint* raw = endpoint.get();
  relay_clients_[client_id] = std::move(endpoint);
  return raw;
}

void TracingServiceImpl::DisconnectRelayClient(const RelayClientID& client_id) {
  relay_clients_.erase(client_id);
}

// Returns nullptr for an id that was never connected or has since been disconnected.
RelayEndpoint* TracingServiceImpl::GetRelayClient(const RelayClientID& client_id) const {
  auto it = relay_clients_.find(client_id);
  return it == relay_clients_.end() ? nullptr : it->second.get();
}

}  // namespace lumetra
