#include "tracing/client/track_event_data_source.h"

#include <algorithm>
#include <limits>

#include "tracing/client/tracing_muxer.h"
#include "tracing/client/track_event_legacy.h"

namespace lumetra {
namespace {

constexpr uint32_t kTrackUuidFieldId = 11;
constexpr uint32_t kDynamicCategoryFieldId = 22;

// Where the per-instance loop re-reads the instances that still want the event: a category's
// state byte, or the valid-instances word for dynamic categories.
struct MaskSource {
  const std::atomic<uint8_t>* state_byte = nullptr;
  const std::atomic<uint32_t>* valid_instances = nullptr;
  uint32_t Read() const {
    return state_byte ? state_byte->load(std::memory_order_relaxed)
                      : valid_instances->load(std::memory_order_relaxed);
  }
};

using InstanceBody = void (*)(InstanceThreadRecord& record, uint32_t index, const void* arg);

// The per-instance loop of every entry point.
void ForEachInstance(uint32_t mask, MaskSource source, InstanceBody body, const void* arg) {
  DataSourceTypeRecord* type = TrackEventDataSource::GetStaticState();
  TracingThreadState* root = DefaultTracingPlatform::GetThreadLocalObjectIfAny();
  if (!root || !root->track_event_slot.static_state) {
    if (!root)
      root = TracingMuxer::Get()->platform()->GetOrCreateThreadLocalObject();
    root->track_event_slot.static_state = type;
    root->track_event_slot.root = root;
    mask &= source.Read();
    if (mask == 0)
      return;
  }
  if (root->in_trace_point)
    return;
  root->in_trace_point = 1;
  TracingMuxer* muxer = TracingMuxer::Get();
  if (root->generation != muxer->generation())
    muxer->ReleaseStaleThreadWriters();
  DataSourceThreadSlot& slot = root->track_event_slot;
  for (uint32_t i = 0; i < kMaxDataSourceInstances; ++i) {
    if (!(mask & (1u << i)))
      continue;
    InstanceThreadRecord& record = slot.instances[i];
    if (!record.trace_writer) {
      mask &= source.Read();
      if (!(mask & (1u << i)))
        continue;
      DataSourceInstanceState& instance = type->static_state.instances[i];
      if (instance.enabled.load(std::memory_order_acquire) != 1)
        continue;
      TrackEventDataSource::InitInstanceThreadState(type, record, instance, i);
    }
    body(record, i, arg);
    if (record.has_interceptor)
      record.trace_writer->Flush(nullptr);
  }
  root->in_trace_point = 0;
}

struct EventArgs {
  const size_t* category;
  const char* const* name;
  int32_t type;
  const Track* track;
  const TraceTimestamp* timestamp;
  EventFields fields;
};

void WriteEventBody(InstanceThreadRecord& record, uint32_t index, const void* arg) {
  const auto& args = *static_cast<const EventArgs*>(arg);
  EventContext context = TrackEventDataSource::WriteTrackEvent(
      record, index, *args.category, *args.name, args.type, *args.track, args.timestamp);
  if (args.fields.write)
    args.fields.write(context, args.fields.arg);
}

struct DynamicArgs {
  const char* const* category_name;
  const char* const* name;
  int32_t type;
  const Track* track;
  EventFields fields;
};

void WriteDynamicBody(InstanceThreadRecord& record, uint32_t index, const void* arg) {
  const auto& args = *static_cast<const DynamicArgs*>(arg);
  const std::string category_name(*args.category_name);
  if (!TrackEventDataSource::IsDynamicCategoryEnabled(record, index, category_name))
    return;
  EventContext context = TrackEventDataSource::WriteTrackEventDynamic(
      record, index, *args.category_name, *args.name, args.type, *args.track);
  if (args.fields.write)
    args.fields.write(context, args.fields.arg);
}

bool InsertSorted(std::vector<uint64_t>& sorted, uint64_t value) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), value);
  if (it != sorted.end() && *it == value)
    return false;
  sorted.insert(it, value);
  return true;
}

// The common part of WriteTrackEvent and WriteTrackEventDynamic, up to the event's header.
EventContext BeginEvent(InstanceThreadRecord& record, uint32_t index, const Category* row,
                        int32_t type, const Track& track, const TraceTimestamp* timestamp) {
  const TraceTimestamp ts = timestamp ? *timestamp : TrackEventInternal::GetTraceTimestamp();
  DataSourceTypeRecord* type_record = TrackEventDataSource::GetStaticState();
  const uint32_t generation =
      type_record->static_state.instances[index].incremental_state_generation.load(
          std::memory_order_acquire);
  if (record.incremental_state_generation != generation)
    RefreshIncrementalState(type_record, record, index, generation);
  auto* incr = static_cast<TrackEventIncrementalState*>(record.incremental_state);
  auto* tls = static_cast<TrackEventThreadState*>(record.custom_tls);
  TraceWriterBase* writer = record.trace_writer.get();
  if (incr->was_cleared) {
    incr->was_cleared = 0;
    TrackEventInternal::ResetIncrementalState(writer, incr, *tls, ts);
  }
  if (track.uuid != 0)
    TrackEventDataSource::WriteTrackDescriptors(track, writer, incr, *tls, ts);
  return TrackEventInternal::NewTracePacket(writer, incr, tls, row, type, ts,
                                            &track == &Track::Default());
}

void WriteTrackField(EventContext& context, int32_t type, const Track& track) {
  if (type == kTypeUnspecified)
    context.event()->AppendVarInt(kTrackUuidFieldId, uint64_t{0});
  else if (&track != &Track::Default())
    context.event()->AppendVarInt(kTrackUuidFieldId, track.uuid);
}

}  // namespace

void AddIntAnnotation(EventContext& context, const char* name, int64_t value) {
  AddAnnotation(context, name,
                [value](AnnotationValueWriter writer) { std::move(writer).WriteInt64(value); });
}

void AddDoubleAnnotation(EventContext& context, const char* name, double value) {
  AddAnnotation(context, name,
                [value](AnnotationValueWriter writer) { std::move(writer).WriteDouble(value); });
}

void AddStringAnnotation(EventContext& context, const char* name, const char* value) {
  AddAnnotation(context, name,
                [value](AnnotationValueWriter writer) { std::move(writer).WriteString(value); });
}

TraceTimestamp MicrosecondsToTraceTimestamp(int64_t time_us) {
  int64_t ns;
  if (__builtin_mul_overflow(time_us, int64_t{1000}, &ns)) {
    ns = time_us >= 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return {kTraceClockId, static_cast<uint64_t>(ns)};
}

DataSourceTypeRecord* TrackEventDataSource::GetStaticState() {
  static DataSourceTypeRecord* const record = [] {
    auto* type = new DataSourceTypeRecord();
    type->factories.create_incremental_state = &TrackEventStateFactories::CreateIncrementalState;
    type->factories.create_custom_tls = &TrackEventStateFactories::CreateThreadState;
    return type;
  }();
  return record;
}

void TrackEventDataSource::TraceEvent(uint32_t mask, const size_t& category,
                                      const char* const& name, int32_t type) {
  TraceEventWithFields(mask, category, name, type, Track::Default(), nullptr, {});
}

void TrackEventDataSource::TraceEventOnTrack(uint32_t mask, const size_t& category,
                                             const char* const& name, int32_t type,
                                             const Track& track) {
  TraceEventWithFields(mask, category, name, type, track, nullptr, {});
}

void TrackEventDataSource::TraceEventWithTimestamp(uint32_t mask, const size_t& category,
                                                   const char* const& name, int32_t type,
                                                   const Track& track, int64_t time_us) {
  const TraceTimestamp timestamp = MicrosecondsToTraceTimestamp(time_us);
  TraceEventWithFields(mask, category, name, type, track, &timestamp, {});
}

void TrackEventDataSource::TraceEventWithIntArg(uint32_t mask, const size_t& category,
                                                const char* const& name, int32_t type,
                                                const char* arg_name, int32_t value) {
  auto fields = [arg_name, value](EventContext& context) {
    AddIntAnnotation(context, arg_name, value);
  };
  TraceEventWithFields(mask, category, name, type, Track::Default(), nullptr,
                       MakeEventFields(fields));
}

void TrackEventDataSource::TraceEventWithStringArg(uint32_t mask, const size_t& category,
                                                   const char* const& name, int32_t type,
                                                   const char* arg_name, const char* value) {
  auto fields = [arg_name, value](EventContext& context) {
    AddStringAnnotation(context, arg_name, value);
  };
  TraceEventWithFields(mask, category, name, type, Track::Default(), nullptr,
                       MakeEventFields(fields));
}

void TrackEventDataSource::TraceEventLegacy(uint32_t mask, const size_t& category,
                                            const char* const& name, int32_t type, char phase,
                                            uint32_t flags) {
  auto fields = [phase, flags](EventContext& context) {
    MaybeWriteLegacyEventFields(context, phase, flags);
  };
  TraceEventWithFields(mask, category, name, type, Track::Default(), nullptr,
                       MakeEventFields(fields));
}

void TrackEventDataSource::TraceEventWithFields(uint32_t mask, const size_t& category,
                                                const char* const& name, int32_t type,
                                                const Track& track, const TraceTimestamp* timestamp,
                                                EventFields fields) {
  const EventArgs args{&category, &name, type, &track, timestamp, fields};
  MaskSource source;
  source.state_byte = &TrackEventCategoryRegistry::Get().GetCategoryState(category);
  ForEachInstance(mask, source, &WriteEventBody, &args);
}

void TrackEventDataSource::TraceEventDynamic(uint32_t mask, const char* const& category_name,
                                             const char* const& name, int32_t type,
                                             const Track& track, EventFields fields) {
  const DynamicArgs args{&category_name, &name, type, &track, fields};
  MaskSource source;
  source.valid_instances = &GetStaticState()->static_state.valid_instances;
  ForEachInstance(mask, source, &WriteDynamicBody, &args);
}

void TrackEventDataSource::InitInstanceThreadState(DataSourceTypeRecord* type,
                                                   InstanceThreadRecord& record,
                                                   DataSourceInstanceState& instance,
                                                   uint32_t index) {
  record.muxer_id = instance.muxer_id;
  record.backend_id = instance.backend_id;
  record.backend_connection_id = instance.backend_connection_id;
  record.target_buffer = instance.target_buffer;
  record.instance_id = instance.instance_id;
  record.startup_reservation = instance.startup_target_buffer_reservation;
  record.has_interceptor = instance.interceptor_id != 0;
  record.trace_writer = TracingMuxer::Get()->CreateTraceWriter(
      &type->static_state, index, &instance, instance.buffer_exhausted_policy);
  const DataSourceThreadStateFactories& factories = type->factories;
  if (factories.create_incremental_state) {
    if (record.incremental_state && record.incremental_state_deleter)
      record.incremental_state_deleter(record.incremental_state);
    auto created = factories.create_incremental_state(&record, index, factories.user_arg);
    record.incremental_state = created.object;
    record.incremental_state_deleter = created.deleter;
    record.incremental_state_generation =
        instance.incremental_state_generation.load(std::memory_order_acquire);
  }
  if (factories.create_custom_tls) {
    if (record.custom_tls && record.custom_tls_deleter)
      record.custom_tls_deleter(record.custom_tls);
    auto created = factories.create_custom_tls(&record, index, factories.user_arg);
    record.custom_tls = created.object;
    record.custom_tls_deleter = created.deleter;
  }
}

void RefreshIncrementalState(DataSourceTypeRecord* type, InstanceThreadRecord& record,
                             uint32_t index, uint32_t generation) {
  const DataSourceThreadStateFactories& factories = type->factories;
  if (factories.reuse_incremental_state && record.incremental_state &&
      factories.reuse_incremental_state(record.incremental_state, factories.user_arg)) {
    record.incremental_state_generation = generation;
    return;
  }
  if (record.incremental_state && record.incremental_state_deleter)
    record.incremental_state_deleter(record.incremental_state);
  auto created = factories.create_incremental_state(&record, index, factories.user_arg);
  record.incremental_state = created.object;
  record.incremental_state_deleter = created.deleter;
  record.incremental_state_generation = generation;
}

EventContext TrackEventDataSource::WriteTrackEvent(InstanceThreadRecord& record, uint32_t index,
                                                   const size_t& category, const char* const& name,
                                                   int32_t type, const Track& track,
                                                   const TraceTimestamp* timestamp) {
  const Category* row = &TrackEventCategoryRegistry::Get().GetCategory(category);
  EventContext context = BeginEvent(record, index, row, type, track, timestamp);
  if (type != kSliceEnd)
    TrackEventInternal::WriteEventName(name, context);
  WriteTrackField(context, type, track);
  return context;
}

EventContext TrackEventDataSource::WriteTrackEventDynamic(InstanceThreadRecord& record,
                                                          uint32_t index,
                                                          const char* const& category_name,
                                                          const char* const& name, int32_t type,
                                                          const Track& track) {
  EventContext context = BeginEvent(record, index, nullptr, type, track, nullptr);
  if (type != kSliceEnd)
    TrackEventInternal::WriteEventName(name, context);
  if (type != kSliceEnd && type != 4) {
    const uint32_t lengths = Category::ComputeMemberLengths(category_name);
    const char* member = category_name;
    for (int k = 0; k < 4; ++k) {
      const uint32_t length = (lengths >> (8 * k)) & 0xFF;
      if (length != 0)
        context.event()->AppendBytes(kDynamicCategoryFieldId, member, length);
      // Members are separated by one comma; an empty member still takes its separator.
      const char* comma = strchr(member, ',');
      if (!comma)
        break;
      member = comma + 1;
    }
  }
  WriteTrackField(context, type, track);
  return context;
}

bool TrackEventDataSource::IsDynamicCategoryEnabled(InstanceThreadRecord& record, uint32_t index,
                                                    const std::string& category_name) {
  DataSourceTypeRecord* type = GetStaticState();
  DataSourceInstanceState& instance = type->static_state.instances[index];
  const uint32_t generation = instance.incremental_state_generation.load(std::memory_order_acquire);
  if (record.incremental_state_generation != generation)
    RefreshIncrementalState(type, record, index, generation);
  auto* incr = static_cast<TrackEventIncrementalState*>(record.incremental_state);
  auto cached = incr->dynamic_categories.find(category_name);
  if (cached != incr->dynamic_categories.end())
    return cached->second;
  if (!(type->static_state.valid_instances.load(std::memory_order_acquire) & (1u << index)))
    return false;
  std::lock_guard<std::mutex> hold(instance.lock);
  auto* data_source = static_cast<TrackEventDataSource*>(instance.data_source.get());
  if (!data_source)
    return false;
  const Category category = Category::FromDynamicName(category_name.c_str());
  const bool enabled = TrackEventInternal::IsCategoryEnabled(TrackEventCategoryRegistry::Get(),
                                                             data_source->config(), category);
  incr->dynamic_categories.emplace(category_name, enabled);
  return enabled;
}

void TrackEventDataSource::WriteTrackDescriptors(const Track& track, TraceWriterBase* writer,
                                                 TrackEventIncrementalState* incr,
                                                 const TrackEventThreadState& tls,
                                                 TraceTimestamp timestamp) {
  if (!InsertSorted(incr->seen_tracks, track.uuid))
    return;
  uint64_t parent =
      EmitTrackDescriptor(track, TrackEventInternal::StartPacket(writer, incr, tls, timestamp,
                                                                 kSequenceNeedsIncrementalState));
  while (parent != 0) {
    if (!InsertSorted(incr->seen_tracks, parent))
      return;
    TrackDescriptorRegistry::Entry entry;
    if (!TrackDescriptorRegistry::Get().Lookup(parent, &entry))
      return;
    PacketHandle packet = TrackEventInternal::StartPacket(writer, incr, tls, timestamp,
                                                          kSequenceNeedsIncrementalState);
    packet->BeginNestedMessage(60)->AppendRawBytes(entry.bytes);
    packet.Finish();
    parent = entry.parent_uuid;
  }
}

}  // namespace lumetra
