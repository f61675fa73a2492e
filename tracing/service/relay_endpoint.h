// File: tracing/service/relay_endpoint.h
//
// RelayEndpoint: what the service keeps of one relay client (a tracing client on another
// machine whose data reaches this service through a relay): the last block of system
// information it reported and its five most recent clock-synchronisation records, oldest
// first, which the read-out writes as remote system-info and clock-sync packets.
//
// Thread-safety: none; every call runs on the service's task runner.

#ifndef TRACING_SERVICE_RELAY_ENDPOINT_H_
#define TRACING_SERVICE_RELAY_ENDPOINT_H_

#include <stdint.h>

#include <utility>
#include <vector>

#include "tracing/base/circular_queue.h"

namespace lumetra {

class TracingServiceImpl;

// A relay client: its machine id and its client id on that machine.
struct RelayClientID {
  uint32_t machine_id = 0;
  uint64_t client_id = 0;
  bool operator<(const RelayClientID& other) const {
    return std::make_pair(machine_id, client_id) <
           std::make_pair(other.machine_id, other.client_id);
  }
  bool operator==(const RelayClientID& other) const {
    return machine_id == other.machine_id && client_id == other.client_id;
  }
};

class RelayEndpoint {
 public:
  static constexpr size_t kMaxClockSyncRecords = 5;

  struct ClockReading {
    uint32_t clock_id = 0;
    uint64_t timestamp = 0;
  };
  struct SyncClockRecord {
    uint32_t kind = 0;
    std::vector<ClockReading> client_clocks;
    std::vector<ClockReading> host_clocks;
  };

  RelayEndpoint(const RelayClientID& client_id, TracingServiceImpl* service);
  virtual ~RelayEndpoint();
  RelayEndpoint(const RelayEndpoint&) = delete;
  RelayEndpoint& operator=(const RelayEndpoint&) = delete;

  // Replaces the stored system information.
  virtual void CacheSystemInfo(std::vector<uint8_t> system_info);
  // Appends a record; the oldest goes once five are held. The lists are moved in.
  virtual void SyncClocks(uint32_t kind, std::vector<ClockReading> client_clocks,
                          std::vector<ClockReading> host_clocks);
  // Erases this endpoint from the service's table: it is destroyed.
  virtual void Disconnect();

  const RelayClientID& client_id() const { return client_id_; }
  const std::vector<uint8_t>& system_info() const { return system_info_; }
  const CircularQueue<SyncClockRecord>& synced_clocks() const { return synced_clocks_; }

 private:
  const RelayClientID client_id_;
  TracingServiceImpl* const service_;
  std::vector<uint8_t> system_info_;
  CircularQueue<SyncClockRecord> synced_clocks_{1024};
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_RELAY_ENDPOINT_H_
