// File: local_router_link.h
// LocalRouterLink: the router link between two routers of one node. A pair shares one state
// object holding the link type, the RouterLinkState (in ordinary memory) and both routers;
// calls into the peer router run outside the shared lock. Thread-safe.
#ifndef IPC_NODE_LOCAL_ROUTER_LINK_H_
#define IPC_NODE_LOCAL_ROUTER_LINK_H_

#include <utility>

#include "absl/synchronization/mutex.h"

#include "ipc/node/router_link.h"

namespace pexa {

class LocalRouterLink : public RouterLink {
 public:
  enum class InitialState { kUnstable = 0, kStable = 1 };
  // The side-A and side-B links of a new pair between `a` and `b`.
  static std::pair<Ref<RouterLink>, Ref<RouterLink>> CreatePair(LinkType type, Ref<Router> a,
                                                                Ref<Router> b,
                                                                InitialState initial_state);

  LinkType GetLinkType() const override;
  RouterLinkState* GetRouterLinkState() const override;
  void OnLinkStateReady(absl::AnyInvocable<void()> callback) override;
  Ref<Router> GetLocalPeerRouter() override;
  RemoteRouterLink* AsRemoteLink() override { return nullptr; }
  void ReserveParcelData(size_t num_bytes, bool allow_partial, Parcel& parcel) override;
  bool TransmitParcel(std::unique_ptr<Parcel> parcel) override;
  void TransmitRouteClosure(SequenceNumber sequence_length) override;
  void TransmitRouteDisconnected() override;
  void SetSideStable() override;
  bool TryBypassLock(const NodeName& bypass_request_source) override;
  bool TryClosureLock() override;
  void Unlock() override;
  bool WakeWaitingOtherSide() override;
  bool MayNodeRequestBypass(const NodeName& name) override;
  void RequestPeerBypass(const NodeName&, SublinkId) override {}
  void EndProxying(SequenceNumber, SequenceNumber) override {}
  void AnnounceProxyStop(SequenceNumber) override {}
  void BypassPeerWithNewLink(SublinkId, FragmentRef<RouterLinkState>, SequenceNumber) override {}
  void EndProxyingToLocalPeer(SequenceNumber) override {}
  void Deactivate() override;
  std::string Describe() const override;

 private:
  class SharedState;
  LocalRouterLink(LinkSide side, Ref<SharedState> state);
  ~LocalRouterLink() override;

  const LinkSide side_;
  const Ref<SharedState> state_;
};

}  // namespace pexa

#endif  // IPC_NODE_LOCAL_ROUTER_LINK_H_
