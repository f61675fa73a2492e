#include "tracing/client/track_event.h"

#include <atomic>

#include "tracing/client/track_event_category_registry.h"

namespace lumetra {
namespace {

std::atomic<TrackEventSink*> g_sink{nullptr};

TrackEventArg StringArg(const char* name, std::string_view value) {
  TrackEventArg arg;
  arg.name = name;
  arg.string_value.assign(value.data(), value.size());
  return arg;
}

TrackEventArg IntArg(const char* name, int64_t value) {
  TrackEventArg arg;
  arg.name = name;
  arg.int_value = value;
  arg.is_string = false;
  return arg;
}

}  // namespace

TrackEventSink* SetTrackEventSink(TrackEventSink* sink) {
  return g_sink.exchange(sink, std::memory_order_acq_rel);
}

void TracedValueWriter::BeginEntry(const char* name) {
  TrackEventArg arg;
  arg.name = name ? name : "";
  entries_.push_back(std::move(arg));
}

void TracedValueWriter::WriteString(const char* value) {
  if (entries_.empty())
    BeginEntry("");
  entries_.back().string_value = value ? value : "";
  entries_.back().is_string = true;
}

void TracedValueWriter::WriteInt(int32_t value) {
  if (entries_.empty())
    BeginEntry("");
  entries_.back().int_value = value;
  entries_.back().is_string = false;
}

void TrackEventDataSource::TraceEvent(uint8_t instance_mask, size_t category, const char* name,
                                      TrackEventPhase phase, std::vector<TrackEventArg> args) {
  if (instance_mask == 0)
    return;
  TrackEventSink* sink = g_sink.load(std::memory_order_acquire);
  if (!sink)
    return;
  TrackEvent event;
  event.category = category;
  if (name)
    event.name = name;
  event.phase = phase;
  event.args = std::move(args);
  sink->OnTrackEvent(event);
}

void TrackEventDataSource::TraceEventOnTrack(uint8_t instance_mask, size_t category,
                                             const NamedTrack& track, const char* name,
                                             TrackEventPhase phase) {
  if (instance_mask == 0)
    return;
  TrackEventSink* sink = g_sink.load(std::memory_order_acquire);
  if (!sink)
    return;
  TrackEvent event;
  event.category = category;
  if (name)
    event.name = name;
  event.phase = phase;
  event.track_id = track.uuid;
  sink->OnTrackEvent(event);
}

ScopedTraceEvent::ScopedTraceEvent(size_t category, const char* name) : category_(category) {
  uint8_t mask =
      TrackEventCategoryRegistry::Get().GetCategoryState(category).load(std::memory_order_relaxed);
  if (mask == 0)
    return;
  began_ = true;
  TrackEventDataSource::TraceEvent(mask, category, name, TrackEventPhase::kBegin);
}

ScopedTraceEvent::~ScopedTraceEvent() {
  if (!began_)
    return;
  // The end goes to the instances that saw the begin, also when the category was turned
  // off in between, so that no slice is left open.
  uint8_t mask =
      TrackEventCategoryRegistry::Get().GetCategoryState(category_).load(std::memory_order_relaxed);
  TrackEventDataSource::TraceEvent(mask ? mask : 0xFF, category_, nullptr, TrackEventPhase::kEnd);
}

void TraceLogMessageEvent(uint8_t instance_mask, size_t category, std::string_view file,
                          int32_t line, std::string_view message) {
  std::vector<TrackEventArg> args;
  args.push_back(StringArg("src_file", file));
  args.push_back(IntArg("line_number", line));
  args.push_back(StringArg("message", message));
  TrackEventDataSource::TraceEvent(instance_mask, category, "LogMessage", TrackEventPhase::kInstant,
                                   std::move(args));
}

}  // namespace lumetra
