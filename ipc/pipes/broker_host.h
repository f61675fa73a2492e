// File: ipc/pipes/broker_host.h
// BrokerHost serves one client process at the far end of a dedicated channel: the client
// asks for a buffer of some size, and the host creates a writable shared-memory section,
// moves its handle into the client process and answers with the section's identifier.
//
// Messages (channel payloads, little-endian):
//   buffer request   u32 1, u32 0, u32 byte count         exactly 12 bytes, no handles
//   buffer response  u32 2, u32 0, u64 id word 1, u64 id word 2   24 bytes, the section's
//                    handle (none, and a zero identifier, when no section could be made)
// Any other payload is ignored. The host ends at the first channel error (malformed data is
// also reported through the error callback), when its thread goes away, or when its client
// leaves so many answers unread that the channel refuses one (its cap).
//
//   new BrokerHost(std::move(client), error_callback, std::move(endpoint));  // owns itself
//
// Thread-safety: made on, and used only on, a thread with a sequence manager; it destroys
// itself there.
#ifndef IPC_PIPES_BROKER_HOST_H_
#define IPC_PIPES_BROKER_HOST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/process/process.h"
#include "base/scoped_refptr.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "ipc/pipes/channel.h"
#include "ipc/pipes/platform_handle.h"

namespace dovi {

class BrokerHost final : public DoviChannelDelegate,
                         public base::sequence_manager::DestructionObserver {
 public:
  using ErrorCallback = base::RepeatingCallback<void(const std::string&)>;

  static constexpr uint32_t kBufferRequest = 1;
  static constexpr uint32_t kBufferResponse = 2;
  static constexpr size_t kBufferRequestSize = 12;
  static constexpr size_t kBufferResponseSize = 24;

  // Serves `client` over a channel on `endpoint`, on the calling thread. The host owns
  // itself from here on.
  BrokerHost(base::Process client, ErrorCallback error_callback, DoviPlatformHandle endpoint);
  BrokerHost(const BrokerHost&) = delete;
  BrokerHost& operator=(const BrokerHost&) = delete;

  // Answers a request for `num_bytes`; false when the channel would not take the answer
  // because the client has left the channel's cap (DoviWriteQueue::kCapMessages) of answers
  // unread, and the host then ends.
  bool OnBufferRequest(uint32_t num_bytes);

  // DoviChannelDelegate:
  bool IsNodeTransport() const override { return false; }
  void OnMessage(const void* payload, size_t payload_size, std::vector<DoviPlatformHandle> handles,
                 DoviRef<DoviObject> envelope) override;
  void OnError(Error error) override;
  void OnDestroyed() override {}

  // DestructionObserver:
  void WillDestroyCurrentMessageLoop() override;

 private:
  ~BrokerHost() override;

  ErrorCallback error_callback_;
  base::Process client_;
  base::ScopedRefPtr<DoviPipeChannel> channel_;
  bool observing_thread_ = false;
};

}  // namespace dovi

#endif  // IPC_PIPES_BROKER_HOST_H_
