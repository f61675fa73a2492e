/*
 * Connects a driver transport to the node library. DriverTransport wraps the driver's handle,
 * activates it with ActivityHandler as the driver's callback and itself as the context, and sends
 * serialized messages. ActivityHandler turns each call from the driver into a deactivation, an
 * error or a message for the installed TransportListener, whose OnTransportMessage parses the
 * bytes and handles and passes a valid message to DispatchMessage. The transport holds an extra
 * reference from a successful Activate until the driver reports deactivation. Its listener sits
 * behind a mutex because the driver may call in on any thread.
 */
#include "ipc/node/transport.h"

#include <utility>

namespace pexa {
namespace {
// Flag bits in the driver's `flags` argument to ActivityHandler; a call may carry both, as 3, and
// then deactivation is handled first.
constexpr uint32_t kActivityError = 1;
constexpr uint32_t kActivityDeactivated = 2;

// The layout ActivityHandler reads through the driver's `options` pointer to find the envelope
// handle.
struct ActivityOptions {
  uint64_t size;
  uint64_t envelope;
};
}  // namespace

bool TransportListener::OnTransportMessage(const void* data, size_t num_bytes,
                                           const DriverHandle* handles, size_t num_handles,
                                           DriverTransport& transport, DriverHandle envelope) {
  const DriverObject& t = transport.driver_object();
  Message message;
  // The envelope is wrapped as a DriverObject of the transport's driver, so the message owns it
  // from here on.
  if (envelope != 0)
    message.SetEnvelope(DriverObject(t.driver(), envelope));
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The type is looked up only when at least a full header arrived; otherwise only the header and
  // objects are deserialized.
  const MessageTypeInfo* type =
      (bytes != nullptr && num_bytes >= kMessageHeaderSize) ? FindMessageType(bytes[2]) : nullptr;
  bool ok = type ? message.DeserializeFromTransport(*type, data, num_bytes, handles, num_handles, t)
                 : message.DeserializeHeaderAndObjects(data, num_bytes, handles, num_handles, t);
  // Dispatch runs only after a successful parse, so handlers never see a malformed message.
  return ok && DispatchMessage(message);
}

DriverTransport::DriverTransport(DriverObject transport)
    : APIObject(kTransport), transport_(std::move(transport)) {}

DriverTransport::~DriverTransport() = default;

bool DriverTransport::CreatePair(const DriverTable* driver, DriverTransport* a, DriverTransport* b,
                                 Ref<DriverTransport>* out_a, Ref<DriverTransport>* out_b) {
  // Both outputs are cleared first, so every false return leaves them null.
  out_a->reset();
  out_b->reset();
  // Either both existing transports are given or neither.
  if ((a == nullptr) != (b == nullptr))
    return false;
  DriverHandle ha = 0, hb = 0;
  if (driver->CreateTransports(a ? a->transport_.handle() : 0, b ? b->transport_.handle() : 0, 0,
                               nullptr, &ha, &hb) != kResultOk ||
      ha == 0 || hb == 0) {
    // A half-made pair is not leaked.
    if (ha)
      driver->Close(ha, 0, nullptr);
    if (hb)
      driver->Close(hb, 0, nullptr);
    return false;
  }
  *out_a = Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject(driver, ha)));
  *out_b = Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject(driver, hb)));
  return true;
}

void DriverTransport::set_listener(Ref<TransportListener> listener) {
  absl::MutexLock lock(&mutex_);
  listener_ = std::move(listener);
}

Ref<TransportListener> DriverTransport::listener() {
  absl::MutexLock lock(&mutex_);
  return listener_;
}

Result DriverTransport::Activate() {
  if (!transport_.is_valid())
    return kResultFailedPrecondition;
  AddRef();  // dropped when the driver reports deactivation
  // The transport's own address is the context the driver hands back to ActivityHandler.
  Result result =
      transport_.driver()->ActivateTransport(transport_.handle(), reinterpret_cast<uintptr_t>(this),
                                             &DriverTransport::ActivityHandler, 0, nullptr);
  // A transport the driver refused to activate will never report deactivation.
  if (result != kResultOk)
    Release();
  return result;
}

Result DriverTransport::ResumeReading() {
  if (!transport_.is_valid())
    return kResultFailedPrecondition;
  return transport_.driver()->ActivateTransport(
      transport_.handle(), reinterpret_cast<uintptr_t>(this), &DriverTransport::ActivityHandler,
      kActivateTransportResume, nullptr);
}

void DriverTransport::NoteListenerTook() {
  if (!transport_.is_valid())
    return;
  transport_.driver()->ActivateTransport(transport_.handle(), reinterpret_cast<uintptr_t>(this),
                                         &DriverTransport::ActivityHandler,
                                         kActivateTransportListenerTook, nullptr);
}

bool DriverTransport::HasRoomFor(size_t num_bytes) {
  if (!transport_.is_valid())
    return true;  // Its transmission reports it.
  // Only kResultResourceExhausted means no room; any other answer counts as room.
  return transport_.driver()->Transmit(transport_.handle(), nullptr, num_bytes, nullptr, 0,
                                       kTransmitAskRoom, nullptr) != kResultResourceExhausted;
}

Result DriverTransport::Deactivate() {
  if (!transport_.is_valid())
    return kResultFailedPrecondition;
  return transport_.driver()->DeactivateTransport(transport_.handle(), 0, nullptr);
}

Result DriverTransport::Transmit(Message& message) {
  // A failed serialization returns before anything is sent to the driver.
  if (!transport_.is_valid() || !message.SerializeDriverObjects(transport_))
    return kResultFailedPrecondition;
  const DriverTable* driver = transport_.driver();
  Result result = driver->Transmit(transport_.handle(), message.data(), message.size(),
                                   message.handles(), message.num_handles(), 0, nullptr);
  if (result != kResultOk) {
    // A refused message takes nothing with it: its serialized handles are released here.
    for (size_t i = 0; i < message.num_handles(); ++i) {
      if (message.handles()[i] != 0)
        driver->Close(message.handles()[i], 0, nullptr);
    }
  }
  return result;
}

Result DriverTransport::ActivityHandler(uintptr_t context, const void* data, size_t num_bytes,
                                        const DriverHandle* handles, size_t num_handles,
                                        uint32_t flags, const void* options) {
  auto* object = reinterpret_cast<APIObject*>(context);
  // Rejects a null context or one pointing at another kind of APIObject, such as a Box, before the
  // cast below.
  if (object == nullptr || object->kind() != kTransport)
    return kResultInvalidArgument;
  auto* transport = static_cast<DriverTransport*>(object);
  // Checked before the error bit, so a call with both bits set only drops the listener and the
  // reference.
  if (flags & kActivityDeactivated) {
    Ref<TransportListener> old;
    {
      absl::MutexLock lock(&transport->mutex_);
      old = std::move(transport->listener_);
    }
    // The listener is released after the lock is let go, so its destructor never runs under
    // `mutex_`.
    old.reset();
    // Drops the reference Activate took; this may destroy the transport, so nothing touches it
    // afterwards.
    transport->Release();
    return kResultOk;
  }
  // The copied reference keeps the listener alive for this call even if deactivation clears
  // `listener_` meanwhile.
  Ref<TransportListener> listener = transport->listener();
  if (flags & kActivityError) {
    if (listener)
      listener->OnTransportError();
    return kResultOk;
  }
  DriverHandle envelope =
      options != nullptr ? static_cast<const ActivityOptions*>(options)->envelope : 0;
  if (!listener) {
    // Nobody to take the message: refuse it, and release what it carried.
    const DriverTable* driver = transport->transport_.driver();
    for (size_t i = 0; handles != nullptr && i < num_handles; ++i) {
      if (handles[i] != 0)
        driver->Close(handles[i], 0, nullptr);
    }
    if (envelope != 0)
      driver->Close(envelope, 0, nullptr);
    return kResultFailedPrecondition;
  }
  // Any failure to parse or dispatch is reported to the driver as an invalid argument.
  if (!listener->OnTransportMessage(data, num_bytes, handles, num_handles, *transport, envelope))
    return kResultInvalidArgument;
  // Taken; when the listener now holds more than its bounds allow, the driver delivers no
  // more until it is resumed.
  return listener->PauseReadingIfOverBounds() ? kResultPauseReading : kResultOk;
}

}  // namespace pexa
