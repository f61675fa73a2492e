// File: tracing/client/producer.h
//
// Producer: what the tracing service asks of a connected producer, through the producer's
// endpoint. The service posts every call on its task runner; the producer answers through its
// endpoint (NotifyDataSourceStarted, NotifyDataSourceStopped, commits carrying flush ids).
//
// Thread-safety: called on the service's task runner.

#ifndef TRACING_CLIENT_PRODUCER_H_
#define TRACING_CLIENT_PRODUCER_H_

#include <stddef.h>
#include <stdint.h>

#include "tracing/messages/messages.h"

namespace lumetra {

// Flush flags: packed bits passed through to producers. The low 4 bits are the reason.
using FlushFlags = uint64_t;
inline constexpr FlushFlags kFlushPeriodic = 0x11;  // periodic, and before a file write
inline constexpr FlushFlags kFlushTraceStop = 0x12;
inline constexpr FlushFlags kFlushTraceClone = 0x13;
// The reason of a flush: 1 periodic, 2 trace stop, 3 trace clone; 5 or more reads as 0.
inline uint32_t FlushReason(FlushFlags flags) {
  const uint32_t reason = static_cast<uint32_t>(flags & 0xF);
  return reason >= 5 ? 0 : reason;
}

class Producer {
 public:
  virtual ~Producer() = default;
  virtual void OnConnect() = 0;
  virtual void OnDisconnect() = 0;
  // The producer's shared buffer is in place.
  virtual void OnTracingSetup() = 0;
  virtual void OnStartupTracingReady() = 0;
  virtual void SetupDataSource(uint64_t instance_id, const DataSourceConfig& config) = 0;
  virtual void StartDataSource(uint64_t instance_id, const DataSourceConfig& config) = 0;
  virtual void StopDataSource(uint64_t instance_id) = 0;
  virtual void Flush(uint64_t flush_request_id, const uint64_t* instance_ids, size_t count,
                     FlushFlags flags) = 0;
  virtual void ClearIncrementalState(const uint64_t* instance_ids, size_t count) = 0;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_PRODUCER_H_
