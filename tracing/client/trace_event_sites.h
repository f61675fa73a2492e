// File: tracing/client/trace_event_sites.h
//
// The forms in which the platform library's trace sites emit their events: each function
// tests its category's state byte first (inline: one load and one branch while no tracing
// instance wants the category) and only then computes and writes the event through the
// track-event writing path. Slices, instants, flows, source locations, log lines, annotations,
// legacy events, events on a given track or with their own time, and the dynamic-category
// slice of the run loop.
//
//   lumetra::TraceSliceBegin(lumetra::kCategoryBase, "LaunchProcess");
//   lumetra::TraceInstantWithFlow(lumetra::kCategoryWakeupFlow, "Signal",
//                                 lumetra::ObjectFlowId(this), lumetra::FlowDirection::kStep);
//
// Thread-safety: any thread.

#ifndef TRACING_CLIENT_TRACE_EVENT_SITES_H_
#define TRACING_CLIENT_TRACE_EVENT_SITES_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "tracing/client/trace_site_fields.h"
#include "tracing/client/track.h"
#include "tracing/client/track_event_category_registry.h"
#include "tracing/client/track_event_data_source.h"

namespace lumetra {

enum class FlowDirection { kStep, kEnd };

// The category's state byte (the instances that want it).
inline uint8_t CategoryMask(size_t category) {
  return TrackEventCategoryRegistry::Get().GetCategoryState(category).load(
      std::memory_order_relaxed);
}

inline void TraceInstantEvent(size_t category, const char* name) {
  if (const uint8_t mask = CategoryMask(category))
    TrackEventDataSource::TraceEvent(mask, category, name, kInstant);
}
inline void TraceSliceBegin(size_t category, const char* name) {
  if (const uint8_t mask = CategoryMask(category))
    TrackEventDataSource::TraceEvent(mask, category, name, kSliceBegin);
}
inline void TraceSliceEnd(size_t category) {
  if (const uint8_t mask = CategoryMask(category))
    TrackEventDataSource::TraceEvent(mask, category, nullptr, kSliceEnd);
}

// Out-of-line bodies: called only when |mask| is not 0.
namespace internal {
void WriteInstantWithFlow(uint8_t mask, size_t category, const char* name, uint64_t flow_id,
                          FlowDirection direction, int32_t type);
void WriteBeginAt(uint8_t mask, size_t category, const char* name,
                  const SourceLocationKey& location);
void WriteBeginAtInline(uint8_t mask, size_t category, const char* name, const char* file_name,
                        const char* function_name);
void WriteLogMessage(uint8_t mask, const char* file_name, int32_t line, std::string_view body);
void WriteWithInt(uint8_t mask, size_t category, const char* name, int32_t type,
                  const char* arg_name, int64_t value);
void WriteWithDouble(uint8_t mask, size_t category, const char* name, int32_t type,
                     const char* arg_name, double value);
void WriteWithTwoDoubles(uint8_t mask, size_t category, const char* name, int32_t type,
                         const char* first_name, double first, const char* second_name,
                         double second);
void WriteWithString(uint8_t mask, size_t category, const char* name, int32_t type,
                     const char* arg_name, const char* value);
void WriteLegacyCounter(uint8_t mask, size_t category, const char* name, int64_t value);
void WriteDynamicBeginWithLocation(uint32_t mask, const char* category, const char* name,
                                   const SourceLocationKey& location);
void WriteDynamicEnd(uint32_t mask, const char* category);
}  // namespace internal

// An instant (or, with |type| 1, a slice begin) carrying a flow step (field 47) or flow end
// (field 48).
inline void TraceInstantWithFlow(size_t category, const char* name, uint64_t flow_id,
                                 FlowDirection direction) {
  if (const uint8_t mask = CategoryMask(category))
    internal::WriteInstantWithFlow(mask, category, name, flow_id, direction, kInstant);
}
// A zero-length slice whose begin carries the flow.
inline void TraceZeroSliceWithFlow(size_t category, const char* name, uint64_t flow_id,
                                   FlowDirection direction) {
  if (const uint8_t mask = CategoryMask(category)) {
    internal::WriteInstantWithFlow(mask, category, name, flow_id, direction, kSliceBegin);
    TrackEventDataSource::TraceEvent(mask, category, nullptr, kSliceEnd);
  }
}

// A slice begin whose field 82 is the interned |location|.
inline void TraceSliceBeginAt(size_t category, const char* name,
                              const SourceLocationKey& location) {
  if (const uint8_t mask = CategoryMask(category))
    internal::WriteBeginAt(mask, category, name, location);
}
// A slice begin whose field 33 holds the file and function names.
inline void TraceSliceBeginAtInline(size_t category, const char* name, const char* file_name,
                                    const char* function_name) {
  if (const uint8_t mask = CategoryMask(category))
    internal::WriteBeginAtInline(mask, category, name, file_name, function_name);
}

// The "LogMessage" instant of category "log": field 21 with the (file, line) location and the
// message body, both interned.
inline void TraceLogMessage(const char* file_name, int32_t line, std::string_view body) {
  if (const uint8_t mask = CategoryMask(kCategoryLog))
    internal::WriteLogMessage(mask, file_name, line, body);
}

// Events with one or two debug annotations.
inline void TraceEventWithInt(size_t category, const char* name, int32_t type, const char* arg_name,
                              int64_t value) {
  if (const uint8_t mask = CategoryMask(category))
    internal::WriteWithInt(mask, category, name, type, arg_name, value);
}
inline void TraceEventWithDouble(size_t category, const char* name, int32_t type,
                                 const char* arg_name, double value) {
  if (const uint8_t mask = CategoryMask(category))
    internal::WriteWithDouble(mask, category, name, type, arg_name, value);
}
inline void TraceEventWithTwoDoubles(size_t category, const char* name, int32_t type,
                                     const char* first_name, double first, const char* second_name,
                                     double second) {
  if (const uint8_t mask = CategoryMask(category))
    internal::WriteWithTwoDoubles(mask, category, name, type, first_name, first, second_name,
                                  second);
}
inline void TraceEventWithString(size_t category, const char* name, int32_t type,
                                 const char* arg_name, const char* value) {
  if (const uint8_t mask = CategoryMask(category))
    internal::WriteWithString(mask, category, name, type, arg_name, value);
}

// Legacy begin and end ("B", "E", no flags: written as plain slice begin and end) and the
// legacy counter (type 0, phase "C", annotation "value").
inline void TraceLegacyBegin(size_t category, const char* name) {
  if (const uint8_t mask = CategoryMask(category))
    TrackEventDataSource::TraceEventLegacy(mask, category, name, kSliceBegin, 'B', 0);
}
inline void TraceLegacyEnd(size_t category) {
  if (const uint8_t mask = CategoryMask(category))
    TrackEventDataSource::TraceEventLegacy(mask, category, nullptr, kSliceEnd, 'E', 0);
}
inline void TraceLegacyCounter(size_t category, const char* name, int64_t value) {
  if (const uint8_t mask = CategoryMask(category))
    internal::WriteLegacyCounter(mask, category, name, value);
}

// An event on |track| (not the thread's own), now or at |time_us| of the monotonic clock.
inline void TraceOnTrack(size_t category, const char* name, int32_t type, const Track& track) {
  if (const uint8_t mask = CategoryMask(category))
    TrackEventDataSource::TraceEventOnTrack(mask, category, name, type, track);
}
inline void TraceTimedOnTrack(size_t category, const char* name, int32_t type, const Track& track,
                              int64_t time_us) {
  if (const uint8_t mask = CategoryMask(category))
    TrackEventDataSource::TraceEventWithTimestamp(mask, category, name, type, track, time_us);
}

// A slice of a dynamic category: the begin carries the "location" annotation (a dictionary
// of function name, file name and line).
inline void TraceDynamicSliceBegin(const char* category, const char* name,
                                   const SourceLocationKey& location) {
  if (const uint32_t mask = TrackEventDataSource::DynamicCategoryMask())
    internal::WriteDynamicBeginWithLocation(mask, category, name, location);
}
inline void TraceDynamicSliceEnd(const char* category) {
  if (const uint32_t mask = TrackEventDataSource::DynamicCategoryMask())
    internal::WriteDynamicEnd(mask, category);
}

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACE_EVENT_SITES_H_
