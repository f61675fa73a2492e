// Moving a router to another node: the descriptor a parcel carries for each portal it moves,
// the router left behind becoming a proxy (or, when its outward peer lives on the same node,
// handing that peer a direct link to the new router), and the new router built on the
// receiving node.
#include <cstring>
#include <optional>
#include <utility>

#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/router_link.h"
#include "ipc/node/router_locker.h"

namespace pexa {

void Router::Serialize(NodeLink& link, RouterTransferDescriptor& descriptor) {
  TrapEventBatch batch;  // the portal leaves this node: its traps report removal
  Ref<Router> local_peer;
  Ref<RouterLink> outward;
  bool locked = false;
  {
    ScopedLock lock(this);
    traps_.RemoveAll(batch);
    local_peer = outward_edge_.GetLocalPeer();
    outward = outward_edge_.primary_link();
    if (outward)
      locked = outward->TryBypassLock(link.remote_node_name());
  }
  if (outward && local_peer && locked) {
    if (SerializeWithLocalPeerBypass(link, descriptor, local_peer)) {
      local_peer->Flush(FlushBehavior::kForceProxyBypassAttempt);
    } else {
      SerializeAsProxy(link, descriptor, true);
    }
    return;
  }
  SerializeAsProxy(link, descriptor, locked);
}

bool Router::SerializeWithLocalPeerBypass(NodeLink& link, RouterTransferDescriptor& d,
                                          Ref<Router> local_peer) {
  Router& q = *local_peer;
  Ref<RouterLink> dropped;  // released after the locks
  Locker locks({this, &q});
  if (q.outward_edge_.GetLocalPeer().get() != this)
    return false;
  FragmentRef<RouterLinkState> state = link.memory()->TryAllocateRouterLinkState();
  if (state.is_null())
    return false;
  const SequenceNumber qb = q.outbound_parcels_.base_sequence_number();
  dropped = q.outward_edge_.ReleasePrimaryLink();
  const SublinkId s = link.memory()->ReserveSublinkIds(2);
  // The state travels with the descriptor and stays with the bound link: two counts.
  state->ref_count.fetch_add(1, std::memory_order_relaxed);
  const FragmentDescriptor state_descriptor = state.fragment().descriptor();
  link.BindSublink(s, std::move(state), LinkType::kCentral, LinkSide::kA, local_peer);
  link.BindSublink(s + 1, FragmentRef<RouterLinkState>(), LinkType::kPeripheralInward, LinkSide::kA,
                   Ref<Router>(this));
  d.new_sublink = s;
  d.new_link_state = state_descriptor;
  d.decaying_sublink = s + 1;
  d.flags |= RouterTransferDescriptor::kBypassedToLocalPeer;
  d.next_outgoing_sequence_number = outbound_parcels_.current_length();
  d.next_incoming_sequence_number = inbound_parcels_.base_sequence_number();
  d.decaying_incoming_sequence_length = qb;
  if (inbound_parcels_.final_length_set()) {
    d.flags |= RouterTransferDescriptor::kPeerClosed;
    d.closed_peer_sequence_length = inbound_parcels_.final_length();
  }
  inward_edge_ = std::make_unique<LinkEdge>();
  inward_edge_->StartDecay();
  inward_edge_->decay()->length_to = qb;
  inward_edge_->decay()->length_from = outbound_parcels_.current_length();
  return true;
}

void Router::SerializeAsProxy(NodeLink& link, RouterTransferDescriptor& d, bool ask_bypass) {
  const SublinkId s = link.memory()->ReserveSublinkIds(1);
  ScopedLock lock(this);
  d.new_sublink = s;
  d.new_link_state = FragmentDescriptor();
  d.flags &= ~RouterTransferDescriptor::kBypassedToLocalPeer;
  d.next_outgoing_sequence_number = outbound_parcels_.current_length();
  d.next_incoming_sequence_number = inbound_parcels_.base_sequence_number();
  inward_edge_ = std::make_unique<LinkEdge>();
  const Ref<RouterLink>& outward = outward_edge_.primary_link();
  if (peer_closed_) {
    d.flags |= RouterTransferDescriptor::kPeerClosed;
    d.closed_peer_sequence_length = inbound_parcels_.final_length();
    inward_edge_->StartDecay();
    inward_edge_->decay()->length_to = inbound_parcels_.final_length();
    inward_edge_->decay()->length_from = outbound_parcels_.base_sequence_number();
  } else if (ask_bypass && outward) {
    if (RemoteRouterLink* remote = outward->AsRemoteLink()) {
      d.proxy_peer_node_name = remote->node_link()->remote_node_name();
      d.proxy_peer_sublink = remote->sublink();
      inward_edge_->StartDecay();
      outward_edge_.StartDecay();
    } else {
      outward->Unlock();
    }
  }
  link.BindSublink(s, FragmentRef<RouterLinkState>(), LinkType::kPeripheralInward, LinkSide::kA,
                   Ref<Router>(this));
}

void Router::BecomeProxy(NodeLink& link, const RouterTransferDescriptor& d) {
  const bool bypassed = d.flags & RouterTransferDescriptor::kBypassedToLocalPeer;
  std::optional<NodeLink::Sublink> new_entry = link.FindSublink(d.new_sublink);
  Ref<RouterLink> decaying;
  if (bypassed) {
    if (std::optional<NodeLink::Sublink> entry = link.FindSublink(d.decaying_sublink))
      decaying = Ref<RouterLink>(entry->router_link.get());
  }
  if (!new_entry) {
    OnRouteDisconnection(LinkType::kPeripheralInward);
    Flush(FlushBehavior::kForceProxyBypassAttempt);
    return;
  }
  Ref<RouterLink> new_link(new_entry->router_link.get());
  Ref<RouterLink> old_outward;
  Ref<Router> local_peer;
  bool handed_over = false;  // the local peer takes the new link, this router only forwards
  bool disconnect = false;
  {
    ScopedLock lock(this);
    if (bypassed)
      local_peer = outward_edge_.GetLocalPeer();
    if (bypassed && local_peer && decaying && !disconnected_ && outward_edge_.StartDecay()) {
      handed_over = true;
      // The link to the local peer is not dropped but decays like any link a bypass replaces:
      // the parcels this router numbered before the move (the new router goes on from
      // there) may still wait in its queue, a flush on another thread having held them when
      // the move began, and they go over it; so do those the peer sent before the move.
      // Flush retires it once both have passed.
      LinkDecay& old = *outward_edge_.decay();
      old.length_to = d.next_outgoing_sequence_number;
      old.length_from = d.decaying_incoming_sequence_length;
      inward_edge_->SetPrimaryLink(decaying);
    } else if (!outbound_parcels_.final_length_set() && !decaying && !disconnected_) {
      inward_edge_->SetPrimaryLink(new_link);
      const Ref<RouterLink>& outward = outward_edge_.primary_link();
      if (outward && !outward_edge_.is_decaying() && !inward_edge_->is_decaying())
        outward->SetSideStable();
      new_link = nullptr;
    } else {
      disconnect = true;
    }
    if (bypassed && !handed_over)
      old_outward = outward_edge_.ReleasePrimaryLink();
  }
  if (handed_over) {
    // What the local peer sent here before the move goes on first: the peer's later parcels
    // share the transport, and the new end would hold them behind the gap until these came.
    Flush(FlushBehavior::kDefault);
    local_peer->InstallOutwardLink(new_link);
    Flush(FlushBehavior::kForceProxyBypassAttempt);
    local_peer->Flush(FlushBehavior::kForceProxyBypassAttempt);
    return;
  }
  if (disconnect) {
    for (Ref<RouterLink>* l : {&new_link, &decaying}) {
      if (*l) {
        (*l)->TransmitRouteDisconnected();
        (*l)->Deactivate();
      }
    }
  }
  Flush(FlushBehavior::kForceProxyBypassAttempt);
  if (local_peer)
    local_peer->Flush(FlushBehavior::kForceProxyBypassAttempt);
}

void Router::AbandonMove(NodeLink& link, const RouterTransferDescriptor& d) {
  link.UnbindSublink(d.new_sublink);
  if (d.flags & RouterTransferDescriptor::kBypassedToLocalPeer) {
    link.UnbindSublink(d.decaying_sublink);
    // The count that was to travel with the descriptor; the bound link held the other.
    link.ResolveLinkStateFragment(d.new_link_state).reset();
  }
  // With the new sublink unknown, this is the proxy step's own failure path: the route is
  // disconnected over the links this router still has (to a local peer, or its old outward
  // link), and the peer sees this end gone.
  BecomeProxy(link, d);
}

Ref<Router> Router::Deserialize(const RouterTransferDescriptor& d, NodeLink& link,
                                SublinkId route_sublink) {
  const bool bypassed = d.flags & RouterTransferDescriptor::kBypassedToLocalPeer;
  if (d.new_sublink == route_sublink)
    return nullptr;
  if (bypassed && (d.decaying_sublink == d.new_sublink || d.decaying_sublink == route_sublink))
    return nullptr;
  FragmentRef<RouterLinkState> state;
  if (bypassed) {
    state = link.ResolveLinkStateFragment(d.new_link_state);
    if (state.is_null())
      return nullptr;
  } else if (!d.new_link_state.is_null()) {
    return nullptr;
  }

  auto router = Ref<Router>::Adopt(new Router);
  Ref<RouterLink> outward;
  Ref<RouterLink> refused_link;
  bool refused = false;
  {
    ScopedLock lock(router.get());
    router->outbound_parcels_.Reset(d.next_outgoing_sequence_number);
    router->inbound_parcels_.Reset(d.next_incoming_sequence_number);
    if (d.flags & RouterTransferDescriptor::kPeerClosed) {
      router->peer_closed_ = true;
      if (!router->inbound_parcels_.SetFinalLength(d.closed_peer_sequence_length)) {
        refused = true;
      } else {
        router->MarkDeadIfConsumedLocked();
      }
    }
    if (!refused && bypassed) {
      Ref<RemoteRouterLink> old_link =
          link.BindSublink(d.decaying_sublink, FragmentRef<RouterLinkState>(),
                           LinkType::kPeripheralOutward, LinkSide::kB, router);
      if (!old_link) {
        refused = true;
      } else {
        router->outward_edge_.SetPrimaryLink(Ref<RouterLink>(old_link.get()));
        router->outward_edge_.StartDecay();
        LinkDecay* decay = router->outward_edge_.decay();
        decay->length_to = router->outbound_parcels_.base_sequence_number();
        decay->length_from = d.decaying_incoming_sequence_length
                                 ? d.decaying_incoming_sequence_length
                                 : d.next_incoming_sequence_number;
        Ref<RemoteRouterLink> central = link.BindSublink(d.new_sublink, std::move(state),
                                                         LinkType::kCentral, LinkSide::kB, router);
        if (!central) {
          refused = true;
          refused_link = router->outward_edge_.ReleaseDecayingLink();
        } else {
          router->outward_edge_.SetPrimaryLink(Ref<RouterLink>(central.get()));
          outward = Ref<RouterLink>(central.get());
        }
      }
    } else if (!refused) {
      Ref<RemoteRouterLink> peripheral =
          link.BindSublink(d.new_sublink, FragmentRef<RouterLinkState>(),
                           LinkType::kPeripheralOutward, LinkSide::kB, router);
      if (peripheral) {
        router->outward_edge_.SetPrimaryLink(Ref<RouterLink>(peripheral.get()));
        outward = Ref<RouterLink>(peripheral.get());
      }
    }
  }
  if (refused) {
    if (refused_link)
      refused_link->Deactivate();
    return nullptr;
  }
  link.ReleaseHeldParcels(d.new_sublink);
  if (bypassed)
    link.ReleaseHeldParcels(d.decaying_sublink);
  if (!outward) {
    router->OnRouteDisconnection(LinkType::kPeripheralOutward);
  } else if (!d.proxy_peer_node_name.is_zero()) {
    router->BypassPeer(*outward, d.proxy_peer_node_name, d.proxy_peer_sublink);
  }
  router->Flush(FlushBehavior::kForceProxyBypassAttempt);
  return router;
}

}  // namespace pexa
