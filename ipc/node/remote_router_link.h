// File: remote_router_link.h
// RemoteRouterLink: the router link between a router here and a router on another node,
// bound to one sublink of a NodeLink. Each operation that must reach the other router becomes
// a node message on that sublink; the lock protocol acts on the RouterLinkState in the node
// link's shared memory (central links only). Thread-safe.
#ifndef IPC_NODE_REMOTE_ROUTER_LINK_H_
#define IPC_NODE_REMOTE_ROUTER_LINK_H_

#include <atomic>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

#include "ipc/node/router_link.h"

namespace pexa {

class NodeLink;

class RemoteRouterLink : public RouterLink {
 public:
  static Ref<RemoteRouterLink> Create(Ref<NodeLink> node_link, SublinkId sublink,
                                      FragmentRef<RouterLinkState> link_state, LinkType type,
                                      LinkSide side);

  // Whether a parcel of `num_bytes` carrying `objects` fits the ParcelTransfer messages that
  // would carry it, each within kMaxMessageSize (its data inline, its subparcels and boxed
  // values in messages of their own). Driver objects count as their driver serializes them for
  // `transport` (which may be invalid); a null object counts as one of unknown kind.
  static bool FitsInTransfer(size_t num_bytes, const std::vector<APIObject*>& objects,
                             const DriverObject& transport);

  NodeLink* node_link() const { return node_link_.get(); }
  SublinkId sublink() const { return sublink_; }
  LinkSide side() const { return side_; }

  LinkType GetLinkType() const override { return type_; }
  RouterLinkState* GetRouterLinkState() const override;
  void OnLinkStateReady(absl::AnyInvocable<void()> callback) override;
  Ref<Router> GetLocalPeerRouter() override;
  RemoteRouterLink* AsRemoteLink() override { return this; }
  void ReserveParcelData(size_t num_bytes, bool allow_partial, Parcel& parcel) override;
  bool HasRoomForParcel(size_t num_bytes) override;
  bool TransmitParcel(std::unique_ptr<Parcel> parcel) override;
  void TransmitRouteClosure(SequenceNumber sequence_length) override;
  void TransmitRouteDisconnected() override;
  void SetSideStable() override;
  bool TryBypassLock(const NodeName& bypass_request_source) override;
  bool TryClosureLock() override;
  void Unlock() override;
  bool WakeWaitingOtherSide() override;
  bool MayNodeRequestBypass(const NodeName& name) override;
  void RequestPeerBypass(const NodeName& target_node, SublinkId target_sublink) override;
  void EndProxying(SequenceNumber inbound_length, SequenceNumber outbound_length) override;
  void AnnounceProxyStop(SequenceNumber inbound_length) override;
  void BypassPeerWithNewLink(SublinkId new_sublink, FragmentRef<RouterLinkState> new_link_state,
                             SequenceNumber inbound_length) override;
  void EndProxyingToLocalPeer(SequenceNumber outbound_length) override;
  void Deactivate() override;
  std::string Describe() const override;

 private:
  RemoteRouterLink(Ref<NodeLink> node_link, SublinkId sublink, LinkType type, LinkSide side);
  ~RemoteRouterLink() override;
  void SetLinkState(FragmentRef<RouterLinkState> state);
  // A parcel holding an object that cannot cross to the other node is not sent. Its sequence
  // number would then be missing on the other side, stalling every later parcel without a
  // word, so the route is broken instead: both ends see the peer closed after the parcels
  // before it. Returns false (the parcel was not sent).
  bool BreakRouteForUnsendableParcel();
  // Sends the message whose parameters are `params`, on this link's sublink.
  template <typename P>
  void Send(P& params);

  const Ref<NodeLink> node_link_;
  const SublinkId sublink_;
  const LinkType type_;
  const LinkSide side_;
  std::atomic<bool> side_marked_stable_{false};
  FragmentRef<RouterLinkState> link_state_;
  std::atomic<RouterLinkState*> published_state_{nullptr};
  absl::Mutex mutex_;
  std::vector<absl::AnyInvocable<void()>> waiting_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace pexa

#endif  // IPC_NODE_REMOTE_ROUTER_LINK_H_
