// File: ipc/pipes/channel.h
// DoviChannel: a reference-counted, two-way stream of DoviChannelMessages between two
// endpoints, which calls a DoviChannelDelegate on its owner's thread for every message that
// arrives and for its errors. DoviPipeChannel is the channel of this layer: a duplex named
// pipe in overlapped mode, one framed message after another, served by an IO thread of the
// channel that reads, delivers through the owner's task runner, and writes what Write queued.
// While it waits, the IO thread also frees what the large-buffer cache has kept unused
// (ipc/driver/idle_give_back.h).
//
//   DoviPlatformHandle a, b;
//   CreateChannelEndpointPair(&a, &b);
//   auto channel = DoviPipeChannel::Create(std::move(a), base::Process(), runner);
//   channel->Start(&delegate, /*keep_delegate=*/false);
//   channel->Write(DoviChannelMessage::Create(12, 0));
//   channel->ShutDown();
//
// Write never waits for the peer: it queues the message (DoviWriteQueue) and the IO thread
// writes the queue in order with overlapped writes, one at a time. Handles travel inside
// messages as handle values of the receiving process: the IO thread moves a message's handles
// in transit into the peer's process just before it writes the message, when the channel knows
// the peer's process (otherwise the peer is this process and the values pass as they are), so
// a message that is not taken goes back to its writer with its handles still its own. Once the
// bytes are written the receiver owns the handles; a message that is not written whole (the
// peer went away, the channel was shut down or its queue stalled) is destroyed, which closes
// its handles wherever they are.
//
// Two limits govern what the queue holds for the peer (pexa::PeerBacklog). The cap: a message
// that would take the queue past kCapBytes or kCapMessages is not taken (TryWrite answers
// kResultResourceExhausted and the caller keeps it, handles included); the channel carries on
// and takes messages again once the peer has taken some. The stall rule: the queue may grow
// past its bound while the peer reads, at any pace; once the peer has taken nothing (no write
// completed) for pexa::kPeerStallTimeout while the queue is over its bound, the peer counts as
// stalled: the channel ends as a broken one does (the delegate is told kDisconnected), what is
// queued is dropped, and every write from then on is refused. The IO thread checks at that
// time, so a peer that never reads costs at most the cap even when nothing is written after.
//
// The reader files what it reads until the owner's thread takes it, up to kMaxPendingMessages
// and kMaxPendingBytes; past either it stops reading (and goes on writing), so a peer that
// writes faster than the owner reads keeps its writes in its own queue instead of making this
// process hold its messages. The owner may also pause reading (PauseReading, from its delegate's
// OnMessage): nothing more is delivered and the reader stops the same way, until ResumeReading;
// a channel left paused for pexa::kPeerStallTimeout ends as a broken one does (the owner takes
// nothing while it is paused). Each filed message has one delivery queued on the owner's runner
// while reading is not paused. However reading ends (the peer gone, a malformed frame, a failed
// write, the write queue's stall), the delegate hears of it after every message read before it,
// so after what a pause holds once it resumes.
//
// Thread-safety: TryWrite, Write and ShutDown may be called from any thread; the delegate is called
// on the owner's task runner only, never after ShutDown unless `keep_delegate` was set.
#ifndef IPC_PIPES_CHANNEL_H_
#define IPC_PIPES_CHANNEL_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/process/process.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "ipc/driver/peer_backlog.h"
#include "ipc/node/driver.h"
#include "ipc/pipes/channel_message.h"
#include "ipc/pipes/object.h"
#include "ipc/pipes/platform_handle.h"

namespace dovi {

// What a channel calls back.
class DoviChannelDelegate {
 public:
  enum class Error : uint32_t {
    // The peer closed its end or the stream failed.
    kDisconnected = 1,
    // The peer wrote something that is not a well-formed message.
    kReceivedMalformedData = 2,
  };

  virtual ~DoviChannelDelegate() = default;
  virtual bool IsNodeTransport() const = 0;
  // One message: its payload and the handles it carried, now owned by the delegate.
  virtual void OnMessage(const void* payload, size_t payload_size,
                         std::vector<DoviPlatformHandle> handles, DoviRef<DoviObject> envelope) = 0;
  virtual void OnError(Error error) = 0;
  // The channel has stopped for good; nothing follows.
  virtual void OnDestroyed() = 0;
};

// The messages a channel is to write to its peer, in order, under the two limits of
// pexa::PeerBacklog: a message past the cap is not taken (Push answers kFull and leaves it with
// the caller), and the queue stalls once the peer has taken nothing (PeerTook) for
// pexa::kPeerStallTimeout while it holds more than its bound. A transport keeps its
// transmissions here until its channel starts, then hands the queue (with its stall clock) to
// the channel.
// Not thread-safe: its owner guards it.
class DoviWriteQueue {
 public:
  using Clock = pexa::PeerBacklog::Clock;

  // The bound: four of the largest channel messages (kMaxChannelMessageSize, 16 MiB with header
  // and slots), so that a burst of a few of them stays under it, and what a peer's reader files
  // ahead of delivery (DoviChannel::kMaxPendingMessages and kMaxPendingBytes), so that both ends
  // hold alike.
  static constexpr uint64_t kMaxBytes = uint64_t{64} << 20;
  static constexpr size_t kMaxMessages = 1024;
  // The cap: what the queue holds for its peer at all, four times the bound in bytes (sixteen
  // of the largest messages). Counted are the messages' bytes (header, slots and payload); the
  // message count, sixty-four times the bound's (as a Pexa transport end's), keeps the
  // bookkeeping of many small messages (about 150 bytes each) in proportion, so a peer that
  // never reads costs its sender about 270 MiB at most.
  static constexpr uint64_t kCapBytes = uint64_t{256} << 20;
  static constexpr size_t kCapMessages = size_t{1} << 16;

  enum class PushResult {
    kQueued,
    // Past the cap: not taken; the queue is as it was.
    kFull,
    // The peer has taken nothing for the stall time while the queue was over its bound.
    kStalled,
  };

  DoviWriteQueue();
  DoviWriteQueue(const DoviWriteQueue&) = delete;
  DoviWriteQueue& operator=(const DoviWriteQueue&) = delete;
  ~DoviWriteQueue();

  // Adds `message` at the back (kQueued); otherwise leaves `message` with the caller.
  PushResult Push(std::unique_ptr<DoviChannelMessage>& message);
  // The peer took something from the queue (a write completed): while the queue is over its
  // bound its stall clock starts again.
  void PeerTook();
  // The first message (null when empty); it stays queued, and counted, until PopFront.
  DoviChannelMessage* front() const;
  std::unique_ptr<DoviChannelMessage> PopFront();
  // Every queued message, in order; the queue is left empty.
  std::deque<std::unique_ptr<DoviChannelMessage>> TakeAll();
  // Whether the queue was over its bound at its last change.
  bool over_bound() const { return backlog_.over_bound(); }
  // Whether, now, the peer has taken nothing for the stall time while the queue was over its
  // bound.
  bool Stalled() const { return backlog_.Stalled(now_()); }
  // The time on the queue's clock (the steady clock unless a test replaced it).
  Clock::time_point now() const { return now_(); }
  // How long until it stalls if the peer takes nothing more; Clock::duration::max() while it
  // is not over its bound.
  Clock::duration TimeToStall() const;

  bool empty() const { return messages_.empty(); }
  size_t size() const { return messages_.size(); }
  // Bytes of the queued messages (header, slots and payload).
  uint64_t bytes() const { return bytes_; }
  // Replaces the clock the stall rule reads (for tests).
  void set_clock_for_testing(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  std::function<Clock::time_point()> now_;
  std::deque<std::unique_ptr<DoviChannelMessage>> messages_;
  uint64_t bytes_ = 0;
  pexa::PeerBacklog backlog_;
};

class DoviChannel : public base::RefCountedThreadSafe<DoviChannel> {
 public:
  // A message read but not yet delivered to the delegate.
  struct PendingEntry {
    std::vector<uint8_t> bytes;
    std::vector<DoviPlatformHandle> handles;
    DoviRef<DoviObject> envelope;
  };

  DoviChannel(const DoviChannel&) = delete;
  DoviChannel& operator=(const DoviChannel&) = delete;

  // Takes `message` to write it, never waiting for the peer: kResultOk, `message` taken (one
  // that then fails to write is dropped, its handles closed). Otherwise `message` stays with the
  // caller, unwritten, its handles its own: kResultResourceExhausted while the channel holds its
  // cap for the peer (the channel carries on; try again once the peer has taken some),
  // kResultInvalidArgument for a message larger than the peer's reader takes
  // (kMaxChannelMessageSize), which would end the channel there, kResultFailedPrecondition once
  // the channel is shut down or has stopped writing (its peer went away or stalled).
  virtual pexa::Result TryWrite(std::unique_ptr<DoviChannelMessage>& message) = 0;
  // TryWrite for a caller that drops what is not taken: hands `message` back when it was not.
  std::unique_ptr<DoviChannelMessage> Write(std::unique_ptr<DoviChannelMessage> message) {
    TryWrite(message);
    return message;
  }

  // Stops the channel: its own shutdown, then (unless the delegate is kept) the delegate is
  // forgotten, then every message not yet delivered is dropped with its handles.
  void ShutDown();

  // How many times ResumeReading was called. Read before a message is handed to the delegate,
  // so that a resume that comes while the delegate handles it cancels the pause it asks for.
  uint64_t reading_resumes();

  size_t pending_count_for_testing();

  // What a reader may file ahead of delivery, in messages and in bytes (payload and a slot
  // per handle); a reader that reaches either waits for room, and the peer's writes wait in
  // the pipe meanwhile.
  static constexpr size_t kMaxPendingMessages = 1024;
  static constexpr size_t kMaxPendingBytes = size_t{64} << 20;

 protected:
  friend class base::RefCountedThreadSafe<DoviChannel>;
  DoviChannel() = default;
  virtual ~DoviChannel();

  virtual void ShutDownImpl() = 0;

  void SetDelegate(DoviChannelDelegate* delegate, bool keep_delegate);
  DoviChannelDelegate* delegate();
  // Files a received message behind those filed before.
  void AddPending(PendingEntry entry);
  // How many deliveries to queue now, counted as queued: while reading is not paused, one is
  // queued for each filed message (a delivery takes whichever is first), never more; a delivery
  // that ran while reading was paused is queued again once it resumes.
  size_t CountDeliveriesToQueue();
  // For a queued delivery, as it runs: takes the first filed message out; false when none is
  // filed or reading is paused.
  bool TakeNextPending(PendingEntry* entry);
  // Whether every filed message has been taken out and reading is not paused.
  bool AllPendingTaken();
  // Whether the reader may read on: what is filed is below both bounds, and reading is not
  // paused.
  bool HasPendingRoom();
  // Called (outside the lock) whenever filed messages were taken out or dropped, and when
  // reading resumes.
  virtual void OnPendingRoom() {}

  // Pauses reading, since `now`, unless ResumeReading was called since `resumes_seen` was
  // read; true when it paused.
  bool SetReadingPaused(uint64_t resumes_seen, DoviWriteQueue::Clock::time_point now);
  // Ends a pause (true also when reading was not paused); false, the pause kept, once it has
  // stalled.
  bool ClearReadingPaused();
  // Whether reading, at `now`, has been paused for pexa::kPeerStallTimeout, decided under the
  // lock a resume takes: once it has, the pause stays for good (nothing it held is delivered,
  // a resume is refused). Otherwise how long until it would in `*time_left`
  // (Clock::duration::max() while reading is not paused).
  bool ReadingPauseStalledAt(DoviWriteQueue::Clock::time_point now,
                             DoviWriteQueue::Clock::duration* time_left);

 private:
  static size_t PendingBytes(const PendingEntry& entry);

  base::Lock lock_;
  DoviChannelDelegate* delegate_ = nullptr;
  bool keep_delegate_ = false;
  // Filed messages, in the order they were read.
  std::deque<PendingEntry> pending_;
  size_t pending_bytes_ = 0;
  // Deliveries posted to the owner's runner that have not run yet.
  size_t deliveries_queued_ = 0;
  bool reading_paused_ = false;
  bool reading_pause_stalled_ = false;
  DoviWriteQueue::Clock::time_point paused_since_{};
  uint64_t reading_resumes_ = 0;
};

// A connected pair of duplex pipe ends for two channels (either may be handed to another
// process, e.g. by inheritance). False when the pipe cannot be made.
bool CreateChannelEndpointPair(DoviPlatformHandle* first, DoviPlatformHandle* second);

class DoviPipeChannel final : public DoviChannel {
 public:
  // A channel over `endpoint` (one end of CreateChannelEndpointPair). `peer` is the process
  // at the other end, or an invalid Process when it is this process. The delegate is called
  // on `runner`'s thread. `queued`, when given, holds messages to write first.
  static base::ScopedRefPtr<DoviPipeChannel> Create(
      DoviPlatformHandle endpoint, base::Process peer,
      base::ScopedRefPtr<base::SingleThreadTaskRunner> runner,
      std::unique_ptr<DoviWriteQueue> queued = nullptr);

  // Starts the IO thread: reading, and writing what is queued. With `keep_delegate` the
  // delegate stays after ShutDown and is told OnDestroyed once the IO thread has stopped. False
  // when the thread cannot start.
  bool Start(DoviChannelDelegate* delegate, bool keep_delegate);

  pexa::Result TryWrite(std::unique_ptr<DoviChannelMessage>& message) override;

  // What the write queue holds now, in bytes and in messages (the one being written counts
  // until it is written whole).
  uint64_t queued_bytes_for_testing();
  size_t queued_messages_for_testing();
  // Replaces the clock of the write queue's stall rule (also the clock of a paused reader's).
  void set_clock_for_testing(std::function<DoviWriteQueue::Clock::time_point()> now);

  // Called on the owner's runner, from the delegate's OnMessage: delivers nothing after this
  // message and reads nothing more from the pipe (the peer's writes wait in the pipe and in its
  // own queue) until ResumeReading, unless ResumeReading was called since `resumes_seen` was
  // read (reading_resumes()). Reading that stays paused for pexa::kPeerStallTimeout (on the
  // write queue's clock) ends the channel as a broken one does: the delegate is told
  // kDisconnected, and nothing held is delivered.
  void PauseReading(uint64_t resumes_seen);
  // Ends a pause, from any thread: what was held is delivered in order on the owner's runner
  // (posted there, never run on the caller's thread), then the reader goes on. False, changing
  // nothing, once the pause has stalled.
  bool ResumeReading();

  // The most one overlapped write carries: a message goes out in pieces, so that a peer that
  // reads one large message slowly shows that it takes something at least every 1 MiB.
  static constexpr size_t kMaxWritePiece = size_t{1} << 20;

 private:
  DoviPipeChannel(DoviPlatformHandle endpoint, base::Process peer,
                  base::ScopedRefPtr<base::SingleThreadTaskRunner> runner,
                  std::unique_ptr<DoviWriteQueue> queued);
  ~DoviPipeChannel() override;

  void ShutDownImpl() override;
  static DWORD WINAPI IoThreadMain(void* channel);
  // Reads until reading ends, then ends writing and reports the end (unless the channel stops)
  // once the owner has taken every message read before it.
  void ReadLoop();
  // Reads exactly `size` bytes; false on disconnection, shutdown or a failed write.
  bool ReadExactly(uint8_t* buffer, size_t size);
  // Waits until the filed messages are below their bounds and reading is not paused; false
  // when the channel stops or reading stays paused for the stall time.
  bool WaitForPendingRoom();
  // Once reading has ended: waits until the owner has taken every filed message (while reading
  // is paused, until it resumes), until reading stays paused for the stall time, or until the
  // channel stops.
  void WaitForPendingTaken();
  // Whether reading has been paused for the stall time, now (on the write queue's clock); how
  // long until it would be in `*time_left` (Clock::duration::max() while it is not paused).
  bool ReadingStalled(DoviWriteQueue::Clock::duration* time_left);
  // Posts the deliveries CountDeliveriesToQueue asks for.
  void QueueDeliveries();
  // Waits for `event` (true), writing the queue meanwhile; false when the channel stops, a
  // write fails, the queue stalls or reading stays paused for the stall time (each checked when
  // it would, and whenever the IO thread wakes).
  bool WaitServingWrites(HANDLE event);
  void OnPendingRoom() override;

  // On the IO thread: goes on writing the queue as far as the pipe takes it without waiting;
  // false when a write failed (the peer went away) or writing was closed (the queue stalled).
  bool PumpWrites();
  // Moves the handles of `message` that are still this process's into the peer's process (when
  // it is another one) and writes their slots; false when the peer is going away.
  bool MoveHandlesToPeer(DoviChannelMessage& message);
  // Starts the overlapped write of the next piece of `writing_`; false when it failed.
  bool StartWrite();
  // On the IO thread, on its way out: ends the write in flight (cancelled unless it completed)
  // and drops what is queued, closing the handles of every message not written whole.
  void EndWriting();
  // Takes the queue out (to be destroyed by the caller, outside the lock) and refuses writes
  // from now on.
  std::deque<std::unique_ptr<DoviChannelMessage>> CloseQueue();

  // On the runner: hands the first filed message (unless reading is paused) or an error to the
  // delegate.
  void DeliverNextPending();
  void DeliverError(DoviChannelDelegate::Error error);
  void DeliverDestroyed();

  DoviPlatformHandle endpoint_;
  base::Process peer_;
  const base::ScopedRefPtr<base::SingleThreadTaskRunner> runner_;
  // Set (manual reset) when the channel shuts down.
  DoviPlatformHandle stop_event_;
  // Set (manual reset) when filed messages were taken; the reader waits on it for room.
  DoviPlatformHandle room_event_;
  // The event of the overlapped read in flight (manual reset).
  DoviPlatformHandle read_event_;
  // Set (auto reset) by Write when the IO thread has nothing in flight and should look at the
  // queue, or when the queue has gone over its bound (the IO thread then waits with the stall
  // deadline); and by PauseReading (the IO thread then waits with the pause's stall deadline).
  DoviPlatformHandle write_kick_event_;
  // The event of the overlapped write in flight (manual reset).
  DoviPlatformHandle write_done_event_;
  DoviPlatformHandle io_thread_;
  DWORD io_thread_id_ = 0;
  base::Lock state_lock_;
  bool shut_down_ = false;

  // Guards the queue and the two flags below.
  base::Lock queue_lock_;
  std::unique_ptr<DoviWriteQueue> queue_;
  // The IO thread is writing or has been kicked to look at the queue: Write need not kick it.
  bool io_writing_ = true;
  // Writes are refused: the channel was shut down, its IO thread ended, or its queue stalled.
  bool writes_closed_ = false;

  // The IO thread's own: the message being written (the queue's front) and how much of it is
  // written, and the overlapped record of its write while one is in flight.
  DoviChannelMessage* writing_ = nullptr;
  size_t written_ = 0;
  bool write_in_flight_ = false;
  OVERLAPPED write_overlapped_ = {};
};

}  // namespace dovi

#endif  // IPC_PIPES_CHANNEL_H_
