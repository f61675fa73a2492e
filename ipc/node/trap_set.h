// File: trap_set.h
// Portal traps: a client watches a portal by installing a trap (conditions, a handler and a
// context value). Each router keeps its traps in a TrapList; after every change of the
// router's state it tests them, and a trap whose conditions are met fires once and is removed.
// The events of one router operation are collected in a TrapEventBatch while the router's lock
// is held and dispatched once it is released, so a handler may call back into the portal.
//
//   TrapEventBatch batch;  // declared before the lock: it dispatches after the lock is gone
//   absl::MutexLock lock(&mutex_);
//   ...change the router's state...
//   traps_.Update(CurrentStatus(), TrapUpdateReason::kNewLocalParcel, batch);
//
// Thread-safety: a TrapList is guarded by its router's lock; a TrapEventBatch belongs to the
// one thread that runs the router operation.
#ifndef IPC_NODE_TRAP_SET_H_
#define IPC_NODE_TRAP_SET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "ipc/node/driver.h"

namespace pexa {

// A portal's status, as status queries and traps report it. On output `size` is the smaller of
// the caller's size and 32.
struct PortalStatus {
  uint64_t size;
  uint32_t flags;  // kPortalStatusPeerClosed, kPortalStatusDead
  uint32_t padding;
  uint64_t num_local_parcels;  // parcels ready to get, in order, at the front of the queue
  uint64_t num_local_bytes;    // their data bytes
};
static_assert(sizeof(PortalStatus) == 32, "the size callers reserve at least");

// Every inbound parcel up to the final length has arrived (or the route broke).
inline constexpr uint32_t kPortalStatusPeerClosed = 0x1;
// Peer closed and nothing is left to get.
inline constexpr uint32_t kPortalStatusDead = 0x2;

// What a trap waits for. Callers may pass a larger struct; only these 32 bytes are read.
struct TrapConditions {
  uint64_t size;
  uint32_t flags;  // condition bits below; unknown bits are accepted and never met
  uint32_t padding;
  uint64_t min_local_parcels;
  uint64_t min_local_bytes;
};
static_assert(sizeof(TrapConditions) == 32, "the size callers pass at least");

// Condition and event bits share one space.
inline constexpr uint32_t kTrapRemoved = 0x001;  // event only: removed without being met
inline constexpr uint32_t kTrapPeerClosed = 0x002;
inline constexpr uint32_t kTrapDead = 0x004;
inline constexpr uint32_t kTrapAboveMinLocalParcels = 0x008;  // local parcels > minimum
inline constexpr uint32_t kTrapAboveMinLocalBytes = 0x010;    // local bytes > minimum
inline constexpr uint32_t kTrapNewLocalParcel = 0x080;        // met only on a parcel's arrival
inline constexpr uint32_t kTrapWithinApiCall = 0x200;  // event only: raised inside an API call

// What a handler receives; the pointer and the status it points to are valid during the call.
struct TrapEvent {
  uint64_t size;  // 32
  uint64_t context;
  uint32_t flags;
  uint32_t padding;
  const PortalStatus* status;  // snapshot taken when the event was raised
};
static_assert(sizeof(TrapEvent) == 32, "the layout handlers read");

using TrapHandler = void (*)(const TrapEvent* event);

// Why a router tests its traps. Only a new local parcel can meet kTrapNewLocalParcel.
enum class TrapUpdateReason {
  kInstallation = 0,  // the test of TrapList::Add
  kNewLocalParcel = 1,
  kStatusChange = 2,
  kLocalParcelConsumed = 3,
};

// The set of condition bits of `conditions` that `status` meets for `reason`.
uint32_t TestTrapConditions(const TrapConditions& conditions, const PortalStatus& status,
                            TrapUpdateReason reason);

// Trap events of one router operation, in the order they arose. Dispatch (also run by the
// destructor) calls each handler once, in that order; the first four events need no heap.
class TrapEventBatch {
 public:
  TrapEventBatch() = default;
  TrapEventBatch(const TrapEventBatch&) = delete;
  TrapEventBatch& operator=(const TrapEventBatch&) = delete;
  ~TrapEventBatch();

  // Appends one event; `status` is copied (with its size set to 32).
  void Add(TrapHandler handler, uint64_t context, uint32_t flags, const PortalStatus& status);
  // Runs the handlers of every pending event and empties the batch. Must not run under a
  // router lock.
  void Dispatch();

  size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }

 private:
  struct Pending {
    TrapHandler handler;
    uint64_t context;
    uint32_t flags;
    PortalStatus status;
  };
  absl::InlinedVector<Pending, 4> events_;
};

// A router's traps in installation order.
class TrapList {
 public:
  TrapList() = default;
  TrapList(const TrapList&) = delete;
  TrapList& operator=(const TrapList&) = delete;
  // Remaining traps are dropped without events.
  ~TrapList() = default;

  // Installs a trap unless a condition already holds for `current`. Already met: nothing is
  // installed, the met bits go to `*satisfied_flags` and `current` (size clamped to the
  // caller's, at most 32) to `*status`, where given, and the result is kResultFailedPrecondition.
  // Otherwise kResultOk and the outputs are untouched.
  Result Add(const TrapConditions& conditions, TrapHandler handler, uint64_t context,
             const PortalStatus& current, uint32_t* satisfied_flags, PortalStatus* status);

  // Fires, in installation order, every trap whose conditions `current` meets for `reason`:
  // each gets an event in `batch` (with kTrapWithinApiCall when this thread is inside an API
  // call) and leaves the list.
  void Update(const PortalStatus& current, TrapUpdateReason reason, TrapEventBatch& batch);

  // Removes every trap, each with a kTrapRemoved event and an all-zero status of size 32. For
  // a portal being closed.
  void RemoveAll(TrapEventBatch& batch);

  size_t size() const { return traps_.size(); }
  bool empty() const { return traps_.empty(); }

 private:
  struct Trap {
    TrapConditions conditions;
    TrapHandler handler;
    uint64_t context;
  };
  std::vector<Trap> traps_;
};

}  // namespace pexa

#endif  // IPC_NODE_TRAP_SET_H_
