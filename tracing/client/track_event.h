// File: tracing/client/track_event.h
//
// What the platform library's trace sites include: the site forms (trace_event_sites.h) and
// the argument-list form of the entry point, for sites whose event carries a few named
// values. Every form tests the category's state byte first and writes through the
// track-event writing path (track_event_data_source.h); arguments become debug annotations.
//
//   if (uint8_t mask = lumetra::CategoryMask(category))
//     lumetra::TrackEventDataSource::TraceEvent(mask, category, "Work",
//         lumetra::TrackEventPhase::kInstant, {lumetra::TrackEventArg::Int("value", 3)});
//
// Thread-safety: any thread.

#ifndef TRACING_CLIENT_TRACK_EVENT_H_
#define TRACING_CLIENT_TRACK_EVENT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracing/client/event_context.h"
#include "tracing/client/trace_event_sites.h"
#include "tracing/client/track.h"
#include "tracing/client/track_event_data_source.h"

namespace lumetra {

// The event types of the argument-list form: instant (3), slice begin (1), slice end (2).
enum class TrackEventPhase : int32_t { kInstant = 0, kBegin = 1, kEnd = 2 };

// One named argument: a text, an integer or a double. The name is interned by its address,
// so it must be a string with static storage (a literal).
struct TrackEventArg {
  const char* name = "";
  std::string string_value;
  int64_t int_value = 0;
  bool is_string = true;
  bool is_double = false;
  double double_value = 0;

  static TrackEventArg Int(const char* name, int64_t value) { return {name, {}, value, false}; }
  static TrackEventArg Text(const char* name, std::string value) {
    return {name, std::move(value), 0, true};
  }
  static TrackEventArg Double(const char* name, double value) {
    TrackEventArg arg{name, {}, 0, false};
    arg.is_double = true;
    arg.double_value = value;
    return arg;
  }
};

// Writes |args| as debug annotations of the open event, in order.
void WriteTrackEventArgs(EventContext& context, const std::vector<TrackEventArg>& args);

// Begins an event on construction and ends it on destruction when `category` is enabled;
// the end goes to the instances that received the begin.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(size_t category, const char* name) : category_(category) {
    mask_ = CategoryMask(category);
    if (mask_)
      TrackEventDataSource::TraceEvent(mask_, category, name, kSliceBegin);
  }
  ~ScopedTraceEvent() {
    if (mask_)
      TrackEventDataSource::TraceEvent(mask_, category_, nullptr, kSliceEnd);
  }
  ScopedTraceEvent(const ScopedTraceEvent&) = delete;
  ScopedTraceEvent& operator=(const ScopedTraceEvent&) = delete;

 private:
  size_t category_;
  uint8_t mask_ = 0;
};

// The "LogMessage" instant of category |category| ("log") for the instances of
// |instance_mask|: field 21 with the interned (file, line) location and message body.
// |file| must stay valid for the process (it keys the interned location).
void TraceLogMessageEvent(uint8_t instance_mask, size_t category, const char* file, int32_t line,
                          std::string_view message);

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_H_
