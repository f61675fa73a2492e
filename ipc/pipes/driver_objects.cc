/*
 * Implements the driver objects that can cross a pipe: raw and wrapped handle wrappers, shared
 * memory buffers and their mappings, data pipes and transports. Each object reports its serialized
 * size through GetSerializedDimensions, and Serialize then writes a small header and moves its
 * handles out, so a second Serialize fails. A transport keeps what it transmits in a
 * DoviWriteQueue until Activate hands that queue to a DoviPipeChannel. After that, messages go
 * straight to the channel, and incoming messages reach the activity handler through OnMessage.
 * Shared state sits behind lock_, and handlers and channel calls run after the lock is released.
 */
#include "ipc/pipes/driver_objects.h"

#include <cstring>
#include <utility>

#include "base/shared_memory/platform_shared_memory_region.h"
#include "ipc/driver/committed_view.h"

namespace dovi {

namespace {

// Stores in host byte order through memcpy, so the destination need not be aligned.
void StoreU32(uint8_t* at, uint32_t value) {
  std::memcpy(at, &value, sizeof(value));
}

void StoreU64(uint8_t* at, uint64_t value) {
  std::memcpy(at, &value, sizeof(value));
}

// Byte sizes of the fixed headers that Serialize writes; the data pipe and shared buffer headers
// begin with their own size.
constexpr size_t kDataPipeHeaderSize = 24;
constexpr size_t kSharedBufferHeaderSize = 32;
constexpr size_t kTransportHeaderSize = 8;

// A view mapped with MapSharedMemory.
class MappedSharedMemoryView final : public DoviBufferMapping::Mapping {
 public:
  // Owns the view: destroying this object unmaps the address, so a DoviBufferMapping releases its
  // view by dropping it.
  explicit MappedSharedMemoryView(void* address) : address_(address) {}
  ~MappedSharedMemoryView() override { base::UnmapSharedMemory(address_); }

 private:
  void* const address_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handle wrappers

bool DoviTransmissibleHandle::GetSerializedDimensions(DoviTransport*, size_t* num_bytes,
                                                      size_t* num_handles) {
  *num_bytes = 0;
  *num_handles = 1;
  return true;
}

// Writes no bytes. On success handle_ is left invalid, so a repeated Serialize returns false.
bool DoviTransmissibleHandle::Serialize(DoviTransport*, std::span<uint8_t>,
                                        std::span<DoviPlatformHandle> handles) {
  if (handles.size() < 1 || !handle_.is_valid())
    return false;
  handles[0] = std::move(handle_);
  return true;
}

// Must match Serialize below: an 8-byte header and one handle.
bool DoviWrappedHandle::GetSerializedDimensions(DoviTransport*, size_t* num_bytes,
                                                size_t* num_handles) {
  *num_bytes = 8;
  *num_handles = 1;
  return true;
}

bool DoviWrappedHandle::Serialize(DoviTransport*, std::span<uint8_t> data,
                                  std::span<DoviPlatformHandle> handles) {
  if (data.size() < 8 || handles.size() < 1 || !handle_.is_valid())
    return false;
  // Header: the first u32 is the header size (8), the second is zero.
  StoreU32(data.data(), 8);
  StoreU32(data.data() + 4, 0);
  handles[0] = std::move(handle_);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Shared buffers and mappings

DoviSharedBuffer::DoviSharedBuffer(base::OwnedHandle handle, Mode mode, uint64_t size,
                                   uint64_t id_first, uint64_t id_second)
    : DoviObject(kSharedBuffer),
      handle_(std::move(handle)),
      mode_(mode),
      size_(size),
      id_first_(id_first),
      id_second_(id_second) {}

// Returns null if the region cannot be created or its handle cannot be duplicated. The recorded
// size is region.size(), and the GUID's high half becomes id_first and its low half id_second.
DoviRef<DoviSharedBuffer> DoviSharedBuffer::CreateWritable(uint64_t size) {
  base::PlatformSharedMemoryRegion region = base::PlatformSharedMemoryRegion::CreateWritable(size);
  if (!region.IsValid())
    return nullptr;
  // The region keeps its own handle; the buffer holds a second one to the same section.
  HANDLE copy = nullptr;
  // The region goes out of scope at return, so the buffer relies only on this duplicate.
  if (!::DuplicateHandle(::GetCurrentProcess(), region.handle(), ::GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return MakeDoviObject<DoviSharedBuffer>(base::OwnedHandle(copy), Mode::kWritable, region.size(),
                                          region.guid().high(), region.guid().low());
}

bool DoviSharedBuffer::GetSerializedDimensions(DoviTransport*, size_t* num_bytes,
                                               size_t* num_handles) {
  *num_bytes = kSharedBufferHeaderSize;
  *num_handles = 1;
  return true;
}

// Layout: 0 header size (32), 4 size, 8 mode, 12 zero, 16 id_second, 24 id_first, so the low GUID
// half comes first. Take() empties handle_, so the buffer is invalid afterwards.
bool DoviSharedBuffer::Serialize(DoviTransport*, std::span<uint8_t> data,
                                 std::span<DoviPlatformHandle> handles) {
  if (!handle_.IsValid() || data.size() < kSharedBufferHeaderSize || handles.size() < 1)
    return false;
  uint8_t* out = data.data();
  StoreU32(out, kSharedBufferHeaderSize);
  StoreU32(out + 4, static_cast<uint32_t>(size_));
  StoreU32(out + 8, static_cast<uint32_t>(mode_));
  StoreU32(out + 12, 0);
  StoreU64(out + 16, id_second_);
  StoreU64(out + 24, id_first_);
  handles[0] = DoviPlatformHandle(handle_.Take());
  return true;
}

// Maps from offset 0. A size of 0, or a size above the buffer's, is refused; for example, size
// 8192 on a 4096-byte buffer returns null.
DoviRef<DoviBufferMapping> DoviBufferMapping::Map(const DoviSharedBuffer& buffer, size_t size,
                                                  bool writable) {
  if (!buffer.IsValid() || size == 0 || size > buffer.size())
    return nullptr;
  std::optional<base::SharedMemoryView> view =
      base::MapSharedMemory(buffer.handle(), writable, 0, size);
  if (!view)
    return nullptr;
  // The buffer may be a peer's section made with SEC_RESERVE: a page it never committed would
  // fault on the first touch.
  if (!pexa::IsWholeViewCommitted(view->address, size)) {
    // No MappedSharedMemoryView owns the view yet, so it is unmapped by hand here.
    base::UnmapSharedMemory(view->address);
    return nullptr;
  }
  // From here on, the view is unmapped when the mapping object drops the MappedSharedMemoryView.
  return MakeDoviObject<DoviBufferMapping>(std::make_unique<MappedSharedMemoryView>(view->address),
                                           view->address, size);
}

// Clears address and size before resetting mapping_, which unmaps the view, so no caller sees an
// address that is no longer mapped.
void DoviBufferMapping::Close() {
  address_ = nullptr;
  size_ = 0;
  mapping_.reset();
}

DoviHandleBundle::~DoviHandleBundle() {
  // Closes the slots from the last one to the first.
  for (size_t i = kSlots; i > 0; --i)
    ClosePexaHandle(slots_[i - 1]);
}

// ---------------------------------------------------------------------------------------------
// Data pipes

DoviDataPipe::DoviDataPipe(uint32_t element_size, uint64_t capacity,
                           base::ScopedRefPtr<SharedPexaHandle> portal,
                           DoviRef<DoviSharedBuffer> buffer, DoviRef<DoviBufferMapping> mapping,
                           uint64_t ring_offset, uint64_t ring_data_size)
    : DoviObject(kDataPipe),
      element_size_(element_size),
      capacity_(capacity),
      portal_(std::move(portal)),
      buffer_(std::move(buffer)),
      ring_mapping_(std::move(mapping)),
      ring_offset_(ring_offset),
      ring_data_size_(ring_data_size) {}

// Close drops the portal first. The ring mapping is then reset before buffer_, so the view goes
// before the buffer it was mapped from.
DoviDataPipe::~DoviDataPipe() {
  Close();
  read_region_.reset();
  write_region_.reset();
  ring_mapping_.reset();
  buffer_.reset();
}

void DoviDataPipe::Close() {
  // The portal is moved out under the lock; this local drops its reference when the function
  // returns, outside the lock.
  base::ScopedRefPtr<SharedPexaHandle> portal;
  {
    base::AutoLock hold(lock_);
    portal = std::move(portal_);
  }
  // The portal may be closed here, outside the lock.
}

// A pipe serializes at most once; after that, serialized_ makes this false.
bool DoviDataPipe::IsSerializable() {
  base::AutoLock hold(lock_);
  return !serialized_;
}

// Adds the pipe header to the buffer's dimensions: 24 + 32 = 56 bytes and one handle.
bool DoviDataPipe::GetSerializedDimensions(DoviTransport* transmitter, size_t* num_bytes,
                                           size_t* num_handles) {
  base::AutoLock hold(lock_);
  if (serialized_ || !buffer_ ||
      !buffer_->GetSerializedDimensions(transmitter, num_bytes, num_handles)) {
    return false;
  }
  *num_bytes += kDataPipeHeaderSize;
  return true;
}

bool DoviDataPipe::Serialize(DoviTransport* transmitter, std::span<uint8_t> data,
                             std::span<DoviPlatformHandle> handles) {
  base::AutoLock hold(lock_);
  if (serialized_ || !buffer_ || data.size() < kDataPipeHeaderSize)
    return false;
  // The header carries 32-bit fields only.
  if (capacity_ > 0xFFFFFFFFu || ring_offset_ > 0xFFFFFFFFu || ring_data_size_ > 0xFFFFFFFFu)
    return false;
  uint8_t* out = data.data();
  StoreU32(out, kDataPipeHeaderSize);
  StoreU32(out + 4, element_size_);
  StoreU32(out + 8, static_cast<uint32_t>(capacity_));
  StoreU32(out + 12, 0);
  StoreU32(out + 16, static_cast<uint32_t>(ring_offset_));
  StoreU32(out + 20, static_cast<uint32_t>(ring_data_size_));
  // The buffer writes its 32-byte header right after the pipe's, at offset 24. If that fails,
  // serialized_ stays false and buffer_ is kept.
  if (!buffer_->Serialize(transmitter, data.subspan(kDataPipeHeaderSize), handles))
    return false;
  // The buffer's handle has already moved into handles, so the emptied buffer is dropped.
  buffer_.reset();
  serialized_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Transports

DoviTransport::DoviTransport(uint32_t destination_type, DoviPlatformHandle endpoint,
                             base::Process remote_process)
    : DoviObject(kTransport),
      destination_type_(destination_type),
      remote_process_(std::move(remote_process)),
      endpoint_(std::move(endpoint)),
      pending_transmissions_(std::make_unique<DoviWriteQueue>()) {}

// Reports one error to the process error handler, if one is set, before the queue, channel,
// endpoint and process are released in that order.
DoviTransport::~DoviTransport() {
  if (process_error_handler_ != nullptr) {
    const ProcessErrorDetails details = {sizeof(ProcessErrorDetails), 0, nullptr, 1, 0};
    process_error_handler_(process_error_context_, &details);
  }
  pending_transmissions_.reset();
  channel_.reset();
  endpoint_.reset();
  remote_process_ = base::Process();
}

// Succeeds once. It fails if the transport is closed, already has a channel, or its endpoint was
// moved out by Serialize. The peer process is duplicated only for a remote process that is not the
// current-process flag.
bool DoviTransport::Activate(uintptr_t listener, ActivityHandler handler,
                             base::ScopedRefPtr<base::SingleThreadTaskRunner> runner) {
  base::ScopedRefPtr<DoviPipeChannel> channel;
  {
    base::AutoLock hold(lock_);
    if (closed_ || channel_ || !endpoint_.is_valid())
      return false;
    base::Process peer;
    if (remote_process_.IsValid() && !remote_process_.IsCurrentFlag())
      peer = remote_process_.Duplicate();
    // The channel takes what was transmitted so far as its queue, in order and with its stall
    // clock: it is written before anything transmitted from now on.
    channel_ = DoviPipeChannel::Create(std::move(endpoint_), std::move(peer), std::move(runner),
                                       std::move(pending_transmissions_));
    channel = channel_;
    activity_listener_ = listener;
    activity_handler_ = handler;
    // Keeps the transport alive while the channel runs; OnDestroyed, or a failed Start, drops it.
    self_reference_ = DoviRef<DoviTransport>(this);
  }
  // Start runs outside lock_. On failure channel_ stays set, so a later Activate still returns
  // false.
  if (!channel->Start(this, /*keep_delegate=*/true)) {
    base::AutoLock hold(lock_);
    self_reference_.reset();
    return false;
  }
  return true;
}

// Copies the payload into a new channel message and hands it the handles.
std::unique_ptr<DoviChannelMessage> DoviTransport::MakeMessage(
    std::span<const uint8_t> data, std::vector<DoviPlatformHandle> handles) {
  auto message = DoviChannelMessage::Create(data.size(), handles.size());
  if (!data.empty())
    std::memcpy(message->payload(), data.data(), data.size());
  message->SetHandles(std::move(handles));
  return message;
}

// On return, handles holds only the handles that were not handed off, and the caller still owns
// them. Without a channel yet, the message is queued; a queued message returns kResultOk with
// handles empty.
pexa::Result DoviTransport::Transmit(std::span<const uint8_t> data,
                                     std::vector<DoviPlatformHandle>& handles) {
  // Refused before it is queued: the peer's channel would take it for malformed data.
  if (!FitsChannelMessage(data.size(), handles.size()))
    return pexa::kResultInvalidArgument;
  // Built before the lock is taken: copying a large message holds up no other transmission.
  std::unique_ptr<DoviChannelMessage> message = MakeMessage(data, std::move(handles));
  // A moved-from vector is in an unspecified state; clearing it means returned handles go into an
  // empty vector.
  handles.clear();
  pexa::Result result = pexa::kResultOk;
  base::ScopedRefPtr<DoviPipeChannel> channel;
  std::unique_ptr<DoviWriteQueue> dropped;  // Destroyed outside the lock, closing its handles.
  {
    base::AutoLock hold(lock_);
    if (closed_) {
      result = pexa::kResultFailedPrecondition;
    } else if (channel_) {
      channel = channel_;
    } else {
      switch (pending_transmissions_->Push(message)) {
        case DoviWriteQueue::PushResult::kQueued:
          return pexa::kResultOk;
        case DoviWriteQueue::PushResult::kFull:
          result = pexa::kResultResourceExhausted;
          break;
        case DoviWriteQueue::PushResult::kStalled:
          // Nobody has taken what was sent for the stall time: the transport fails rather
          // than hold more for its peer.
          closed_ = true;
          // Later transmissions see closed_ and fail, and the queued messages are dropped with
          // their handles once the lock is released.
          dropped = std::move(pending_transmissions_);
          result = pexa::kResultFailedPrecondition;
          break;
      }
    }
  }
  // TryWrite leaves message non-null when the channel did not take it.
  if (channel)
    result = channel->TryWrite(message);
  // What was not taken goes back to the caller: its handles are still this process's.
  if (message) {
    for (DoviHandleInTransit& handle : message->TakeHandles())
      handles.push_back(handle.TakeLocalHandle());
  }
  return result;
}

// Affects only the pending queue, so it has no effect after Activate or Close.
void DoviTransport::set_clock_for_testing(std::function<DoviWriteQueue::Clock::time_point()> now) {
  base::AutoLock hold(lock_);
  if (pending_transmissions_)
    pending_transmissions_->set_clock_for_testing(std::move(now));
}

// Counts only the channel's messages: before Activate, queued messages report 0.
size_t DoviTransport::undelivered_messages_for_testing() {
  base::ScopedRefPtr<DoviPipeChannel> channel;
  {
    base::AutoLock hold(lock_);
    channel = channel_;
  }
  return channel ? channel->pending_count_for_testing() : 0;
}

// Marks the transport closed, so Transmit, Resume and Activate fail from now on. The channel and
// queue are moved out under the lock and torn down after it is released.
void DoviTransport::Close() {
  base::ScopedRefPtr<DoviPipeChannel> channel;
  std::unique_ptr<DoviWriteQueue> dropped;  // Never written: its handles are closed here.
  {
    base::AutoLock hold(lock_);
    closed_ = true;
    channel = std::move(channel_);
    dropped = std::move(pending_transmissions_);
  }
  // Ends the channel's IO thread; what it had not written whole is dropped with its handles.
  if (channel)
    channel->ShutDown();
}

// A process handle travels only for a valid remote process that is not the current-process flag,
// sent through a transmitter whose destination type is 0 or whose first trust flag is non-zero.
bool DoviTransport::CarriesProcessHandleOver(const DoviTransport* transmitter) const {
  return remote_process_.IsValid() && !remote_process_.IsCurrentFlag() && transmitter != nullptr &&
         (transmitter->destination_type_ == 0 || transmitter->trust_flags_[0] != 0);
}

// One handle for the endpoint, plus one more when the process handle travels too.
bool DoviTransport::GetSerializedDimensions(DoviTransport* transmitter, size_t* num_bytes,
                                            size_t* num_handles) {
  *num_bytes = kTransportHeaderSize;
  *num_handles = CarriesProcessHandleOver(transmitter) ? 2 : 1;
  return true;
}

bool DoviTransport::Serialize(DoviTransport* transmitter, std::span<uint8_t> data,
                              std::span<DoviPlatformHandle> handles) {
  // Computed before lock_ is taken, since it reads the transmitter's fields and remote_process_.
  const bool carries_process = CarriesProcessHandleOver(transmitter);
  base::AutoLock hold(lock_);
  // Only a transport that still holds its endpoint (never activated) can travel.
  if (!endpoint_.is_valid() || data.size() < kTransportHeaderSize ||
      handles.size() < (carries_process ? 2u : 1u)) {
    return false;
  }
  // Layout: 0 destination type, 4 current-process flag, 5 and 6 trust flags, 7 zero.
  uint8_t* out = data.data();
  StoreU32(out, destination_type_);
  out[4] = remote_process_.IsCurrentFlag() ? 1 : 0;
  out[5] = trust_flags_[0];
  out[6] = trust_flags_[1];
  out[7] = 0;
  if (carries_process) {
    base::Process copy = remote_process_.Duplicate();
    // If duplication fails, the endpoint is still held, so the transport keeps its endpoint.
    if (!copy.IsValid())
      return false;
    handles[1] = DoviPlatformHandle(copy.Release());
  }
  // The endpoint moves last, after every check that can fail. Once it is gone, Activate and
  // another Serialize fail.
  handles[0] = std::move(endpoint_);
  return true;
}

// Wraps each received handle in a DoviTransmissibleHandle driver object. If no handler is set, it
// releases them, so the handles close.
void DoviTransport::OnMessage(const void* payload, size_t payload_size,
                              std::vector<DoviPlatformHandle> handles,
                              DoviRef<DoviObject> envelope) {
  std::vector<pexa::DriverHandle> objects;
  objects.reserve(handles.size());
  for (DoviPlatformHandle& handle : handles) {
    objects.push_back(ToDriverHandle(new DoviTransmissibleHandle(std::move(handle))));
  }
  handles.clear();
  ActivityHandler handler;
  uintptr_t listener;
  base::ScopedRefPtr<DoviPipeChannel> channel;
  {
    base::AutoLock hold(lock_);
    handler = activity_handler_;
    listener = activity_listener_;
    channel = channel_;
  }
  if (handler == nullptr) {
    for (pexa::DriverHandle object : objects)
      FromDriverHandle(object)->Release();
    return;
  }
  // A resume that comes while the handler runs cancels the pause it answers.
  const uint64_t resumes_seen = channel ? channel->reading_resumes() : 0;
  const MessageOptions options = {sizeof(MessageOptions), ToDriverHandle(envelope.get())};
  const pexa::Result result =
      handler(listener, payload, payload_size, objects.empty() ? nullptr : objects.data(),
              objects.size(), 0, &options);
  if (result == pexa::kResultPauseReading) {
    if (channel)  // Closed meanwhile: nothing more comes.
      channel->PauseReading(resumes_seen);
    return;
  }
  // Any result other than ok, unimplemented or pause reading counts as malformed data and is
  // reported through OnError.
  if (result != pexa::kResultOk && result != pexa::kResultUnimplemented)
    OnError(Error::kReceivedMalformedData);
}

// Fails once the transport is closed or if it was never activated; otherwise the outcome is the
// channel's ResumeReading.
pexa::Result DoviTransport::Resume() {
  base::ScopedRefPtr<DoviPipeChannel> channel;
  {
    base::AutoLock hold(lock_);
    if (closed_ || !channel_)
      return pexa::kResultFailedPrecondition;
    channel = channel_;
  }
  return channel->ResumeReading() ? pexa::kResultOk : pexa::kResultFailedPrecondition;
}

// The Error value is not passed on: the handler gets kind 1 with no payload, objects or options.
void DoviTransport::OnError(Error) {
  ActivityHandler handler;
  uintptr_t listener;
  {
    base::AutoLock hold(lock_);
    handler = activity_handler_;
    listener = activity_listener_;
  }
  if (handler != nullptr)
    handler(listener, nullptr, 0, nullptr, 0, 1, nullptr);
}

// Calls the handler with kind 2, then moves the self reference out under the lock. Dropping it at
// the end of the function may destroy the transport, so nothing runs after it.
void DoviTransport::OnDestroyed() {
  ActivityHandler handler;
  uintptr_t listener;
  {
    base::AutoLock hold(lock_);
    handler = activity_handler_;
    listener = activity_listener_;
  }
  if (handler != nullptr)
    handler(listener, nullptr, 0, nullptr, 0, 2, nullptr);
  DoviRef<DoviTransport> self;
  {
    base::AutoLock hold(lock_);
    self = std::move(self_reference_);
  }
}

}  // namespace dovi
