// File: router_link.h
// RouterLink: the one interface through which a Router reaches the next router of its route,
// whether that router lives on this node (LocalRouterLink) or on another (RemoteRouterLink,
// which turns each call into a node message). Implementations are thread-safe.
#ifndef IPC_NODE_ROUTER_LINK_H_
#define IPC_NODE_ROUTER_LINK_H_

#include <memory>
#include <string>

#include "absl/functional/any_invocable.h"

#include "ipc/node/api_object.h"
#include "ipc/node/fragment_ref.h"
#include "ipc/node/link_types.h"
#include "ipc/node/parcel.h"
#include "ipc/node/router_link_state.h"

namespace pexa {

class RemoteRouterLink;
class Router;

class RouterLink : public RefCounted {
 public:
  virtual LinkType GetLinkType() const = 0;
  // The shared link state, or null while a remote link has none yet.
  virtual RouterLinkState* GetRouterLinkState() const = 0;
  // Runs `callback` once the link state is present.
  virtual void OnLinkStateReady(absl::AnyInvocable<void()> callback) = 0;
  // The router at the other end when it lives on this node, else null.
  virtual Ref<Router> GetLocalPeerRouter() = 0;
  virtual RemoteRouterLink* AsRemoteLink() = 0;
  // Gives `parcel` storage for `num_bytes`, in the link's shared memory where there is one.
  virtual void ReserveParcelData(size_t num_bytes, bool allow_partial, Parcel& parcel) = 0;
  // Whether a parcel of `num_bytes` would be taken now without what the link's transport holds
  // for the other node going past its cap; a link within this node always has room.
  virtual bool HasRoomForParcel(size_t /*num_bytes*/) { return true; }
  // Sends the parcel to the other end; false when it could not be sent (the parcel is gone
  // either way).
  virtual bool TransmitParcel(std::unique_ptr<Parcel> parcel) = 0;
  virtual void TransmitRouteClosure(SequenceNumber sequence_length) = 0;
  virtual void TransmitRouteDisconnected() = 0;
  virtual void SetSideStable() = 0;
  virtual bool TryBypassLock(const NodeName& bypass_request_source) = 0;
  virtual bool TryClosureLock() = 0;
  virtual void Unlock() = 0;
  virtual bool WakeWaitingOtherSide() = 0;
  virtual bool MayNodeRequestBypass(const NodeName& name) = 0;
  virtual void RequestPeerBypass(const NodeName& target_node, SublinkId target_sublink) = 0;
  virtual void EndProxying(SequenceNumber inbound_length, SequenceNumber outbound_length) = 0;
  virtual void AnnounceProxyStop(SequenceNumber inbound_length) = 0;
  virtual void BypassPeerWithNewLink(SublinkId new_sublink,
                                     FragmentRef<RouterLinkState> new_link_state,
                                     SequenceNumber inbound_length) = 0;
  virtual void EndProxyingToLocalPeer(SequenceNumber outbound_length) = 0;
  virtual void Deactivate() = 0;
  virtual std::string Describe() const = 0;
};

}  // namespace pexa

#endif  // IPC_NODE_ROUTER_LINK_H_
