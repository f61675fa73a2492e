#include "ipc/pipes/broker_host.h"

#include <cstring>
#include <utility>

#include "base/message_loop/current_thread.h"
#include "base/shared_memory/platform_shared_memory_region.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/single_thread_task_runner.h"
#include "ipc/pipes/channel_message.h"
#include "ipc/pipes/handle_in_transit.h"

namespace dovi {

BrokerHost::BrokerHost(base::Process client, ErrorCallback error_callback,
                       DoviPlatformHandle endpoint)
    : error_callback_(std::move(error_callback)), client_(std::move(client)) {
  base::Process peer;
  if (client_.IsValid() && !client_.IsCurrentFlag())
    peer = client_.Duplicate();
  channel_ = DoviPipeChannel::Create(std::move(endpoint), std::move(peer),
                                     base::SingleThreadTaskRunner::GetCurrentDefault());
  if (auto* manager = base::GetCurrentThreadSequenceManager()) {
    manager->AddDestructionObserver(this);
    observing_thread_ = true;
  }
  channel_->Start(this, /*keep_delegate=*/false);
}

BrokerHost::~BrokerHost() {
  if (observing_thread_)
    base::RemoveCurrentThreadDestructionObserver(this);
  if (channel_) {
    channel_->ShutDown();
    channel_.reset();
  }
  client_ = base::Process();
  error_callback_ = ErrorCallback();
}

void BrokerHost::OnMessage(const void* payload, size_t payload_size,
                           std::vector<DoviPlatformHandle> handles, DoviRef<DoviObject> envelope) {
  // A request carries no handles: whatever came along is closed here, and the envelope
  // dropped, whatever the payload.
  handles.clear();
  envelope.reset();
  if (payload_size == kBufferRequestSize) {
    uint32_t words[3];
    std::memcpy(words, payload, sizeof(words));
    if (words[0] == kBufferRequest && !OnBufferRequest(words[2])) {
      // The client holds the channel's cap of answers unread: it is served no more rather
      // than lose an answer.
      delete this;
    }
  }
}

bool BrokerHost::OnBufferRequest(uint32_t num_bytes) {
  base::PlatformSharedMemoryRegion region =
      base::PlatformSharedMemoryRegion::CreateWritable(num_bytes);
  std::vector<DoviHandleInTransit> handles;
  if (region.IsValid()) {
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), region.handle(), ::GetCurrentProcess(), &copy, 0,
                          FALSE, DUPLICATE_SAME_ACCESS)) {
      handles.emplace_back(DoviPlatformHandle(copy));
    }
  }
  auto message = DoviChannelMessage::Create(kBufferResponseSize, handles.size());
  uint8_t* payload = message->payload();
  const uint64_t type_word = kBufferResponse;
  std::memcpy(payload, &type_word, sizeof(type_word));
  uint64_t id[2] = {0, 0};
  if (!handles.empty()) {
    id[0] = region.guid().high();
    id[1] = region.guid().low();
  }
  std::memcpy(payload + 8, id, sizeof(id));
  if (!handles.empty()) {
    if (client_.IsValid()) {
      for (DoviHandleInTransit& handle : handles)
        handle.TransferToProcess(client_.Duplicate(), /*check_type=*/false);
    }
    message->SetHandles(std::move(handles));
  }
  // A channel that has stopped writing drops the answer (its end reaches OnError); one that
  // holds its cap for the client refuses it, handle and all.
  return channel_->TryWrite(message) != pexa::kResultResourceExhausted;
}

void BrokerHost::OnError(Error error) {
  if (error == Error::kReceivedMalformedData && error_callback_)
    error_callback_.Run("Broker host received malformed message");
  delete this;
}

void BrokerHost::WillDestroyCurrentMessageLoop() {
  // Still the thread's manager here: the destructor leaves its observer list.
  delete this;
}

}  // namespace dovi
