#include "ipc/node/loopback_driver.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"

#include "ipc/driver/peer_backlog.h"

namespace pexa {
namespace {

using Handler = Result (*)(uintptr_t, const void*, size_t, const DriverHandle*, size_t, uint32_t,
                           const void*);

// What a transport holds for a receiver that is not taking messages (inactive or paused) before a
// transmission asked about with kTransmitAskRoom is refused; as the shared-memory driver's.
constexpr uint64_t kQueueCapBytes = uint64_t{512} << 20;
constexpr size_t kQueueCapMessages = 65536;

struct Pending {
  std::vector<uint8_t> data;
  std::vector<DriverHandle> handles;
};

struct Object {
  enum Type { kTransport, kMemory, kMapping } type;
  DriverHandle peer = 0;
  uintptr_t context = 0;
  Handler handler = nullptr;
  bool active = false;
  // Set while Activate hands over what was queued before: messages sent meanwhile queue
  // behind it, as they would wait behind it in a pipe.
  bool draining = false;
  // Paused by its handler (kResultPauseReading): what is sent queues until a resume, which
  // hands it over on a thread of its own. `resumes` counts resumes, so one that comes while the
  // handler runs cancels the pause it answers.
  bool paused = false;
  uint64_t resumes = 0;
  // Set while a resume hands the queue over on its thread (`resume_drainer`, once it runs):
  // a deactivation from another thread waits for it, so no handler runs after the deactivation
  // is reported.
  bool resume_draining = false;
  std::thread::id resume_drainer;
  // Failed for a pause kept for the stall time: delivers nothing more.
  bool stalled = false;
  std::chrono::steady_clock::time_point paused_since{};
  std::deque<Pending> queue;
  // Data bytes in `queue`.
  uint64_t queued_bytes = 0;
  std::shared_ptr<std::vector<uint64_t>> memory;
  size_t size = 0;
};

struct State {
  absl::Mutex mutex;
  absl::flat_hash_map<DriverHandle, Object> objects;
  DriverHandle next = 1;
  size_t bad_activity = 0;
  std::optional<std::chrono::steady_clock::time_point> clock_for_testing;
};

State& state() {
  static State* s = new State;
  return *s;
}

DriverHandle Add(State& s, Object o) {
  DriverHandle h = s.next++;
  s.objects.emplace(h, std::move(o));
  return h;
}

// As a pipe whose other end goes away: the peer of `transport`, when active, sees an error.
void ReportErrorToPeer(DriverHandle transport) {
  uintptr_t context = 0;
  Handler handler = nullptr;
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(transport);
    DriverHandle peer_handle = it == s.objects.end() ? 0 : it->second.peer;
    auto peer = s.objects.find(peer_handle);
    if (peer == s.objects.end() || !peer->second.active)
      return;
    context = peer->second.context;
    handler = peer->second.handler;
  }
  handler(context, nullptr, 0, nullptr, 0, 1, nullptr);
}

Result CloseLoopbackObject(DriverHandle handle, uint32_t, const void*) {
  ReportErrorToPeer(handle);
  std::deque<Pending> dropped;
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(handle);
    if (it == s.objects.end())
      return kResultInvalidArgument;
    dropped = std::move(it->second.queue);
    s.objects.erase(it);
  }
  for (Pending& p : dropped) {
    for (DriverHandle h : p.handles)
      CloseLoopbackObject(h, 0, nullptr);
  }
  return kResultOk;
}

Result Serialize(DriverHandle handle, DriverHandle, uint32_t, const void*, void*, size_t* num_bytes,
                 DriverHandle* handles, size_t* num_handles) {
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(handle);
    if (it == s.objects.end() || it->second.type == Object::kMapping)
      return kResultInvalidArgument;
  }
  size_t capacity = *num_handles;
  *num_bytes = 0;
  *num_handles = 1;
  if (handles == nullptr || capacity < 1)
    return kResultResourceExhausted;
  handles[0] = handle;
  return kResultOk;
}

Result Deserialize(const void*, size_t num_bytes, const DriverHandle* handles, size_t num_handles,
                   DriverHandle, uint32_t, const void*, DriverHandle* out) {
  if (num_bytes != 0 || num_handles != 1)
    return kResultInvalidArgument;
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  if (!s.objects.contains(handles[0]))
    return kResultInvalidArgument;
  *out = handles[0];
  return kResultOk;
}

Result CreateTransports(DriverHandle, DriverHandle, uint32_t, const void*, DriverHandle* a,
                        DriverHandle* b) {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  *a = Add(s, Object{Object::kTransport});
  *b = Add(s, Object{Object::kTransport});
  s.objects[*a].peer = *b;
  s.objects[*b].peer = *a;
  return kResultOk;
}

std::chrono::steady_clock::time_point NowLocked(State& s) {
  return s.clock_for_testing ? *s.clock_for_testing : std::chrono::steady_clock::now();
}

// Delivers to transport `to`. Like the message-pipe driver, a message the receiver refuses
// (anything but Ok, Unimplemented or PauseReading) is followed by a transport error on the same
// transport.
void Deliver(DriverHandle to, uintptr_t context, Handler handler, Pending& p) {
  uint64_t resumes_before = 0;
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(to);
    if (it != s.objects.end())
      resumes_before = it->second.resumes;
  }
  Result r = handler(context, p.data.data(), p.data.size(), p.handles.data(), p.handles.size(), 0,
                     nullptr);
  if (r == kResultOk || r == kResultUnimplemented)
    return;
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(to);
    if (it == s.objects.end() || !it->second.active || it->second.context != context)
      return;
    if (r == kResultPauseReading) {
      if (it->second.resumes == resumes_before) {
        it->second.paused = true;
        it->second.paused_since = NowLocked(s);
      }
      return;
    }
  }
  handler(context, nullptr, 0, nullptr, 0, 1, nullptr);
}

// Hands over, in order, what was queued for `transport` while it was inactive or paused,
// until the queue is empty or the handler pauses it again.
void DrainQueue(DriverHandle transport, uintptr_t context, Handler handler) {
  for (;;) {
    Pending p;
    {
      State& s = state();
      absl::MutexLock lock(&s.mutex);
      auto it = s.objects.find(transport);
      if (it == s.objects.end())
        break;  // closed meanwhile: Close dropped the rest
      Object& o = it->second;
      if (o.context != context)
        break;  // activated again meanwhile: that activation hands the rest over
      if (!o.active || o.paused || o.queue.empty()) {
        o.draining = false;
        break;
      }
      p = std::move(o.queue.front());
      o.queue.pop_front();
      o.queued_bytes -= p.data.size();
    }
    Deliver(transport, context, handler, p);
  }
}

// A transport paused for the stall time fails, as a peer that does not drain: its handler
// gets an error (once). Looked at when a message is sent to it and when a test sets the clock.
void FailIfStalled(DriverHandle transport) {
  uintptr_t context = 0;
  Handler handler = nullptr;
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(transport);
    if (it == s.objects.end() || !it->second.active || !it->second.paused ||
        NowLocked(s) - it->second.paused_since < kPeerStallTimeout) {
      return;
    }
    // Stays paused (what is queued is never delivered, a resume is refused); fails once.
    it->second.paused_since = std::chrono::steady_clock::time_point::max();
    it->second.stalled = true;
    context = it->second.context;
    handler = it->second.handler;
  }
  handler(context, nullptr, 0, nullptr, 0, 1, nullptr);
}

// The handler of paused `transport` gave back some of what it holds: the pause's stall clock
// starts again.
Result ListenerTook(DriverHandle transport) {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.objects.find(transport);
  if (it == s.objects.end() || !it->second.active)
    return kResultFailedPrecondition;
  if (it->second.paused && !it->second.stalled)
    it->second.paused_since = NowLocked(s);
  return kResultOk;
}

// Goes on delivering after a pause, on a thread of its own: never on the caller's, who may
// hold locks.
Result Resume(DriverHandle transport) {
  uintptr_t context = 0;
  Handler handler = nullptr;
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(transport);
    if (it == s.objects.end() || !it->second.active || it->second.stalled)
      return kResultFailedPrecondition;
    Object& o = it->second;
    ++o.resumes;
    const bool was_paused = o.paused;
    o.paused = false;
    if (!was_paused || o.draining || o.queue.empty())
      return kResultOk;
    o.draining = true;
    o.resume_draining = true;
    o.resume_drainer = std::thread::id();
    context = o.context;
    handler = o.handler;
  }
  std::thread([transport, context, handler] {
    State& s = state();
    {
      absl::MutexLock lock(&s.mutex);
      auto it = s.objects.find(transport);
      if (it != s.objects.end())
        it->second.resume_drainer = std::this_thread::get_id();
    }
    DrainQueue(transport, context, handler);
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(transport);
    if (it != s.objects.end() && it->second.resume_drainer == std::this_thread::get_id())
      it->second.resume_draining = false;
  }).detach();
  return kResultOk;
}

// Messages sent before the end was activated are delivered first and in order, each as it
// was sent; one sent while they are handed over (from any thread, or by a handler they run)
// waits behind them. A pipe never lets a later message overtake an earlier one.
Result Activate(DriverHandle transport, uintptr_t context, Handler handler, uint32_t flags,
                const void*) {
  if (flags & kActivateTransportResume)
    return Resume(transport);
  if (flags & kActivateTransportListenerTook)
    return ListenerTook(transport);
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(transport);
    if (it == s.objects.end() || it->second.type != Object::kTransport)
      return kResultInvalidArgument;
    it->second.context = context;
    it->second.handler = handler;
    it->second.active = true;
    it->second.draining = true;
    it->second.paused = false;
    it->second.stalled = false;
  }
  DrainQueue(transport, context, handler);
  return kResultOk;
}

// Whether no resume hands `transport`'s queue over on a thread other than `self`.
struct ResumeDrainDone {
  State* s;
  DriverHandle transport;
  std::thread::id self;
  bool operator()() const {
    auto it = s->objects.find(transport);
    return it == s->objects.end() || !it->second.resume_draining ||
           it->second.resume_drainer == self;
  }
};

Result Deactivate(DriverHandle transport, uint32_t, const void*) {
  uintptr_t context;
  Handler handler;
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(transport);
    if (it == s.objects.end() || !it->second.active)
      return kResultInvalidArgument;
    it->second.active = false;
    context = it->second.context;
    handler = it->second.handler;
    // A hand-over after a resume stops at its next message; the one it is in finishes first
    // (unless this is called from that hand-over's handler).
    const ResumeDrainDone done{&s, transport, std::this_thread::get_id()};
    s.mutex.Await(absl::Condition(&done, &ResumeDrainDone::operator()));
  }
  handler(context, nullptr, 0, nullptr, 0, 2, nullptr);
  ReportErrorToPeer(transport);
  return kResultOk;
}

// Whether the queue of `transport`'s receiver takes a message of `num_bytes` more within the cap.
Result AskRoom(DriverHandle transport, size_t num_bytes) {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.objects.find(transport);
  if (it == s.objects.end())
    return kResultInvalidArgument;
  auto peer = s.objects.find(it->second.peer);
  if (peer == s.objects.end())
    return kResultOk;  // The transmission reports it.
  const PeerBacklog cap(kQueueCapBytes, kQueueCapMessages, kQueueCapBytes, kQueueCapMessages);
  return cap.Admits(peer->second.queued_bytes, peer->second.queue.size(), num_bytes, 1)
             ? kResultOk
             : kResultResourceExhausted;
}

Result Transmit(DriverHandle transport, const void* data, size_t num_bytes,
                const DriverHandle* handles, size_t num_handles, uint32_t flags, const void*) {
  if (flags & kTransmitAskRoom)
    return AskRoom(transport, num_bytes);
  Pending p;
  if (num_bytes)
    p.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + num_bytes);
  if (num_handles)
    p.handles.assign(handles, handles + num_handles);
  uintptr_t context = 0;
  Handler handler = nullptr;
  DriverHandle to = 0;
  bool queued_for_paused = false;
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.objects.find(transport);
    if (it == s.objects.end())
      return kResultInvalidArgument;
    to = it->second.peer;
    auto peer = s.objects.find(to);
    if (peer == s.objects.end())
      return kResultFailedPrecondition;
    if (!peer->second.active || peer->second.draining || peer->second.paused) {
      peer->second.queued_bytes += p.data.size();
      peer->second.queue.push_back(std::move(p));
      queued_for_paused = peer->second.paused;
    } else {
      context = peer->second.context;
      handler = peer->second.handler;
    }
  }
  if (queued_for_paused)
    FailIfStalled(to);
  if (handler == nullptr)
    return kResultOk;
  Deliver(to, context, handler, p);
  return kResultOk;
}

Result ReportBadActivity(DriverHandle, uintptr_t, uint32_t, const void*) {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  ++s.bad_activity;
  return kResultOk;
}

Result AllocateMemory(size_t num_bytes, uint32_t, const void*, DriverHandle* handle) {
  Object o{Object::kMemory};
  o.memory = std::make_shared<std::vector<uint64_t>>((num_bytes + 7) / 8);
  o.size = num_bytes;
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  *handle = Add(s, std::move(o));
  return kResultOk;
}

Result GetMemoryInfo(DriverHandle memory, uint32_t, const void*, void* info) {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.objects.find(memory);
  if (it == s.objects.end() || it->second.type != Object::kMemory)
    return kResultInvalidArgument;
  uint64_t size = it->second.size;
  std::memcpy(static_cast<uint8_t*>(info) + 8, &size, 8);
  return kResultOk;
}

Result DuplicateMemory(DriverHandle memory, uint32_t, const void*, DriverHandle* handle) {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.objects.find(memory);
  if (it == s.objects.end() || it->second.type != Object::kMemory)
    return kResultInvalidArgument;
  Object copy{Object::kMemory};
  copy.memory = it->second.memory;
  copy.size = it->second.size;
  *handle = Add(s, std::move(copy));
  return kResultOk;
}

Result MapMemory(DriverHandle memory, uint32_t, const void*, void** address,
                 DriverHandle* mapping) {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.objects.find(memory);
  if (it == s.objects.end() || it->second.type != Object::kMemory)
    return kResultInvalidArgument;
  Object m{Object::kMapping};
  m.memory = it->second.memory;
  *address = m.memory->data();
  *mapping = Add(s, std::move(m));
  return kResultOk;
}

Result RandomBytes(size_t num_bytes, uint32_t, const void*, void* buffer) {
  static std::mt19937_64 rng(std::random_device{}());
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  auto* out = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < num_bytes; ++i)
    out[i] = static_cast<uint8_t>(rng());
  return kResultOk;
}

}  // namespace

const DriverTable& LoopbackDriver() {
  static const DriverTable table = {sizeof(DriverTable), CloseLoopbackObject,
                                    Serialize,           Deserialize,
                                    CreateTransports,    Activate,
                                    Deactivate,          Transmit,
                                    ReportBadActivity,   AllocateMemory,
                                    GetMemoryInfo,       DuplicateMemory,
                                    MapMemory,           RandomBytes};
  return table;
}

size_t LoopbackDriverLiveHandles() {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  return s.objects.size();
}

void LoopbackDriverSetClockForTesting(std::chrono::steady_clock::time_point now) {
  std::vector<DriverHandle> paused;
  {
    State& s = state();
    absl::MutexLock lock(&s.mutex);
    s.clock_for_testing = now;
    for (const auto& [handle, o] : s.objects) {
      if (o.type == Object::kTransport && o.paused)
        paused.push_back(handle);
    }
  }
  for (DriverHandle handle : paused)
    FailIfStalled(handle);
}

void LoopbackDriverResetClockForTesting() {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  s.clock_for_testing.reset();
}

bool LoopbackDriverReadingPaused(DriverHandle transport) {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.objects.find(transport);
  return it != s.objects.end() && it->second.paused;
}

size_t LoopbackDriverQueuedMessages(DriverHandle transport) {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.objects.find(transport);
  return it == s.objects.end() ? 0 : it->second.queue.size();
}

size_t LoopbackDriverBadActivityReports() {
  State& s = state();
  absl::MutexLock lock(&s.mutex);
  return s.bad_activity;
}

}  // namespace pexa
