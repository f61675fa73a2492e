// File: tracing/client/track.h
//
// Tracks: every track event belongs to one, named in the trace by a 64-bit uuid. The writing
// thread's own track is the default; sites may name a child track, a named track or a counter
// track. A sequence describes each track (and its registered ancestors) once, in a descriptor
// packet (field 60) before the first event on it. Uuid rules: the process track has the
// process-wide uuid; a thread's track is its thread id XOR that uuid, parented to the process;
// a thread's time counter is the thread uuid XOR 0x454b699606183715; a child track is its id
// XOR its parent's uuid. `TrackDescriptorRegistry` holds pre-serialized descriptors that are
// written verbatim in place of the default description.
//
//   Track child = TrackChildUuid(reinterpret_cast<uint64_t>(this), Track());
//
// Thread-safety: tracks are plain values; the process-wide values are set before tracing
// starts; the registry is locked.

#ifndef TRACING_CLIENT_TRACK_H_
#define TRACING_CLIENT_TRACK_H_

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>

#include "tracing/encoding/proto_message.h"

namespace lumetra {

class TrackDescription;

inline constexpr uint64_t kThreadTimeTrackUuidBit = 0x454b699606183715ull;

// The process track's uuid, chosen once per process (never 0).
uint64_t GetProcessTrackUuid();
// When not 0, the process id written into descriptors instead of the system's.
void SetProcessIdOverride(uint64_t pid);
uint64_t GetTrackProcessId();
// Copied into every thread track: its descriptor carries field 9 = true.
void SetThreadTrackFlag(bool flag);

struct Track {
  constexpr Track() = default;
  constexpr Track(uint64_t uuid, uint64_t parent_uuid) : uuid(uuid), parent_uuid(parent_uuid) {}
  constexpr virtual ~Track() = default;

  // The calling thread's own track (both fields 0); the writing path tells it by address.
  static const Track& Default();

  // Fills |description| with this track's fields.
  virtual void Describe(TrackDescription* description) const;
  // Writes the description as the body of the open descriptor field |field|.
  void Serialize(ProtoMessage* field) const;

  uint64_t uuid = 0;
  uint64_t parent_uuid = 0;
};

namespace internal {
// The default track's one object (constant-initialised).
extern const Track g_default_track;
}  // namespace internal

inline const Track& Track::Default() {
  return internal::g_default_track;
}

struct ProcessTrack : Track {
  static ProcessTrack Current();
  void Describe(TrackDescription* description) const override;
  uint64_t pid = 0;
};

struct ThreadTrack : Track {
  // The calling thread's track.
  static ThreadTrack Current();
  // The thread's name (read on the writing thread) goes into the description.
  void Describe(TrackDescription* description) const override;
  uint64_t pid = 0;
  uint32_t tid = 0;
  bool flag = false;
};

struct CounterTrack : Track {
  void Describe(TrackDescription* description) const override;
  const char* static_name = nullptr;
  const char* dynamic_name = nullptr;  // one of the two names must be set
  const char* category = nullptr;
  int32_t counter_kind = 0;
  const char* unit_name = nullptr;
  uint64_t time_unit_multiplier = 1;
  bool incremental = false;
  int32_t unit_code = 0;
};

struct NamedTrack : Track {
  constexpr NamedTrack() = default;
  constexpr NamedTrack(uint64_t uuid, const char* static_name)
      : Track(uuid, 0), static_name(static_name) {}
  constexpr ~NamedTrack() override = default;
  void Describe(TrackDescription* description) const override;
  const char* static_name = nullptr;
  const char* dynamic_name = nullptr;  // one of the two names must be set
  int32_t value = 0;
  const char* description_text = nullptr;
  uint64_t value64 = 0;
  bool has_value64 = false;
};

// The track of |id| under |parent|, or under the calling thread's track when |parent|'s uuid
// is 0.
Track TrackChildUuid(uint64_t id, const Track& parent);

// Descriptors registered up front, by uuid: written byte for byte instead of a description.
class TrackDescriptorRegistry {
 public:
  struct Entry {
    std::string bytes;  // a serialized TrackDescription
    uint64_t parent_uuid = 0;
  };
  static TrackDescriptorRegistry& Get();

  void Register(uint64_t uuid, Entry entry);
  void Unregister(uint64_t uuid);
  // Copies the entry of |uuid| into |entry|; false when there is none.
  bool Lookup(uint64_t uuid, Entry* entry);

 private:
  std::mutex lock_;
  std::map<uint64_t, Entry> entries_;
};

// Writes |track|'s descriptor into the packet (started with sequence flags 2) as field 60 —
// the registered bytes when its uuid is registered — and finishes the packet. Returns the
// parent uuid the descriptor names.
uint64_t EmitTrackDescriptor(const Track& track, PacketHandle packet);

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_H_
