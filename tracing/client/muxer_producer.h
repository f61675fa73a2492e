// File: tracing/client/muxer_producer.h
//
// ProducerImpl: the muxer's producer on one producer backend. The service's requests arrive
// through the `Producer` slots and go to the muxer's instance protocol; the producer keeps the
// muxer's data sources registered on its connection, queues triggers while disconnected, holds
// back flush acknowledgements until every older flush has finished, and holds the endpoint so
// that writing threads can reach it. A lost connection is reconnected by the muxer.
//
// Thread-safety: the slots run on the muxer's task runner; writing threads read the endpoint
// with an atomic shared load (service()) and the connection id.

#ifndef TRACING_CLIENT_MUXER_PRODUCER_H_
#define TRACING_CLIENT_MUXER_PRODUCER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <bitset>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tracing/client/producer.h"
#include "tracing/client/tracing_backend.h"

namespace lumetra {

class TracingMuxerImpl;

class ProducerImpl : public Producer {
 public:
  ProducerImpl(TracingMuxerImpl* muxer, uint64_t backend_id, uint32_t commit_batching_period_ms,
               bool direct_patching_enabled);
  ~ProducerImpl() override;
  ProducerImpl(const ProducerImpl&) = delete;
  ProducerImpl& operator=(const ProducerImpl&) = delete;

  // Binds a new connection (the connection id goes up by one).
  void Initialize(std::unique_ptr<TracingProducerEndpoint> endpoint);

  void OnConnect() override;
  void OnDisconnect() override;
  void OnTracingSetup() override;
  void OnStartupTracingReady() override;
  void SetupDataSource(uint64_t instance_id, const DataSourceConfig& config) override;
  void StartDataSource(uint64_t instance_id, const DataSourceConfig& config) override;
  void StopDataSource(uint64_t instance_id) override;
  void Flush(uint64_t flush_request_id, const uint64_t* instance_ids, size_t count,
             FlushFlags flags) override;
  void ClearIncrementalState(const uint64_t* instance_ids, size_t count) override;

  // True once every retired endpoint's arbiter has shut down.
  bool ReleaseRetiredEndpoints();
  void CompleteInstanceFlush(uint64_t flush_request_id, uint64_t instance_id);

  // The current endpoint (null between connections), for any thread.
  std::shared_ptr<TracingProducerEndpoint> service() const { return std::atomic_load(&service_); }
  uint32_t connection_id() const { return connection_id_.load(std::memory_order_acquire); }
  bool connected() const { return connected_; }
  bool producer_provided_smb_failed() const { return producer_provided_smb_failed_; }
  std::bitset<32>& registered_data_sources() { return registered_data_sources_; }
  std::list<std::pair<std::string, int64_t>>& pending_triggers() { return pending_triggers_; }
  uint16_t& last_startup_target_buffer_reservation() {
    return last_startup_target_buffer_reservation_;
  }
  size_t retired_endpoint_count() const { return dead_services_.size(); }

 private:
  friend class TracingMuxerImpl;

  TracingMuxerImpl* muxer_;
  const uint64_t backend_id_;
  bool connected_ = false;
  bool did_setup_tracing_ = false;
  bool did_setup_startup_tracing_ = false;
  std::atomic<uint32_t> connection_id_{0};
  uint16_t last_startup_target_buffer_reservation_ = 0;
  bool is_producer_provided_smb_ = false;
  bool producer_provided_smb_failed_ = false;
  const uint32_t commit_batching_period_ms_;
  const bool direct_patching_enabled_;
  std::bitset<32> registered_data_sources_;
  std::list<std::shared_ptr<TracingProducerEndpoint>> dead_services_;
  std::list<std::pair<std::string, int64_t>> pending_triggers_;
  std::map<uint64_t, std::set<uint64_t>> pending_flushes_;
  std::shared_ptr<TracingProducerEndpoint> service_;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_MUXER_PRODUCER_H_
