#include "ipc/pipes/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/rand_util.h"
#include "ipc/driver/idle_give_back.h"

namespace dovi {

// ---------------------------------------------------------------------------------------------
// DoviWriteQueue

DoviWriteQueue::DoviWriteQueue()
    : now_(&Clock::now), backlog_(kMaxBytes, kMaxMessages, kCapBytes, kCapMessages) {}

DoviWriteQueue::~DoviWriteQueue() = default;

DoviWriteQueue::PushResult DoviWriteQueue::Push(std::unique_ptr<DoviChannelMessage>& message) {
  const Clock::time_point now = now_();
  backlog_.Update(bytes_, messages_.size(), now);
  if (backlog_.Stalled(now))
    return PushResult::kStalled;
  if (!backlog_.Admits(bytes_, messages_.size(), message->size(), 1))
    return PushResult::kFull;
  bytes_ += message->size();
  messages_.push_back(std::move(message));
  backlog_.Update(bytes_, messages_.size(), now);
  return PushResult::kQueued;
}

void DoviWriteQueue::PeerTook() {
  backlog_.PeerTook(now_());
}

DoviChannelMessage* DoviWriteQueue::front() const {
  return messages_.empty() ? nullptr : messages_.front().get();
}

std::unique_ptr<DoviChannelMessage> DoviWriteQueue::PopFront() {
  if (messages_.empty())
    return nullptr;
  std::unique_ptr<DoviChannelMessage> message = std::move(messages_.front());
  messages_.pop_front();
  bytes_ -= message->size();
  backlog_.Update(bytes_, messages_.size(), now_());
  return message;
}

std::deque<std::unique_ptr<DoviChannelMessage>> DoviWriteQueue::TakeAll() {
  std::deque<std::unique_ptr<DoviChannelMessage>> all;
  all.swap(messages_);
  bytes_ = 0;
  backlog_.Update(0, 0, now_());
  return all;
}

DoviWriteQueue::Clock::duration DoviWriteQueue::TimeToStall() const {
  const Clock::time_point deadline = backlog_.StallDeadline();
  if (deadline == Clock::time_point::max())
    return Clock::duration::max();
  return std::max(deadline - now_(), Clock::duration::zero());
}

// ---------------------------------------------------------------------------------------------
// DoviChannel

DoviChannel::~DoviChannel() = default;

void DoviChannel::ShutDown() {
  ShutDownImpl();
  std::deque<PendingEntry> dropped;
  {
    base::AutoLock hold(lock_);
    if (!keep_delegate_)
      delegate_ = nullptr;
    dropped.swap(pending_);
    pending_bytes_ = 0;
  }
  // `dropped` closes the undelivered handles and drops the envelopes here, outside the lock.
  OnPendingRoom();
}

size_t DoviChannel::PendingBytes(const PendingEntry& entry) {
  return entry.bytes.size() + entry.handles.size() * sizeof(DoviPlatformHandle);
}

bool DoviChannel::HasPendingRoom() {
  base::AutoLock hold(lock_);
  return !reading_paused_ && pending_.size() < kMaxPendingMessages &&
         pending_bytes_ < kMaxPendingBytes;
}

uint64_t DoviChannel::reading_resumes() {
  base::AutoLock hold(lock_);
  return reading_resumes_;
}

bool DoviChannel::SetReadingPaused(uint64_t resumes_seen, DoviWriteQueue::Clock::time_point now) {
  base::AutoLock hold(lock_);
  if (reading_resumes_ != resumes_seen || reading_paused_)
    return false;
  reading_paused_ = true;
  paused_since_ = now;
  return true;
}

bool DoviChannel::ClearReadingPaused() {
  base::AutoLock hold(lock_);
  if (reading_pause_stalled_)
    return false;
  ++reading_resumes_;
  reading_paused_ = false;
  return true;
}

bool DoviChannel::ReadingPauseStalledAt(DoviWriteQueue::Clock::time_point now,
                                        DoviWriteQueue::Clock::duration* time_left) {
  *time_left = DoviWriteQueue::Clock::duration::max();
  base::AutoLock hold(lock_);
  if (reading_pause_stalled_)
    return true;
  if (!reading_paused_)
    return false;
  // `now` may come from before a pause that began meanwhile: that pause has further to go.
  const DoviWriteQueue::Clock::time_point due = paused_since_ + pexa::kPeerStallTimeout;
  if (now >= due) {
    reading_pause_stalled_ = true;
    return true;
  }
  *time_left = due - now;
  return false;
}

size_t DoviChannel::pending_count_for_testing() {
  base::AutoLock hold(lock_);
  return pending_.size();
}

void DoviChannel::SetDelegate(DoviChannelDelegate* delegate, bool keep_delegate) {
  base::AutoLock hold(lock_);
  delegate_ = delegate;
  keep_delegate_ = keep_delegate;
}

DoviChannelDelegate* DoviChannel::delegate() {
  base::AutoLock hold(lock_);
  return delegate_;
}

void DoviChannel::AddPending(PendingEntry entry) {
  base::AutoLock hold(lock_);
  pending_bytes_ += PendingBytes(entry);
  pending_.push_back(std::move(entry));
}

size_t DoviChannel::CountDeliveriesToQueue() {
  base::AutoLock hold(lock_);
  const size_t wanted = reading_paused_ ? 0 : pending_.size();
  if (wanted <= deliveries_queued_)
    return 0;
  const size_t more = wanted - deliveries_queued_;
  deliveries_queued_ = wanted;
  return more;
}

bool DoviChannel::AllPendingTaken() {
  base::AutoLock hold(lock_);
  return !reading_paused_ && pending_.empty();
}

bool DoviChannel::TakeNextPending(PendingEntry* entry) {
  {
    base::AutoLock hold(lock_);
    if (deliveries_queued_ > 0)
      --deliveries_queued_;
    if (reading_paused_ || pending_.empty())
      return false;
    *entry = std::move(pending_.front());
    pending_.pop_front();
    pending_bytes_ -= PendingBytes(*entry);
  }
  OnPendingRoom();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Endpoints

bool CreateChannelEndpointPair(DoviPlatformHandle* first, DoviPlatformHandle* second) {
  static std::atomic<uint32_t> counter{0};
  uint64_t random = 0;
  base::RandBytes(&random, sizeof(random));
  const std::wstring name = L"\\\\.\\pipe\\dovi." + std::to_wstring(::GetCurrentProcessId()) +
                            L"." + std::to_wstring(counter.fetch_add(1)) + L"." +
                            std::to_wstring(random);
  constexpr DWORD kBufferSize = 64 * 1024;
  DoviPlatformHandle server(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferSize,
      kBufferSize, 0, nullptr));
  if (!server.is_valid())
    return false;
  DoviPlatformHandle client(
      ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!client.is_valid())
    return false;
  *first = std::move(server);
  *second = std::move(client);
  return true;
}

// ---------------------------------------------------------------------------------------------
// DoviPipeChannel

namespace {

uint32_t LoadFrameSize(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

}  // namespace

base::ScopedRefPtr<DoviPipeChannel> DoviPipeChannel::Create(
    DoviPlatformHandle endpoint, base::Process peer,
    base::ScopedRefPtr<base::SingleThreadTaskRunner> runner,
    std::unique_ptr<DoviWriteQueue> queued) {
  return base::ScopedRefPtr<DoviPipeChannel>(new DoviPipeChannel(
      std::move(endpoint), std::move(peer), std::move(runner), std::move(queued)));
}

DoviPipeChannel::DoviPipeChannel(DoviPlatformHandle endpoint, base::Process peer,
                                 base::ScopedRefPtr<base::SingleThreadTaskRunner> runner,
                                 std::unique_ptr<DoviWriteQueue> queued)
    : endpoint_(std::move(endpoint)),
      peer_(std::move(peer)),
      runner_(std::move(runner)),
      stop_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      room_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      read_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      write_kick_event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      write_done_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      queue_(queued ? std::move(queued) : std::make_unique<DoviWriteQueue>()) {}

DoviPipeChannel::~DoviPipeChannel() {
  // The IO thread holds a reference while it runs, so it has left its loop by now (it may be
  // this very thread, on its way out).
  if (stop_event_.is_valid())
    ::SetEvent(stop_event_.get());
}

bool DoviPipeChannel::Start(DoviChannelDelegate* delegate, bool keep_delegate) {
  SetDelegate(delegate, keep_delegate);
  if (!endpoint_.is_valid() || !stop_event_.is_valid() || !room_event_.is_valid() ||
      !read_event_.is_valid() || !write_kick_event_.is_valid() || !write_done_event_.is_valid() ||
      !runner_) {
    return false;
  }
  AddRef();  // The IO thread's reference.
  HANDLE thread =
      ::CreateThread(nullptr, 0, &DoviPipeChannel::IoThreadMain, this, 0, &io_thread_id_);
  if (thread == nullptr) {
    Release();
    return false;
  }
  base::AutoLock hold(state_lock_);
  io_thread_ = DoviPlatformHandle(thread);
  return true;
}

DWORD WINAPI DoviPipeChannel::IoThreadMain(void* param) {
  DoviPipeChannel* channel = static_cast<DoviPipeChannel*>(param);
  channel->ReadLoop();
  pexa::HandIdleGiveBackOn();
  channel->runner_->PostTask(FROM_HERE,
                             base::BindOnce(&DoviPipeChannel::DeliverDestroyed,
                                            base::ScopedRefPtr<DoviPipeChannel>(channel)));
  channel->Release();
  return 0;
}

void DoviPipeChannel::ReadLoop() {
  // What was queued before the start goes first.
  bool ok = PumpWrites();
  DoviChannelDelegate::Error end = DoviChannelDelegate::Error::kDisconnected;
  while (ok) {
    uint8_t size_bytes[4];
    if (!ReadExactly(size_bytes, sizeof(size_bytes)))
      break;
    const uint32_t size = LoadFrameSize(size_bytes);
    bool malformed = size < DoviChannelMessage::kLegacyHeaderSize || size > kMaxChannelMessageSize;
    std::vector<uint8_t> bytes;
    if (!malformed) {
      bytes.resize(size);
      std::memcpy(bytes.data(), size_bytes, sizeof(size_bytes));
      if (!ReadExactly(bytes.data() + 4, size - 4))
        break;
    }
    ParsedChannelMessage parsed;
    if (malformed || !ParseChannelMessage(bytes.data(), bytes.size(), &parsed)) {
      // The values of a malformed message are never adopted: they may name handles the peer
      // does not own.
      end = DoviChannelDelegate::Error::kReceivedMalformedData;
      break;
    }
    PendingEntry entry;
    for (uint32_t value : parsed.handle_values)
      entry.handles.emplace_back(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
    entry.bytes.assign(bytes.begin() + parsed.payload_offset, bytes.end());
    AddPending(std::move(entry));
    QueueDeliveries();
    // Writes go on between messages too, not only while the reader waits. A peer that writes
    // faster than the owner takes its messages keeps them in its own queue, rather than have
    // this process hold what it wrote without bound.
    ok = PumpWrites() && WaitForPendingRoom();
  }
  // However reading ended (the peer went, a frame was malformed, a write failed, the queue or a
  // pause stalled), nothing more is written, and the owner hears of the end after every
  // message read before it: also after what a pause holds, though that pause may come only
  // from a message still to be delivered.
  EndWriting();
  WaitForPendingTaken();
  bool stopping;
  {
    base::AutoLock hold(state_lock_);
    stopping = shut_down_;
  }
  if (!stopping) {
    runner_->PostTask(FROM_HERE, base::BindOnce(&DoviPipeChannel::DeliverError,
                                                base::ScopedRefPtr<DoviPipeChannel>(this), end));
  }
}

bool DoviPipeChannel::ReadExactly(uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = read_event_.get();
    DWORD read = 0;
    const DWORD chunk = static_cast<DWORD>(size - done < 0x10000000 ? size - done : 0x10000000);
    if (!::ReadFile(endpoint_.get(), buffer + done, chunk, nullptr, &overlapped)) {
      if (::GetLastError() != ERROR_IO_PENDING)
        return false;
      if (!WaitServingWrites(read_event_.get())) {
        ::CancelIoEx(endpoint_.get(), &overlapped);
        ::GetOverlappedResult(endpoint_.get(), &overlapped, &read, TRUE);
        return false;
      }
    }
    if (!::GetOverlappedResult(endpoint_.get(), &overlapped, &read, TRUE) || read == 0)
      return false;
    done += read;
  }
  return true;
}

bool DoviPipeChannel::WaitForPendingRoom() {
  while (true) {
    // Reset before the test: room made after it sets the event again.
    ::ResetEvent(room_event_.get());
    if (HasPendingRoom())
      return true;
    if (!WaitServingWrites(room_event_.get()))
      return false;
  }
}

void DoviPipeChannel::WaitForPendingTaken() {
  while (true) {
    // Reset before the test: a message taken or a resume after it sets the event again.
    ::ResetEvent(room_event_.get());
    if (AllPendingTaken())
      return;
    DoviWriteQueue::Clock::duration to_read_stall;
    if (ReadingStalled(&to_read_stall))
      return;
    const auto deadline = to_read_stall == DoviWriteQueue::Clock::duration::max()
                              ? std::chrono::steady_clock::time_point::max()
                              : std::chrono::steady_clock::now() + to_read_stall;
    // The kick too: a pause that comes meanwhile brings a stall deadline.
    HANDLE waits[3] = {room_event_.get(), stop_event_.get(), write_kick_event_.get()};
    const DWORD w = pexa::WaitGivingBackIdle(3, waits, deadline);
    if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 2 && w != WAIT_TIMEOUT)
      return;
  }
}

bool DoviPipeChannel::ReadingStalled(DoviWriteQueue::Clock::duration* time_left) {
  DoviWriteQueue::Clock::time_point now;
  {
    base::AutoLock hold(queue_lock_);
    now = queue_->now();
  }
  return ReadingPauseStalledAt(now, time_left);
}

bool DoviPipeChannel::WaitServingWrites(HANDLE event) {
  while (true) {
    HANDLE waits[4] = {event, stop_event_.get(), write_kick_event_.get(), write_done_event_.get()};
    // The owner has held reading paused for the stall time: the channel ends as a broken one
    // does (what it held is never delivered).
    DoviWriteQueue::Clock::duration to_read_stall;
    if (ReadingStalled(&to_read_stall))
      return false;
    // While the queue is over its bound, until it would stall (the time left on the queue's
    // clock, from now on the steady clock); while reading is paused, until that would stall.
    DoviWriteQueue::Clock::duration to_stall;
    {
      base::AutoLock hold(queue_lock_);
      to_stall = queue_->TimeToStall();
    }
    to_stall = std::min(to_stall, to_read_stall);
    const auto deadline = to_stall == DoviWriteQueue::Clock::duration::max()
                              ? std::chrono::steady_clock::time_point::max()
                              : std::chrono::steady_clock::now() + to_stall;
    // The write's event stays set once it completed: it counts only while a write is in flight.
    const DWORD w = pexa::WaitGivingBackIdle(write_in_flight_ ? 4 : 3, waits, deadline);
    if (w == WAIT_TIMEOUT) {
      // A write that completed as the time ran out is the peer taking something.
      if (!PumpWrites())
        return false;
      base::AutoLock hold(queue_lock_);
      if (!queue_->Stalled())
        continue;  // Or reading's stall, looked at above.
      // The peer has taken nothing for the stall time while the queue was over its bound: the
      // channel ends as a broken one does.
      writes_closed_ = true;
      return false;
    }
    if (w == WAIT_OBJECT_0)
      return true;
    if (w != WAIT_OBJECT_0 + 2 && w != WAIT_OBJECT_0 + 3)
      return false;
    // A pause that has stalled ends the channel before anything more is written.
    if (ReadingStalled(&to_read_stall))
      return false;
    if (!PumpWrites())
      return false;
  }
}

void DoviPipeChannel::PauseReading(uint64_t resumes_seen) {
  DoviWriteQueue::Clock::time_point now;
  {
    base::AutoLock hold(queue_lock_);
    now = queue_->now();
  }
  // The IO thread waits with the pause's stall deadline from now on.
  if (SetReadingPaused(resumes_seen, now))
    ::SetEvent(write_kick_event_.get());
}

bool DoviPipeChannel::ResumeReading() {
  if (!ClearReadingPaused())
    return false;
  // The deliveries that ran while reading was paused are queued again (each takes the first
  // message filed, so those still queued from before keep the order), then the reader goes on.
  QueueDeliveries();
  OnPendingRoom();
  return true;
}

void DoviPipeChannel::QueueDeliveries() {
  for (size_t n = CountDeliveriesToQueue(); n > 0; --n) {
    runner_->PostTask(FROM_HERE, base::BindOnce(&DoviPipeChannel::DeliverNextPending,
                                                base::ScopedRefPtr<DoviPipeChannel>(this)));
  }
}

void DoviPipeChannel::OnPendingRoom() {
  if (room_event_.is_valid())
    ::SetEvent(room_event_.get());
}

bool DoviPipeChannel::PumpWrites() {
  {
    base::AutoLock hold(queue_lock_);
    // Write found the queue stalled, refused a message and woke this thread: the channel ends
    // before anything more is written.
    if (writes_closed_)
      return false;
  }
  while (true) {
    if (writing_ != nullptr) {
      if (write_in_flight_) {
        if (!HasOverlappedIoCompleted(&write_overlapped_))
          return true;
        write_in_flight_ = false;
        DWORD written = 0;
        if (!::GetOverlappedResult(endpoint_.get(), &write_overlapped_, &written, FALSE) ||
            written == 0) {
          return false;
        }
        written_ += written;
        // The peer took these bytes: a reader that keeps taking, at any pace, never stalls.
        base::AutoLock hold(queue_lock_);
        queue_->PeerTook();
      }
      if (written_ < writing_->size()) {
        if (!StartWrite())
          return false;
        continue;
      }
      // Written whole: the receiver owns its handles now.
      for (DoviHandleInTransit& handle : writing_->TakeHandles())
        handle.ReleaseToReceiver();
      writing_ = nullptr;
      std::unique_ptr<DoviChannelMessage> written_message;  // Freed outside the lock.
      base::AutoLock hold(queue_lock_);
      written_message = queue_->PopFront();
      continue;
    }
    {
      base::AutoLock hold(queue_lock_);
      writing_ = queue_->front();
      if (writing_ == nullptr) {
        io_writing_ = false;
        return true;
      }
    }
    written_ = 0;
    // The handles leave this process now, just before their message is written.
    if (!MoveHandlesToPeer(*writing_)) {
      // A peer that is going away gets nothing; the handles die with the message.
      writing_ = nullptr;
      std::unique_ptr<DoviChannelMessage> dropped;  // Freed outside the lock.
      base::AutoLock hold(queue_lock_);
      dropped = queue_->PopFront();
      continue;
    }
    if (!StartWrite())
      return false;
  }
}

bool DoviPipeChannel::MoveHandlesToPeer(DoviChannelMessage& message) {
  std::vector<DoviHandleInTransit> handles = message.TakeHandles();
  bool moved = true;
  if (peer_.IsValid()) {
    for (DoviHandleInTransit& handle : handles) {
      if (handle.has_remote_handle() || !handle.local_handle().is_valid())
        continue;
      if (!handle.TransferToProcess(peer_.Duplicate(), /*check_type=*/false)) {
        moved = false;
        break;
      }
    }
  }
  // Writes the slots: the values the peer will find the handles under.
  message.SetHandles(std::move(handles));
  return moved;
}

bool DoviPipeChannel::StartWrite() {
  write_overlapped_ = {};
  write_overlapped_.hEvent = write_done_event_.get();
  // A piece of at most kMaxWritePiece: each one completed is the peer taking something, also
  // while it reads one large message slowly.
  const size_t piece = std::min(writing_->size() - written_, kMaxWritePiece);
  if (!::WriteFile(endpoint_.get(), writing_->data() + written_, static_cast<DWORD>(piece), nullptr,
                   &write_overlapped_) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  // Also when it completed at once: the next look at the record takes its result.
  write_in_flight_ = true;
  return true;
}

void DoviPipeChannel::EndWriting() {
  if (write_in_flight_) {
    ::CancelIoEx(endpoint_.get(), &write_overlapped_);
    DWORD written = 0;
    if (::GetOverlappedResult(endpoint_.get(), &write_overlapped_, &written, TRUE))
      written_ += written;
    write_in_flight_ = false;
  }
  // One that completed as it was cancelled reached the peer, its handles with it.
  if (writing_ != nullptr && written_ == writing_->size()) {
    for (DoviHandleInTransit& handle : writing_->TakeHandles())
      handle.ReleaseToReceiver();
  }
  writing_ = nullptr;
  std::deque<std::unique_ptr<DoviChannelMessage>> dropped = CloseQueue();
}

std::deque<std::unique_ptr<DoviChannelMessage>> DoviPipeChannel::CloseQueue() {
  base::AutoLock hold(queue_lock_);
  writes_closed_ = true;
  return queue_->TakeAll();
}

pexa::Result DoviPipeChannel::TryWrite(std::unique_ptr<DoviChannelMessage>& message) {
  // One the peer's reader would refuse as malformed, ending the channel, is refused here.
  if (message->size() > kMaxChannelMessageSize)
    return pexa::kResultInvalidArgument;
  // The handles stay this process's until the IO thread writes the message: one not taken goes
  // back to the caller as it came.
  bool kick = false;
  bool stalled = false;
  {
    base::AutoLock hold(queue_lock_);
    if (writes_closed_)
      return pexa::kResultFailedPrecondition;
    const bool was_over = queue_->over_bound();
    switch (queue_->Push(message)) {
      case DoviWriteQueue::PushResult::kFull:
        return pexa::kResultResourceExhausted;
      case DoviWriteQueue::PushResult::kStalled:
        writes_closed_ = true;
        stalled = true;
        break;
      case DoviWriteQueue::PushResult::kQueued:
        if (!io_writing_) {
          io_writing_ = true;
          kick = true;
        } else if (!was_over && queue_->over_bound()) {
          kick = true;  // The IO thread's wait gets the stall deadline.
        }
        break;
    }
  }
  if (stalled) {
    // The peer has taken nothing for the stall time while the queue was over its bound: the
    // channel ends as a broken one does (woken, the IO thread finds writing closed, drops the
    // queue, and the delegate hears kDisconnected after what was read before). The stop event
    // is for shutting down.
    ::SetEvent(write_kick_event_.get());
    return pexa::kResultFailedPrecondition;
  }
  if (kick)
    ::SetEvent(write_kick_event_.get());
  return pexa::kResultOk;
}

uint64_t DoviPipeChannel::queued_bytes_for_testing() {
  base::AutoLock hold(queue_lock_);
  return queue_->bytes();
}

size_t DoviPipeChannel::queued_messages_for_testing() {
  base::AutoLock hold(queue_lock_);
  return queue_->size();
}

void DoviPipeChannel::set_clock_for_testing(
    std::function<DoviWriteQueue::Clock::time_point()> now) {
  base::AutoLock hold(queue_lock_);
  queue_->set_clock_for_testing(std::move(now));
}

void DoviPipeChannel::ShutDownImpl() {
  HANDLE io_thread = nullptr;
  {
    base::AutoLock hold(state_lock_);
    if (shut_down_)
      return;
    shut_down_ = true;
    io_thread = io_thread_.get();
  }
  ::SetEvent(stop_event_.get());
  if (io_thread != nullptr && io_thread_id_ == ::GetCurrentThreadId())
    return;  // On its way out the IO thread ends writing; the endpoint goes with the channel.
  if (io_thread != nullptr)
    ::WaitForSingleObject(io_thread, INFINITE);
  // What was never written (the IO thread did not start) is dropped now, with its handles.
  std::deque<std::unique_ptr<DoviChannelMessage>> dropped = CloseQueue();
  endpoint_.reset();
  if (io_thread == nullptr) {
    runner_->PostTask(FROM_HERE, base::BindOnce(&DoviPipeChannel::DeliverDestroyed,
                                                base::ScopedRefPtr<DoviPipeChannel>(this)));
  }
}

void DoviPipeChannel::DeliverNextPending() {
  PendingEntry entry;
  if (!TakeNextPending(&entry))
    return;
  DoviChannelDelegate* target = delegate();
  if (target == nullptr)
    return;
  target->OnMessage(entry.bytes.data(), entry.bytes.size(), std::move(entry.handles),
                    std::move(entry.envelope));
}

void DoviPipeChannel::DeliverError(DoviChannelDelegate::Error error) {
  {
    base::AutoLock hold(state_lock_);
    if (shut_down_)
      return;
  }
  if (DoviChannelDelegate* target = delegate())
    target->OnError(error);
}

void DoviPipeChannel::DeliverDestroyed() {
  if (DoviChannelDelegate* target = delegate())
    target->OnDestroyed();
}

}  // namespace dovi
