// File: router.h
// Router: one hop of a route, and itself the API object of kind portal. A route is a chain of
// routers joined by router links: a terminal router is a portal the application reads and
// writes; a router whose portal was sent to another node stays behind as a proxy (an inward
// edge toward where the portal went) until route reduction bypasses it; a portal merged with
// another gets a bridge edge that splices the two routes. Parcels wait in two ParcelQueues
// (inbound toward the application, outbound away from it) and a flush hands them to the right
// link of the right edge in sequence order, retires decaying links, sends closure along the
// route and starts reductions.
// Thread-safe: one lock per router; several routers are locked in ascending address order;
// no router lock is held while a link transmits, another router is flushed or the node runs.
// One thread at a time sends a router's parcels (a flush, or a put that goes straight to its
// link): a flush asked for meanwhile is run by that thread once it is done, and a put waits in
// the queue for it. So parcels leave on each link in sequence order, and a receiver never holds
// a run of them behind a gap that only a later message on the same link fills.
#ifndef IPC_NODE_ROUTER_H_
#define IPC_NODE_ROUTER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/synchronization/mutex.h"

#include "ipc/driver/peer_backlog.h"
#include "ipc/node/api_object.h"
#include "ipc/node/fragment.h"
#include "ipc/node/fragment_ref.h"
#include "ipc/node/link_edge.h"
#include "ipc/node/link_types.h"
#include "ipc/node/parcel.h"
#include "ipc/node/parcel_queue.h"
#include "ipc/node/router_link_state.h"
#include "ipc/node/trap_set.h"
#include "ipc/node/unlinked_parcel_budget.h"

namespace pexa {

class NodeLink;
class RemoteRouterLink;
class RouterLink;

// What a parcel carries for each portal it moves to another node (96 bytes on the wire).
struct RouterTransferDescriptor {
  static constexpr uint8_t kPeerClosed = 0x1;
  static constexpr uint8_t kBypassedToLocalPeer = 0x2;

  SequenceNumber closed_peer_sequence_length;
  SublinkId new_sublink;
  FragmentDescriptor new_link_state;  // null unless kBypassedToLocalPeer
  SublinkId decaying_sublink;
  SequenceNumber next_outgoing_sequence_number;
  SequenceNumber next_incoming_sequence_number;
  // 0: next_incoming_sequence_number applies.
  SequenceNumber decaying_incoming_sequence_length;
  uint8_t flags;
  uint8_t zero[7];
  NodeName proxy_peer_node_name;  // zero: no immediate bypass
  SublinkId proxy_peer_sublink;
};
static_assert(sizeof(RouterTransferDescriptor) == 96, "96 bytes on the wire");

class Router : public APIObject {
 public:
  enum class FlushBehavior { kDefault = 0, kForceProxyBypassAttempt = 1 };
  // The cap of what portals' own parcels may queue for one peer while no link takes them
  // (before their node's link to the peer is up), whatever the number of portals waiting for
  // that link: a put that would take their budget past either answers ResourceExhausted and takes
  // nothing (an empty budget takes any parcel); what was queued stays and goes once the link is
  // up. Two of the largest parcels.
  static constexpr uint64_t kMaxUnlinkedBytes = uint64_t{256} << 20;
  static constexpr size_t kMaxUnlinkedParcels = 16384;

  // A budget of kMaxUnlinkedBytes and kMaxUnlinkedParcels, for the portals that wait for one
  // peer's link.
  static Ref<UnlinkedParcelBudget> NewUnlinkedBudget();

  Router();
  // A portal whose parcels wait for a link within `unlinked_budget`, shared with the other
  // portals that wait for the same peer.
  explicit Router(Ref<UnlinkedParcelBudget> unlinked_budget);

  // Creation and outward links.
  // Two portals of one node joined by a central local link pair that starts stable.
  static std::pair<Ref<Router>, Ref<Router>> MakePair();
  // Takes `link` as the link toward the other end and flushes. A disconnected router sends
  // route disconnection over the link and deactivates it instead.
  void InstallOutwardLink(Ref<RouterLink> link);
  Ref<RouterLink> GetOutwardLink();

  // Portal operations (the API's entries). Put: 3 for a null or refused object (also an
  // application object that cannot be serialized when the route leaves this node), 5 when the
  // other end has closed; on success the handles' references are consumed.
  Result Put(const void* data, size_t num_bytes, const uint64_t* handles, size_t num_handles);
  // Flag bit 0 accepts a partial get. 14 when nothing is ready yet, 5 when nothing will come,
  // 8 (sizes written back) when a buffer is too small, 6 while an exclusive two-phase get is
  // open.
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
  // Fills `status`; its size becomes min(size, 32).
  void QueryStatus(PortalStatus* status);
  // Installs a trap on this portal (see TrapList::Add): kResultFailedPrecondition, with the met
  // conditions and the status written where given, when a condition already holds.
  Result AddTrap(const TrapConditions& conditions, TrapHandler handler, uint64_t context,
                 uint32_t* satisfied_flags, PortalStatus* status);
  // Joins this route and `other`'s into one: 3 for the portal itself, its local peer or a
  // router that is a proxy or already merged; 9 when either has carried a parcel.
  Result MergeWith(Router& other);
  // Closes the route from this end (the APIObject close of a portal).
  Result Close() override;
  // False for this router and its local peer (a portal cannot travel through itself), and
  // while this portal has a two-phase get open.
  bool CanSendFrom(APIObject* portal) override;

  // True once the other end closed or the route broke.
  bool IsPeerClosed();
  // True when nothing more will arrive and nothing is left to get.
  bool IsRouteDead();

  // Forwarding, closure and disconnection. Flush runs on the caller's thread, or, while
  // another thread sends this router's parcels, on that thread once it is done.
  void Flush(FlushBehavior behavior);
  // Parcels from a link: inbound travel toward the portal, outbound away from it. Always true;
  // a parcel the queue refuses is dropped.
  bool ReceiveInboundParcel(std::unique_ptr<Parcel> parcel);
  bool ReceiveOutboundParcel(std::unique_ptr<Parcel> parcel);
  // The side behind a link of `type` finished after `sequence_length` parcels; false when the
  // length contradicts what is queued.
  bool OnRouteClosure(LinkType type, SequenceNumber sequence_length);
  // The route broke on the side of a link of `type`.
  bool OnRouteDisconnection(LinkType type);
  // The node link under `link` went away.
  void OnLinkDisconnected(RouterLink* link);

  // Route reduction (handlers of the route messages answer false for a message that does not
  // fit this router's state; the node link then refuses it).
  bool BypassPeer(RouterLink& requestor, const NodeName& bypass_target_node,
                  SublinkId bypass_target_sublink);
  bool AdoptBypassLink(NodeLink& link, SublinkId new_sublink,
                       FragmentRef<RouterLinkState> link_state, SequenceNumber inbound_length);
  bool OnProxyingEnd(SequenceNumber inbound_length, SequenceNumber outbound_length);
  bool OnProxyStopNotice(SequenceNumber inbound_length);
  bool OnLocalPeerProxyingEnd(SequenceNumber outbound_length);

  // Moving to another node. Serialize fills `descriptor` before the parcel carrying this
  // router is sent over `link`; BecomeProxy installs the new links after it was sent, and
  // AbandonMove ends the route instead when it could not be sent;
  // Deserialize builds the router on the receiving node (null for an invalid descriptor).
  void Serialize(NodeLink& link, RouterTransferDescriptor& descriptor);
  void BecomeProxy(NodeLink& link, const RouterTransferDescriptor& descriptor);
  // The parcel that was to carry this router was not sent: the other node never hears of
  // the sublinks Serialize bound, so they are let go (with the link state the descriptor
  // holds a count of) and the route ends here, its peer seeing this end disconnected.
  void AbandonMove(NodeLink& link, const RouterTransferDescriptor& descriptor);
  static Ref<Router> Deserialize(const RouterTransferDescriptor& descriptor, NodeLink& link,
                                 SublinkId route_sublink);

  // For tests: routers alive in this process, and whether this one forwards for another.
  static size_t live_count_for_testing();
  bool is_proxy_for_testing();
  // For a test's failure message: this router's queues and edges in one line.
  std::string describe_for_testing();
  // For tests of a shortened route's reader: its inbound side as it stands.
  struct InboundState {
    bool outward_decaying = false;  // the outward edge's old link still decays
    uint64_t ready = 0;             // parcels ready at the front of the inbound queue
    size_t slots = 0;               // slots up to the last parcel held: more than `ready` by a gap
    // The front parcel came by another way than the outward edge's primary link (the old path);
    // false without a front parcel.
    bool front_by_other_way = false;
  };
  InboundState InboundStateForTesting();

 private:
  class Locker;
  class ScopedLock;
  ~Router() override;

  // Portal operations.
  // Makes every outbound parcel (Put, BeginPut): ResourceExhausted, with nothing allocated, when
  // `num_bytes` with these objects could not travel in one node message (CheckParcelFits);
  // else Ok with the parcel's data reserved on the outward link. `caller_writes_all`: the
  // caller writes every data byte at once, so heap data is not zeroed.
  Result NewOutboundParcel(size_t num_bytes, bool allow_partial, const uint64_t* handles,
                           size_t num_handles, bool caller_writes_all,
                           std::unique_ptr<Parcel>* parcel);
  // Every put's parcel goes through here. What a sender holds for its peer has a cap: a parcel
  // that would take the outward link's transport queue, or the queue of parcels waiting for a
  // link, past it is refused with ResourceExhausted before anything is taken, and `parcel`
  // stays with the caller. Any other answer has taken it.
  Result SubmitOutboundParcel(std::unique_ptr<Parcel>& parcel);
  // What the parcels drawn from the unlinked budget no longer hold, now that some left
  // `outbound_parcels_` (to a link, or dropped); the caller gives it back to the budget once the
  // parcels are on their way (GiveBackUnlinked), outside the lock.
  struct UnlinkedGiveBack {
    Ref<UnlinkedParcelBudget> budget;
    uint64_t bytes = 0;
    size_t parcels = 0;
  };
  UnlinkedGiveBack TakeUnlinkedGiveBackLocked();
  static void GiveBackUnlinked(const UnlinkedGiveBack& give_back);
  bool ValidateHandles(const uint64_t* handles, size_t num_handles);
  void AttachHandles(Parcel& parcel, const uint64_t* handles, size_t num_handles);
  void MarkDeadIfConsumedLocked();
  // Pops the front inbound parcel for the application (there must be one).
  void PopForApplicationLocked(std::unique_ptr<Parcel>* parcel);
  // ResourceExhausted when a parcel of `num_bytes` with these objects could not travel in one
  // node message, whichever link it leaves by; else Ok.
  Result CheckParcelFits(size_t num_bytes, const uint64_t* handles, size_t num_handles);
  // The portal's status now (size 32), and the trap test after a change of it; the batch
  // dispatches once the lock is released.
  PortalStatus CurrentStatusLocked() const;
  void UpdateTrapsLocked(TrapUpdateReason reason, TrapEventBatch& batch);

  // One pass of Flush, by the thread that holds `sending_`.
  void FlushOnce(FlushBehavior behavior);
  // With `sending_` held: flushes, then again for every flush asked for meanwhile, then lets go
  // of `sending_`.
  void FlushWhileSending(FlushBehavior behavior);
  // Ends a put's send straight to its link (`sending_` held): flushes when a flush was asked for
  // or parcels were queued behind it meanwhile, else lets go of `sending_`.
  void FinishSending();

  // Route reduction steps.
  bool TryStartSelfBypass();
  bool StartSelfBypassToLocalPeer(Ref<Router> local_target, Ref<RouterLink> inward_link,
                                  FragmentRef<RouterLinkState> state);
  bool BypassPeerWithNewRemoteLink(Ref<RemoteRouterLink> requestor, Ref<NodeLink> node_link,
                                   SublinkId target_sublink, FragmentRef<RouterLinkState> state);
  bool BypassPeerWithLocalTarget(Ref<RemoteRouterLink> requestor, SublinkId target_sublink);
  void TryStartBridgeBypass();
  void StartBridgeBypassFromLocalPeer(FragmentRef<RouterLinkState> state);

  // Moving steps.
  bool SerializeWithLocalPeerBypass(NodeLink& link, RouterTransferDescriptor& descriptor,
                                    Ref<Router> local_peer);
  void SerializeAsProxy(NodeLink& link, RouterTransferDescriptor& descriptor, bool ask_bypass);

  absl::Mutex mutex_;
  bool peer_closed_ = false;
  bool disconnected_ = false;
  bool exclusive_get_active_ = false;
  uint32_t status_flags_ = 0;
  TrapList traps_;
  LinkEdge outward_edge_;
  std::unique_ptr<LinkEdge> inward_edge_;
  std::unique_ptr<LinkEdge> bridge_edge_;
  ParcelQueue inbound_parcels_;
  ParcelQueue outbound_parcels_;
  std::unique_ptr<PendingTransactionSet> pending_gets_;
  std::unique_ptr<PendingTransactionSet> pending_puts_;
  // What the portal's own parcels in `outbound_parcels_`, waiting for a link, have drawn from
  // `unlinked_budget_` (made at the first such parcel unless shared from the start).
  Ref<UnlinkedParcelBudget> unlinked_budget_;
  // A thread is sending this router's parcels (FlushOnce, or a put straight to its link): no
  // other thread takes parcels from the queues meanwhile. A flush asked for meanwhile is noted
  // in `flush_asked_` (forced past a bypass attempt when any asker forced it) and run by that
  // thread when it is done.
  bool sending_ = false;
  std::optional<FlushBehavior> flush_asked_;
  uint64_t unlinked_drawn_bytes_ = 0;
  size_t unlinked_drawn_parcels_ = 0;

  static std::atomic<size_t> live_count_;
};

}  // namespace pexa

#endif  // IPC_NODE_ROUTER_H_
