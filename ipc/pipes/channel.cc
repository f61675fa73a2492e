#include "ipc/pipes/channel.h"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/rand_util.h"
#include "ipc/driver/idle_give_back.h"

namespace dovi {

// ---------------------------------------------------------------------------------------------
// DoviChannel

DoviChannel::~DoviChannel() = default;

void DoviChannel::ShutDown() {
  ShutDownImpl();
  absl::flat_hash_map<uint32_t, PendingEntry> dropped;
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
  return pending_.size() < kMaxPendingMessages && pending_bytes_ < kMaxPendingBytes;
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

uint32_t DoviChannel::AddPending(PendingEntry entry) {
  base::AutoLock hold(lock_);
  const uint32_t id = next_pending_id_++;
  pending_bytes_ += PendingBytes(entry);
  pending_.emplace(id, std::move(entry));
  return id;
}

bool DoviChannel::TakePending(uint32_t id, PendingEntry* entry) {
  {
    base::AutoLock hold(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end())
      return false;
    *entry = std::move(it->second);
    pending_.erase(it);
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
    base::ScopedRefPtr<base::SingleThreadTaskRunner> runner) {
  return base::ScopedRefPtr<DoviPipeChannel>(
      new DoviPipeChannel(std::move(endpoint), std::move(peer), std::move(runner)));
}

DoviPipeChannel::DoviPipeChannel(DoviPlatformHandle endpoint, base::Process peer,
                                 base::ScopedRefPtr<base::SingleThreadTaskRunner> runner)
    : endpoint_(std::move(endpoint)),
      peer_(std::move(peer)),
      runner_(std::move(runner)),
      stop_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      room_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

DoviPipeChannel::~DoviPipeChannel() {
  // The reader holds a reference while it runs, so it has left its loop by now (it may be
  // this very thread, on its way out).
  if (stop_event_.is_valid())
    ::SetEvent(stop_event_.get());
}

bool DoviPipeChannel::Start(DoviChannelDelegate* delegate, bool keep_delegate) {
  SetDelegate(delegate, keep_delegate);
  if (!endpoint_.is_valid() || !stop_event_.is_valid() || !room_event_.is_valid() || !runner_)
    return false;
  AddRef();  // The reader's reference.
  HANDLE thread =
      ::CreateThread(nullptr, 0, &DoviPipeChannel::ReaderMain, this, 0, &reader_thread_id_);
  if (thread == nullptr) {
    Release();
    return false;
  }
  base::AutoLock hold(state_lock_);
  reader_thread_ = DoviPlatformHandle(thread);
  return true;
}

DWORD WINAPI DoviPipeChannel::ReaderMain(void* param) {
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
  while (true) {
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
      runner_->PostTask(
          FROM_HERE,
          base::BindOnce(&DoviPipeChannel::DeliverError, base::ScopedRefPtr<DoviPipeChannel>(this),
                         DoviChannelDelegate::Error::kReceivedMalformedData));
      return;
    }
    PendingEntry entry;
    for (uint32_t value : parsed.handle_values)
      entry.handles.emplace_back(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
    entry.bytes.assign(bytes.begin() + parsed.payload_offset, bytes.end());
    const uint32_t id = AddPending(std::move(entry));
    runner_->PostTask(FROM_HERE, base::BindOnce(&DoviPipeChannel::DeliverPending,
                                                base::ScopedRefPtr<DoviPipeChannel>(this), id));
    // A peer that writes faster than the owner takes its messages waits in the pipe, rather
    // than have this process hold what it wrote without bound.
    if (!WaitForPendingRoom())
      break;
  }
  bool stopping;
  {
    base::AutoLock hold(state_lock_);
    stopping = shut_down_;
  }
  if (!stopping) {
    runner_->PostTask(FROM_HERE, base::BindOnce(&DoviPipeChannel::DeliverError,
                                                base::ScopedRefPtr<DoviPipeChannel>(this),
                                                DoviChannelDelegate::Error::kDisconnected));
  }
}

bool DoviPipeChannel::ReadExactly(uint8_t* buffer, size_t size) {
  DoviPlatformHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.is_valid())
    return false;
  size_t done = 0;
  while (done < size) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.get();
    DWORD read = 0;
    const DWORD chunk = static_cast<DWORD>(size - done < 0x10000000 ? size - done : 0x10000000);
    if (!::ReadFile(endpoint_.get(), buffer + done, chunk, nullptr, &overlapped)) {
      if (::GetLastError() != ERROR_IO_PENDING)
        return false;
      HANDLE waits[2] = {event.get(), stop_event_.get()};
      if (pexa::WaitGivingBackIdle(2, waits) != WAIT_OBJECT_0) {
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
    HANDLE waits[2] = {room_event_.get(), stop_event_.get()};
    if (pexa::WaitGivingBackIdle(2, waits) != WAIT_OBJECT_0)
      return false;
  }
}

void DoviPipeChannel::OnPendingRoom() {
  if (room_event_.is_valid())
    ::SetEvent(room_event_.get());
}

bool DoviPipeChannel::WriteAll(const uint8_t* data, size_t size) {
  DoviPlatformHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.is_valid())
    return false;
  size_t done = 0;
  while (done < size) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.get();
    DWORD written = 0;
    if (!::WriteFile(endpoint_.get(), data + done, static_cast<DWORD>(size - done), nullptr,
                     &overlapped)) {
      if (::GetLastError() != ERROR_IO_PENDING)
        return false;
      HANDLE waits[2] = {event.get(), stop_event_.get()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(endpoint_.get(), &overlapped);
        ::GetOverlappedResult(endpoint_.get(), &overlapped, &written, TRUE);
        return false;
      }
    }
    if (!::GetOverlappedResult(endpoint_.get(), &overlapped, &written, TRUE) || written == 0)
      return false;
    done += written;
  }
  return true;
}

std::unique_ptr<DoviChannelMessage> DoviPipeChannel::Write(
    std::unique_ptr<DoviChannelMessage> message) {
  {
    base::AutoLock hold(state_lock_);
    if (shut_down_ || !endpoint_.is_valid())
      return message;
  }
  // One the peer's reader would refuse as malformed, ending the channel, is dropped here
  // instead, as a message that fails to write is.
  if (message->size() > kMaxChannelMessageSize)
    return nullptr;
  base::AutoLock hold(write_lock_);
  std::vector<DoviHandleInTransit> handles = message->TakeHandles();
  if (peer_.IsValid()) {
    for (DoviHandleInTransit& handle : handles) {
      if (handle.has_remote_handle() || !handle.local_handle().is_valid())
        continue;
      // A peer that is going away gets nothing; the handles die with the message.
      if (!handle.TransferToProcess(peer_.Duplicate(), /*check_type=*/false))
        return nullptr;
    }
  }
  message->SetHandles(std::move(handles));
  if (!WriteAll(message->data(), message->size()))
    return nullptr;
  handles = message->TakeHandles();
  for (DoviHandleInTransit& handle : handles)
    handle.ReleaseToReceiver();
  return nullptr;
}

void DoviPipeChannel::ShutDownImpl() {
  HANDLE reader = nullptr;
  {
    base::AutoLock hold(state_lock_);
    if (shut_down_)
      return;
    shut_down_ = true;
    reader = reader_thread_.get();
  }
  ::SetEvent(stop_event_.get());
  if (reader != nullptr && reader_thread_id_ != ::GetCurrentThreadId())
    ::WaitForSingleObject(reader, INFINITE);
  base::AutoLock hold(write_lock_);
  endpoint_.reset();
  if (reader == nullptr) {
    runner_->PostTask(FROM_HERE, base::BindOnce(&DoviPipeChannel::DeliverDestroyed,
                                                base::ScopedRefPtr<DoviPipeChannel>(this)));
  }
}

void DoviPipeChannel::DeliverPending(uint32_t id) {
  PendingEntry entry;
  if (!TakePending(id, &entry))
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
