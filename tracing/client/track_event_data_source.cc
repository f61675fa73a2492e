/*
 * Writes track events for every tracing instance named in a caller's mask, one packet per
 * instance, on the calling thread. Each entry point builds a MaskSource and an event body, and
 * ForEachInstance walks the mask's bits. For each instance it sets up the thread's record on first
 * use, skips the event if the thread is already inside one, and runs the body. The body
 * (WriteEvent or WriteDynamicBody) refreshes or resets the sequence's incremental state in
 * BeginEvent, sends a named track's descriptors once, then writes the header and the site's
 * fields. Dynamic category names are checked against each instance's config and the answer is
 * cached in the incremental state. LastErrorKeeper guards the rare set-up and reset steps so that
 * a trace site never changes the Windows last-error value.
 */
#include "tracing/client/track_event_data_source.h"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "tracing/client/tracing_muxer.h"
#include "tracing/client/track_event_legacy.h"

namespace lumetra {
namespace {

// Field numbers on the event message: the track uuid is appended under the first, each member of a
// dynamic category name under the second.
constexpr uint32_t kTrackUuidFieldId = 11;
constexpr uint32_t kDynamicCategoryFieldId = 22;

// Where the per-instance loop re-reads the instances that still want the event: a category's
// state byte, or the valid-instances word for dynamic categories.
struct MaskSource {
  const std::atomic<uint8_t>* state_byte = nullptr;
  const std::atomic<uint32_t>* valid_instances = nullptr;
  // Uses the state byte when it is set, otherwise the valid-instances word, so callers set exactly
  // one of the two pointers. Reads are relaxed because a stale bit only lets one extra set-up
  // check run.
  uint32_t Read() const {
    return state_byte ? state_byte->load(std::memory_order_relaxed)
                      : valid_instances->load(std::memory_order_relaxed);
  }
};

// Keeps the thread's last error across the writing path's rare steps (the set-up of the
// thread's state and records, the release of stale records, the refresh and reset of the
// sequence, a new track's descriptors), so that a trace site between a failing call and its
// GetLastError leaves the answer alone. The common path calls nothing that sets it.
class LastErrorKeeper {
 public:
  // Captures the error when it is constructed and restores it when its scope ends, so it must be
  // declared in the same block as the calls it shields and before them.
  LastErrorKeeper() : error_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(error_); }
  // Not copyable, so the saved error is restored exactly once.
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  const DWORD error_;
};

// The per-instance loop of every entry point. Inlined into each entry point with its body, so
// that an event costs no call between the site's entry and the packet writing.
template <typename Body>
inline __attribute__((always_inline)) void ForEachInstance(DataSourceTypeRecord* type,
                                                           uint32_t mask, MaskSource source,
                                                           const Body& body) {
  // Fetches the thread's state without creating it, which keeps the common path free of allocation
  // and of calls that set the last error.
  TracingThreadState* root = DefaultTracingPlatform::GetThreadLocalObjectIfAny();
  // Slow path: either the thread has no state yet, or its track-event slot has not been bound to
  // this type record. Both get the slot bound. The mask is then re-read, because an instance may
  // have stopped while the set-up ran, and the site's copy of the mask could be stale.
  if (__builtin_expect(!root || !root->track_event_slot.static_state, 0)) {
    if (!root) {
      LastErrorKeeper keep_last_error;
      root = TracingMuxer::Get()->platform()->GetOrCreateThreadLocalObject();
    }
    root->track_event_slot.static_state = type;
    root->track_event_slot.root = root;
    mask &= source.Read();
    // This return comes before in_trace_point is set, so there is nothing to undo.
    if (mask == 0)
      return;
  }
  // Re-entrancy guard: an event emitted while this thread is writing one, for example from a
  // fields callback or a factory, is dropped rather than nested. The flag is cleared at the end of
  // the loop.
  if (root->in_trace_point)
    return;
  root->in_trace_point = 1;
  TracingMuxer* muxer = TracingMuxer::Get();
  // When the thread's generation differs from the muxer's, the muxer's stale writers are released
  // before any record's writer is used.
  if (__builtin_expect(root->generation != muxer->generation(), 0)) {
    LastErrorKeeper keep_last_error;
    muxer->ReleaseStaleThreadWriters();
  }
  DataSourceThreadSlot& slot = root->track_event_slot;
  // The set bits in increasing order; a bit cleared by a re-read of the mask is skipped.
  for (uint32_t pending = mask & ((1u << kMaxDataSourceInstances) - 1); pending;
       pending &= pending - 1) {
    // Example: for mask 0b1010, pending yields i = 1 and then i = 3, because each pass clears the
    // lowest set bit with pending & (pending - 1).
    const uint32_t i = static_cast<uint32_t>(__builtin_ctz(pending));
    // A re-read on an earlier pass may have cleared this bit in mask, while pending still holds
    // it.
    if (!(mask & (1u << i)))
      continue;
    InstanceThreadRecord& record = slot.instances[i];
    // This is the first event for this instance on this thread. The mask is re-read, and the
    // instance must be fully enabled (value 1, acquire) before its writer and states are created.
    if (__builtin_expect(!record.trace_writer, 0)) {
      mask &= source.Read();
      if (!(mask & (1u << i)))
        continue;
      DataSourceInstanceState& instance = type->static_state.instances[i];
      if (instance.enabled.load(std::memory_order_acquire) != 1)
        continue;
      LastErrorKeeper keep_last_error;
      TrackEventDataSource::InitInstanceThreadState(type, record, instance, i);
    }
    body(record, i);
    // With an interceptor, each event is flushed at once rather than left in the writer's chunk.
    if (record.has_interceptor)
      record.trace_writer->Flush(nullptr);
  }
  root->in_trace_point = 0;
}

// Carries the addresses of TraceEventDynamic's reference parameters so the loop body can capture
// one object by reference. It is valid only for that call.
struct DynamicArgs {
  const char* const* category_name;
  const char* const* name;
  int32_t type;
  const Track* track;
  EventFields fields;
};

void WriteDynamicBody(InstanceThreadRecord& record, uint32_t index, const DynamicArgs& args) {
  // The name is copied into a std::string because it is the key of the per-thread dynamic category
  // cache.
  const std::string category_name(*args.category_name);
  if (!TrackEventDataSource::IsDynamicCategoryEnabled(record, index, category_name))
    return;
  EventContext context = TrackEventDataSource::WriteTrackEventDynamic(
      record, index, *args.category_name, *args.name, args.type, *args.track);
  if (args.fields.write)
    args.fields.write(context, args.fields.arg);
}

// Keeps |sorted| ascending and without duplicates, and returns whether |value| was new. Example:
// {3, 7} plus 5 gives {3, 5, 7} and true; adding 7 leaves it unchanged and returns false.
bool InsertSorted(std::vector<uint64_t>& sorted, uint64_t value) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), value);
  if (it != sorted.end() && *it == value)
    return false;
  sorted.insert(it, value);
  return true;
}

// The common part of WriteTrackEvent and WriteTrackEventDynamic, up to the event's header.
inline __attribute__((always_inline)) EventContext BeginEvent(DataSourceTypeRecord* type_record,
                                                              InstanceThreadRecord& record,
                                                              uint32_t index, const Category* row,
                                                              int32_t type, const Track& track,
                                                              const TraceTimestamp* timestamp) {
  // A null timestamp means the event is stamped now. It is taken before any refresh, so that the
  // reset and descriptor packets share the event's time.
  const TraceTimestamp ts = timestamp ? *timestamp : TrackEventInternal::GetTraceTimestamp();
  const uint32_t generation =
      type_record->static_state.instances[index].incremental_state_generation.load(
          std::memory_order_acquire);
  // The instance's generation has moved past the one this thread's incremental state was made for.
  // The state is reused or recreated before it is read below.
  if (__builtin_expect(record.incremental_state_generation != generation, 0)) {
    LastErrorKeeper keep_last_error;
    RefreshIncrementalState(type_record, record, index, generation);
  }
  auto* incr = static_cast<TrackEventIncrementalState*>(record.incremental_state);
  auto* tls = static_cast<TrackEventThreadState*>(record.custom_tls);
  TraceWriterBase* writer = record.trace_writer.get();
  // The flag is cleared before the reset so that one reset serves the sequence. The reset writes
  // the sequence's opening packets with the event's timestamp.
  if (__builtin_expect(incr->was_cleared, 0)) {
    // The thread's track descriptor asks the system for the thread's name.
    LastErrorKeeper keep_last_error;
    incr->was_cleared = 0;
    TrackEventInternal::ResetIncrementalState(writer, incr, *tls, ts);
  }
  // A track with uuid zero sends no descriptors.
  if (track.uuid != 0)
    TrackEventDataSource::WriteTrackDescriptors(track, writer, incr, *tls, ts);
  // The last argument tests the default track by identity, not by uuid.
  return TrackEventInternal::NewTracePacket(writer, incr, tls, row, type, ts,
                                            &track == &Track::Default());
}

// An unspecified type always writes uuid zero. The default track, matched by address, writes no
// track field. Any other track writes its uuid, even a copy of the default track.
inline __attribute__((always_inline)) void WriteTrackField(EventContext& context, int32_t type,
                                                           const Track& track) {
  if (type == kTypeUnspecified)
    context.event()->AppendVarInt(kTrackUuidFieldId, uint64_t{0});
  else if (&track != &Track::Default())
    context.event()->AppendVarInt(kTrackUuidFieldId, track.uuid);
}

// WriteTrackEvent's steps, inlined into the entry points.
inline __attribute__((always_inline)) EventContext WriteEvent(DataSourceTypeRecord* type_record,
                                                              InstanceThreadRecord& record,
                                                              uint32_t index, size_t category,
                                                              const char* name, int32_t type,
                                                              const Track& track,
                                                              const TraceTimestamp* timestamp) {
  // The category's registry row is passed to the packet for interning its name.
  const Category* row = &TrackEventCategoryRegistry::Get().GetCategory(category);
  EventContext context = BeginEvent(type_record, record, index, row, type, track, timestamp);
  // Slice ends carry no name; the end is matched to its begin on the track.
  if (type != kSliceEnd)
    TrackEventInternal::WriteEventName(name, context);
  WriteTrackField(context, type, track);
  return context;
}

// The loop with the event body of the entry points of a category in the table.
inline __attribute__((always_inline)) void TraceTableEvent(uint32_t mask, size_t category,
                                                           const char* name, int32_t type,
                                                           const Track& track,
                                                           const TraceTimestamp* timestamp,
                                                           EventFields fields) {
  DataSourceTypeRecord* type_record = TrackEventDataSource::GetStaticState();
  MaskSource source;
  // The category's own state byte is the re-read source, so a category disabled mid-loop drops out
  // for instances not yet set up.
  source.state_byte = &TrackEventCategoryRegistry::Get().GetCategoryState(category);
  // Captures by reference and runs only inside ForEachInstance, before this call returns.
  auto body = [&](InstanceThreadRecord & record, uint32_t index) __attribute__((always_inline)) {
    EventContext context =
        WriteEvent(type_record, record, index, category, name, type, track, timestamp);
    if (fields.write)
      fields.write(context, fields.arg);
  };
  ForEachInstance(type_record, mask, source, body);
}

}  // namespace

// Each typed helper wraps its value in a lambda for AddAnnotation, which skips the annotation when
// the thread state drops annotations.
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
  // Saturates instead of wrapping. Example: 2^62 us overflows and becomes INT64_MAX ns. A negative
  // result keeps its bit pattern in the unsigned field, so -1 us becomes 2^64 - 1000.
  if (__builtin_mul_overflow(time_us, int64_t{1000}, &ns)) {
    ns = time_us >= 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return {kTraceClockId, static_cast<uint64_t>(ns)};
}

// Null until CreateStaticState publishes the record. GetStaticState reads it with acquire to pair
// with that release.
std::atomic<DataSourceTypeRecord*> TrackEventDataSource::type_record_{nullptr};

DataSourceTypeRecord* TrackEventDataSource::CreateStaticState() {
  // The function-local static is initialized once even when several threads race here. Each caller
  // gets the same record, and the later stores repeat the same pointer. The record is never freed.
  static DataSourceTypeRecord* const record = [] {
    auto* type = new DataSourceTypeRecord();
    type->factories.create_incremental_state = &TrackEventStateFactories::CreateIncrementalState;
    type->factories.create_custom_tls = &TrackEventStateFactories::CreateThreadState;
    return type;
  }();
  type_record_.store(record, std::memory_order_release);
  return record;
}

void TrackEventDataSource::TraceEvent(uint32_t mask, const size_t& category,
                                      const char* const& name, int32_t type) {
  TraceTableEvent(mask, category, name, type, Track::Default(), nullptr, {});
}

void TrackEventDataSource::TraceEventOnTrack(uint32_t mask, const size_t& category,
                                             const char* const& name, int32_t type,
                                             const Track& track) {
  // Every table-category entry point ends in TraceTableEvent, and only the arguments differ.
  TraceEventWithFields(mask, category, name, type, track, nullptr, {});
}

void TrackEventDataSource::TraceEventWithTimestamp(uint32_t mask, const size_t& category,
                                                   const char* const& name, int32_t type,
                                                   const Track& track, int64_t time_us) {
  // The converted timestamp lives on this frame, and its address is used by every instance's
  // packet.
  const TraceTimestamp timestamp = MicrosecondsToTraceTimestamp(time_us);
  TraceEventWithFields(mask, category, name, type, track, &timestamp, {});
}

void TrackEventDataSource::TraceEventWithIntArg(uint32_t mask, const size_t& category,
                                                const char* const& name, int32_t type,
                                                const char* arg_name, int32_t value) {
  // MakeEventFields keeps the address of this stack lambda. That address stays valid because every
  // instance is written before the call returns.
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
  TraceTableEvent(mask, category, name, type, track, timestamp, fields);
}

void TrackEventDataSource::TraceEventDynamic(uint32_t mask, const char* const& category_name,
                                             const char* const& name, int32_t type,
                                             const Track& track, EventFields fields) {
  // Only addresses are stored; the loop reads through them per instance.
  const DynamicArgs args{&category_name, &name, type, &track, fields};
  DataSourceTypeRecord* type_record = GetStaticState();
  MaskSource source;
  // Dynamic categories have no state byte, so the re-read source is the type record's
  // valid-instances word.
  source.valid_instances = &type_record->static_state.valid_instances;
  ForEachInstance(type_record, mask, source, [&args](InstanceThreadRecord& record, uint32_t index) {
    WriteDynamicBody(record, index, args);
  });
}

void TrackEventDataSource::InitInstanceThreadState(DataSourceTypeRecord* type,
                                                   InstanceThreadRecord& record,
                                                   DataSourceInstanceState& instance,
                                                   uint32_t index) {
  // Copies the instance's identity onto the thread's record so that later events read it without
  // touching the shared instance state.
  record.muxer_id = instance.muxer_id;
  record.backend_id = instance.backend_id;
  record.backend_connection_id = instance.backend_connection_id;
  record.target_buffer = instance.target_buffer;
  record.instance_id = instance.instance_id;
  record.startup_reservation = instance.startup_target_buffer_reservation;
  // A nonzero interceptor id makes ForEachInstance flush after every event.
  record.has_interceptor = instance.interceptor_id != 0;
  record.trace_writer = TracingMuxer::Get()->CreateTraceWriter(
      &type->static_state, index, &instance, instance.buffer_exhausted_policy);
  const DataSourceThreadStateFactories& factories = type->factories;
  if (factories.create_incremental_state) {
    // A record that is set up again frees its previous state through the deleter that came with it
    // before replacing it.
    if (record.incremental_state && record.incremental_state_deleter)
      record.incremental_state_deleter(record.incremental_state);
    auto created = factories.create_incremental_state(&record, index, factories.user_arg);
    record.incremental_state = created.object;
    record.incremental_state_deleter = created.deleter;
    // Records the generation the new state belongs to, so the next BeginEvent does not refresh it
    // at once.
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
  // Reuse keeps the same object and only moves the generation. Otherwise the old object is freed
  // and a new one is created for the generation.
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
  // The same steps the entry points inline, offered for per-site bodies.
  return WriteEvent(GetStaticState(), record, index, category, name, type, track, timestamp);
}

EventContext TrackEventDataSource::WriteTrackEventDynamic(InstanceThreadRecord& record,
                                                          uint32_t index,
                                                          const char* const& category_name,
                                                          const char* const& name, int32_t type,
                                                          const Track& track) {
  // Dynamic events have no registry row and are always stamped now.
  EventContext context = BeginEvent(GetStaticState(), record, index, nullptr, type, track, nullptr);
  if (type != kSliceEnd)
    TrackEventInternal::WriteEventName(name, context);
  if (type != kSliceEnd && type != 4) {
    // Byte k of |lengths| is read as the length of the k-th comma-separated member, for up to four
    // members. Example: for "gpu,,io" with bytes 3, 0, 2, "gpu" and "io" are appended, the empty
    // member is skipped, and the loop stops when no comma follows "io".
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
  // The refresh comes first, because the cache lives in the incremental state. A new generation
  // therefore starts with an empty cache.
  if (record.incremental_state_generation != generation)
    RefreshIncrementalState(type, record, index, generation);
  auto* incr = static_cast<TrackEventIncrementalState*>(record.incremental_state);
  auto cached = incr->dynamic_categories.find(category_name);
  // Cache hit: both true and false answers are returned without taking the instance lock.
  if (cached != incr->dynamic_categories.end())
    return cached->second;
  // A cleared valid bit returns false without caching, so the name is checked again on a later
  // event.
  if (!(type->static_state.valid_instances.load(std::memory_order_acquire) & (1u << index)))
    return false;
  std::lock_guard<std::mutex> hold(instance.lock);
  auto* data_source = static_cast<TrackEventDataSource*>(instance.data_source.get());
  // A missing data source is not cached either.
  if (!data_source)
    return false;
  const Category category = Category::FromDynamicName(category_name.c_str());
  const bool enabled = TrackEventInternal::IsCategoryEnabled(TrackEventCategoryRegistry::Get(),
                                                             data_source->config(), category);
  // Both answers are cached until the incremental state is replaced.
  incr->dynamic_categories.emplace(category_name, enabled);
  return enabled;
}

void TrackEventDataSource::WriteTrackDescriptors(const Track& track, TraceWriterBase* writer,
                                                 TrackEventIncrementalState* incr,
                                                 const TrackEventThreadState& tls,
                                                 TraceTimestamp timestamp) {
  // seen_tracks makes descriptors go out once per incremental state. The uuid is marked before it
  // is sent.
  if (!InsertSorted(incr->seen_tracks, track.uuid))
    return;
  LastErrorKeeper keep_last_error;
  // The track's own descriptor returns its parent's uuid, or zero when there is none.
  uint64_t parent =
      EmitTrackDescriptor(track, TrackEventInternal::StartPacket(writer, incr, tls, timestamp,
                                                                 kSequenceNeedsIncrementalState));
  // The walk climbs ancestors and stops at zero, at an ancestor already sent, or at one the
  // registry does not know. Example: tracks A and B under parent P send A then P, and later B
  // alone. An unknown parent still stays marked, so it is not looked up again.
  while (parent != 0) {
    if (!InsertSorted(incr->seen_tracks, parent))
      return;
    TrackDescriptorRegistry::Entry entry;
    if (!TrackDescriptorRegistry::Get().Lookup(parent, &entry))
      return;
    PacketHandle packet = TrackEventInternal::StartPacket(writer, incr, tls, timestamp,
                                                          kSequenceNeedsIncrementalState);
    // The registry's stored descriptor bytes are copied verbatim into nested field 60 of the
    // packet.
    packet->BeginNestedMessage(60)->AppendRawBytes(entry.bytes);
    packet.Finish();
    parent = entry.parent_uuid;
  }
}

}  // namespace lumetra
