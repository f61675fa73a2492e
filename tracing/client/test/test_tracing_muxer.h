// File: tracing/client/test/test_tracing_muxer.h
//
// The smallest tracing world for tests of the track-event writing path: a muxer that plays
// the instance protocol (set-up turns the config into category bits, stop clears them and
// raises the generation, a clear raises the instance's incremental-state generation) and gives
// every thread and instance a `PacketRecordingWriter`, which keeps each finished packet's
// bytes exactly as the writing path encoded them. Installed for its lifetime.
//
// Thread-safety: instances are started and stopped on the test thread; writers record under a
// lock so that events from other threads can be collected too.

#ifndef TRACING_CLIENT_TEST_TEST_TRACING_MUXER_H_
#define TRACING_CLIENT_TEST_TEST_TRACING_MUXER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tracing/client/tracing_muxer.h"
#include "tracing/client/track_event_data_source.h"
#include "tracing/client/track_event_internal.h"
#include "tracing/encoding/scattered_heap_buffer.h"
#include "tracing/messages/messages.h"

namespace lumetra::test {

// The packets one instance received, in writing order (all threads); sequences[i] names the
// writer (one per thread) that wrote packets[i]. Owned by the muxer and shared with every
// writer made for it: a thread keeps its writer until its next trace point or its end, which
// may come after the muxer (usually a test's local) is gone.
struct PacketLog : std::enable_shared_from_this<PacketLog> {
  std::mutex lock;
  std::vector<std::string> packets;
  std::vector<int> sequences;
  int next_sequence = 0;
  int flushes = 0;
  int writers_created = 0;
  int writers_destroyed = 0;

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> result;
    result.swap(packets);
    sequences.clear();
    return result;
  }
  // The packets grouped by writer, each group in writing order.
  std::vector<std::vector<std::string>> TakeSequences() {
    std::lock_guard<std::mutex> hold(lock);
    std::map<int, std::vector<std::string>> groups;
    for (size_t i = 0; i < packets.size(); ++i)
      groups[sequences[i]].push_back(std::move(packets[i]));
    packets.clear();
    sequences.clear();
    std::vector<std::vector<std::string>> result;
    for (auto& [sequence, group] : groups)
      result.push_back(std::move(group));
    return result;
  }
};

class PacketRecordingWriter : public TraceWriterBase, public FinalizationListener {
 public:
  // |log| must be a muxer's log (owned by a shared pointer).
  explicit PacketRecordingWriter(PacketLog* log) : log_(log->shared_from_this()) {
    std::lock_guard<std::mutex> hold(log_->lock);
    ++log_->writers_created;
    sequence_ = log_->next_sequence++;
  }
  ~PacketRecordingWriter() override {
    std::lock_guard<std::mutex> hold(log_->lock);
    ++log_->writers_destroyed;
  }

  PacketHandle BeginPacket() override {
    buffer_ = std::make_unique<HeapBufferedProtoMessage>();
    return {buffer_->get(), this};
  }
  void FinalizeCurrentPacket() override {}
  void Flush(std::function<void()> callback) override {
    {
      std::lock_guard<std::mutex> hold(log_->lock);
      ++log_->flushes;
    }
    if (callback)
      callback();
  }
  uint64_t BytesWritten() const override { return bytes_written_; }
  uint64_t DropCount() const override { return 0; }

  void OnFinalized(ProtoMessage*) override {
    std::string bytes = buffer_->SerializeAsString();
    bytes_written_ += bytes.size();
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->packets.push_back(std::move(bytes));
    log_->sequences.push_back(sequence_);
  }

 private:
  const std::shared_ptr<PacketLog> log_;
  int sequence_ = 0;
  std::unique_ptr<HeapBufferedProtoMessage> buffer_;
  uint64_t bytes_written_ = 0;
};

class TestTracingMuxer : public TracingMuxer {
 public:
  TestTracingMuxer() : TracingMuxer(DefaultTracingPlatform::Get()), install_(this) {
    for (std::shared_ptr<PacketLog>& log : logs_)
      log = std::make_shared<PacketLog>();
    static std::atomic<uint32_t> muxers{0};
    muxer_id_ = muxers.fetch_add(1) + 1;
    set_generation(muxer_id_ << 16);
  }
  ~TestTracingMuxer() override {
    for (uint32_t i = 0; i < kMaxDataSourceInstances; ++i) {
      if (running_[i])
        StopInstance(i);
    }
    ReleaseStaleThreadWriters();
  }

  // Sets instance |index| up with |config| and starts it; a non-zero |interceptor_id| marks
  // the instance as intercepted (its writers come from interceptor_writer_factory when set).
  void StartInstance(uint32_t index, const TrackEventConfig& config, uint32_t interceptor_id = 0) {
    static std::atomic<uint64_t> instance_ids{0};
    DataSourceTypeRecord* type = TrackEventDataSource::GetStaticState();
    DataSourceInstanceState& instance = type->static_state.instances[index];
    auto data_source = std::make_shared<TrackEventDataSource>();
    data_source->set_config(config);
    {
      std::lock_guard<std::mutex> hold(instance.lock);
      instance.data_source = data_source;
    }
    instance.muxer_id = muxer_id_;
    instance.backend_id = 1;
    instance.backend_connection_id = 1;
    instance.target_buffer = static_cast<uint16_t>(index);
    instance.instance_id = instance_ids.fetch_add(1) + 1;
    instance.interceptor_id = interceptor_id;
    instance.buffer_exhausted_policy = 1;
    type->static_state.valid_instances.fetch_or(1u << index);
    DataSourceSetupArgs setup;
    setup.internal_instance_index = index;
    TrackEventInternal::Get().EnableTracing(config, setup);
    instance.enabled.store(1, std::memory_order_release);
    TrackEventInternal::Get().OnStart(DataSourceStartArgs{index});
    running_[index] = true;
  }

  void StopInstance(uint32_t index) {
    DataSourceTypeRecord* type = TrackEventDataSource::GetStaticState();
    DataSourceInstanceState& instance = type->static_state.instances[index];
    TrackEventInternal::Get().OnStop(DataSourceStopArgs{index});
    TrackEventInternal::Get().DisableTracing(index);
    instance.enabled.store(0, std::memory_order_release);
    type->static_state.valid_instances.fetch_and(~(1u << index));
    {
      std::lock_guard<std::mutex> hold(instance.lock);
      instance.data_source.reset();
    }
    instance.interceptor_id = 0;
    running_[index] = false;
    set_generation(generation() + 1);
  }

  // As the service's request to clear incremental state.
  void ClearIncrementalState(uint32_t index) {
    TrackEventDataSource::GetStaticState()
        ->static_state.instances[index]
        .incremental_state_generation.fetch_add(1);
  }

  PacketLog& log(uint32_t index) { return *logs_[index]; }

  // Writers for instances with an interceptor come from here when set.
  std::function<std::unique_ptr<TraceWriterBase>(uint32_t index)> interceptor_writer_factory;

  std::unique_ptr<TraceWriterBase> CreateTraceWriter(DataSourceStaticState*, uint32_t index,
                                                     DataSourceInstanceState* instance,
                                                     uint32_t) override {
    if (instance->interceptor_id != 0 && interceptor_writer_factory)
      return interceptor_writer_factory(index);
    return std::make_unique<PacketRecordingWriter>(logs_[index].get());
  }
  void ReleaseStaleThreadWriters() override {
    ReleaseStaleRecords(platform()->GetOrCreateThreadLocalObject(), generation());
  }

 private:
  uint32_t muxer_id_;
  ScopedTracingMuxerForTesting install_;
  std::shared_ptr<PacketLog> logs_[kMaxDataSourceInstances];
  bool running_[kMaxDataSourceInstances] = {};
};

// A config that enables exactly |categories| (and nothing else).
inline TrackEventConfig ConfigEnabling(std::vector<std::string> categories) {
  TrackEventConfig config;
  config.add_disabled_categories("*");
  for (std::string& category : categories)
    config.add_enabled_categories(std::move(category));
  return config;
}

// The packets as a trace (each one field 1 of the trace), for protoc --decode_raw.
inline std::string AsTrace(const std::vector<std::string>& packets) {
  HeapBufferedProtoMessage trace;
  for (const std::string& packet : packets)
    trace->AppendString(1, packet);
  return trace.SerializeAsString();
}

}  // namespace lumetra::test

#endif  // TRACING_CLIENT_TEST_TEST_TRACING_MUXER_H_
