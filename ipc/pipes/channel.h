// File: ipc/pipes/channel.h
// DoviChannel: a reference-counted, two-way stream of DoviChannelMessages between two
// endpoints, which calls a DoviChannelDelegate on its owner's thread for every message that
// arrives and for its errors. DoviPipeChannel is the channel of this layer: a duplex named
// pipe in overlapped mode, one framed message after another, read by a reader thread of the
// channel and delivered through the owner's task runner. While it waits, the reader also frees
// what the large-buffer cache has kept unused (ipc/driver/idle_give_back.h).
//
//   DoviPlatformHandle a, b;
//   CreateChannelEndpointPair(&a, &b);
//   auto channel = DoviPipeChannel::Create(std::move(a), base::Process(), runner);
//   channel->Start(&delegate, /*keep_delegate=*/false);
//   channel->Write(DoviChannelMessage::Create(12, 0));
//   channel->ShutDown();
//
// Handles travel inside messages as handle values of the receiving process: a message's
// handles in transit that were not moved to the peer yet are moved by the channel when it
// knows the peer's process (otherwise the peer is this process and the values pass as they
// are). Once the bytes are written the receiver owns the handles; a message that cannot be
// written is destroyed, which closes its handles wherever they are.
//
// The reader files what it reads until the owner's thread takes it, up to kMaxPendingMessages
// and kMaxPendingBytes; past either it stops reading, so a peer that writes faster than the
// owner reads waits in its Write instead of making this process hold its messages.
//
// Thread-safety: Write and ShutDown may be called from any thread; the delegate is called
// on the owner's task runner only, never after ShutDown unless `keep_delegate` was set.
#ifndef IPC_PIPES_CHANNEL_H_
#define IPC_PIPES_CHANNEL_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include "base/process/process.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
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

  // Takes `message` and writes it; hands it back (unwritten) when the channel is shut down.
  // A message that fails to write is dropped, its handles closed.
  virtual std::unique_ptr<DoviChannelMessage> Write(
      std::unique_ptr<DoviChannelMessage> message) = 0;

  // Stops the channel: its own shutdown, then (unless the delegate is kept) the delegate is
  // forgotten, then every message not yet delivered is dropped with its handles.
  void ShutDown();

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
  // Files a received message; returns its id.
  uint32_t AddPending(PendingEntry entry);
  // Takes a filed message out; false when it was dropped meanwhile.
  bool TakePending(uint32_t id, PendingEntry* entry);
  // Whether what is filed is below both bounds.
  bool HasPendingRoom();
  // Called (outside the lock) whenever filed messages were taken out or dropped.
  virtual void OnPendingRoom() {}

 private:
  static size_t PendingBytes(const PendingEntry& entry);

  base::Lock lock_;
  DoviChannelDelegate* delegate_ = nullptr;
  bool keep_delegate_ = false;
  uint32_t next_pending_id_ = 1;
  absl::flat_hash_map<uint32_t, PendingEntry> pending_;
  size_t pending_bytes_ = 0;
};

// A connected pair of duplex pipe ends for two channels (either may be handed to another
// process, e.g. by inheritance). False when the pipe cannot be made.
bool CreateChannelEndpointPair(DoviPlatformHandle* first, DoviPlatformHandle* second);

class DoviPipeChannel final : public DoviChannel {
 public:
  // A channel over `endpoint` (one end of CreateChannelEndpointPair). `peer` is the process
  // at the other end, or an invalid Process when it is this process. The delegate is called
  // on `runner`'s thread.
  static base::ScopedRefPtr<DoviPipeChannel> Create(
      DoviPlatformHandle endpoint, base::Process peer,
      base::ScopedRefPtr<base::SingleThreadTaskRunner> runner);

  // Starts reading. With `keep_delegate` the delegate stays after ShutDown and is told
  // OnDestroyed once the reader has stopped. False when the reader cannot start.
  bool Start(DoviChannelDelegate* delegate, bool keep_delegate);

  std::unique_ptr<DoviChannelMessage> Write(std::unique_ptr<DoviChannelMessage> message) override;

 private:
  DoviPipeChannel(DoviPlatformHandle endpoint, base::Process peer,
                  base::ScopedRefPtr<base::SingleThreadTaskRunner> runner);
  ~DoviPipeChannel() override;

  void ShutDownImpl() override;
  static DWORD WINAPI ReaderMain(void* channel);
  void ReadLoop();
  // Reads exactly `size` bytes; false on disconnection or shutdown.
  bool ReadExactly(uint8_t* buffer, size_t size);
  bool WriteAll(const uint8_t* data, size_t size);
  // Waits until the filed messages are below their bounds; false when the channel stops.
  bool WaitForPendingRoom();
  void OnPendingRoom() override;
  // On the runner: hands a filed message or an error to the delegate.
  void DeliverPending(uint32_t id);
  void DeliverError(DoviChannelDelegate::Error error);
  void DeliverDestroyed();

  DoviPlatformHandle endpoint_;
  base::Process peer_;
  const base::ScopedRefPtr<base::SingleThreadTaskRunner> runner_;
  DoviPlatformHandle stop_event_;
  // Set (manual reset) when filed messages were taken; the reader waits on it for room.
  DoviPlatformHandle room_event_;
  DoviPlatformHandle reader_thread_;
  DWORD reader_thread_id_ = 0;
  base::Lock write_lock_;
  base::Lock state_lock_;
  bool shut_down_ = false;
};

}  // namespace dovi

#endif  // IPC_PIPES_CHANNEL_H_
