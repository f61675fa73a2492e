// Track-event emission for the trace sites of the platform library.
//
// A site first tests its category's state byte (track_event_category_registry.h) and calls
// in here only when the byte is not 0. Events go to the sink that a tracing session installs
// with SetTrackEventSink(); with no sink they are dropped. The sink pointer is published
// atomically; a sink must stay alive while installed and accept events from any thread.

#ifndef TRACING_CLIENT_TRACK_EVENT_H_
#define TRACING_CLIENT_TRACK_EVENT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracing/client/track.h"
#include "tracing/client/track_event_data_source.h"

namespace lumetra {

enum class TrackEventPhase : int32_t { kInstant = 0, kBegin = 1, kEnd = 2 };

// One argument of an event: a name and either a text or an integer value.
struct TrackEventArg {
  std::string name;
  std::string string_value;
  int64_t int_value = 0;
  bool is_string = true;
};

// One event as handed to the sink.
struct TrackEvent {
  size_t category = 0;
  std::string name;  // Empty for a slice end.
  TrackEventPhase phase = TrackEventPhase::kInstant;
  std::vector<TrackEventArg> args;
  // The named track the event is on (its uuid); 0 for the calling thread's track.
  uint64_t track_id = 0;
};

// Receives the events of every enabled site; installed by a tracing session.
class TrackEventSink {
 public:
  virtual ~TrackEventSink() = default;
  virtual void OnTrackEvent(const TrackEvent& event) = 0;
};

// Installs `sink` (or none with null) and returns the previous one.
TrackEventSink* SetTrackEventSink(TrackEventSink* sink);

// Writes a dictionary of named values (the trace form of a Location and similar records).
// An entry is closed when the next one begins.
class TracedValueWriter {
 public:
  // Begins the entry `name`.
  void BeginEntry(const char* name);
  // Sets the current entry's value; a null text is written as an empty text.
  void WriteString(const char* value);
  void WriteInt(int32_t value);

  const std::vector<TrackEventArg>& entries() const { return entries_; }

 private:
  std::vector<TrackEventArg> entries_;
};

// Begins an event on construction and ends it on destruction when `category` is enabled.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(size_t category, const char* name);
  ~ScopedTraceEvent();
  ScopedTraceEvent(const ScopedTraceEvent&) = delete;
  ScopedTraceEvent& operator=(const ScopedTraceEvent&) = delete;

 private:
  size_t category_;
  bool began_ = false;
};

// Writes the instant event "LogMessage" with the arguments "src_file", "line_number" and
// "message" into the instances of `instance_mask`.
void TraceLogMessageEvent(uint8_t instance_mask, size_t category, std::string_view file,
                          int32_t line, std::string_view message);

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_H_
