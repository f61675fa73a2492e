/*
 * Holds what the service keeps for one relay client: CacheSystemInfo overwrites the stored
 * system-info bytes, SyncClocks appends a clock-sync record to a capped queue, and Disconnect asks
 * the service to drop this client by its id.
 */
#include "tracing/service/relay_endpoint.h"

#include "tracing/service/tracing_service_impl.h"

namespace lumetra {

RelayEndpoint::RelayEndpoint(const RelayClientID& client_id, TracingServiceImpl* service)
    : client_id_(client_id), service_(service) {}

RelayEndpoint::~RelayEndpoint() = default;

void RelayEndpoint::CacheSystemInfo(std::vector<uint8_t> system_info) {
  system_info_ = std::move(system_info);
}

void RelayEndpoint::SyncClocks(uint32_t kind, std::vector<ClockReading> client_clocks,
                               std::vector<ClockReading> host_clocks) {
  // The oldest record leaves before the new one goes in, so at most kMaxClockSyncRecords stay; the
  // sixth call evicts the first.
  if (synced_clocks_.size() >= kMaxClockSyncRecords)
    synced_clocks_.pop_front();
  synced_clocks_.emplace_back(
      SyncClockRecord{kind, std::move(client_clocks), std::move(host_clocks)});
}

void RelayEndpoint::Disconnect() {
  service_->DisconnectRelayClient(client_id_);
}

}  // namespace lumetra
