// File: tracing/core/producer_endpoint.h
//
// What a producer's shared-memory arbiter needs of the producer's connection to the tracing
// service: registering and unregistering its trace writers, and handing over commit-data
// requests (chunks to copy, size patches, completed flushes).
//
// Thread-safety: called on the producer's task runner thread.

#ifndef TRACING_CORE_PRODUCER_ENDPOINT_H_
#define TRACING_CORE_PRODUCER_ENDPOINT_H_

#include <stdint.h>

#include <functional>

#include "tracing/messages/messages.h"

namespace lumetra {

class ProducerEndpoint {
 public:
  virtual ~ProducerEndpoint() = default;
  virtual void RegisterTraceWriter(uint32_t writer_id, uint32_t target_buffer) = 0;
  virtual void UnregisterTraceWriter(uint32_t writer_id) = 0;
  // |callback| runs once the service has handled the request.
  virtual void CommitData(const CommitDataRequest& request, std::function<void()> callback) = 0;
};

}  // namespace lumetra

#endif  // TRACING_CORE_PRODUCER_ENDPOINT_H_
