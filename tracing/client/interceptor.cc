/*
 * Hands a data-source instance's packets to an in-process interceptor instead of a tracing
 * service. Each InterceptorTraceWriter builds one packet at a time in its own heap buffer. The
 * previous packet is delivered when the next BeginPacket starts or when Flush runs, and the
 * interceptor's packet callback gets the bytes and the thread's interceptor state. The
 * OutputInterceptor settings are read in OnSetup, and OnStart records the start time.
 */
#include "tracing/client/interceptor.h"

#include <atomic>
#include <vector>

#include "tracing/messages/messages.h"

namespace lumetra {
namespace {

constexpr uint32_t kSequenceIdFieldId = 10;

// Counts up from 1 across every writer in the process, so no two writers share a sequence id.
std::atomic<uint32_t> g_next_sequence_id{1};
// Read by OnSetup whenever the settings name no output of 1 or 2.
std::atomic<int32_t> g_default_output{1};

}  // namespace

InterceptorTraceWriter::InterceptorTraceWriter(
    std::unique_ptr<InterceptorBase::ThreadLocalState> thread_state,
    InterceptorBase::TracePacketCallback packet_callback, DataSourceStaticState* static_state,
    uint32_t instance_index)
    : thread_state_(std::move(thread_state)),
      packet_callback_(packet_callback),
      buffer_(kSliceSize, kSliceSize),
      static_state_(static_state),
      instance_index_(instance_index),
      sequence_id_(g_next_sequence_id.fetch_add(1, std::memory_order_relaxed)) {}

InterceptorTraceWriter::~InterceptorTraceWriter() = default;

PacketHandle InterceptorTraceWriter::BeginPacket() {
  // Delivers the packet still in the buffer first, so the buffer only ever holds the packet being
  // started.
  Flush(nullptr);
  buffer_->AppendVarInt(kSequenceIdFieldId, sequence_id_);
  return {buffer_.get(), nullptr};
}

void InterceptorTraceWriter::Flush(std::function<void()> callback) {
  if (buffer_->size() > 0) {
    buffer_->Finalize();
    // A packet larger than one slice comes back as several ranges, for example 10000 bytes over
    // 4096-byte slices.
    const std::vector<ContiguousMemoryRange> ranges = buffer_.GetRanges();
    std::vector<uint8_t> stitched;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    // A single range is passed without copying; only multi-slice packets pay for the stitched
    // copy.
    if (ranges.size() == 1) {
      data = ranges[0].begin;
      size = ranges[0].size();
    } else {
      for (const ContiguousMemoryRange& range : ranges)
        stitched.insert(stitched.end(), range.begin, range.end);
      data = stitched.data();
      size = stitched.size();
    }
    bytes_written_ += size;
    InterceptorBase::TracePacketCallbackArgs args;
    args.static_state = static_state_;
    args.instance_index = instance_index_;
    args.packet_data = data;
    args.packet_size = size;
    args.thread_state = thread_state_.get();
    packet_callback_(args);
    // The delivered bytes are only valid during the callback: Reset reuses the buffer and the
    // stitched vector dies at scope end.
    buffer_.Reset();
  }
  // The callback runs even when nothing was buffered.
  if (callback)
    callback();
}

void OutputInterceptor::SetDefaultOutput(int32_t output) {
  g_default_output.store(output, std::memory_order_relaxed);
}

void OutputInterceptor::OnSetup(const DataSourceSetupArgs& args) {
  const InterceptorOptions& options = args.config->interceptor().options();
  output_ = (options.value_1() == 1 || options.value_1() == 2)
                ? options.value_1()
                : g_default_output.load(std::memory_order_relaxed);
  use_colors_ = options.has_flag_2() ? options.flag_2() : false;
}

void OutputInterceptor::OnStart(const DataSourceStartArgs&) {
  start_time_ = TrackEventInternal::GetTimeNs();
}

}  // namespace lumetra
