/*
 * Lets trace sites emit events from a phase and a list of named arguments: each phase is mapped to
 * an event type, and each argument becomes a debug annotation. Every entry point returns at once
 * when the instance mask is 0, so a disabled category does no work. The actual writing is done by
 * `TrackEventDataSource`.
 */
#include "tracing/client/track_event.h"

namespace lumetra {
namespace {

// Any value outside the three known phases also falls through to the instant type.
int32_t TypeOf(TrackEventPhase phase) {
  switch (phase) {
    case TrackEventPhase::kBegin:
      return kSliceBegin;
    case TrackEventPhase::kEnd:
      return kSliceEnd;
    case TrackEventPhase::kInstant:
      break;
  }
  return kInstant;
}

}  // namespace

void WriteTrackEventArgs(EventContext& context, const std::vector<TrackEventArg>& args) {
  for (const TrackEventArg& arg : args) {
    // `is_double` is tested before `is_string`, so it wins if both are set. A default-constructed
    // arg is written as an empty text.
    if (arg.is_double)
      AddDoubleAnnotation(context, arg.name, arg.double_value);
    else if (arg.is_string)
      AddStringAnnotation(context, arg.name, arg.string_value.c_str());
    else
      AddIntAnnotation(context, arg.name, arg.int_value);
  }
}

void TrackEventDataSource::TraceEvent(uint8_t instance_mask, size_t category, const char* name,
                                      TrackEventPhase phase, std::vector<TrackEventArg> args) {
  if (instance_mask == 0)
    return;
  // The lambda refers to `args` by reference, and `args` lives until this function returns.
  TraceEventWith(instance_mask, category, name, TypeOf(phase),
                 [&](EventContext& context) { WriteTrackEventArgs(context, args); });
}

void TrackEventDataSource::TraceEventOnTrack(uint8_t instance_mask, size_t category,
                                             const NamedTrack& track, const char* name,
                                             TrackEventPhase phase) {
  if (instance_mask == 0)
    return;
  // The cast to `uint32_t`, together with the reordered arguments, selects the other
  // `TraceEventOnTrack` overload instead of recursing into this one.
  TraceEventOnTrack(static_cast<uint32_t>(instance_mask), category, name, TypeOf(phase), track);
}

void TraceLogMessageEvent(uint8_t instance_mask, size_t category, const char* file, int32_t line,
                          std::string_view message) {
  if (instance_mask == 0)
    return;
  // The event is an instant named "LogMessage", and its body is filled by `WriteLogMessage`.
  TrackEventDataSource::TraceEventWith(
      instance_mask, category, "LogMessage", kInstant,
      [&](EventContext& context) { WriteLogMessage(context, file, line, message); });
}

}  // namespace lumetra
