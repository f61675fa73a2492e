#include "ipc/driver/shared_memory_driver.h"

#include <windows.h>
#include <ntsecapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"

#include "ipc/driver/committed_view.h"
#include "ipc/driver/idle_give_back.h"
#include "ipc/driver/peer_backlog.h"
#include "ipc/node/large_buffer_cache.h"

namespace pexa {
namespace {

using ActivityHandlerFn = Result (*)(uintptr_t, const void*, size_t, const DriverHandle*, size_t,
                                     uint32_t, const void*);

constexpr uint32_t kChannelMagic = 0x52445850;  // "PXDR"
constexpr uint32_t kChannelVersion = 3;
// A message whose bytes do not fit one record travels as records of at most this many data
// bytes each, the objects in the first; the reader joins them before delivery, so the writer
// fills one piece while the reader empties another.
constexpr uint32_t kChunkDataBytes = 256 * 1024;
// Four pieces and room to spare: a message of 1 MiB with its framing and record headers (a
// 1 MiB parcel) goes into an empty ring whole, so its writer never waits for the reader.
constexpr uint64_t kRingCapacity = 4 * kChunkDataBytes + 64 * 1024;
constexpr size_t kChannelHeaderBytes = 4096;
constexpr size_t kChannelBytes = kChannelHeaderBytes + 2 * kRingCapacity;
constexpr size_t kRecordHeaderBytes = 16;
constexpr size_t kObjectEntryBytes = 32;
constexpr uint32_t kMaxObjectsPerMessage = 64;
// A piece shorter than the rest of its message is written only when it holds at least this
// many bytes; with less room the writer waits for the reader to make more.
constexpr uint32_t kMinPieceBytes = 4096;
// The largest message one transmission carries (a 64 MiB parcel with room to spare); also what
// the reader sets aside for a message in pieces, so a peer cannot make it hold more.
constexpr uint64_t kMaxMessageBytes = uint64_t{128} << 20;
// Sections a peer describes are mapped only up to this size.
constexpr uint64_t kMaxSharedMemoryBytes = uint64_t{1} << 30;
// The bound of what a transport end queues for a peer that does not read as fast as it is
// written: the largest message behind 32 MiB of others, and as many messages as a link lets its
// peer make it hold parcels. A burst may go past it while the peer reads (or its paused reader's
// handler takes what the ring's records wait behind); once the queue is over it and the peer
// has read nothing from the ring for kPeerStallTimeout the end stops writing,
// its transmissions fail and its listener gets an error, so the link drops, as a reader's link
// drops once it has kept its reading paused over its holding bounds and taken nothing for as
// long (peer_holdings.h).
constexpr uint64_t kMaxQueuedBytes = kMaxMessageBytes + (uint64_t{32} << 20);
constexpr size_t kMaxQueuedMessages = 8192;
// The cap of what a transport end holds for its peer: a transmission asked about with
// kTransmitAskRoom is refused past it (an empty queue takes any message). Four of the largest
// message: the heaviest bursts of large parcels go through as they are; a peer that never reads
// costs at most this and one message more.
constexpr uint64_t kMaxQueuedBytesCap = 4 * kMaxMessageBytes;
constexpr size_t kMaxQueuedMessagesCap = 65536;

// What a serialized object is; also the kind field of its entry in a ring record.
enum SerializedKind : uint32_t { kSerializedMemory = 1, kSerializedTransport = 2 };

struct RingPositions {
  std::atomic<uint64_t> write_position;
  std::atomic<uint64_t> read_position;
};

// The start of a transport pair's section. Ring i is written by side i and read by the other;
// the event of side i (a handle each end holds) wakes side i. Side i's reader thread sets
// waiting[i] before it waits on its event and then looks once more; whoever changes what it
// waits for sets the event only when waiting[i] is set, so a stream of records costs no wake
// while the reader keeps up. Bytes in the ring it reads always count; room in the ring it writes
// counts only while wants_room[i] is set (side i has bytes queued that the ring did not take),
// so reading a record wakes the writer only when it waits to write more. A flag is set before
// its side looks at the positions once more, the positions are moved before the other side
// reads the flags, so one of the two sees the other's change.
// Everything here is shared with the peer, so every value read from it is checked before use;
// a peer that clears our flags only goes without wakes of its own.
struct ChannelHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t ring_capacity;
  std::atomic<uint32_t> process_id[2];
  std::atomic<uint32_t> closed[2];
  RingPositions rings[2];
  std::atomic<uint32_t> waiting[2];
  std::atomic<uint32_t> wants_room[2];
  // Counts, per side, what its listener took while its reading was paused
  // (kActivateTransportListenerTook): the application took what the records it left in the
  // ring wait behind. The writer of that ring counts it as the peer taking, as a read. Added
  // after the fields above, which keep their places; a section starts with it at zero.
  std::atomic<uint64_t> taken_while_paused[2];
};
static_assert(sizeof(ChannelHeader) <= kChannelHeaderBytes, "the header fits its page");

// Ring record: u32 total size, u32 data size, u32 object count, u32 bytes of the same message
// still to come in the records after this one (0 for a whole message or its last piece); then
// per object u32 kind, u32 handle count, u64 handles[3] (values in the reader's process); then
// the data. Only a message's first record carries objects.
struct RecordHeader {
  uint32_t total_size;
  uint32_t num_bytes;
  uint32_t num_objects;
  uint32_t bytes_to_follow;
};
struct ObjectEntry {
  uint32_t kind;
  uint32_t num_handles;
  uint64_t handles[3];
};
static_assert(sizeof(RecordHeader) == kRecordHeaderBytes && sizeof(ObjectEntry) == 32);

uint32_t HandleCountOfKind(uint32_t kind) {
  return kind == kSerializedMemory ? 1 : kind == kSerializedTransport ? 3 : 0;
}

void CloseIfValid(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE)
    ::CloseHandle(h);
}

HANDLE DuplicateLocal(HANDLE h, bool inheritable) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, inheritable,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Closes a handle that was duplicated into `process` and never reached its reader.
void CloseRemoteHandle(HANDLE process, uint64_t value) {
  ::DuplicateHandle(process, reinterpret_cast<HANDLE>(value), nullptr, nullptr, 0, FALSE,
                    DUPLICATE_CLOSE_SOURCE);
}

// Maps `size` bytes of `section` for reading and writing; null when it cannot, or when a page of
// them is not committed (a section made with SEC_RESERVE by a peer), so that nothing reads a
// page that would fault. Every view of a section the driver uses is made here.
void* MapWholeSection(HANDLE section, uint64_t size) {
  if (size == 0 || size > SIZE_MAX)
    return nullptr;
  void* view = ::MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(size));
  if (view != nullptr && !IsWholeViewCommitted(view, static_cast<size_t>(size))) {
    ::UnmapViewOfFile(view);
    return nullptr;
  }
  return view;
}

class TransportEnd;

// One driver handle's object.
struct DriverEntry {
  enum Type { kTransport, kMemory, kMapping, kReceived } type;
  std::shared_ptr<TransportEnd> end;  // kTransport
  HANDLE section = nullptr;           // kMemory
  uint64_t size = 0;                  // kMemory, kMapping
  void* view = nullptr;               // kMapping
  uint32_t received_kind = 0;         // kReceived: an object read from a ring, not yet rebuilt
  HANDLE received[3] = {};
  uint32_t num_received = 0;
};

struct DriverState {
  absl::Mutex mutex;
  absl::flat_hash_map<DriverHandle, DriverEntry> entries ABSL_GUARDED_BY(mutex);
  DriverHandle next ABSL_GUARDED_BY(mutex) = 1;
  size_t bad_activity ABSL_GUARDED_BY(mutex) = 0;
};

DriverState& SmdState() {
  static DriverState* state = new DriverState;
  return *state;
}

DriverHandle AddEntry(DriverEntry entry) {
  DriverState& s = SmdState();
  absl::MutexLock lock(&s.mutex);
  DriverHandle h = s.next++;
  s.entries.emplace(h, std::move(entry));
  return h;
}

// Releases what an entry holds once it has left the table.
void DestroyEntry(DriverEntry& entry);

// One end of a transport pair in this process: its view of the section, the two events, the
// peer's process (for handle transfer and to see it exit) and, once activated, its reader
// thread.
class TransportEnd : public std::enable_shared_from_this<TransportEnd> {
 public:
  // Adopts the handles; null when they do not make a valid channel of this version.
  static std::shared_ptr<TransportEnd> Adopt(HANDLE section, HANDLE event0, HANDLE event1,
                                             uint32_t side) {
    auto end = std::shared_ptr<TransportEnd>(new TransportEnd(section, event0, event1, side));
    if (side > 1)
      return nullptr;
    end->view_ = MapWholeSection(section, kChannelBytes);
    if (end->view_ == nullptr)
      return nullptr;
    ChannelHeader* h = end->header();
    if (h->magic != kChannelMagic || h->version != kChannelVersion ||
        h->ring_capacity != kRingCapacity) {
      return nullptr;
    }
    return end;
  }

  ~TransportEnd() {
    // Objects of a message whose last piece never came: their handles were pushed to us.
    for (const ObjectEntry& o : incoming_objects_) {
      for (uint32_t i = 0; i < o.num_handles; ++i)
        CloseIfValid(reinterpret_cast<HANDLE>(o.handles[i]));
    }
    for (auto& message : outgoing_) {
      for (uint64_t value : message.remote_handles)
        CloseRemoteHandle(peer_process_, value);
    }
    if (view_ != nullptr)
      ::UnmapViewOfFile(view_);
    CloseIfValid(section_);
    CloseIfValid(events_[0]);
    CloseIfValid(events_[1]);
    CloseIfValid(stop_event_);
    CloseIfValid(peer_process_);
  }

  ChannelHeader* header() const { return static_cast<ChannelHeader*>(view_); }
  uint32_t side() const { return side_; }
  HANDLE section() const { return section_; }
  HANDLE event(int i) const { return events_[i]; }
  bool is_idle() {
    absl::MutexLock lock(&state_mutex_);
    return !active_ && !thread_.joinable() && !closed_;
  }
  size_t held_for_joining() const { return held_for_joining_.load(); }
  size_t queued_bytes() {
    absl::MutexLock lock(&write_mutex_);
    return static_cast<size_t>(queued_bytes_);
  }
  // The process of the other end as the section names it (0 when not known).
  uint32_t peer_process_id() const { return header()->process_id[1 - side_].load(); }

  void SetClockForTesting(PeerBacklog::Clock::time_point now) {
    {
      absl::MutexLock lock(&write_mutex_);
      clock_for_testing_ = now;
    }
    ::SetEvent(events_[side_]);
  }

  // A clock a test set runs on from where it stands, at the steady clock's pace.
  void RunClockForTesting() {
    {
      absl::MutexLock lock(&write_mutex_);
      if (!clock_for_testing_)
        return;
      clock_lag_ = PeerBacklog::Clock::now() - *clock_for_testing_;
      clock_for_testing_.reset();
    }
    ::SetEvent(events_[side_]);
  }

  // The other end's process, opened once; null when it cannot be opened.
  HANDLE PeerProcess() {
    absl::MutexLock lock(&write_mutex_);
    return PeerProcessLocked();
  }

  Result Activate(uintptr_t context, ActivityHandlerFn handler) {
    if (PeerProcess() == nullptr)
      return kResultUnavailable;
    absl::MutexLock lock(&state_mutex_);
    if (active_ || closed_ || thread_.joinable())
      return kResultFailedPrecondition;
    stop_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event_ == nullptr)
      return kResultResourceExhausted;
    context_ = context;
    handler_ = handler;
    active_ = true;
    thread_ = std::thread([self = shared_from_this()] { self->ReadLoop(); });
    return kResultOk;
  }

  Result Deactivate() {
    std::thread to_join;
    {
      absl::MutexLock lock(&state_mutex_);
      if (!active_ || stop_requested_)
        return kResultFailedPrecondition;
      stop_requested_ = true;
      ::SetEvent(stop_event_);
      if (std::this_thread::get_id() == thread_.get_id()) {
        // Called from a handler on the reader thread: it reports deactivation on its way out.
        deactivate_on_reader_ = true;
        return kResultOk;
      }
      to_join = std::move(thread_);
    }
    to_join.join();
    MarkClosed();
    handler_(context_, nullptr, 0, nullptr, 0, 2, nullptr);
    return kResultOk;
  }

  // Delivery goes on after the handler paused it (driver.h, kActivateTransportResume): from
  // the message after the one it answered, or, when the handler is still running, as if it
  // had not paused. Only wakes the reader thread.
  Result Resume() {
    {
      absl::MutexLock lock(&state_mutex_);
      if (!active_ || stop_requested_)
        return kResultFailedPrecondition;
    }
    {
      absl::MutexLock lock(&pause_mutex_);
      resumes_.fetch_add(1);
      read_paused_.store(false);
    }
    ::SetEvent(events_[side_]);
    return kResultOk;
  }

  bool read_paused() const { return read_paused_.load(); }

  // Whether a message of `num_bytes` bytes would be taken now without what is queued for the
  // peer going past the cap (kTransmitAskRoom). An end that can no longer write answers yes:
  // its transmission reports why.
  bool HasRoomFor(size_t num_bytes) {
    absl::MutexLock lock(&write_mutex_);
    return write_broken_ || backlog_.Admits(queued_bytes_, outgoing_.size(), num_bytes, 1);
  }

  // The handler gave back some of what it holds while it keeps reading paused
  // (kActivateTransportListenerTook): the pause's stall clock starts again, and so does the
  // peer's for what it queued behind the records left in the ring, which this end does not
  // read while paused (NotePeerProgressLocked on the peer's side); the peer is woken when it
  // waits to write more, as a read would wake it.
  Result ListenerTook() {
    const PeerBacklog::Clock::time_point now = Now();
    {
      absl::MutexLock lock(&pause_mutex_);
      if (!read_paused_.load())
        return kResultOk;
      if (now > paused_since_)
        paused_since_ = now;
    }
    header()->taken_while_paused[side_].fetch_add(1, std::memory_order_seq_cst);
    WakeIfWaitingForRoom(1 - side_);
    return kResultOk;
  }

  // Stops the reader without reporting deactivation and tells the peer this end is gone.
  void Close() {
    std::thread to_join;
    {
      absl::MutexLock lock(&state_mutex_);
      closed_ = true;
      if (thread_.joinable()) {
        stop_requested_ = true;
        ::SetEvent(stop_event_);
        to_join = std::move(thread_);
      }
    }
    if (to_join.joinable()) {
      if (std::this_thread::get_id() == to_join.get_id())
        to_join.detach();
      else
        to_join.join();
    }
    MarkClosed();
  }

  // Writes one message: its first record carries `objects`, its bytes go in pieces as the ring
  // has room, and what does not fit yet is queued behind earlier messages (a copy of the bytes
  // still to write). `remote_handles` were duplicated into the peer for the objects and are
  // closed there when the first record cannot be written. A message goes whole or not at all:
  // without a reader thread to write the rest later, one that does not fit now is refused.
  Result Send(const uint8_t* data, size_t num_bytes, std::vector<ObjectEntry> objects,
              std::vector<uint64_t> remote_handles) {
    absl::MutexLock lock(&write_mutex_);
    const Result result = SendLocked(data, num_bytes, &objects, &remote_handles);
    // Handles still here were not handed to the peer in a record or the queue.
    for (uint64_t value : remote_handles)
      CloseRemoteHandle(peer_process_, value);
    return result;
  }

 private:
  // Send's work: takes `objects` and `remote_handles` when their first record is written or
  // the message is queued, else leaves the handles for the caller to close.
  Result SendLocked(const uint8_t* data, size_t num_bytes, std::vector<ObjectEntry>* objects,
                    std::vector<uint64_t>* remote_handles)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    if (write_broken_ && stalled_) {
      // The reader thread found the peer stalled: the first transmission after hears why.
      stalled_ = false;
      return kResultResourceExhausted;
    }
    if (write_broken_ || header()->closed[1 - side_].load())
      return kResultUnavailable;
    bool active;
    {
      absl::MutexLock state_lock(&state_mutex_);
      active = active_;
    }
    if (!active && (!outgoing_.empty() || !RingHasRoomForLocked(num_bytes, objects->size())))
      return kResultResourceExhausted;
    FlushOutgoingLocked();  // Earlier messages go first, as far as the ring takes them.
    if (FailIfStalledLocked()) {
      // What is left has been over the bound for the stall time: the peer is not reading.
      stalled_ = false;  // Answered here.
      return kResultResourceExhausted;
    }
    bool started = false;
    size_t written = 0, piece = 0;
    while (outgoing_.empty() && (!started || written < num_bytes) &&
           WritePieceLocked(data + written, num_bytes - written,
                            started ? nullptr : objects->data(), started ? 0 : objects->size(),
                            &piece)) {
      if (!started) {
        started = true;  // The objects' handles are the peer's now.
        remote_handles->clear();
      }
      written += piece;
    }
    if (started && written == num_bytes)
      return kResultOk;
    if (write_broken_)
      return kResultUnavailable;
    // The rest is queued, also past the bound (the stall clock runs from there); its buffer
    // counts whole (a kept one may be larger than the bytes). The reader thread writes it when
    // the peer makes room (it sets our event).
    OutgoingMessage rest;
    rest.bytes.Assign(data + written, num_bytes - written);
    rest.started = started;
    if (!started) {
      rest.objects = std::move(*objects);
      rest.remote_handles = std::move(*remote_handles);
      remote_handles->clear();
    }
    queued_bytes_ += rest.bytes.capacity();
    outgoing_.push_back(std::move(rest));
    NoteBacklogLocked();
    // From here the peer wakes the reader thread when it makes room; room it made just before
    // is taken now.
    FlushOutgoingLocked();
    return kResultOk;
  }

  // What is left to write of a message the ring could not take whole.
  struct OutgoingMessage {
    CachedBytes bytes;                     // Its bytes not yet in the ring.
    size_t written = 0;                    // Of `bytes`.
    bool started = false;                  // Its first record (with the objects) is in the ring.
    std::vector<ObjectEntry> objects;      // Until the first record is written.
    std::vector<uint64_t> remote_handles;  // The objects' handles in the peer, until then.
  };

  TransportEnd(HANDLE section, HANDLE event0, HANDLE event1, uint32_t side)
      : section_(section), events_{event0, event1}, side_(side) {}

  uint8_t* ring_data(uint32_t writer) const {
    return static_cast<uint8_t*>(view_) + kChannelHeaderBytes + writer * kRingCapacity;
  }

  HANDLE PeerProcessLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    if (peer_process_ != nullptr)
      return peer_process_;
    const uint32_t pid = peer_process_id();
    if (pid == 0)
      return nullptr;
    if (pid == ::GetCurrentProcessId())
      peer_process_ = DuplicateLocal(::GetCurrentProcess(), false);
    else
      peer_process_ = ::OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE, pid);
    return peer_process_;
  }

  void MarkClosed() {
    header()->closed[side_].store(1);
    ::SetEvent(events_[1 - side_]);
  }

  // Whether a whole message of `num_bytes` bytes and `num_objects` objects fits the ring now.
  bool RingHasRoomForLocked(size_t num_bytes, size_t num_objects)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    const uint64_t used =
        write_position_ - header()->rings[side_].read_position.load(std::memory_order_acquire);
    const uint64_t pieces =
        num_bytes == 0 ? 1 : (num_bytes + kChunkDataBytes - 1) / kChunkDataBytes;
    const uint64_t wanted =
        num_bytes + pieces * kRecordHeaderBytes + uint64_t{num_objects} * kObjectEntryBytes;
    return used <= kRingCapacity && kRingCapacity - used >= wanted;
  }

  // The data bytes of the next piece of a message with `remaining` bytes still to write that
  // the ring takes now (its record carries `num_objects` objects); false when it takes none, or
  // its positions are corrupt (then writing is over).
  bool NextPieceLocked(size_t remaining, size_t num_objects, size_t* piece)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    const uint64_t read = header()->rings[side_].read_position.load(std::memory_order_seq_cst);
    const uint64_t used = write_position_ - read;
    if (used > kRingCapacity) {
      write_broken_ = true;
      return false;
    }
    const uint64_t fixed = kRecordHeaderBytes + uint64_t{num_objects} * kObjectEntryBytes;
    const uint64_t room = kRingCapacity - used;
    if (room < fixed)
      return false;
    *piece = static_cast<size_t>(
        std::min<uint64_t>({uint64_t{remaining}, uint64_t{kChunkDataBytes}, room - fixed}));
    return *piece == remaining || *piece >= kMinPieceBytes;
  }

  // Writes the next record of a message: `remaining` bytes at `data` are still to write, and
  // `objects` are given for its first record only. False when the ring has no room for it.
  bool WritePieceLocked(const uint8_t* data, size_t remaining, const ObjectEntry* objects,
                        size_t num_objects, size_t* piece)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    if (!NextPieceLocked(remaining, num_objects, piece))
      return false;
    const RecordHeader rh = {
        static_cast<uint32_t>(kRecordHeaderBytes + num_objects * kObjectEntryBytes + *piece),
        static_cast<uint32_t>(*piece), static_cast<uint32_t>(num_objects),
        static_cast<uint32_t>(remaining - *piece)};
    WriteToRing(write_position_, &rh, sizeof(rh));
    WriteToRing(write_position_ + kRecordHeaderBytes, objects, num_objects * kObjectEntryBytes);
    WriteToRing(write_position_ + kRecordHeaderBytes + num_objects * kObjectEntryBytes, data,
                *piece);
    write_position_ += rh.total_size;
    header()->rings[side_].write_position.store(write_position_, std::memory_order_seq_cst);
    WakeIfWaiting(1 - side_);
    return true;
  }

  // Sets side `side`'s event when its reader thread waits (or is about to) for it. Called after
  // the change it waits for is published.
  void WakeIfWaiting(uint32_t side) {
    if (header()->waiting[side].load(std::memory_order_seq_cst) != 0)
      ::SetEvent(events_[side]);
  }

  // The same for room in the ring side `side` writes, which it waits for only with bytes queued.
  void WakeIfWaitingForRoom(uint32_t side) {
    if (header()->wants_room[side].load(std::memory_order_seq_cst) != 0)
      WakeIfWaiting(side);
  }

  // Writes queued messages in order, as far as the ring takes them.
  void FlushOutgoingLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    NotePeerProgressLocked();
    // Set before the positions are read: a reader that makes room after it wakes our thread.
    header()->wants_room[side_].store(outgoing_.empty() ? 0 : 1, std::memory_order_seq_cst);
    while (!outgoing_.empty() && !write_broken_) {
      OutgoingMessage& m = outgoing_.front();
      size_t piece = 0;
      if (!WritePieceLocked(m.bytes.data() + m.written, m.bytes.size() - m.written,
                            m.started ? nullptr : m.objects.data(),
                            m.started ? 0 : m.objects.size(), &piece)) {
        return;
      }
      if (!m.started) {
        m.started = true;  // The objects' handles are the peer's now.
        m.objects.clear();
        m.remote_handles.clear();
      }
      m.written += piece;
      if (m.written == m.bytes.size()) {
        queued_bytes_ -= m.bytes.capacity();
        outgoing_.pop_front();
      }
    }
    header()->wants_room[side_].store(outgoing_.empty() ? 0 : 1, std::memory_order_seq_cst);
    NoteBacklogLocked();
  }

  // The reader thread's flush: also fails writing once the queue has stalled.
  void FlushOutgoing() {
    absl::MutexLock lock(&write_mutex_);
    FlushOutgoingLocked();
    FailIfStalledLocked();
  }

  // The time of the stall clock (steady, or what a test set).
  PeerBacklog::Clock::time_point NowLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    return clock_for_testing_ ? *clock_for_testing_ : PeerBacklog::Clock::now() - clock_lag_;
  }

  // A peer that read records from the ring since the writer last looked, or whose listener
  // took something while its reading is paused (so that what it holds, and the records behind
  // it here, wait for the application's reads), is taking what is held for it: the stall
  // clock starts again (it runs only while the queue is over its bound, and the reader thread
  // is woken by every read or take while the queue is not empty).
  void NotePeerProgressLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    const uint64_t read = header()->rings[side_].read_position.load(std::memory_order_acquire);
    const uint64_t taken = header()->taken_while_paused[1 - side_].load(std::memory_order_acquire);
    if (read == peer_read_seen_ && taken == peer_taken_seen_)
      return;
    peer_read_seen_ = read;
    peer_taken_seen_ = taken;
    if (backlog_.over_bound())
      backlog_.PeerTook(NowLocked());
  }

  // Tells the stall clock what is queued after a change. The clock is read only while the queue
  // is or was over its bound.
  void NoteBacklogLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    const bool over =
        queued_bytes_ > backlog_.max_bytes() || outgoing_.size() > backlog_.max_messages();
    const bool was_over = backlog_.over_bound();
    if (!over && !was_over)
      return;
    backlog_.Update(queued_bytes_, outgoing_.size(), NowLocked());
    // The reader thread waits with the stall deadline from now on; wake it to take it up.
    if (over && !was_over)
      ::SetEvent(events_[side_]);
  }

  // When the queue is over its bound and the peer has read nothing for the stall time: ends
  // writing (the next transmission answers ResourceExhausted, later ones Unavailable) and
  // returns true.
  bool FailIfStalledLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    if (write_broken_ || !backlog_.over_bound())
      return false;
    NotePeerProgressLocked();
    const PeerBacklog::Clock::time_point now = NowLocked();
    backlog_.Update(queued_bytes_, outgoing_.size(), now);
    if (!backlog_.Stalled(now))
      return false;
    FailWritingLocked();
    stalled_ = true;
    return true;
  }

  // When the reader thread must look at the queue again for a stall, as a time of the steady
  // clock; max() while the queue is within its bound.
  PeerBacklog::Clock::time_point StallCheckTime() {
    absl::MutexLock lock(&write_mutex_);
    // A test's clock moves only when it says so, and then wakes the thread.
    if (write_broken_ || clock_for_testing_ || !backlog_.over_bound())
      return PeerBacklog::Clock::time_point::max();
    return backlog_.StallDeadline() + clock_lag_;
  }

  // Ends writing: what is queued is dropped (the handles of messages not yet started are closed
  // in the peer), later transmissions fail, and the reader thread reports an error.
  void FailWritingLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_) {
    write_broken_ = true;
    for (OutgoingMessage& message : outgoing_) {
      for (uint64_t value : message.remote_handles)
        CloseRemoteHandle(peer_process_, value);
    }
    outgoing_.clear();
    queued_bytes_ = 0;
    backlog_.Update(0, 0, NowLocked());
    header()->wants_room[side_].store(0, std::memory_order_seq_cst);
    ::SetEvent(events_[side_]);
  }

  bool WriteBroken() {
    absl::MutexLock lock(&write_mutex_);
    return write_broken_;
  }

  // Whether the ring takes the next piece of the first queued message now.
  bool CanFlushNow() {
    absl::MutexLock lock(&write_mutex_);
    if (outgoing_.empty() || write_broken_)
      return false;
    const OutgoingMessage& m = outgoing_.front();
    size_t piece = 0;
    return NextPieceLocked(m.bytes.size() - m.written, m.started ? 0 : m.objects.size(), &piece);
  }

  void WriteToRing(uint64_t position, const void* in, size_t size) {
    if (size == 0)
      return;
    uint8_t* data = ring_data(side_);
    const uint64_t offset = position % kRingCapacity;
    const size_t first = static_cast<size_t>(std::min<uint64_t>(size, kRingCapacity - offset));
    std::memcpy(data + offset, in, first);
    std::memcpy(data, static_cast<const uint8_t*>(in) + first, size - first);
  }

  void ReadFromRing(uint64_t position, void* out, size_t size) {
    const uint8_t* data = ring_data(1 - side_);
    const uint64_t offset = position % kRingCapacity;
    const size_t first = static_cast<size_t>(std::min<uint64_t>(size, kRingCapacity - offset));
    std::memcpy(out, data + offset, first);
    std::memcpy(static_cast<uint8_t*>(out) + first, data, size - first);
  }

  bool StopRequested() {
    absl::MutexLock lock(&state_mutex_);
    return stop_requested_;
  }

  // Appends `size` bytes of the ring at `position` to `out`, a message of which `to_follow`
  // bytes are still to come. The buffer grows with what has arrived, to twice that and never
  // past the whole message, never with what a first piece announced alone.
  void AppendFromRing(uint64_t position, size_t size, uint64_t to_follow, CachedBytes* out) {
    const size_t needed = out->size() + size;
    if (needed > out->capacity())
      out->ReserveCapacity(static_cast<size_t>(std::min<uint64_t>(needed + to_follow, 2 * needed)));
    ReadFromRing(position, out->Extend(size), size);
  }

  // Delivers every complete record in order; false when the ring holds something malformed
  // or the listener refused a message.
  bool DrainIncoming() {
    RingPositions& ring = header()->rings[1 - side_];
    bool ok = true;
    // A paused end leaves what follows in the ring (and the peer's queue) until it is resumed.
    while (ok && !read_paused_.load() && !StopRequested()) {
      const uint64_t write = ring.write_position.load(std::memory_order_acquire);
      const uint64_t available = write - read_position_;
      if (available > kRingCapacity) {
        ok = false;
        break;
      }
      if (available == 0)
        break;
      RecordHeader rh;
      if (available < sizeof(rh)) {
        ok = false;
        break;
      }
      ReadFromRing(read_position_, &rh, sizeof(rh));
      if (rh.total_size > available || rh.num_objects > kMaxObjectsPerMessage ||
          rh.total_size !=
              kRecordHeaderBytes + uint64_t{rh.num_objects} * kObjectEntryBytes + rh.num_bytes ||
          !FitsMessageInProgress(rh)) {
        ok = false;
        break;
      }
      // Copied out before anything is used: the peer may rewrite the ring meanwhile. The
      // header checked above is our copy; the bytes go straight to where they are joined.
      const uint64_t objects_at = read_position_ + kRecordHeaderBytes;
      const uint64_t bytes_at = objects_at + uint64_t{rh.num_objects} * kObjectEntryBytes;
      if (!joining_) {
        incoming_objects_.resize(rh.num_objects);
        ReadFromRing(objects_at, incoming_objects_.data(), rh.num_objects * kObjectEntryBytes);
        incoming_data_.resize(0, 0);
      }
      AppendFromRing(bytes_at, rh.num_bytes, rh.bytes_to_follow, &incoming_data_);
      read_position_ += rh.total_size;
      ring.read_position.store(read_position_, std::memory_order_seq_cst);
      WakeIfWaitingForRoom(1 - side_);
      ok = DeliverRecord(rh);
    }
    return ok;
  }

  // Closes the handles the records still in the ring carry, for an end that will read no more.
  // Only records that check out as they would for delivery are looked at; at the first that
  // does not, the rest is left alone (values we cannot trust are never closed). The read
  // position the peer sees stays: it writes nothing more in the room.
  void CloseHandlesLeftInRing() {
    const RingPositions& ring = header()->rings[1 - side_];
    uint64_t position = read_position_;
    for (;;) {
      const uint64_t available = ring.write_position.load(std::memory_order_acquire) - position;
      RecordHeader rh;
      if (available > kRingCapacity || available < sizeof(rh))
        return;
      ReadFromRing(position, &rh, sizeof(rh));
      if (rh.total_size > available || rh.num_objects > kMaxObjectsPerMessage ||
          rh.total_size !=
              kRecordHeaderBytes + uint64_t{rh.num_objects} * kObjectEntryBytes + rh.num_bytes) {
        return;
      }
      std::vector<ObjectEntry> objects(rh.num_objects);
      ReadFromRing(position + kRecordHeaderBytes, objects.data(),
                   rh.num_objects * kObjectEntryBytes);
      for (const ObjectEntry& o : objects) {
        if (HandleCountOfKind(o.kind) == 0 || o.num_handles != HandleCountOfKind(o.kind))
          return;
      }
      for (const ObjectEntry& o : objects) {
        for (uint32_t i = 0; i < o.num_handles; ++i)
          CloseIfValid(reinterpret_cast<HANDLE>(o.handles[i]));
      }
      position += rh.total_size;
    }
  }

  // Whether a record's piece counts agree with the message being joined: a first piece
  // announces what follows (within kMaxMessageBytes), each later one carries no objects and
  // exactly the bytes announced minus its own.
  bool FitsMessageInProgress(const RecordHeader& rh) const {
    if (!joining_)
      return uint64_t{rh.num_bytes} + rh.bytes_to_follow <= kMaxMessageBytes;
    return rh.num_objects == 0 && rh.num_bytes != 0 &&
           uint64_t{rh.num_bytes} + rh.bytes_to_follow == joined_bytes_to_follow_;
  }

  // Delivers a whole message, or notes a piece of the one being joined (its bytes and, for the
  // first, its objects are already in incoming_objects_ and incoming_data_) and delivers it with
  // its last piece. Records were checked by DrainIncoming (FitsMessageInProgress included).
  bool DeliverRecord(const RecordHeader& rh) {
    if (!joining_) {
      for (const ObjectEntry& o : incoming_objects_) {
        if (HandleCountOfKind(o.kind) == 0 || o.num_handles != HandleCountOfKind(o.kind)) {
          incoming_objects_.clear();  // Values we cannot trust are left alone, never closed.
          return false;
        }
      }
    }
    joined_bytes_to_follow_ = rh.bytes_to_follow;
    if (rh.bytes_to_follow != 0) {
      // What the first piece announces is the peer's word: the joined bytes grow as pieces
      // arrive, so what is held for a message never passes what the peer has written.
      joining_ = true;
      held_for_joining_.store(incoming_data_.capacity());
      return true;
    }
    joining_ = false;
    held_for_joining_.store(0);
    std::vector<ObjectEntry> objects = std::move(incoming_objects_);
    incoming_objects_.clear();
    const bool ok = DeliverMessage(objects, incoming_data_.data(), incoming_data_.size());
    incoming_data_ = CachedBytes();  // A large buffer goes back to the cache for the next one.
    return ok;
  }

  // Hands a whole message to the listener; its objects become received driver entries.
  bool DeliverMessage(const std::vector<ObjectEntry>& objects, const uint8_t* data,
                      size_t num_bytes) {
    std::vector<DriverHandle> handles;
    for (const ObjectEntry& o : objects) {
      DriverEntry entry{DriverEntry::kReceived};
      entry.received_kind = o.kind;
      entry.num_received = o.num_handles;
      for (uint32_t i = 0; i < o.num_handles; ++i)
        entry.received[i] = reinterpret_cast<HANDLE>(o.handles[i]);
      handles.push_back(AddEntry(std::move(entry)));
    }
    // A resume that comes while the handler runs cancels the pause it answers.
    const uint64_t resumes_before = resumes_.load();
    const Result r =
        handler_(context_, num_bytes ? data : nullptr, num_bytes,
                 handles.empty() ? nullptr : handles.data(), handles.size(), 0, nullptr);
    if (r == kResultPauseReading) {
      PauseReading(resumes_before);
      return true;
    }
    return r == kResultOk || r == kResultUnimplemented;
  }

  // The stall clock's time now (steady, or what a test set).
  PeerBacklog::Clock::time_point Now() {
    absl::MutexLock lock(&write_mutex_);
    return NowLocked();
  }

  // Pauses reading after the message just delivered, unless a resume came since
  // `resumes_before`; the stall clock of the pause starts now.
  void PauseReading(uint64_t resumes_before) {
    const PeerBacklog::Clock::time_point now = Now();
    absl::MutexLock lock(&pause_mutex_);
    if (resumes_.load() != resumes_before)
      return;
    read_paused_.store(true);
    paused_since_ = now;
  }

  // Whether reading has stayed paused for the stall time: the listener has held more than its
  // bounds for that long, so its peer counts as stalled.
  bool ReadStalled() {
    if (!read_paused_.load())
      return false;
    const PeerBacklog::Clock::time_point now = Now();
    absl::MutexLock lock(&pause_mutex_);
    return read_paused_.load() && now - paused_since_ >= kPeerStallTimeout;
  }

  // When the reader thread must look at a pause again for a stall, as a time of the steady
  // clock; max() while not paused, or while a test's clock runs (it wakes the thread).
  PeerBacklog::Clock::time_point ReadStallCheckTime() {
    PeerBacklog::Clock::duration lag;
    {
      absl::MutexLock lock(&write_mutex_);
      if (clock_for_testing_)
        return PeerBacklog::Clock::time_point::max();
      lag = clock_lag_;
    }
    absl::MutexLock lock(&pause_mutex_);
    return read_paused_.load() ? paused_since_ + kPeerStallTimeout + lag
                               : PeerBacklog::Clock::time_point::max();
  }

  // Whether the ring holds bytes this end has not read.
  bool RingHasUnread() {
    return header()->rings[1 - side_].write_position.load(std::memory_order_seq_cst) !=
           read_position_;
  }

  // Whether the reader thread has something to do without waiting: bytes in the ring it reads,
  // the peer gone, or room for what it has queued to write.
  // While reading is paused, neither what is in the ring nor the peer's close is work: the
  // resume wakes the thread for them.
  bool HasWorkNow() {
    if (read_paused_.load())
      return CanFlushNow();
    return RingHasUnread() || header()->closed[1 - side_].load() != 0 || CanFlushNow();
  }

  // Runs until stopped: writes queued records, delivers what arrived (also what arrived before
  // activation), and reports one error when the ring goes bad, the listener refuses a message,
  // or the peer closes its end or its process exits (after everything it wrote was delivered).
  void ReadLoop() {
    HANDLE peer = PeerProcess();
    bool errored = false;
    bool peer_exited = false;
    while (!StopRequested()) {
      if (!errored) {
        FlushOutgoing();
        const bool peer_gone = peer_exited || header()->closed[1 - side_].load() != 0;
        // Writing ends when the peer stops reading or corrupts the ring we write; reading ends
        // when the listener has kept it paused for the stall time.
        const bool ok = DrainIncoming() && !WriteBroken() && !ReadStalled();
        if (StopRequested())
          break;
        // A paused end delivers what a peer that went wrote before it, once resumed.
        const bool more_to_deliver = read_paused_.load() && RingHasUnread();
        if (!ok || (peer_gone && !more_to_deliver)) {
          errored = true;
          handler_(context_, nullptr, 0, nullptr, 0, 1, nullptr);
          continue;
        }
        // From here a change we wait for comes with a wake; one made just before is seen now.
        header()->waiting[side_].store(1, std::memory_order_seq_cst);
        if (HasWorkNow()) {
          header()->waiting[side_].store(0, std::memory_order_relaxed);
          continue;
        }
      }
      HANDLE waits[3] = {stop_event_, events_[side_], peer};
      // With the queue over its bound, or reading paused, the wait ends when it would have
      // stalled. A peer that exited is not waited for again (its handle stays signalled).
      const DWORD w =
          WaitGivingBackIdle(errored ? 1 : (peer_exited || peer == nullptr ? 2 : 3), waits,
                             errored ? PeerBacklog::Clock::time_point::max()
                                     : std::min(StallCheckTime(), ReadStallCheckTime()));
      header()->waiting[side_].store(0, std::memory_order_relaxed);
      if (w == WAIT_OBJECT_0 || w == WAIT_FAILED)
        break;
      if (w == WAIT_OBJECT_0 + 2)
        peer_exited = true;  // Delivered up to what it wrote, then reported.
    }
    // This end reads no more: the handles of what it left in the ring (all of it while paused)
    // would stay open in this process.
    CloseHandlesLeftInRing();
    HandIdleGiveBackOn();
    bool report;
    {
      absl::MutexLock lock(&state_mutex_);
      report = deactivate_on_reader_;
    }
    if (report) {
      MarkClosed();
      handler_(context_, nullptr, 0, nullptr, 0, 2, nullptr);
    }
  }

  // First, so it goes last: the cache frees what it keeps when the last transport goes.
  LargeBufferCache::User cache_user_;
  HANDLE section_;
  HANDLE events_[2];
  const uint32_t side_;
  void* view_ = nullptr;
  HANDLE stop_event_ = nullptr;

  absl::Mutex write_mutex_;
  HANDLE peer_process_ ABSL_GUARDED_BY(write_mutex_) = nullptr;
  uint64_t write_position_ ABSL_GUARDED_BY(write_mutex_) = 0;
  bool write_broken_ ABSL_GUARDED_BY(write_mutex_) = false;
  std::deque<OutgoingMessage> outgoing_ ABSL_GUARDED_BY(write_mutex_);
  // Bytes the buffers of `outgoing_` hold.
  uint64_t queued_bytes_ ABSL_GUARDED_BY(write_mutex_) = 0;
  // How long `outgoing_` has been over its bound.
  PeerBacklog backlog_ ABSL_GUARDED_BY(write_mutex_){kMaxQueuedBytes, kMaxQueuedMessages,
                                                     kMaxQueuedBytesCap, kMaxQueuedMessagesCap};
  // The peer's read position in the ring this end writes when the writer last looked.
  uint64_t peer_read_seen_ ABSL_GUARDED_BY(write_mutex_) = 0;
  uint64_t peer_taken_seen_ ABSL_GUARDED_BY(write_mutex_) = 0;
  // Writing ended on a stall that no transmission has answered ResourceExhausted yet.
  bool stalled_ ABSL_GUARDED_BY(write_mutex_) = false;
  // The stall clock's time when a test sets it.
  std::optional<PeerBacklog::Clock::time_point> clock_for_testing_ ABSL_GUARDED_BY(write_mutex_);
  // How far this end's clock runs behind the steady clock (zero but after RunClockForTesting).
  PeerBacklog::Clock::duration clock_lag_ ABSL_GUARDED_BY(write_mutex_){};

  // Reading paused by the handler (kResultPauseReading) and not resumed since, when it paused,
  // and how many resumes came (both changed under the lock, read also without it).
  absl::Mutex pause_mutex_;
  std::atomic<bool> read_paused_{false};
  std::atomic<uint64_t> resumes_{0};
  PeerBacklog::Clock::time_point paused_since_ ABSL_GUARDED_BY(pause_mutex_){};

  // Only the reader thread moves the read position and joins a message in pieces: the objects
  // of its first record and its bytes so far.
  uint64_t read_position_ = 0;
  bool joining_ = false;
  uint64_t joined_bytes_to_follow_ = 0;
  std::vector<ObjectEntry> incoming_objects_;
  CachedBytes incoming_data_;
  // The storage of `incoming_data_` while a message is joined, for tests on other threads.
  std::atomic<size_t> held_for_joining_{0};

  absl::Mutex state_mutex_;
  bool active_ ABSL_GUARDED_BY(state_mutex_) = false;
  bool closed_ ABSL_GUARDED_BY(state_mutex_) = false;
  bool stop_requested_ ABSL_GUARDED_BY(state_mutex_) = false;
  bool deactivate_on_reader_ ABSL_GUARDED_BY(state_mutex_) = false;
  std::thread thread_ ABSL_GUARDED_BY(state_mutex_);
  uintptr_t context_ = 0;
  ActivityHandlerFn handler_ = nullptr;
};

void DestroyEntry(DriverEntry& entry) {
  switch (entry.type) {
    case DriverEntry::kTransport:
      if (entry.end)
        entry.end->Close();
      entry.end.reset();
      break;
    case DriverEntry::kMemory:
      CloseIfValid(entry.section);
      break;
    case DriverEntry::kMapping:
      ::UnmapViewOfFile(entry.view);
      break;
    case DriverEntry::kReceived:
      for (uint32_t i = 0; i < entry.num_received; ++i)
        CloseIfValid(entry.received[i]);
      break;
  }
}

// A copy of the entry for `handle` under the lock (shared transport ends stay shared).
bool FindEntry(DriverHandle handle, DriverEntry* out) {
  DriverState& s = SmdState();
  absl::MutexLock lock(&s.mutex);
  auto it = s.entries.find(handle);
  if (it == s.entries.end())
    return false;
  *out = it->second;
  return true;
}

std::shared_ptr<TransportEnd> FindTransport(DriverHandle handle) {
  DriverEntry entry{DriverEntry::kMemory};
  if (!FindEntry(handle, &entry) || entry.type != DriverEntry::kTransport)
    return nullptr;
  return entry.end;
}

bool TakeEntry(DriverHandle handle, DriverEntry* out) {
  DriverState& s = SmdState();
  absl::MutexLock lock(&s.mutex);
  auto it = s.entries.find(handle);
  if (it == s.entries.end())
    return false;
  *out = std::move(it->second);
  s.entries.erase(it);
  return true;
}

Result SmdClose(DriverHandle handle, uint32_t, const void*) {
  DriverEntry entry{DriverEntry::kMemory};
  if (!TakeEntry(handle, &entry))
    return kResultInvalidArgument;
  DestroyEntry(entry);
  return kResultOk;
}

struct SerializedObject {
  uint32_t kind;
  uint32_t side;
  uint64_t size;
};

Result SmdSerialize(DriverHandle handle, DriverHandle, uint32_t, const void*, void* data,
                    size_t* num_bytes, DriverHandle* handles, size_t* num_handles) {
  DriverEntry entry{DriverEntry::kMemory};
  if (!FindEntry(handle, &entry) || num_bytes == nullptr || num_handles == nullptr)
    return kResultInvalidArgument;
  SerializedObject object = {};
  if (entry.type == DriverEntry::kMemory) {
    object = {kSerializedMemory, 0, entry.size};
  } else if (entry.type == DriverEntry::kTransport && entry.end->is_idle()) {
    object = {kSerializedTransport, entry.end->side(), 0};
  } else {
    return kResultInvalidArgument;
  }
  const size_t byte_capacity = *num_bytes;
  const size_t handle_capacity = *num_handles;
  *num_bytes = sizeof(object);
  *num_handles = 1;
  if (data == nullptr || byte_capacity < sizeof(object) || handles == nullptr ||
      handle_capacity < 1) {
    return kResultResourceExhausted;
  }
  std::memcpy(data, &object, sizeof(object));
  // The handle itself stands for the object until DriverTransmit moves it to the peer.
  handles[0] = handle;
  return kResultOk;
}

Result SmdDeserialize(const void* data, size_t num_bytes, const DriverHandle* handles,
                      size_t num_handles, DriverHandle, uint32_t, const void*, DriverHandle* out) {
  if (data == nullptr || num_bytes != sizeof(SerializedObject) || handles == nullptr ||
      num_handles != 1 || out == nullptr) {
    return kResultInvalidArgument;
  }
  SerializedObject object;
  std::memcpy(&object, data, sizeof(object));
  DriverState& s = SmdState();
  DriverEntry received{DriverEntry::kMemory};
  if (!FindEntry(handles[0], &received) || received.type != DriverEntry::kReceived ||
      received.received_kind != object.kind) {
    return kResultInvalidArgument;
  }
  DriverEntry rebuilt{DriverEntry::kMemory};
  if (object.kind == kSerializedMemory) {
    if (object.size == 0 || object.size > kMaxSharedMemoryBytes)
      return kResultInvalidArgument;
    // The size is the sender's word: a view of that size, committed throughout, proves the
    // section holds it.
    void* view = MapWholeSection(received.received[0], object.size);
    if (view == nullptr)
      return kResultInvalidArgument;
    ::UnmapViewOfFile(view);
    rebuilt.section = received.received[0];
    rebuilt.size = object.size;
  } else {
    // Adopt copies, so a failure leaves the received handles to the caller's close.
    HANDLE copies[3] = {};
    for (int i = 0; i < 3; ++i)
      copies[i] = DuplicateLocal(received.received[i], false);
    auto end = copies[0] && copies[1] && copies[2]
                   ? TransportEnd::Adopt(copies[0], copies[1], copies[2], object.side)
                   : nullptr;
    if (end == nullptr) {
      for (HANDLE h : copies)
        CloseIfValid(h);
      return kResultInvalidArgument;
    }
    for (uint32_t i = 0; i < 3; ++i)
      CloseIfValid(received.received[i]);
    rebuilt.type = DriverEntry::kTransport;
    rebuilt.end = std::move(end);
  }
  absl::MutexLock lock(&s.mutex);
  s.entries[handles[0]] = std::move(rebuilt);
  *out = handles[0];
  return kResultOk;
}

std::shared_ptr<TransportEnd> NewChannel(uint32_t pid0, uint32_t pid1,
                                         std::shared_ptr<TransportEnd>* second) {
  HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(kChannelBytes), nullptr);
  HANDLE ev0 = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE ev1 = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  void* view = section ? MapWholeSection(section, kChannelBytes) : nullptr;
  if (view == nullptr || ev0 == nullptr || ev1 == nullptr) {
    if (view)
      ::UnmapViewOfFile(view);
    CloseIfValid(section);
    CloseIfValid(ev0);
    CloseIfValid(ev1);
    return nullptr;
  }
  auto* header = new (view) ChannelHeader{};
  header->magic = kChannelMagic;
  header->version = kChannelVersion;
  header->ring_capacity = kRingCapacity;
  header->process_id[0] = pid0;
  header->process_id[1] = pid1;
  ::UnmapViewOfFile(view);
  HANDLE copies[3] = {DuplicateLocal(section, false), DuplicateLocal(ev0, false),
                      DuplicateLocal(ev1, false)};
  auto first = TransportEnd::Adopt(section, ev0, ev1, 0);
  *second = copies[0] && copies[1] && copies[2]
                ? TransportEnd::Adopt(copies[0], copies[1], copies[2], 1)
                : nullptr;
  if (*second == nullptr) {
    for (HANDLE h : copies)
      CloseIfValid(h);
  }
  return first && *second ? first : nullptr;
}

Result SmdCreateTransports(DriverHandle a, DriverHandle b, uint32_t, const void*,
                           DriverHandle* out_a, DriverHandle* out_b) {
  if (out_a == nullptr || out_b == nullptr || (a == 0) != (b == 0))
    return kResultInvalidArgument;
  uint32_t pid0 = ::GetCurrentProcessId();
  uint32_t pid1 = pid0;
  if (a != 0) {
    // The new ends go to the nodes at the far ends of `a` and `b`.
    auto ta = FindTransport(a);
    auto tb = FindTransport(b);
    if (!ta || !tb)
      return kResultInvalidArgument;
    pid0 = ta->peer_process_id();
    pid1 = tb->peer_process_id();
  }
  std::shared_ptr<TransportEnd> second;
  auto first = NewChannel(pid0, pid1, &second);
  if (!first)
    return kResultResourceExhausted;
  DriverEntry ea{DriverEntry::kTransport};
  ea.end = std::move(first);
  DriverEntry eb{DriverEntry::kTransport};
  eb.end = std::move(second);
  *out_a = AddEntry(std::move(ea));
  *out_b = AddEntry(std::move(eb));
  return kResultOk;
}

Result SmdActivate(DriverHandle transport, uintptr_t context, ActivityHandlerFn handler,
                   uint32_t flags, const void*) {
  auto end = FindTransport(transport);
  if (!end || handler == nullptr)
    return kResultInvalidArgument;
  if (flags & kActivateTransportResume)
    return end->Resume();
  if (flags & kActivateTransportListenerTook)
    return end->ListenerTook();
  return end->Activate(context, handler);
}

Result SmdDeactivate(DriverHandle transport, uint32_t, const void*) {
  auto end = FindTransport(transport);
  if (!end)
    return kResultInvalidArgument;
  return end->Deactivate();
}

Result SmdTransmit(DriverHandle transport, const void* data, size_t num_bytes,
                   const DriverHandle* handles, size_t num_handles, uint32_t flags, const void*) {
  auto end = FindTransport(transport);
  if (end && (flags & kTransmitAskRoom))
    return end->HasRoomFor(num_bytes) ? kResultOk : kResultResourceExhausted;
  if (!end || (num_bytes && !data) || (num_handles && !handles))
    return kResultInvalidArgument;
  if (num_handles > kMaxObjectsPerMessage || num_bytes > kMaxMessageBytes)
    return kResultResourceExhausted;
  // What travels for each object: its handles in this process.
  std::vector<ObjectEntry> objects(num_handles);
  std::vector<HANDLE> locals;
  for (size_t i = 0; i < num_handles; ++i) {
    DriverEntry entry{DriverEntry::kMemory};
    if (!FindEntry(handles[i], &entry))
      return kResultInvalidArgument;
    if (entry.type == DriverEntry::kMemory) {
      objects[i] = {kSerializedMemory, 1, {}};
      locals.push_back(entry.section);
    } else if (entry.type == DriverEntry::kTransport && entry.end->is_idle() &&
               entry.end.get() != end.get()) {
      objects[i] = {kSerializedTransport, 3, {}};
      locals.push_back(entry.end->section());
      locals.push_back(entry.end->event(0));
      locals.push_back(entry.end->event(1));
    } else {
      return kResultInvalidArgument;
    }
  }
  std::vector<uint64_t> remote;
  if (!locals.empty()) {
    HANDLE peer = end->PeerProcess();
    if (peer == nullptr)
      return kResultUnavailable;
    for (HANDLE local : locals) {
      HANDLE out = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), local, peer, &out, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
        for (uint64_t value : remote)
          CloseRemoteHandle(peer, value);
        return kResultUnavailable;
      }
      remote.push_back(reinterpret_cast<uint64_t>(out));
    }
    size_t next = 0;
    for (ObjectEntry& o : objects) {
      for (uint32_t k = 0; k < o.num_handles; ++k)
        o.handles[k] = remote[next++];
    }
  }
  // The objects ride in the first record; the bytes go in pieces of up to kChunkDataBytes.
  const Result result = end->Send(static_cast<const uint8_t*>(data), num_bytes, std::move(objects),
                                  std::move(remote));
  if (result != kResultOk)
    return result;
  // The objects now live in the peer; their local handles go. A transport end that moved is
  // dropped without the close notice: its channel lives on in the peer.
  for (size_t i = 0; i < num_handles; ++i) {
    DriverEntry moved{DriverEntry::kMemory};
    if (TakeEntry(handles[i], &moved) && moved.type != DriverEntry::kTransport)
      DestroyEntry(moved);
  }
  return kResultOk;
}

Result SmdReportBadActivity(DriverHandle, uintptr_t, uint32_t, const void*) {
  DriverState& s = SmdState();
  absl::MutexLock lock(&s.mutex);
  ++s.bad_activity;
  return kResultOk;
}

Result SmdAllocateMemory(size_t num_bytes, uint32_t, const void*, DriverHandle* handle) {
  if (handle == nullptr || num_bytes == 0 || num_bytes > kMaxSharedMemoryBytes)
    return kResultInvalidArgument;
  const uint64_t size = num_bytes;
  HANDLE section =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                           static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (section == nullptr)
    return kResultResourceExhausted;
  DriverEntry entry{DriverEntry::kMemory};
  entry.section = section;
  entry.size = size;
  *handle = AddEntry(std::move(entry));
  return kResultOk;
}

Result SmdGetMemoryInfo(DriverHandle memory, uint32_t, const void*, void* info) {
  DriverEntry entry{DriverEntry::kMapping};
  if (info == nullptr || !FindEntry(memory, &entry) || entry.type != DriverEntry::kMemory)
    return kResultInvalidArgument;
  std::memcpy(static_cast<uint8_t*>(info) + 8, &entry.size, 8);
  return kResultOk;
}

Result SmdDuplicateMemory(DriverHandle memory, uint32_t, const void*, DriverHandle* handle) {
  DriverEntry entry{DriverEntry::kMapping};
  if (handle == nullptr || !FindEntry(memory, &entry) || entry.type != DriverEntry::kMemory)
    return kResultInvalidArgument;
  DriverEntry copy{DriverEntry::kMemory};
  copy.section = DuplicateLocal(entry.section, false);
  copy.size = entry.size;
  if (copy.section == nullptr)
    return kResultResourceExhausted;
  *handle = AddEntry(std::move(copy));
  return kResultOk;
}

Result SmdMapMemory(DriverHandle memory, uint32_t, const void*, void** address,
                    DriverHandle* mapping) {
  DriverEntry entry{DriverEntry::kMapping};
  if (address == nullptr || mapping == nullptr || !FindEntry(memory, &entry) ||
      entry.type != DriverEntry::kMemory) {
    return kResultInvalidArgument;
  }
  void* view = MapWholeSection(entry.section, entry.size);
  if (view == nullptr)
    return kResultResourceExhausted;
  DriverEntry m{DriverEntry::kMapping};
  m.view = view;
  m.size = entry.size;
  *address = view;
  *mapping = AddEntry(std::move(m));
  return kResultOk;
}

Result SmdRandomBytes(size_t num_bytes, uint32_t, const void*, void* buffer) {
  if (buffer == nullptr)
    return kResultInvalidArgument;
  auto* out = static_cast<uint8_t*>(buffer);
  while (num_bytes > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(num_bytes, 1 << 20));
    if (!RtlGenRandom(out, chunk))
      return kResultUnknown;
    out += chunk;
    num_bytes -= chunk;
  }
  return kResultOk;
}

// Descriptor text: four fields separated by '.': the section, event 0 and event 1 as
// hexadecimal handle values in the child, and the side.
bool ParseExportDescriptor(const std::wstring& text, uint64_t fields[4]) {
  const wchar_t* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    if (!iswxdigit(*p))
      return false;
    wchar_t* end = nullptr;
    fields[i] = wcstoull(p, &end, 16);
    if (end == p || end - p > 16)
      return false;
    p = end;
    if (i < 3) {
      if (*p != L'.')
        return false;
      ++p;
    }
  }
  return *p == 0;
}

}  // namespace

const DriverTable& SharedMemoryDriver() {
  static const DriverTable table = {
      sizeof(DriverTable),  SmdClose,          SmdSerialize,     SmdDeserialize,
      SmdCreateTransports,  SmdActivate,       SmdDeactivate,    SmdTransmit,
      SmdReportBadActivity, SmdAllocateMemory, SmdGetMemoryInfo, SmdDuplicateMemory,
      SmdMapMemory,         SmdRandomBytes};
  // What its nodes and transports keep in the large-buffer cache goes back once unused, also
  // while none of its reader threads runs.
  StartIdleGiveBack();
  return table;
}

size_t SharedMemoryDriverMaxMessageSize() {
  return static_cast<size_t>(kMaxMessageBytes);
}

size_t SharedMemoryDriverRingCapacity() {
  return static_cast<size_t>(kRingCapacity);
}

size_t SharedMemoryDriverPieceBytes() {
  return kChunkDataBytes;
}

bool ExportSharedMemoryTransport(DriverHandle end_handle, std::wstring* descriptor,
                                 std::vector<HANDLE>* inherit) {
  auto end = FindTransport(end_handle);
  if (!end || !end->is_idle() || descriptor == nullptr || inherit == nullptr)
    return false;
  HANDLE copies[3] = {DuplicateLocal(end->section(), true), DuplicateLocal(end->event(0), true),
                      DuplicateLocal(end->event(1), true)};
  if (!copies[0] || !copies[1] || !copies[2]) {
    for (HANDLE h : copies)
      CloseIfValid(h);
    return false;
  }
  wchar_t text[96];
  swprintf(text, 96, L"%llx.%llx.%llx.%u", reinterpret_cast<unsigned long long>(copies[0]),
           reinterpret_cast<unsigned long long>(copies[1]),
           reinterpret_cast<unsigned long long>(copies[2]), end->side());
  *descriptor = text;
  inherit->insert(inherit->end(), copies, copies + 3);
  // The child's copy is the end now; this process's copy is dropped without telling the peer.
  DriverEntry entry{DriverEntry::kMemory};
  TakeEntry(end_handle, &entry);
  return true;
}

void CloseExportedHandles(std::vector<HANDLE>* inherit) {
  for (HANDLE h : *inherit)
    CloseIfValid(h);
  inherit->clear();
}

bool SetSharedMemoryTransportPeer(DriverHandle end_handle, DWORD process_id) {
  auto end = FindTransport(end_handle);
  if (!end || !end->is_idle() || process_id == 0)
    return false;
  end->header()->process_id[1 - end->side()].store(process_id);
  return true;
}

DriverHandle ImportSharedMemoryTransport(const std::wstring& descriptor) {
  uint64_t fields[4];
  if (!ParseExportDescriptor(descriptor, fields) || fields[3] > 1)
    return 0;
  auto end =
      TransportEnd::Adopt(reinterpret_cast<HANDLE>(fields[0]), reinterpret_cast<HANDLE>(fields[1]),
                          reinterpret_cast<HANDLE>(fields[2]), static_cast<uint32_t>(fields[3]));
  if (!end)
    return 0;
  DriverEntry entry{DriverEntry::kTransport};
  entry.end = std::move(end);
  return AddEntry(std::move(entry));
}

size_t SharedMemoryDriverLiveHandles() {
  DriverState& s = SmdState();
  absl::MutexLock lock(&s.mutex);
  return s.entries.size();
}

size_t SharedMemoryDriverBytesHeldForJoining(DriverHandle end_handle) {
  auto end = FindTransport(end_handle);
  return end ? end->held_for_joining() : 0;
}

size_t SharedMemoryDriverMaxQueuedBytes() {
  return static_cast<size_t>(kMaxQueuedBytes);
}

size_t SharedMemoryDriverMaxQueuedMessages() {
  return kMaxQueuedMessages;
}

size_t SharedMemoryDriverQueueCapBytes() {
  return static_cast<size_t>(kMaxQueuedBytesCap);
}

size_t SharedMemoryDriverQueueCapMessages() {
  return kMaxQueuedMessagesCap;
}

size_t SharedMemoryDriverBytesQueued(DriverHandle end_handle) {
  auto end = FindTransport(end_handle);
  return end ? end->queued_bytes() : 0;
}

void SharedMemoryDriverSetClockForTesting(DriverHandle end_handle,
                                          std::chrono::steady_clock::time_point now) {
  if (auto end = FindTransport(end_handle))
    end->SetClockForTesting(now);
}

void SharedMemoryDriverRunClockForTesting(DriverHandle end_handle) {
  if (auto end = FindTransport(end_handle))
    end->RunClockForTesting();
}

bool SharedMemoryDriverReadingPaused(DriverHandle end_handle) {
  auto end = FindTransport(end_handle);
  return end && end->read_paused();
}

size_t SharedMemoryDriverBadActivityReports() {
  DriverState& s = SmdState();
  absl::MutexLock lock(&s.mutex);
  return s.bad_activity;
}

}  // namespace pexa
