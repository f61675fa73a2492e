// File: router.h
// Router: one end of a route, and itself the API object of kind portal. It numbers the parcels
// put into it, sends them over its outward link (queued until a link is installed), keeps the
// parcels received from the other end in sequence order across gaps up to the final length
// the other end announces when it closes, and hands them out in order.
// This is the router as node links need it: one outward link, no forwarding through proxies,
// no route reduction and no moving to another node. Its traps fire after every change of its
// state; their handlers run once the router's lock is released.
// Thread-safe: one lock per router, never held while a link, another router or the node runs.
#ifndef IPC_NODE_ROUTER_H_
#define IPC_NODE_ROUTER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

#include "ipc/node/api_object.h"
#include "ipc/node/fragment_ref.h"
#include "ipc/node/link_types.h"
#include "ipc/node/parcel.h"
#include "ipc/node/router_link_state.h"
#include "ipc/node/trap_set.h"

namespace pexa {

class NodeLink;
class RouterLink;

class Router : public APIObject {
 public:
  enum class FlushBehavior { kDefault = 0, kForceProxyBypassAttempt = 1 };

  Router();

  // Two portals of one node joined by a central local link pair that starts stable.
  static std::pair<Ref<Router>, Ref<Router>> MakePair();

  // Takes `link` as the link toward the other end and sends what was queued for it. A router
  // already disconnected sends route disconnection over the link and deactivates it.
  void InstallOutwardLink(Ref<RouterLink> link);
  Ref<RouterLink> GetOutwardLink();

  // A parcel from the other end; false when its sequence number was already used or lies at
  // or beyond the announced final length.
  bool ReceiveInboundParcel(std::unique_ptr<Parcel> parcel);
  // A parcel this router is to pass on toward the other end.
  bool ReceiveOutboundParcel(std::unique_ptr<Parcel> parcel);
  // The other end closed after `sequence_length` parcels.
  bool OnRouteClosure(LinkType type, SequenceNumber sequence_length);
  // The route broke: nothing more will arrive or leave.
  bool OnRouteDisconnection(LinkType type);
  // The node link under `link` went away.
  void OnLinkDisconnected(RouterLink* link);
  // Sends queued parcels and a pending closure over the outward link.
  void Flush(FlushBehavior behavior);

  // Route reduction. A router here never becomes a proxy or bypasses one, so a peer that asks
  // for any of these breaks the protocol: each answers false and the message is refused.
  bool BypassPeer(RouterLink& requestor, const NodeName& bypass_target_node,
                  SublinkId bypass_target_sublink);
  bool AdoptBypassLink(NodeLink& link, SublinkId new_sublink,
                       FragmentRef<RouterLinkState> link_state, SequenceNumber inbound_length);
  bool OnProxyingEnd(SequenceNumber inbound_length, SequenceNumber outbound_length);
  bool OnProxyStopNotice(SequenceNumber inbound_length);
  bool OnLocalPeerProxyingEnd(SequenceNumber outbound_length);

  // One parcel with `num_bytes` of data and the attached objects (each handle carries one
  // reference, consumed on success). 3 for a null or refused object, 5 when the other end is
  // closed.
  Result Put(const void* data, size_t num_bytes, const uint64_t* handles, size_t num_handles);
  // The next parcel in order. Flag bit 0 accepts a partial get. 14 when none is available
  // yet, 5 when none will come, 8 (sizes written back) when a capacity is too small.
  Result Get(uint32_t flags, void* data, size_t* num_bytes, uint64_t* handles, size_t* num_handles,
             uint64_t* parcel_handle);

  // Two-phase put: reserves parcel space (flag bit 0 lets it grant less than `*num_bytes`) and
  // returns a ticket; EndPut commits `num_bytes` of it with the objects, or aborts (flag bit 0).
  Result BeginPut(uint32_t flags, void** data, size_t* num_bytes, uintptr_t* ticket);
  Result EndPut(uintptr_t ticket, size_t num_bytes, const uint64_t* handles, size_t num_handles,
                uint32_t flags);
  // Two-phase get: exposes the next parcel in place (flag bit 1: overlapped, the parcel leaves
  // the queue at once); EndGet consumes it, or aborts (flag bit 0).
  Result BeginGet(uint32_t flags, const void** data, size_t* num_bytes, uint64_t* handles,
                  size_t* num_handles, uintptr_t* ticket);
  Result EndGet(uintptr_t ticket, uint32_t flags, uint64_t* parcel_handle);

  void QueryStatus(PortalStatus* status);

  // Installs a trap on this portal (see TrapList::Add): kResultFailedPrecondition, with the met
  // conditions and the status written where given, when a condition already holds.
  Result AddTrap(const TrapConditions& conditions, TrapHandler handler, uint64_t context,
                 uint32_t* satisfied_flags, PortalStatus* status);

  // True once the other end closed or the route broke.
  bool IsPeerClosed();
  // True when nothing more will arrive and nothing is left to get.
  bool IsRouteDead();

  // Closes the route from this end: announces the number of parcels sent, then lets the link go.
  Result Close() override;
  // False for this router and its local peer.
  bool CanSendFrom(APIObject* portal) override;

 private:
  ~Router() override;

  // Numbers `parcel` and sends or queues it; 5 when the other end has closed.
  Result SubmitOutboundParcel(std::unique_ptr<Parcel> parcel);
  std::unique_ptr<Parcel> NewOutboundParcel(size_t num_bytes, bool allow_partial);
  // Takes a reference to each handle's object; false when one is null or refused.
  bool ValidateHandles(const uint64_t* handles, size_t num_handles);
  // Whether every inbound parcel up to the final length has been taken.
  bool InboundConsumed() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The portal's status now; `size` is 32.
  PortalStatus CurrentStatus() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Tests the traps after a change of state; the batch dispatches after the lock is released.
  void UpdateTraps(TrapUpdateReason reason, TrapEventBatch& batch)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  absl::Mutex mutex_;
  Ref<RouterLink> outward_link_ ABSL_GUARDED_BY(mutex_);
  PendingTransactionSet pending_puts_ ABSL_GUARDED_BY(mutex_);
  PendingTransactionSet pending_gets_ ABSL_GUARDED_BY(mutex_);
  size_t num_pending_gets_ ABSL_GUARDED_BY(mutex_) = 0;
  bool exclusive_get_active_ ABSL_GUARDED_BY(mutex_) = false;
  std::deque<std::unique_ptr<Parcel>> outbound_ ABSL_GUARDED_BY(mutex_);
  SequenceNumber next_outbound_ ABSL_GUARDED_BY(mutex_) = 0;
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
  bool closure_sent_ ABSL_GUARDED_BY(mutex_) = false;
  std::map<SequenceNumber, std::unique_ptr<Parcel>> inbound_ ABSL_GUARDED_BY(mutex_);
  SequenceNumber next_inbound_ ABSL_GUARDED_BY(mutex_) = 0;
  std::optional<SequenceNumber> inbound_final_length_ ABSL_GUARDED_BY(mutex_);
  bool disconnected_ ABSL_GUARDED_BY(mutex_) = false;
  TrapList traps_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace pexa

#endif  // IPC_NODE_ROUTER_H_
