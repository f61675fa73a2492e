// File: tracing/client/track_event_data_source.h
//
// The track-event writing path. A site that finds its category's state byte non-zero (bit i:
// instance i wants the category) calls an entry point here with that byte as the instance
// mask; for each instance in the mask the calling thread's record is set up once (a trace
// writer from the muxer, the incremental and thread state), the sequence is reset when its
// incremental state is new or was cleared, descriptors of a named track are sent once, and the
// event is written as one packet: timestamp, type, interned category and name ids, the track,
// then the site's own fields. An event emitted while the thread is already writing one is
// dropped. Instances with an interceptor are flushed after every event.
//
//   uint8_t mask = TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load(...);
//   if (mask) TrackEventDataSource::TraceEvent(mask, kCategoryBase, "Work", kSliceBegin);
//
// Dynamic categories (names not in the table) are tested per instance against its config,
// and the answer is cached per thread until the incremental state is cleared.
//
// Thread-safety: any thread; a thread touches only its own state, the atomic state bytes and
// the instance states. No lock on the common path.

#ifndef TRACING_CLIENT_TRACK_EVENT_DATA_SOURCE_H_
#define TRACING_CLIENT_TRACK_EVENT_DATA_SOURCE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "tracing/client/data_source_base.h"
#include "tracing/client/data_source_thread_state.h"
#include "tracing/client/event_context.h"
#include "tracing/client/track.h"
#include "tracing/client/track_event_category_registry.h"
#include "tracing/client/track_event_internal.h"
#include "tracing/messages/messages.h"

namespace lumetra {

enum class TrackEventPhase : int32_t;
struct TrackEventArg;

// Event types.
inline constexpr int32_t kTypeUnspecified = 0;
inline constexpr int32_t kSliceBegin = 1;
inline constexpr int32_t kSliceEnd = 2;
inline constexpr int32_t kInstant = 3;

// The site's own fields, written after the event's header and before it is finished.
struct EventFields {
  void (*write)(EventContext& context, const void* arg) = nullptr;
  const void* arg = nullptr;
};

template <typename F>
EventFields MakeEventFields(const F& fields) {
  return {[](EventContext& context, const void* arg) { (*static_cast<const F*>(arg))(context); },
          &fields};
}

// One debug annotation, skipped when the thread state drops annotations; |write| receives an
// AnnotationValueWriter.
template <typename W>
void AddAnnotation(EventContext& context, const char* name, const W& write) {
  if (context.tls_state() && context.tls_state()->drop_annotations)
    return;
  write(AnnotationValueWriter(context.AddDebugAnnotation(name), &context));
}
void AddIntAnnotation(EventContext& context, const char* name, int64_t value);
void AddDoubleAnnotation(EventContext& context, const char* name, double value);
void AddStringAnnotation(EventContext& context, const char* name, const char* value);

// A time in microseconds of the monotonic clock as a trace timestamp on clock 3 (saturating).
TraceTimestamp MicrosecondsToTraceTimestamp(int64_t time_us);

class TrackEventDataSource : public DataSourceBase {
 public:
  // The track-event data source's type record, with static lifetime.
  static DataSourceTypeRecord* GetStaticState() {
    DataSourceTypeRecord* record = type_record_.load(std::memory_order_acquire);
    return record ? record : CreateStaticState();
  }

  // The instance's configuration (set by the instance's set-up).
  const TrackEventConfig& config() const { return config_; }
  void set_config(const TrackEventConfig& config) { config_ = config; }

  // --- The instance callbacks the muxer calls (track_event_data_source_callbacks.cc). ---
  void OnSetup(const DataSourceSetupArgs& args) override;
  void OnStart(const DataSourceStartArgs& args) override;
  // Always completes through the muxer's closure, after clearing the instance's bits.
  void OnStop(DataSourceAsyncStopArgs& args) override;
  void WillClearIncrementalState(const DataSourceClearIncrementalStateArgs& args) override;
  bool MatchesStartupConfig(const DataSourceConfig& startup_config,
                            const DataSourceConfig& service_config) override;

  // --- Entry points (the mask is the category's state byte). ---
  static void TraceEvent(uint32_t mask, const size_t& category, const char* const& name,
                         int32_t type);
  static void TraceEventOnTrack(uint32_t mask, const size_t& category, const char* const& name,
                                int32_t type, const Track& track);
  // The packet's time is |time_us| (monotonic microseconds), on |track|.
  static void TraceEventWithTimestamp(uint32_t mask, const size_t& category,
                                      const char* const& name, int32_t type, const Track& track,
                                      int64_t time_us);
  static void TraceEventWithIntArg(uint32_t mask, const size_t& category, const char* const& name,
                                   int32_t type, const char* arg_name, int32_t value);
  static void TraceEventWithStringArg(uint32_t mask, const size_t& category,
                                      const char* const& name, int32_t type, const char* arg_name,
                                      const char* value);
  // The event followed by the legacy fields of |phase| and |flags|.
  static void TraceEventLegacy(uint32_t mask, const size_t& category, const char* const& name,
                               int32_t type, char phase, uint32_t flags);
  // The general form: |timestamp| null means now; |fields| writes the site's own fields.
  static void TraceEventWithFields(uint32_t mask, const size_t& category, const char* const& name,
                                   int32_t type, const Track& track,
                                   const TraceTimestamp* timestamp, EventFields fields);
  template <typename F>
  static void TraceEventWith(uint32_t mask, size_t category, const char* name, int32_t type,
                             const F& fields, const Track& track = Track::Default()) {
    TraceEventWithFields(mask, category, name, type, track, nullptr, MakeEventFields(fields));
  }

  // A dynamic category: |mask| is the valid-instances word of the type record.
  static void TraceEventDynamic(uint32_t mask, const char* const& category_name,
                                const char* const& name, int32_t type, const Track& track,
                                EventFields fields);
  // The site test of a dynamic category: the valid-instances word.
  static uint32_t DynamicCategoryMask() {
    return GetStaticState()->static_state.valid_instances.load(std::memory_order_relaxed);
  }

  // The argument-list form of the platform library's sites (track_event.h): arguments
  // become debug annotations.
  static void TraceEvent(uint8_t instance_mask, size_t category, const char* name,
                         TrackEventPhase phase, std::vector<TrackEventArg> args = {});
  static void TraceEventOnTrack(uint8_t instance_mask, size_t category, const NamedTrack& track,
                                const char* name, TrackEventPhase phase);

  // --- The steps, for the per-site bodies and tests. ---
  static void InitInstanceThreadState(DataSourceTypeRecord* type, InstanceThreadRecord& record,
                                      DataSourceInstanceState& instance, uint32_t index);
  static EventContext WriteTrackEvent(InstanceThreadRecord& record, uint32_t index,
                                      const size_t& category, const char* const& name, int32_t type,
                                      const Track& track,
                                      const TraceTimestamp* timestamp = nullptr);
  static EventContext WriteTrackEventDynamic(InstanceThreadRecord& record, uint32_t index,
                                             const char* const& category_name,
                                             const char* const& name, int32_t type,
                                             const Track& track);
  static bool IsDynamicCategoryEnabled(InstanceThreadRecord& record, uint32_t index,
                                       const std::string& category_name);
  static void WriteTrackDescriptors(const Track& track, TraceWriterBase* writer,
                                    TrackEventIncrementalState* incr,
                                    const TrackEventThreadState& tls, TraceTimestamp timestamp);

 private:
  static DataSourceTypeRecord* CreateStaticState();

  // Set once by CreateStaticState; read on every event.
  static std::atomic<DataSourceTypeRecord*> type_record_;

  TrackEventConfig config_;
};

// Refreshes |record|'s incremental state for the instance's current generation: reused in
// place when the type record's reuse function says so, else recreated (marked cleared).
void RefreshIncrementalState(DataSourceTypeRecord* type, InstanceThreadRecord& record,
                             uint32_t index, uint32_t generation);

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_DATA_SOURCE_H_
