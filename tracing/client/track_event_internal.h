// File: tracing/client/track_event_internal.h
//
// `TrackEventInternal`: the process-wide object that turns an instance's `TrackEventConfig`
// into category state bits (enabled and disabled category patterns, tags, groups), keeps the
// category registries and the observers told about instance set-up, start, stop and the
// clearing of incremental state; and the packet layer of track events: packets started with a
// timestamp (a delta on the sequence's incremental clock) and sequence flags, an event's header
// (type, thread-time counter, interned category ids), its interned name, and the sequence
// reset (defaults, clock snapshot, thread and process descriptors) after a clear.
//
// Matching (IsCategoryEnabled) tries exact names, then prefixes ("toplevel*"), then wildcards
// ("*"); with no tag lists, categories tagged "slow" or "debug" are off unless named exactly.
//
// Thread-safety: EnableTracing, DisableTracing and the notifications may run on any thread
// (the muxer's); the packet functions run on the writing thread.

#ifndef TRACING_CLIENT_TRACK_EVENT_INTERNAL_H_
#define TRACING_CLIENT_TRACK_EVENT_INTERNAL_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <vector>

#include "tracing/client/event_context.h"
#include "tracing/client/trace_writer_base.h"
#include "tracing/client/track_event_category_registry.h"
#include "tracing/client/track_event_state.h"

namespace lumetra {

class DataSourceConfig;
class TrackEventConfig;

// Fields of the trace packet and of its track-event message that the packet layer writes.
namespace track_event_fields {
inline constexpr uint32_t kTimestamp = 8;
inline constexpr uint32_t kTimestampClockId = 58;
inline constexpr uint32_t kSequenceFlags = 13;
inline constexpr uint32_t kEventCategoryIids = 3;
inline constexpr uint32_t kEventType = 9;
inline constexpr uint32_t kEventNameIid = 10;
inline constexpr uint32_t kEventExtraCounterValues = 12;
}  // namespace track_event_fields

// Sequence flags of a packet.
inline constexpr uint32_t kSequenceIncrementalStateCleared = 1;
inline constexpr uint32_t kSequenceNeedsIncrementalState = 2;

struct TraceTimestamp {
  uint32_t clock_id = kIncrementalClockId;
  uint64_t value = 0;
};

// What an instance's set-up, start, stop and clear pass to observers.
struct DataSourceSetupArgs {
  const DataSourceConfig* config = nullptr;
  uint32_t backend_type = 0;
  uint32_t internal_instance_index = 0;
};
struct DataSourceStartArgs {
  uint32_t internal_instance_index = 0;
};
struct DataSourceStopArgs {
  uint32_t internal_instance_index = 0;
};
struct DataSourceClearIncrementalStateArgs {
  uint32_t internal_instance_index = 0;
};

class TrackEventObserver {
 public:
  virtual ~TrackEventObserver() = default;
  virtual void OnSetup(const DataSourceSetupArgs&) {}
  virtual void OnStart(const DataSourceStartArgs&) {}
  virtual void OnStop(const DataSourceStopArgs&) {}
  virtual void WillClearIncrementalState(const DataSourceClearIncrementalStateArgs&) {}
};

enum class MatchKind { kExact = 0, kPrefix = 1, kWildcard = 2 };

class TrackEventInternal {
 public:
  // The process-wide object; the program's category registry is registered in it.
  static TrackEventInternal& Get();

  void AddRegistry(const TrackEventCategoryRegistry* registry);
  // Attaches |observer| (not owned) to |registry| once; RemoveObserver detaches it.
  void AddObserver(const TrackEventCategoryRegistry* registry, TrackEventObserver* observer);
  void RemoveObserver(TrackEventObserver* observer);

  // Sets the instance's bit in every category |config| enables, then notifies OnSetup.
  void EnableTracing(const TrackEventConfig& config, const DataSourceSetupArgs& args);
  // Clears |instance|'s bit in every category.
  void DisableTracing(uint32_t instance);
  void OnStart(const DataSourceStartArgs& args);
  void OnStop(const DataSourceStopArgs& args);
  void WillClearIncrementalState(const DataSourceClearIncrementalStateArgs& args);

  static bool IsCategoryEnabled(const TrackEventCategoryRegistry& registry,
                                const TrackEventConfig& config, const Category& category);

  // --- The packet layer (writing thread). ---

  // (64, monotonic ns): absolute until StartPacket turns it into a delta.
  static TraceTimestamp GetTraceTimestamp();
  static uint64_t GetTimeNs();
  // Inline for the writing path: a packet on the incremental clock in nanoseconds, with time
  // going forwards, is begun here; every other form is written by StartPacketGeneral.
  static PacketHandle StartPacket(TraceWriterBase* writer, TrackEventIncrementalState* incr,
                                  const TrackEventThreadState& tls, TraceTimestamp timestamp,
                                  uint32_t sequence_flags);
  // A packet with flags 2 and the event's header; |category| may be null (dynamic events).
  static EventContext NewTracePacket(TraceWriterBase* writer, TrackEventIncrementalState* incr,
                                     TrackEventThreadState* tls, const Category* category,
                                     int32_t type, TraceTimestamp timestamp, bool on_default_track);
  static void WriteEventName(const char* name, EventContext& context);
  // The packets that open a sequence (or reopen it after a clear).
  static void ResetIncrementalState(TraceWriterBase* writer, TrackEventIncrementalState* incr,
                                    const TrackEventThreadState& tls, TraceTimestamp timestamp);

 private:
  static PacketHandle StartPacketGeneral(TraceWriterBase* writer, TrackEventIncrementalState* incr,
                                         const TrackEventThreadState& tls, TraceTimestamp timestamp,
                                         uint32_t sequence_flags);
  // Event field 12: the thread-time counter's delta (or 0 within the minimum interval).
  static void WriteThreadTime(ProtoMessage* event, TrackEventIncrementalState* incr,
                              const TrackEventThreadState& tls, TraceTimestamp timestamp);

  TrackEventInternal();
  std::vector<const TrackEventCategoryRegistry*> CopyRegistries();
  void Notify(const std::vector<const TrackEventCategoryRegistry*>& registries,
              const std::function<void(TrackEventObserver*)>& call);

  std::mutex lock_;
  std::vector<const TrackEventCategoryRegistry*> registries_;
  std::recursive_mutex observers_lock_;
  std::vector<std::pair<const TrackEventCategoryRegistry*, TrackEventObserver*>> observers_;
};

bool NameMatchesPattern(const std::string& pattern, const std::string& name, MatchKind kind);

inline __attribute__((always_inline)) PacketHandle TrackEventInternal::StartPacket(
    TraceWriterBase* writer, TrackEventIncrementalState* incr, const TrackEventThreadState& tls,
    TraceTimestamp timestamp, uint32_t sequence_flags) {
  if (timestamp.clock_id != kIncrementalClockId || tls.default_clock != kIncrementalClockId ||
      tls.time_unit_multiplier != 1 || timestamp.value < incr->last_timestamp) {
    return StartPacketGeneral(writer, incr, tls, timestamp, sequence_flags);
  }
  PacketHandle packet = writer->BeginPacket();
  packet->AppendVarInt(track_event_fields::kTimestamp, timestamp.value - incr->last_timestamp);
  incr->last_timestamp = timestamp.value;
  packet->AppendVarInt(track_event_fields::kSequenceFlags, sequence_flags);
  return packet;
}

inline __attribute__((always_inline)) EventContext TrackEventInternal::NewTracePacket(
    TraceWriterBase* writer, TrackEventIncrementalState* incr, TrackEventThreadState* tls,
    const Category* category, int32_t type, TraceTimestamp timestamp, bool on_default_track) {
  EventContext context(StartPacket(writer, incr, *tls, timestamp, kSequenceNeedsIncrementalState),
                       incr, tls);
  ProtoMessage* event = context.event();
  if (type != 0)
    event->AppendVarInt(track_event_fields::kEventType, type);
  if (on_default_track && tls->thread_time_enabled)
    WriteThreadTime(event, incr, *tls, timestamp);
  if (category && type != 2 && type != 4) {
    // One id per member, in order.
    const char* member = category->name;
    for (int k = 0; k < 4 && category->member_lengths[k] != 0; ++k) {
      event->AppendVarInt(
          track_event_fields::kEventCategoryIids,
          InternedIndex::GetEventCategory(incr, member, category->member_lengths[k]));
      member += category->member_lengths[k] + 1;
    }
  }
  return context;
}

inline __attribute__((always_inline)) void TrackEventInternal::WriteEventName(
    const char* name, EventContext& context) {
  if (name)
    context.event()->AppendVarInt(track_event_fields::kEventNameIid,
                                  InternedIndex::GetEventName(context.incremental_state(), name));
}

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_INTERNAL_H_
