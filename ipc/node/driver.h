// File: driver.h
// The driver seam of the node library: the 13-entry table through which every OS access
// (transports, shared memory, handles, random bytes) goes, and DriverObject, the owning
// wrapper of one driver handle. A DriverObject is a move-only value; not thread-safe.
#ifndef IPC_NODE_DRIVER_H_
#define IPC_NODE_DRIVER_H_

#include <cstddef>
#include <cstdint>
#include <utility>

namespace pexa {

// Status values of the API and of every driver entry.
using Result = int;
inline constexpr Result kResultOk = 0;
inline constexpr Result kResultUnknown = 2;
inline constexpr Result kResultInvalidArgument = 3;
inline constexpr Result kResultNotFound = 5;
inline constexpr Result kResultAlreadyExists = 6;
inline constexpr Result kResultResourceExhausted = 8;
inline constexpr Result kResultFailedPrecondition = 9;
// A driver's answer for an object that cannot travel directly but can be relayed.
inline constexpr Result kResultAborted = 10;
inline constexpr Result kResultOutOfRange = 11;
inline constexpr Result kResultUnimplemented = 12;
inline constexpr Result kResultUnavailable = 14;

using DriverHandle = uint64_t;

// Receive-side back-pressure between the node and its driver. An activity handler answers
// kResultPauseReading for a message it took, after which it can take no more for now (its
// link holds more for the peer than its bounds allow, peer_holdings.h): the transport then
// delivers nothing more, keeping what arrives (in its ring or queue, in order), until
// ActivateTransport is called on it again with kActivateTransportResume; then delivery goes on
// with the next message. A resume that comes while the handler is still running cancels the
// pause it answers. A transport left paused for kPeerStallTimeout (peer_backlog.h) without a
// resume reports an error, as for a peer that does not drain. Resuming never calls the
// handler on the caller's thread, so it may be called under the caller's locks. A driver that
// does not know the answer takes it for a refusal: the link then fails at its bound.
inline constexpr Result kResultPauseReading = kResultResourceExhausted;
inline constexpr uint32_t kActivateTransportResume = 1;
// ActivateTransport with this flag on a paused transport tells it that its listener gave back
// some of what it holds (the application took parcels) although it is still over its bounds:
// the pause's stall clock starts again, and so does the stall clock of what the peer's end
// queued behind (a driver with a queue at the sender counts it as the receiver reading), so a
// listener that keeps taking, at any pace, never makes either end fail. It delivers nothing; on
// a transport that is not paused it does nothing.
inline constexpr uint32_t kActivateTransportListenerTook = 2;

// DriverTransmit with this flag sends nothing: it answers Ok when the transport would take a
// message of `num_bytes` bytes now without what it holds for its peer going past its cap, and
// ResourceExhausted when it would not (data and handles are not looked at). A caller that can
// tell its own caller "not taken, try again" asks before it takes what it would send.
inline constexpr uint32_t kTransmitAskRoom = 1;

struct DriverTable {
  uint64_t size;
  Result (*Close)(DriverHandle handle, uint32_t flags, const void* options);
  Result (*Serialize)(DriverHandle handle, DriverHandle transport, uint32_t flags,
                      const void* options, void* data, size_t* num_bytes, DriverHandle* handles,
                      size_t* num_handles);
  Result (*Deserialize)(const void* data, size_t num_bytes, const DriverHandle* handles,
                        size_t num_handles, DriverHandle transport, uint32_t flags,
                        const void* options, DriverHandle* handle);
  Result (*CreateTransports)(DriverHandle a, DriverHandle b, uint32_t flags, const void* options,
                             DriverHandle* out_a, DriverHandle* out_b);
  Result (*ActivateTransport)(DriverHandle transport, uintptr_t context,
                              Result (*handler)(uintptr_t, const void*, size_t, const DriverHandle*,
                                                size_t, uint32_t, const void*),
                              uint32_t flags, const void* options);
  Result (*DeactivateTransport)(DriverHandle transport, uint32_t flags, const void* options);
  Result (*Transmit)(DriverHandle transport, const void* data, size_t num_bytes,
                     const DriverHandle* handles, size_t num_handles, uint32_t flags,
                     const void* options);
  Result (*ReportBadActivity)(DriverHandle transport, uintptr_t context, uint32_t flags,
                              const void* options);
  Result (*AllocateMemory)(size_t num_bytes, uint32_t flags, const void* options,
                           DriverHandle* handle);
  Result (*GetMemoryInfo)(DriverHandle memory, uint32_t flags, const void* options, void* info);
  Result (*DuplicateMemory)(DriverHandle memory, uint32_t flags, const void* options,
                            DriverHandle* handle);
  Result (*MapMemory)(DriverHandle memory, uint32_t flags, const void* options, void** address,
                      DriverHandle* mapping);
  Result (*RandomBytes)(size_t num_bytes, uint32_t flags, const void* options, void* buffer);
};
static_assert(sizeof(DriverTable) == 112, "the driver table is a size and 13 entries");

// One driver handle, owned: destroying or overwriting a non-empty object closes it.
class DriverObject {
 public:
  DriverObject() = default;
  DriverObject(const DriverTable* driver, DriverHandle handle) : driver_(driver), handle_(handle) {}
  DriverObject(DriverObject&& other) noexcept { *this = static_cast<DriverObject&&>(other); }
  DriverObject& operator=(DriverObject&& other) noexcept;
  DriverObject(const DriverObject&) = delete;
  DriverObject& operator=(const DriverObject&) = delete;
  ~DriverObject() { reset(); }

  bool is_valid() const { return driver_ != nullptr && handle_ != 0; }
  const DriverTable* driver() const { return driver_; }
  DriverHandle handle() const { return handle_; }

  // Closes a held handle and leaves the object empty.
  void reset();
  // Hands the handle out without closing it; the object becomes empty.
  DriverHandle release();

  // True for a non-empty object the driver can serialize directly or by relay.
  bool IsSerializable() const;
  // True when the object can travel directly over `transport`.
  bool CanTransmitOn(const DriverObject& transport) const;
  // Byte and handle counts needed to serialize over `transport`; false on a driver failure.
  bool GetSerializedDimensions(const DriverObject& transport, size_t* num_bytes,
                               size_t* num_handles) const;
  // Writes the object into the spans; on success the handle travels and the object is empty.
  bool Serialize(const DriverObject& transport, void* data, size_t num_bytes, DriverHandle* handles,
                 size_t num_handles);
  // Rebuilds an object received on `transport`; empty on failure.
  static DriverObject Deserialize(const DriverObject& transport, const void* data, size_t num_bytes,
                                  const DriverHandle* handles, size_t num_handles);

 private:
  const DriverTable* driver_ = nullptr;
  DriverHandle handle_ = 0;
};

// A mapped shared-memory region. Holds a copy of the driver table so it can be unmapped after
// the node is gone; destroying a mapping with a handle closes it. Move-only.
class DriverMemoryMapping {
 public:
  DriverMemoryMapping() = default;
  DriverMemoryMapping(const DriverTable& driver, DriverHandle mapping, void* address, size_t size)
      : driver_(driver), handle_(mapping), address_(address), size_(size) {}
  DriverMemoryMapping(DriverMemoryMapping&& other) noexcept { *this = std::move(other); }
  DriverMemoryMapping& operator=(DriverMemoryMapping&& other) noexcept;
  ~DriverMemoryMapping() { Reset(); }

  void* address() const { return address_; }
  size_t size() const { return size_; }
  bool is_valid() const { return address_ != nullptr; }
  void Reset();

 private:
  DriverTable driver_{};
  DriverHandle handle_ = 0;
  void* address_ = nullptr;
  size_t size_ = 0;
};

// A shared-memory region and its size. Move-only.
class DriverMemory {
 public:
  DriverMemory() = default;
  // Adopts `object` when the driver reports its size; otherwise closes it and stays invalid.
  explicit DriverMemory(DriverObject object);
  // A new region of at least `num_bytes`; invalid on failure.
  static DriverMemory Allocate(const DriverTable* driver, size_t num_bytes);

  bool is_valid() const { return object_.is_valid(); }
  size_t size() const { return size_; }
  DriverObject& object() { return object_; }
  // A second handle to the region; invalid on any failure.
  DriverMemory Clone() const;
  // Maps the region; an empty mapping for invalid memory or a failure.
  DriverMemoryMapping Map() const;

 private:
  DriverObject object_;
  size_t size_ = 0;
};

}  // namespace pexa

#endif  // IPC_NODE_DRIVER_H_
