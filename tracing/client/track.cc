/*
 * Gives every trace track a 64-bit uuid and writes the descriptor that names it in the trace. The
 * process uuid is hashed once from the process id and a start time. A thread track's uuid is its
 * thread id XOR the process uuid, with the process uuid as its parent, and a child track's uuid is
 * its id XOR its parent's uuid. Each track subtype extends the base `Describe`, and `Serialize`
 * turns that description into bytes. `EmitTrackDescriptor` writes those bytes unless
 * `TrackDescriptorRegistry` already holds pre-serialized bytes for the uuid, which then win.
 */
#include "tracing/client/track.h"

#include <windows.h>

#include <atomic>

#include "tracing/base/hash.h"
#include "tracing/base/string_utils.h"
#include "tracing/base/time.h"
#include "tracing/client/tracing_muxer.h"
#include "tracing/messages/messages.h"

namespace lumetra {
namespace {

// Field number of the nested descriptor message that `EmitTrackDescriptor` opens in the packet.
constexpr uint32_t kTrackDescriptorFieldId = 60;

// 0 means no override, so `GetTrackProcessId` falls back to the system process id.
std::atomic<uint64_t> g_process_id_override{0};
// Read only by `ThreadTrack::Current`, so a change affects tracks created after it and leaves
// existing ones as they are.
std::atomic<bool> g_thread_track_flag{false};

}  // namespace

// The lambda runs once, guarded by the function-local static, and every later call returns the
// same value.
uint64_t GetProcessTrackUuid() {
  static const uint64_t uuid = [] {
    // Mixing in the monotonic time as well as the pid lets a later process that reuses the same
    // pid get a different uuid.
    struct {
      uint64_t pid;
      uint64_t now;
    } seed = {GetCurrentProcessId(), MonotonicNowNs()};
    const uint64_t hash = MurmurHash64A(&seed, sizeof(seed));
    // 0 stands for "no uuid": the default track has uuid 0 and `TrackChildUuid` treats a 0 parent
    // as "use the thread track". A zero hash is therefore moved to 1.
    return hash ? hash : 1;
  }();
  return uuid;
}

void SetProcessIdOverride(uint64_t pid) {
  g_process_id_override.store(pid, std::memory_order_relaxed);
}

uint64_t GetTrackProcessId() {
  const uint64_t pid = g_process_id_override.load(std::memory_order_relaxed);
  // With no override, `SetProcessIdOverride(0)` has the same effect, and the system id is
  // returned.
  return pid ? pid : GetCurrentProcessId();
}

void SetThreadTrackFlag(bool flag) {
  g_thread_track_flag.store(flag, std::memory_order_relaxed);
}

namespace internal {
constinit const Track g_default_track;
}  // namespace internal

void Track::Describe(TrackDescription* description) const {
  description->set_uuid(uuid);
  // A root track has a 0 parent and writes no parent field at all.
  if (parent_uuid)
    description->set_parent_uuid(parent_uuid);
}

// `field` must already be open; the description is built on the stack and its serialized bytes
// become the field's raw body through the virtual `Describe`.
void Track::Serialize(ProtoMessage* field) const {
  TrackDescription description;
  Describe(&description);
  field->AppendRawBytes(description.SerializeAsString());
}

// The parent stays 0, so the process track is a root track.
ProcessTrack ProcessTrack::Current() {
  ProcessTrack track;
  track.uuid = GetProcessTrackUuid();
  track.pid = GetTrackProcessId();
  return track;
}

void ProcessTrack::Describe(TrackDescription* description) const {
  Track::Describe(description);
  // The 64-bit pid is narrowed to the descriptor's 32-bit field.
  description->mutable_process()->set_pid(static_cast<int32_t>(pid));
}

ThreadTrack ThreadTrack::Current() {
  ThreadTrack track;
  track.tid = TracingMuxer::Get()->platform()->GetCurrentThreadId();
  // The uuid is derived rather than stored, so the same thread yields the same uuid on every call.
  // For example, tid 0x10 and process uuid 0xF0 give 0xE0.
  track.uuid = track.tid ^ GetProcessTrackUuid();
  // Parenting to the process uuid nests every thread track under the process track.
  track.parent_uuid = GetProcessTrackUuid();
  track.pid = GetTrackProcessId();
  track.flag = g_thread_track_flag.load(std::memory_order_relaxed);
  return track;
}

void ThreadTrack::Describe(TrackDescription* description) const {
  Track::Describe(description);
  ThreadPart* thread = description->mutable_thread();
  thread->set_pid(static_cast<int32_t>(pid));
  // The tid is cast to int32 before widening, so it is sign-extended: tid 0xFFFFFFFF is written as
  // -1.
  thread->set_tid(static_cast<int64_t>(static_cast<int32_t>(tid)));
  std::string name;
  // The name is read on the calling thread, and the field is written only when the lookup
  // succeeds.
  if (ThreadNameViaGetThreadDescription(&name))
    thread->set_thread_name(std::move(name));
  if (flag)
    description->set_flag_9(true);
}

void CounterTrack::Describe(TrackDescription* description) const {
  Track::Describe(description);
  // `static_name` takes precedence, and `dynamic_name` is used only when it is null.
  if (static_name)
    description->set_static_name(static_name);
  else
    description->set_name(dynamic_name);
  CounterPart* counter = description->mutable_counter();
  if (category)
    counter->add_text_list_2(category);
  // Zero kinds and codes, and a multiplier of 1, are the defaults and are left out of the message.
  if (counter_kind != 0)
    counter->set_value_3(counter_kind);
  // A nonzero `unit_code` wins, so `unit_name` is written only when the code is 0.
  if (unit_code != 0)
    counter->set_value_1(unit_code);
  else if (unit_name)
    counter->set_text_6(unit_name);
  if (time_unit_multiplier != 1)
    counter->set_counter_unit_multiplier(time_unit_multiplier);
  if (incremental)
    counter->set_incremental(true);
}

void NamedTrack::Describe(TrackDescription* description) const {
  Track::Describe(description);
  // Name selection is the same as in `CounterTrack`: the static name wins when set.
  if (static_name)
    description->set_static_name(static_name);
  else
    description->set_name(dynamic_name);
  if (value != 0)
    description->set_value_15(value);
  // `description_text` takes precedence, so `value64` is written only when there is no text and
  // `has_value64` is set.
  if (description_text)
    description->set_text_16(description_text);
  else if (has_value64)
    description->set_value_17(value64);
}

// For example, id 5 under parent 0x30 gives uuid 0x35. The same id under another parent gives a
// different uuid.
Track TrackChildUuid(uint64_t id, const Track& parent) {
  // A parent uuid of 0, as with the default track, puts the child under the calling thread's
  // track.
  const uint64_t parent_uuid = parent.uuid ? parent.uuid : ThreadTrack::Current().uuid;
  return Track(id ^ parent_uuid, parent_uuid);
}

TrackDescriptorRegistry& TrackDescriptorRegistry::Get() {
  // The registry is heap-allocated and never deleted, so it stays usable while other statics are
  // being destroyed.
  static TrackDescriptorRegistry* const registry = new TrackDescriptorRegistry;
  return *registry;
}

void TrackDescriptorRegistry::Register(uint64_t uuid, Entry entry) {
  std::lock_guard<std::mutex> hold(lock_);
  // `operator[]` replaces any entry already registered for the same uuid.
  entries_[uuid] = std::move(entry);
}

void TrackDescriptorRegistry::Unregister(uint64_t uuid) {
  std::lock_guard<std::mutex> hold(lock_);
  // Erasing a uuid that is not registered does nothing.
  entries_.erase(uuid);
}

bool TrackDescriptorRegistry::Lookup(uint64_t uuid, Entry* entry) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(uuid);
  if (it == entries_.end())
    return false;
  *entry = it->second;
  return true;
}

uint64_t EmitTrackDescriptor(const Track& track, PacketHandle packet) {
  TrackDescriptorRegistry::Entry entry;
  uint64_t parent;
  // Field 60 is opened before either branch, so both the registered bytes and the built
  // description become its body.
  ProtoMessage* field = packet->BeginNestedMessage(kTrackDescriptorFieldId);
  // A registered entry overrides the track's own `Describe` output, including its parent uuid.
  if (TrackDescriptorRegistry::Get().Lookup(track.uuid, &entry)) {
    field->AppendRawBytes(entry.bytes);
    parent = entry.parent_uuid;
  } else {
    track.Serialize(field);
    parent = track.parent_uuid;
  }
  packet.Finish();
  // The parent uuid is returned so the caller can go on to describe that ancestor as well.
  return parent;
}

}  // namespace lumetra
