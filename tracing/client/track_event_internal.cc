/*
 * Decides which categories a track-event config turns on, keeps the process-wide lists of category
 * registries and their observers, and writes the framing of track-event packets. EnableTracing
 * walks every category of every registry under lock_ and sets the instance's bit for each one
 * IsCategoryEnabled accepts, then notifies that copy's observers after releasing lock_;
 * DisableTracing clears the bits. StartPacketGeneral turns an incremental timestamp into a delta
 * against the sequence's last timestamp when time has not gone back. ResetIncrementalState writes
 * the packet that opens a sequence, with the defaults and a clock snapshot, then the descriptors
 * of the thread, the process and, when enabled, the thread-time counter track.
 */
#include "tracing/client/track_event_internal.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "tracing/base/time.h"
#include "tracing/client/track.h"
#include "tracing/messages/messages.h"

namespace lumetra {
namespace {

using track_event_fields::kEventExtraCounterValues;
using track_event_fields::kSequenceFlags;
using track_event_fields::kTimestamp;
using track_event_fields::kTimestampClockId;
constexpr uint32_t kSequenceDefaultsFieldId = 59;
constexpr uint32_t kClockSnapshotFieldId = 6;

// The passes of matching, in order: a star-free pattern can match in the first pass, so it wins
// over a prefix pattern, which in turn wins over one starting with "*".
constexpr MatchKind kMatchKinds[] = {MatchKind::kExact, MatchKind::kPrefix, MatchKind::kWildcard};

bool AnyMatches(const std::vector<std::string>& patterns, const std::string& name, MatchKind kind) {
  for (const std::string& pattern : patterns) {
    if (NameMatchesPattern(pattern, name, kind))
      return true;
  }
  return false;
}

// When a disabled-tags list exists, it alone decides; a non-empty enabled-tags list with no
// disabled list means no tag is disabled.
bool IsTagDisabled(const TrackEventConfig& config, const std::string& tag, MatchKind kind) {
  if (!config.disabled_tags().empty())
    return AnyMatches(config.disabled_tags(), tag, kind);
  if (!config.enabled_tags().empty())
    return false;
  // With no tag lists at all, "slow" and "debug" categories are off by default.
  return NameMatchesPattern("slow", tag, kind) || NameMatchesPattern("debug", tag, kind);
}

// In each pass, four checks run in order: enabled names, disabled names, disabled tags, enabled
// tags. The first hit in the earliest pass decides. For example, with "*" enabled and "base"
// disabled, the exact pass finds "base" in the disabled list, so it is off.
bool IsSingleCategoryEnabled(const TrackEventConfig& config, const Category& category) {
  const std::string name = category.name;
  for (MatchKind kind : kMatchKinds) {
    if (AnyMatches(config.enabled_categories(), name, kind))
      return true;
    if (AnyMatches(config.disabled_categories(), name, kind))
      return false;
    // A category's tags list ends at its first null entry.
    for (const char* tag : category.tags) {
      if (!tag)
        break;
      if (IsTagDisabled(config, tag, kind))
        return false;
    }
    for (const char* tag : category.tags) {
      if (!tag)
        break;
      if (AnyMatches(config.enabled_tags(), tag, kind))
        return true;
    }
  }
  // A category that nothing mentions is on.
  return true;
}

}  // namespace

// A pattern without '*' is compared whole in every pass. One starting with '*' matches any name,
// but only in the wildcard pass. Otherwise only the text before the star is compared, and only in
// the prefix pass: "ab*" matches "abx" but not "a".
bool NameMatchesPattern(const std::string& pattern, const std::string& name, MatchKind kind) {
  const size_t star = pattern.find('*');
  if (star == std::string::npos)
    return pattern == name;
  if (star == 0)
    return kind == MatchKind::kWildcard;
  if (kind != MatchKind::kPrefix)
    return false;
  return name.size() >= star && name.compare(0, star, pattern, 0, star) == 0;
}

// The process's own category registry always comes first in the list.
TrackEventInternal::TrackEventInternal() {
  registries_.push_back(&TrackEventCategoryRegistry::Get());
}

TrackEventInternal& TrackEventInternal::Get() {
  // Allocated once and never deleted, so it stays usable from static destructors.
  static TrackEventInternal* const internal = new TrackEventInternal;
  return *internal;
}

void TrackEventInternal::AddRegistry(const TrackEventCategoryRegistry* registry) {
  std::lock_guard<std::mutex> hold(lock_);
  // Adding a registry that is already present does nothing.
  if (std::find(registries_.begin(), registries_.end(), registry) == registries_.end())
    registries_.push_back(registry);
}

void TrackEventInternal::AddObserver(const TrackEventCategoryRegistry* registry,
                                     TrackEventObserver* observer) {
  // Recursive because Notify holds this lock while calling observers, which may add or remove
  // observers on the same thread.
  std::lock_guard<std::recursive_mutex> hold(observers_lock_);
  // An identical pair is not added again, but one observer may watch several registries.
  for (const auto& entry : observers_) {
    if (entry.first == registry && entry.second == observer)
      return;
  }
  observers_.emplace_back(registry, observer);
}

void TrackEventInternal::RemoveObserver(TrackEventObserver* observer) {
  std::lock_guard<std::recursive_mutex> hold(observers_lock_);
  observers_.erase(
      std::remove_if(observers_.begin(), observers_.end(),
                     [observer](const auto& entry) { return entry.second == observer; }),
      observers_.end());
}

std::vector<const TrackEventCategoryRegistry*> TrackEventInternal::CopyRegistries() {
  std::lock_guard<std::mutex> hold(lock_);
  // Returns a copy, so notifications can run without holding lock_.
  return registries_;
}

// Goes through observer entries in list order and calls each one whose registry is in the given
// list.
void TrackEventInternal::Notify(const std::vector<const TrackEventCategoryRegistry*>& registries,
                                const std::function<void(TrackEventObserver*)>& call) {
  std::lock_guard<std::recursive_mutex> hold(observers_lock_);
  // By index: an observer may add or remove entries from its notification.
  for (size_t e = 0; e < observers_.size(); ++e) {
    for (const TrackEventCategoryRegistry* registry : registries) {
      // The size is checked again for each call, since an earlier call may have shrunk the list.
      if (e < observers_.size() && observers_[e].first == registry)
        call(observers_[e].second);
    }
  }
}

void TrackEventInternal::EnableTracing(const TrackEventConfig& config,
                                       const DataSourceSetupArgs& args) {
  std::vector<const TrackEventCategoryRegistry*> registries;
  {
    // Bits are set under lock_, so a registry added concurrently is either in this copy or added
    // after the walk.
    std::lock_guard<std::mutex> hold(lock_);
    registries = registries_;
    for (const TrackEventCategoryRegistry* registry : registries) {
      for (size_t i = 0; i < registry->category_count(); ++i) {
        if (IsCategoryEnabled(*registry, config, registry->GetCategory(i)))
          registry->EnableCategoryForInstance(i, args.internal_instance_index);
      }
    }
  }
  // Observers run after lock_ is released and see only the registries that were in the copy.
  Notify(registries, [&args](TrackEventObserver* observer) { observer->OnSetup(args); });
}

void TrackEventInternal::DisableTracing(uint32_t instance) {
  std::lock_guard<std::mutex> hold(lock_);
  // Clears the instance's bit in every category of every registry, whether or not it was set.
  for (const TrackEventCategoryRegistry* registry : registries_) {
    for (size_t i = 0; i < registry->category_count(); ++i)
      registry->DisableCategoryForInstance(i, instance);
  }
}

void TrackEventInternal::OnStart(const DataSourceStartArgs& args) {
  Notify(CopyRegistries(), [&args](TrackEventObserver* observer) { observer->OnStart(args); });
}

void TrackEventInternal::OnStop(const DataSourceStopArgs& args) {
  Notify(CopyRegistries(), [&args](TrackEventObserver* observer) { observer->OnStop(args); });
}

void TrackEventInternal::WillClearIncrementalState(
    const DataSourceClearIncrementalStateArgs& args) {
  Notify(CopyRegistries(),
         [&args](TrackEventObserver* observer) { observer->WillClearIncrementalState(args); });
}

bool TrackEventInternal::IsCategoryEnabled(const TrackEventCategoryRegistry& registry,
                                           const TrackEventConfig& config,
                                           const Category& category) {
  // A category without a name is never enabled.
  if (!category.name)
    return false;
  if (!category.IsGroup())
    return IsSingleCategoryEnabled(config, category);
  // A group's name holds its members back to back, each member_lengths[k] chars long and followed
  // by one separator char; there are at most four, ending at the first zero length. For example,
  // with lengths 4 and 8, the second member starts at 4 + 1 = 5.
  const char* member = category.name;
  for (int k = 0; k < 4 && category.member_lengths[k] != 0; ++k) {
    const size_t length = category.member_lengths[k];
    bool has_row = false;
    // The first non-group row whose member_lengths[0] equals this member's length and whose name
    // begins with the member decides for that member.
    for (size_t row = 0; row < registry.category_count() && !has_row; ++row) {
      const Category& candidate = registry.GetCategory(row);
      if (candidate.IsGroup() || candidate.member_lengths[0] != length ||
          strncmp(candidate.name, member, length) != 0) {
        continue;
      }
      // One enabled member is enough to enable the whole group.
      if (IsCategoryEnabled(registry, config, candidate))
        return true;
      has_row = true;
    }
    // Only members without a row of their own are matched as dynamic categories: a member
    // row that is off (by its tags, say) must not come back on as an untagged name.
    if (!has_row) {
      const std::string text(member, length);
      if (IsCategoryEnabled(registry, config, Category::FromDynamicName(text.c_str())))
        return true;
    }
    member += length + 1;
  }
  return false;
}

TraceTimestamp TrackEventInternal::GetTraceTimestamp() {
  // An incremental-clock timestamp, which StartPacketGeneral can write as a delta.
  return {kIncrementalClockId, MonotonicNowNs()};
}

uint64_t TrackEventInternal::GetTimeNs() {
  return MonotonicNowNs();
}

PacketHandle TrackEventInternal::StartPacketGeneral(TraceWriterBase* writer,
                                                    TrackEventIncrementalState* incr,
                                                    const TrackEventThreadState& tls,
                                                    TraceTimestamp timestamp,
                                                    uint32_t sequence_flags) {
  // For a thread whose default clock is not the incremental one, incremental timestamps are
  // relabelled to that default clock and take the absolute branch below.
  if (tls.default_clock != kIncrementalClockId && timestamp.clock_id == kIncrementalClockId)
    timestamp.clock_id = tls.default_clock;
  PacketHandle packet = writer->BeginPacket();
  const uint64_t multiplier = tls.time_unit_multiplier;
  if (timestamp.clock_id == kIncrementalClockId) {
    if (timestamp.value < incr->last_timestamp) {
      // Time went backwards: the absolute value, and the reference time stays.
      packet->AppendVarInt(kTimestamp, timestamp.value / multiplier);
      packet->AppendVarInt(kTimestampClockId,
                           multiplier != 1 ? kAbsoluteSequenceClockId : kTraceClockId);
    } else {
      // Example: last 1000, value 1007, multiplier 2 gives delta 3, and last becomes 1006 rather
      // than 1007, so the 1 ns remainder carries into the next delta.
      const uint64_t delta = (timestamp.value - incr->last_timestamp) / multiplier;
      packet->AppendVarInt(kTimestamp, delta);
      incr->last_timestamp += delta * multiplier;
    }
  } else if (timestamp.clock_id == tls.default_clock) {
    // The default clock is already named in the sequence defaults, so only the scaled value is
    // written.
    packet->AppendVarInt(kTimestamp, timestamp.value / multiplier);
  } else {
    // Any other clock is written as its raw value together with its id.
    packet->AppendVarInt(kTimestamp, timestamp.value);
    packet->AppendVarInt(kTimestampClockId, timestamp.clock_id);
  }
  packet->AppendVarInt(kSequenceFlags, sequence_flags);
  return packet;
}

void TrackEventInternal::WriteThreadTime(ProtoMessage* event, TrackEventIncrementalState* incr,
                                         const TrackEventThreadState& tls,
                                         TraceTimestamp timestamp) {
  // A sample within thread_time_min_interval of the last real one writes 0 without reading CPU
  // time; the check is skipped when the interval is 0 or no sample has been taken yet.
  if (tls.thread_time_min_interval != 0 && incr->last_thread_time_sample != 0 &&
      timestamp.value < incr->last_thread_time_sample + tls.thread_time_min_interval) {
    event->AppendVarInt(kEventExtraCounterValues, uint64_t{0});
    return;
  }
  // Writes the CPU time used since the previous sample, divided by the time unit; for example,
  // last 5000, now 8000 and multiplier 1000 give 3.
  const int64_t now = ThreadCpuTimeNs();
  const int64_t delta = now - static_cast<int64_t>(incr->last_thread_time);
  incr->last_thread_time = static_cast<uint64_t>(now);
  incr->last_thread_time_sample = timestamp.value;
  event->AppendVarInt(kEventExtraCounterValues,
                      delta / static_cast<int64_t>(tls.time_unit_multiplier));
}

void TrackEventInternal::ResetIncrementalState(TraceWriterBase* writer,
                                               TrackEventIncrementalState* incr,
                                               const TrackEventThreadState& tls,
                                               TraceTimestamp timestamp) {
  // An incremental timestamp becomes the reference itself; for any other clock, the current
  // monotonic time is used.
  const uint64_t reference =
      timestamp.clock_id == kIncrementalClockId ? timestamp.value : GetTimeNs();
  timestamp = {kIncrementalClockId, reference};
  // Every later delta on this sequence counts from here, so the reset packet itself gets delta 0.
  incr->last_timestamp = reference;

  const ThreadTrack thread_track = ThreadTrack::Current();
  CounterTrack thread_time;
  // The counter track's uuid is the thread track's uuid with the kThreadTimeTrackUuidBit bit
  // flipped, and the thread track is its parent.
  thread_time.uuid = thread_track.uuid ^ kThreadTimeTrackUuidBit;
  thread_time.parent_uuid = thread_track.uuid;
  thread_time.static_name = "thread_time";
  thread_time.time_unit_multiplier = tls.time_unit_multiplier;
  thread_time.incremental = true;
  thread_time.unit_code = 1;

  const uint64_t multiplier = tls.time_unit_multiplier;
  {
    PacketHandle packet =
        StartPacket(writer, incr, tls, timestamp, kSequenceIncrementalStateCleared);
    ProtoMessage* defaults = packet->BeginNestedMessage(kSequenceDefaultsFieldId);
    defaults->AppendVarInt(58, tls.default_clock);
    ProtoMessage* track_defaults = defaults->BeginNestedMessage(11);
    track_defaults->AppendVarInt(11, thread_track.uuid);
    if (tls.thread_time_enabled)
      track_defaults->AppendVarInt(31, thread_time.uuid);
    // No snapshot is written when the trace clock is itself the default.
    if (tls.default_clock != kTraceClockId) {
      ProtoMessage* snapshot = packet->BeginNestedMessage(kClockSnapshotFieldId);
      ProtoMessage* clock = snapshot->BeginNestedMessage(1);
      clock->AppendVarInt(1, kTraceClockId);
      clock->AppendVarInt(2, reference);
      if (tls.default_clock == kIncrementalClockId) {
        clock = snapshot->BeginNestedMessage(1);
        clock->AppendVarInt(1, kIncrementalClockId);
        clock->AppendVarInt(2, reference / multiplier);
        clock->AppendTinyVarInt(3, 1);
        clock->AppendVarInt(4, multiplier);
      }
      // For a multiplier of 2 or more, the absolute sequence clock is added too, and
      // StartPacketGeneral uses it when time goes backwards.
      if (multiplier >= 2) {
        clock = snapshot->BeginNestedMessage(1);
        clock->AppendVarInt(1, kAbsoluteSequenceClockId);
        clock->AppendVarInt(2, reference / multiplier);
        clock->AppendTinyVarInt(3, 0);
        clock->AppendVarInt(4, multiplier);
      }
    }
    packet.Finish();
  }

  // Keeps seen_tracks sorted and without duplicates.
  auto add_seen = [incr](uint64_t uuid) {
    auto it = std::lower_bound(incr->seen_tracks.begin(), incr->seen_tracks.end(), uuid);
    if (it == incr->seen_tracks.end() || *it != uuid)
      incr->seen_tracks.insert(it, uuid);
  };
  // The thread and process tracks are marked as seen; the thread-time track is described below but
  // not marked.
  add_seen(thread_track.uuid);
  EmitTrackDescriptor(thread_track,
                      StartPacket(writer, incr, tls, timestamp, kSequenceNeedsIncrementalState));
  const ProcessTrack process_track = ProcessTrack::Current();
  add_seen(process_track.uuid);
  EmitTrackDescriptor(process_track,
                      StartPacket(writer, incr, tls, timestamp, kSequenceNeedsIncrementalState));
  if (tls.thread_time_enabled) {
    EmitTrackDescriptor(thread_time,
                        StartPacket(writer, incr, tls, timestamp, kSequenceNeedsIncrementalState));
  }
}

}  // namespace lumetra
