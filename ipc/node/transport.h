// File: transport.h
// DriverTransport, the node library's end of a driver transport to another node, and
// TransportListener, the object (a node link or connector) that receives what arrives on it.
// The driver may call TransportActivityHandler on any thread: the handler holds a reference
// to the listener for each call, and the transport keeps itself alive from Activate until the
// driver reports deactivation.
#ifndef IPC_NODE_TRANSPORT_H_
#define IPC_NODE_TRANSPORT_H_

#include <cstddef>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

#include "ipc/node/api_object.h"
#include "ipc/node/driver.h"
#include "ipc/node/large_buffer_cache.h"
#include "ipc/node/message.h"

namespace pexa {

class DriverTransport;

class TransportListener : public RefCounted {
 public:
  // Message entry: parses `data` and `handles` (taking every handle), validates it against its
  // type and dispatches it. False when the message is invalid or a handler rejects it.
  bool OnTransportMessage(const void* data, size_t num_bytes, const DriverHandle* handles,
                          size_t num_handles, DriverTransport& transport, DriverHandle envelope);
  virtual void OnTransportError() {}
  // Asked after every message taken: true pauses the transport's reading until the listener
  // resumes it (DriverTransport::ResumeReading; driver.h).
  virtual bool PauseReadingIfOverBounds() { return false; }

 protected:
  // A parsed, valid message; true when accepted. Ids without a handler are accepted.
  virtual bool DispatchMessage(Message& message) = 0;
};

class DriverTransport : public APIObject {
 public:
  explicit DriverTransport(DriverObject transport);

  // Two connected transports (`a` and `b` given together or both empty). Both results are
  // null when the driver fails.
  static bool CreatePair(const DriverTable* driver, DriverTransport* a, DriverTransport* b,
                         Ref<DriverTransport>* out_a, Ref<DriverTransport>* out_b);

  const DriverObject& driver_object() const { return transport_; }
  // Moves the handle out of a transport that was never activated (to send it to a peer).
  DriverObject TakeDriverObject() { return std::move(transport_); }
  // Installs the listener before activation.
  void set_listener(Ref<TransportListener> listener);
  Ref<TransportListener> listener();

  Result Activate();
  // Resumes an active transport paused by its listener; may be called under locks.
  Result ResumeReading();
  // Tells a transport its listener keeps paused that the listener gave back some of what it
  // holds: the pause's stall clock starts again (kActivateTransportListenerTook). May be called
  // under locks.
  void NoteListenerTook();
  // Whether the driver would take a message of `num_bytes` bytes now without what it holds for
  // the peer going past its cap (kTransmitAskRoom); sends nothing.
  bool HasRoomFor(size_t num_bytes);
  // 9 when the transport holds no handle.
  Result Deactivate();
  // Serializes the message's driver objects for this transport and sends it; 9 when an
  // object cannot be serialized.
  Result Transmit(Message& message);

  Result Close() override { return kResultInvalidArgument; }

  // What the driver calls for every message, error and the final deactivation.
  static Result ActivityHandler(uintptr_t context, const void* data, size_t num_bytes,
                                const DriverHandle* handles, size_t num_handles, uint32_t flags,
                                const void* options);

 private:
  ~DriverTransport() override;

  // First, so it goes last: the cache frees what it keeps when the last node or transport goes.
  LargeBufferCache::User cache_user_;
  DriverObject transport_;
  absl::Mutex mutex_;
  Ref<TransportListener> listener_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace pexa

#endif  // IPC_NODE_TRANSPORT_H_
