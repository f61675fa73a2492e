// File: tracing/client/interceptor.h
//
// Interceptors take a data-source instance's packets in-process instead of sending them to a
// tracing service. Each writing thread gets an `InterceptorTraceWriter` that serialises every
// packet into a private heap buffer and, once the packet is complete, hands its bytes to the
// interceptor's packet callback with the thread's interceptor state. `OutputInterceptor` is
// the system's one interceptor class; its set-up reads the output and colour options of the
// instance's interceptor settings.
//
// Thread-safety: a writer belongs to its thread; the packet callback runs on that thread. The
// sequence-id counter is atomic.

#ifndef TRACING_CLIENT_INTERCEPTOR_H_
#define TRACING_CLIENT_INTERCEPTOR_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include "tracing/client/trace_writer_base.h"
#include "tracing/client/track_event_category_registry.h"
#include "tracing/client/track_event_internal.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {

class InterceptorBase {
 public:
  // The interceptor's state for one writing thread and instance.
  class ThreadLocalState {
   public:
    virtual ~ThreadLocalState() = default;
  };

  struct TracePacketCallbackArgs {
    DataSourceStaticState* static_state = nullptr;
    uint32_t instance_index = 0;
    const uint8_t* packet_data = nullptr;
    uint64_t packet_size = 0;
    ThreadLocalState* thread_state = nullptr;
  };
  using TracePacketCallback = void (*)(TracePacketCallbackArgs args);

  virtual ~InterceptorBase() = default;
  virtual void OnSetup(const DataSourceSetupArgs& args) = 0;
  virtual void OnStart(const DataSourceStartArgs& args) = 0;
  virtual void OnStop(const DataSourceStopArgs& args) = 0;
};

class InterceptorTraceWriter : public TraceWriterBase {
 public:
  static constexpr size_t kSliceSize = 4096;

  // Takes the next process-wide sequence id (the first writer gets 1).
  InterceptorTraceWriter(std::unique_ptr<InterceptorBase::ThreadLocalState> thread_state,
                         InterceptorBase::TracePacketCallback packet_callback,
                         DataSourceStaticState* static_state, uint32_t instance_index);
  ~InterceptorTraceWriter() override;

  // Delivers any packet still in the buffer, then starts the next one with field 10 = the
  // sequence id. The handle has no listener.
  PacketHandle BeginPacket() override;
  void FinalizeCurrentPacket() override {}
  // Delivers the buffered packet (one contiguous copy when it spans slices), then runs
  // |callback|.
  void Flush(std::function<void()> callback = nullptr) override;
  uint64_t BytesWritten() const override { return bytes_written_; }
  uint64_t DropCount() const override { return 0; }

  uint32_t sequence_id() const { return sequence_id_; }

 private:
  std::unique_ptr<InterceptorBase::ThreadLocalState> thread_state_;
  InterceptorBase::TracePacketCallback packet_callback_;
  HeapBufferedProtoMessage buffer_;
  uint64_t bytes_written_ = 0;
  DataSourceStaticState* static_state_;
  uint32_t instance_index_;
  uint32_t sequence_id_;
};

class OutputInterceptor : public InterceptorBase {
 public:
  // The output chosen when the settings name none (1 unless set).
  static void SetDefaultOutput(int32_t output);

  // Output = options' value_1 when it is 1 or 2, else the default; colours = flag_2.
  void OnSetup(const DataSourceSetupArgs& args) override;
  void OnStart(const DataSourceStartArgs& args) override;
  void OnStop(const DataSourceStopArgs&) override {}

  int32_t output() const { return output_; }
  bool use_colors() const { return use_colors_; }
  uint64_t start_time() const { return start_time_; }

 private:
  int32_t output_ = 1;
  bool use_colors_ = false;
  uint64_t start_time_ = 0;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_INTERCEPTOR_H_
