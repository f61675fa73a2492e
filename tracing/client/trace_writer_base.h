// File: tracing/client/trace_writer_base.h
//
// What the track-event writing path needs of a trace writer: packets begun and finished one
// at a time on one sequence, flushes, and the writer's counters. The shared-buffer writers of
// the producer side (tracing/core/trace_writer.h) and the interceptor writer
// (interceptor_trace_writer.h) implement it.
//
// Thread-safety: a writer is used by one thread at a time.

#ifndef TRACING_CLIENT_TRACE_WRITER_BASE_H_
#define TRACING_CLIENT_TRACE_WRITER_BASE_H_

#include <stdint.h>

#include <functional>

#include "tracing/encoding/proto_message.h"

namespace lumetra {

class TraceWriterBase {
 public:
  virtual ~TraceWriterBase() = default;
  // Starts the next packet; the handle's listener (when set) must be told when it ends.
  virtual PacketHandle BeginPacket() = 0;
  virtual void FinalizeCurrentPacket() = 0;
  // Hands everything written so far on; |callback| (when set) runs once that is done.
  virtual void Flush(std::function<void()> callback = nullptr) = 0;
  virtual uint64_t BytesWritten() const = 0;
  virtual uint64_t DropCount() const = 0;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACE_WRITER_BASE_H_
