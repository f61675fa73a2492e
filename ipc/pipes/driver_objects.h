// File: ipc/pipes/driver_objects.h
// The kinds of DoviObject the message-pipe driver hands out, and the exact bytes and handles
// each serializes to when it travels in a node message:
//
//   DoviDataPipe             24-byte header (24, element size, capacity, 0, ring offset,
//                            ring data size) + its shared buffer; only once
//   DoviSharedBuffer         32-byte header (32, size, mode, 0, id word 2, id word 1) + 1 handle
//   DoviTransmissibleHandle  no bytes + 1 handle
//   DoviWrappedHandle        u32 8, u32 0 + 1 handle
//   DoviTransport            u32 destination type, u8 remote-is-current, u8 trust flag 1,
//                            u8 trust flag 2, u8 0 + the endpoint (+ the remote process)
//   DoviBufferMapping, DoviHandleBundle: never travel.
//
// A transport is also its channel's delegate: channel messages become calls of the node
// library's activity handler, each received handle a new DoviTransmissibleHandle. A handler
// that answers kResultPauseReading (ipc/node/driver.h) pauses the channel's reading until
// Resume.
//
// Thread-safety: data pipes and transports guard their state with their own lock and call
// nothing outside while holding it; the other kinds are used by one thread at a time.
#ifndef IPC_PIPES_DRIVER_OBJECTS_H_
#define IPC_PIPES_DRIVER_OBJECTS_H_

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/process/process.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/win/owned_handle.h"
#include "ipc/pipes/channel.h"
#include "ipc/pipes/object.h"
#include "ipc/pipes/platform_handle.h"

namespace dovi {

// A plain Windows handle on its way through the node library.
class DoviTransmissibleHandle final : public DoviObject {
 public:
  explicit DoviTransmissibleHandle(DoviPlatformHandle handle)
      : DoviObject(kTransmissibleHandle), handle_(std::move(handle)) {}

  const DoviPlatformHandle& handle() const { return handle_; }
  DoviPlatformHandle TakeHandle() { return std::move(handle_); }

  void Close() override { handle_.reset(); }
  bool IsSerializable() override { return true; }
  bool GetSerializedDimensions(DoviTransport* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(DoviTransport* transmitter, std::span<uint8_t> data,
                 std::span<DoviPlatformHandle> handles) override;

 private:
  DoviPlatformHandle handle_;
};

// A handle of the application's own, boxed with a small header.
class DoviWrappedHandle final : public DoviObject {
 public:
  explicit DoviWrappedHandle(DoviPlatformHandle handle)
      : DoviObject(kWrappedHandle), handle_(std::move(handle)) {}

  const DoviPlatformHandle& handle() const { return handle_; }

  void Close() override { handle_.reset(); }
  bool IsSerializable() override { return true; }
  bool GetSerializedDimensions(DoviTransport* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(DoviTransport* transmitter, std::span<uint8_t> data,
                 std::span<DoviPlatformHandle> handles) override;

 private:
  DoviPlatformHandle handle_;
};

// A shared-memory section: its handle, mode, size and 128-bit identifier.
class DoviSharedBuffer final : public DoviObject {
 public:
  enum class Mode : uint32_t { kReadOnly = 0, kWritable = 1, kUnsafe = 2 };

  DoviSharedBuffer(base::OwnedHandle handle, Mode mode, uint64_t size, uint64_t id_first,
                   uint64_t id_second);
  // A new writable section of `size` bytes; null when it cannot be made.
  static DoviRef<DoviSharedBuffer> CreateWritable(uint64_t size);

  bool IsValid() const { return handle_.IsValid(); }
  HANDLE handle() const { return handle_.Get(); }
  Mode mode() const { return mode_; }
  uint64_t size() const { return size_; }
  uint64_t id_first() const { return id_first_; }
  uint64_t id_second() const { return id_second_; }

  void Close() override { handle_.Close(); }
  bool IsSerializable() override { return true; }
  bool GetSerializedDimensions(DoviTransport* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(DoviTransport* transmitter, std::span<uint8_t> data,
                 std::span<DoviPlatformHandle> handles) override;

 private:
  base::OwnedHandle handle_;
  Mode mode_;
  uint64_t size_;
  uint64_t id_first_;
  uint64_t id_second_;
};

// A mapped view of a shared buffer. Closing it unmaps the view.
class DoviBufferMapping final : public DoviObject {
 public:
  // What keeps a view mapped; destroying it unmaps.
  class Mapping {
   public:
    virtual ~Mapping() = default;
  };

  DoviBufferMapping(std::unique_ptr<Mapping> mapping, void* address, size_t size)
      : DoviObject(kBufferMapping), mapping_(std::move(mapping)), address_(address), size_(size) {}
  // Maps `size` bytes of `buffer` (read and write when `writable`); null on failure.
  static DoviRef<DoviBufferMapping> Map(const DoviSharedBuffer& buffer, size_t size, bool writable);

  void* address() const { return address_; }
  size_t size() const { return size_; }

  void Close() override;

 private:
  ~DoviBufferMapping() override { Close(); }

  std::unique_ptr<Mapping> mapping_;
  void* address_;
  size_t size_;
};

// Up to seven node-library handles held together; each is closed (last slot first) when
// the bundle goes away.
class DoviHandleBundle final : public DoviObject {
 public:
  static constexpr size_t kSlots = 7;
  DoviHandleBundle() : DoviObject(kHandleBundle) {}

  uint64_t& slot(size_t index) { return slots_[index]; }

 private:
  ~DoviHandleBundle() override;

  std::array<uint64_t, kSlots> slots_ = {};
};

// One node-library handle shared by several holders; the last holder closes it.
class SharedPexaHandle : public base::RefCountedThreadSafe<SharedPexaHandle> {
 public:
  explicit SharedPexaHandle(uint64_t handle) : handle_(handle) {}
  uint64_t get() const { return handle_; }

 private:
  friend class base::RefCountedThreadSafe<SharedPexaHandle>;
  ~SharedPexaHandle() { ClosePexaHandle(handle_); }

  uint64_t handle_;
};

// A data pipe: a ring buffer in a shared buffer, with the portal that signals it.
class DoviDataPipe final : public DoviObject {
 public:
  struct RingRegion {
    uint8_t* start;
    size_t length;
  };

  // `mapping` is `buffer` mapped; the ring's data lies at [ring_offset, +ring_data_size).
  DoviDataPipe(uint32_t element_size, uint64_t capacity,
               base::ScopedRefPtr<SharedPexaHandle> portal, DoviRef<DoviSharedBuffer> buffer,
               DoviRef<DoviBufferMapping> mapping, uint64_t ring_offset, uint64_t ring_data_size);

  void Close() override;
  bool IsSerializable() override;
  bool GetSerializedDimensions(DoviTransport* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  // Refuses a pipe whose capacity, ring offset or ring data size needs more than 32 bits.
  bool Serialize(DoviTransport* transmitter, std::span<uint8_t> data,
                 std::span<DoviPlatformHandle> handles) override;

 private:
  ~DoviDataPipe() override;

  const uint32_t element_size_;
  const uint64_t capacity_;
  base::Lock lock_;
  base::ScopedRefPtr<SharedPexaHandle> portal_;
  DoviRef<DoviSharedBuffer> buffer_;
  DoviRef<DoviBufferMapping> ring_mapping_;
  uint64_t ring_offset_;
  uint64_t ring_data_size_;
  std::optional<RingRegion> read_region_;
  std::optional<RingRegion> write_region_;
  bool serialized_ = false;
};

// The node library's transport over a DoviPipeChannel.
class DoviTransport final : public DoviObject, public DoviChannelDelegate {
 public:
  using ActivityHandler = pexa::Result (*)(uintptr_t listener, const void* data, size_t num_bytes,
                                           const pexa::DriverHandle* handles, size_t num_handles,
                                           uint32_t flags, const void* options);
  // Told when the transport to `remote_process` goes away.
  struct ProcessErrorDetails {
    uint32_t size;
    uint32_t message_length;
    const char* message;
    uint32_t flags;
    uint32_t reserved;
  };
  static_assert(sizeof(ProcessErrorDetails) == 24, "a 24-byte record");
  using ProcessErrorHandler = void (*)(uint64_t context, const ProcessErrorDetails* details);
  // The options record the activity handler gets with every message.
  struct MessageOptions {
    uint64_t size;
    uint64_t envelope;
  };

  // `destination_type` 0: the far end is a broker or another trusted node, which may always
  // be sent process handles.
  DoviTransport(uint32_t destination_type, DoviPlatformHandle endpoint,
                base::Process remote_process);

  uint32_t destination_type() const { return destination_type_; }
  bool remote_may_get_process_handles() const { return trust_flags_[0] != 0; }
  void set_trust_flags(bool remote_may_get_process_handles, bool second) {
    trust_flags_[0] = remote_may_get_process_handles;
    trust_flags_[1] = second;
  }
  void set_process_error_handler(ProcessErrorHandler handler, uint64_t context) {
    process_error_handler_ = handler;
    process_error_context_ = context;
  }
  const base::Process& remote_process() const { return remote_process_; }

  // Starts the channel over the endpoint; messages go to `handler` on `runner`'s thread.
  // Transmissions made before are written first. False when the transport has no endpoint,
  // has failed, or the channel cannot start.
  bool Activate(uintptr_t listener, ActivityHandler handler,
                base::ScopedRefPtr<base::SingleThreadTaskRunner> runner);
  // The resume of a pause the handler answered (kActivateTransportResume): delivery goes on
  // with the next message, on the runner's thread (never on the caller's, so it may be called
  // under the caller's locks); a resume while the handler runs cancels the pause it answers. A
  // pause never resumed fails the transport after pexa::kPeerStallTimeout: the handler hears
  // of the error and what was held is dropped, its handles closed. FailedPrecondition when the
  // transport is not active, is closed, or failed so.
  pexa::Result Resume();
  // Queues `data` with `handles` to be written to the peer (by the channel once active) and
  // returns at once: it never waits for the peer. kResultOk: queued, `handles` taken. Any other
  // answer takes nothing (`handles` stay with the caller):
  //  - kResultResourceExhausted: the transport holds its cap for the peer (DoviWriteQueue,
  //    before activation too); nothing queued is dropped, the transport carries on and takes
  //    transmissions again once the peer has taken some;
  //  - kResultInvalidArgument: larger than a channel message carries (kMaxChannelMessageSize
  //    with its header and handle slots);
  //  - kResultFailedPrecondition: the transport is closed or has failed, or its peer has taken
  //    nothing for the stall time while the queue held more than its bound; then the transport
  //    fails (an active one reports the error to its handler) and what it queued is dropped.
  pexa::Result Transmit(std::span<const uint8_t> data, std::vector<DoviPlatformHandle>& handles);
  pexa::Result Transmit(std::span<const uint8_t> data) {
    std::vector<DoviPlatformHandle> none;
    return Transmit(data, none);
  }

  // Replaces the clock of the write queue's stall rule, before activation (the channel takes
  // the queue with its clock; a paused reader's stall rule reads it too).
  void set_clock_for_testing(std::function<DoviWriteQueue::Clock::time_point()> now);
  // Messages the active channel has read and not yet handed to the handler.
  size_t undelivered_messages_for_testing();

  // DoviObject:
  void Close() override;
  bool IsSerializable() override { return true; }
  bool GetSerializedDimensions(DoviTransport* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(DoviTransport* transmitter, std::span<uint8_t> data,
                 std::span<DoviPlatformHandle> handles) override;

  // DoviChannelDelegate:
  bool IsNodeTransport() const override { return true; }
  void OnMessage(const void* payload, size_t payload_size, std::vector<DoviPlatformHandle> handles,
                 DoviRef<DoviObject> envelope) override;
  void OnError(Error error) override;
  void OnDestroyed() override;

 private:
  ~DoviTransport() override;

  // Whether the process handle travels with this transport over `transmitter`.
  bool CarriesProcessHandleOver(const DoviTransport* transmitter) const;
  static std::unique_ptr<DoviChannelMessage> MakeMessage(std::span<const uint8_t> data,
                                                         std::vector<DoviPlatformHandle> handles);

  const uint32_t destination_type_;
  base::Process remote_process_;
  ProcessErrorHandler process_error_handler_ = nullptr;
  uint64_t process_error_context_ = 0;
  uint8_t trust_flags_[2] = {0, 0};
  base::Lock lock_;
  DoviPlatformHandle endpoint_;
  base::ScopedRefPtr<DoviPipeChannel> channel_;
  // Closed, or failed before activation (its peer's queue stalled).
  bool closed_ = false;
  // What is transmitted before activation; the channel takes it on activation (null from
  // then on, and once closed or failed).
  std::unique_ptr<DoviWriteQueue> pending_transmissions_;
  // Keeps the transport alive while its channel may still call it.
  DoviRef<DoviTransport> self_reference_;
  uintptr_t activity_listener_ = 0;
  ActivityHandler activity_handler_ = nullptr;
};

}  // namespace dovi

#endif  // IPC_PIPES_DRIVER_OBJECTS_H_
