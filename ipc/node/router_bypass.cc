// Route reduction: removing a proxy (a router left behind when its portal moved) or a bridge
// (two merged portals) by giving the routers around it a direct central link. The old links
// decay while the parcels already promised to them pass; the lengths each side records are
// agreed through ProxyingEnd, ProxyStopNotice and LocalPeerProxyingEnd. The bypass lock in the
// shared link state keeps two reductions from using one central link at once.
#include <utility>

#include "ipc/node/local_router_link.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/router_link.h"
#include "ipc/node/router_locker.h"

namespace pexa {
namespace {

// A second counted reference to the same link state (one for a bound link, one that travels).
FragmentRef<RouterLinkState> ShareBypassLinkState(const FragmentRef<RouterLinkState>& state) {
  // A null state gives a null reference and no count is touched, so a failed allocation passes
  // through unchanged.
  if (state.is_null())
    return FragmentRef<RouterLinkState>();
  // Raises the shared count by one: the state is then counted once for the link bound here and
  // once for the reference sent in the offer.
  state->ref_count.fetch_add(1, std::memory_order_relaxed);
  return FragmentRef<RouterLinkState>(Ref<NodeLinkMemory>(state.memory()), state.fragment());
}

// Starts a decay on `edge` unless one is in progress; the decay either way.
LinkDecay& StartOrContinueDecay(LinkEdge& edge) {
  // Returns the decay so that callers can set its lengths right away, whether or not this call
  // started it.
  edge.StartDecay();
  return *edge.decay();
}

}  // namespace

// Lets a proxy take itself out of the route. It gives false when there is no usable inward link,
// the inward link is not remote, there is no outward link, or the outward bypass lock is held.
// When the outward peer is on another node, the inward peer is asked to reach that peer directly.
// When the outward peer is a router of this node, a new central link is built from the inward node
// to it.
bool Router::TryStartSelfBypass() {
  Ref<RouterLink> inward, outward;
  Ref<Router> target;
  {
    // The links are read under the lock; the calls that follow run without it, because no router
    // lock may be held while a link transmits.
    ScopedLock lock(this);
    if (!inward_edge_ || !inward_edge_->primary_link() || inward_edge_->is_decaying())
      return false;
    inward = inward_edge_->primary_link();
    outward = outward_edge_.primary_link();
    if (!inward->AsRemoteLink() || !outward)
      return false;
    // The bypass lock in the outward link's shared state is taken in the name of the inward node,
    // so no other reduction can use this central link meanwhile.
    if (!outward->TryBypassLock(inward->AsRemoteLink()->node_link()->remote_node_name()))
      return false;
    target = outward->GetLocalPeerRouter();
  }
  if (!target) {
    RemoteRouterLink* remote = outward->AsRemoteLink();
    {
      // Edges may have changed while unlocked, so they are checked again; on failure the bypass
      // lock taken above is given back.
      ScopedLock lock(this);
      if (!inward_edge_ || !inward_edge_->primary_link() || !outward_edge_.primary_link() ||
          !remote) {
        outward->Unlock();
        return false;
      }
      // Both edges decay from here on. Their lengths stay zero until OnProxyingEnd fills all four.
      outward_edge_.StartDecay();
      inward_edge_->StartDecay();
    }
    // The inward peer gets the node name and sublink of this proxy's outward peer, so that node
    // can link to it directly.
    inward->RequestPeerBypass(remote->node_link()->remote_node_name(), remote->sublink());
    return true;
  }
  // The link state comes from the inward node link's memory. A null result from
  // TryAllocateRouterLinkState is handled in the callee by allocating asynchronously.
  NodeLinkMemory* memory = inward->AsRemoteLink()->node_link()->memory();
  return StartSelfBypassToLocalPeer(std::move(target), std::move(inward),
                                    memory->TryAllocateRouterLinkState());
}

// With a null state, it asks for an asynchronous allocation and answers true while that is
// pending. Otherwise it reserves a sublink, sets the decay lengths under both locks, binds the new
// link toward `local_target`, and tells the inward peer to adopt it.
bool Router::StartSelfBypassToLocalPeer(Ref<Router> local_target, Ref<RouterLink> inward_link,
                                        FragmentRef<RouterLinkState> state) {
  NodeLink* node_link = inward_link->AsRemoteLink()->node_link();
  if (state.is_null()) {
    // The callback holds references to this router, the target and the inward link until the
    // allocation answers. A null answer ends the attempt.
    node_link->memory()->AllocateRouterLinkState(
        [self = Ref<Router>(this), local_target,
         inward_link](FragmentRef<RouterLinkState> later) mutable {
          if (!later.is_null()) {
            self->StartSelfBypassToLocalPeer(std::move(local_target), std::move(inward_link),
                                             std::move(later));
          }
        });
    return true;
  }
  const SublinkId new_sublink = node_link->memory()->ReserveSublinkIds(1);
  Router& t = *local_target;
  Ref<RemoteRouterLink> new_link;
  SequenceNumber length = 0;
  {
    // Locker takes both locks in ascending address order.
    Locker locks({this, &t});
    if (!outward_edge_.primary_link() || !t.outward_edge_.primary_link() || disconnected_ ||
        t.disconnected_ || !inward_edge_) {
      return false;
    }
    // Worked example: with a target queue base of 10, parcels 0 to 9 have left by the old link.
    // The target's old link therefore carries 10 parcels, this proxy takes those 10 from its
    // outward edge, and it passes 10 inward. Parcels from 10 on take the new link.
    length = t.outbound_parcels_.base_sequence_number();
    StartOrContinueDecay(t.outward_edge_).length_to = length;
    StartOrContinueDecay(outward_edge_).length_from = length;
    StartOrContinueDecay(*inward_edge_).length_to = length;
    // The state is shared: one count goes with the bound link, and the original travels with the
    // request to the inward peer.
    new_link = node_link->BindSublink(new_sublink, ShareBypassLinkState(state), LinkType::kCentral,
                                      LinkSide::kA, local_target);
  }
  // A binding that fails is treated as a broken central link.
  if (!new_link) {
    OnRouteDisconnection(LinkType::kCentral);
    return false;
  }
  // The inward peer learns the new sublink, the link state and the length, and adopts the link.
  // This is sent outside the lock.
  inward_link->BypassPeerWithNewLink(new_sublink, std::move(state), length);
  // InstallOutwardLink flushes, so the target's queued parcels from `length` on leave over the new
  // link.
  t.InstallOutwardLink(std::move(new_link));
  return true;
}

// Handles a request from the peer across the outward link to be bypassed. The target may be on
// this node, on a node already linked, or on a node whose link must first be established.
bool Router::BypassPeer(RouterLink& requestor, const NodeName& bypass_target_node,
                        SublinkId bypass_target_sublink) {
  {
    ScopedLock lock(this);
    // With no outward link the message still fits this router's state and is accepted with nothing
    // done.
    if (!outward_edge_.primary_link())
      return true;
    // Only the current outward primary link may ask for a bypass; any other link's message is
    // refused.
    if (outward_edge_.primary_link().get() != &requestor)
      return false;
  }
  Ref<RemoteRouterLink> remote(requestor.AsRemoteLink());
  if (!remote)
    return false;
  NodeLink* from = remote->node_link();
  if (bypass_target_node == from->local_node_name())
    return BypassPeerWithLocalTarget(std::move(remote), bypass_target_sublink);
  // The link state is allocated on the existing node link to the target; a null result leads to an
  // asynchronous retry in the callee.
  if (Ref<NodeLink> link = from->node()->GetLink(bypass_target_node)) {
    FragmentRef<RouterLinkState> state = link->memory()->TryAllocateRouterLinkState();
    return BypassPeerWithNewRemoteLink(std::move(remote), std::move(link), bypass_target_sublink,
                                       std::move(state));
  }
  // The link is established asynchronously, and true means the bypass is pending. If the link
  // cannot be made, the route counts as broken on the outward side.
  from->node()->EstablishLink(bypass_target_node, [self = Ref<Router>(this), remote,
                                                   bypass_target_sublink](NodeLink* link) mutable {
    if (!link) {
      self->OnRouteDisconnection(LinkType::kPeripheralOutward);
      return;
    }
    FragmentRef<RouterLinkState> state = link->memory()->TryAllocateRouterLinkState();
    self->BypassPeerWithNewRemoteLink(std::move(remote), Ref<NodeLink>(link), bypass_target_sublink,
                                      std::move(state));
  });
  return true;
}

// Binds a new central link as side A to the target's node. It then sends an offer naming the
// requestor's node, the target sublink, this router's outbound base and the new sublink, and
// installs the link as the outward primary.
bool Router::BypassPeerWithNewRemoteLink(Ref<RemoteRouterLink> requestor, Ref<NodeLink> node_link,
                                         SublinkId target_sublink,
                                         FragmentRef<RouterLinkState> state) {
  if (state.is_null()) {
    NodeLinkMemory* memory = node_link->memory();
    memory->AllocateRouterLinkState([self = Ref<Router>(this), requestor, node_link,
                                     target_sublink](FragmentRef<RouterLinkState> later) mutable {
      if (!later.is_null()) {
        self->BypassPeerWithNewRemoteLink(std::move(requestor), std::move(node_link),
                                          target_sublink, std::move(later));
      }
    });
    return true;
  }
  const SublinkId new_sublink = node_link->memory()->ReserveSublinkIds(1);
  Ref<RemoteRouterLink> new_link;
  SequenceNumber base = 0;
  {
    ScopedLock lock(this);
    if (!outward_edge_.primary_link() || disconnected_)
      return true;
    // When the outward edge cannot start a decay, the request does not fit this router's state and
    // is refused.
    if (!outward_edge_.StartDecay())
      return false;
    // The old link carries parcels below `base`. Its `length_from` stays zero until
    // OnProxyStopNotice fills it.
    base = outbound_parcels_.base_sequence_number();
    outward_edge_.decay()->length_to = base;
    new_link = node_link->BindSublink(new_sublink, ShareBypassLinkState(state), LinkType::kCentral,
                                      LinkSide::kA, Ref<Router>(this));
  }
  if (!new_link) {
    OnRouteDisconnection(LinkType::kCentral);
    return true;
  }
  node_link->SendBypassLinkOffer(requestor->node_link()->remote_node_name(), target_sublink, base,
                                 new_sublink, std::move(state));
  // The offer leaves before the link is installed; the install's flush then sends queued parcels
  // from `base` on over the new link.
  InstallOutwardLink(std::move(new_link));
  return true;
}

// The target is a router on this node, so the two are joined by a local pair. The lengths are
// crossed: with rb=4 and tb=7, this router's old link sends 4 and receives 7, and the target's old
// link sends 7 and receives 4.
bool Router::BypassPeerWithLocalTarget(Ref<RemoteRouterLink> requestor, SublinkId target_sublink) {
  Ref<Router> target = requestor->node_link()->FindRouter(target_sublink);
  if (!target) {
    OnRouteDisconnection(LinkType::kPeripheralOutward);
    return true;
  }
  Router& t = *target;
  Ref<RouterLink> target_link;
  SequenceNumber rb = 0, tb = 0;
  {
    Locker locks({this, &t});
    target_link = t.outward_edge_.primary_link();
    rb = outbound_parcels_.base_sequence_number();
    tb = t.outbound_parcels_.base_sequence_number();
    // A link or router that is gone ends the bypass; the message is still accepted.
    if (!target_link || !outward_edge_.primary_link() || disconnected_ || t.disconnected_)
      return true;
    if (!outward_edge_.StartDecay() || !t.outward_edge_.StartDecay())
      return false;
    outward_edge_.decay()->length_to = rb;
    outward_edge_.decay()->length_from = tb;
    t.outward_edge_.decay()->length_to = tb;
    t.outward_edge_.decay()->length_from = rb;
    // The new pair starts unstable, unlike the stable pair MakePair makes.
    auto links = LocalRouterLink::CreatePair(LinkType::kCentral, Ref<Router>(this), target,
                                             LocalRouterLink::InitialState::kUnstable);
    outward_edge_.SetPrimaryLink(std::move(links.first));
    t.outward_edge_.SetPrimaryLink(std::move(links.second));
  }
  // The proxy behind the target's old link learns both lengths.
  target_link->EndProxying(tb, rb);
  Flush(FlushBehavior::kDefault);
  t.Flush(FlushBehavior::kDefault);
  return true;
}

// Accepts an offered central link as side B. The offer must come over the old outward link's node
// link, or from a node that the old link lets request a bypass. The old link decays with
// `length_to` at this router's outbound base and `length_from` at `inbound_length`.
bool Router::AdoptBypassLink(NodeLink& link, SublinkId new_sublink,
                             FragmentRef<RouterLinkState> link_state,
                             SequenceNumber inbound_length) {
  Ref<RouterLink> old;
  Ref<RemoteRouterLink> new_link;
  SequenceNumber tb = 0;
  {
    ScopedLock lock(this);
    if (disconnected_ || !outward_edge_.primary_link())
      return true;
    old = outward_edge_.primary_link();
    RemoteRouterLink* old_remote = old->AsRemoteLink();
    if (!old_remote)
      return false;
    if (old_remote->node_link() != &link && !old->MayNodeRequestBypass(link.remote_node_name())) {
      return false;
    }
    tb = outbound_parcels_.base_sequence_number();
    if (!outward_edge_.StartDecay())
      return false;
    new_link = link.BindSublink(new_sublink, std::move(link_state), LinkType::kCentral,
                                LinkSide::kB, Ref<Router>(this));
    if (new_link) {
      outward_edge_.decay()->length_to = tb;
      outward_edge_.decay()->length_from = inbound_length;
      // The new link becomes primary, while the old one stays on as the decaying link.
      outward_edge_.SetPrimaryLink(Ref<RouterLink>(new_link.get()));
    }
  }
  if (!new_link) {
    OnRouteDisconnection(LinkType::kCentral);
    return true;
  }
  // When the offer came over the old link's own node link, the proxy's local peer sent it, and
  // only the outbound length is owed. Otherwise the proxy learns both lengths, and the new peer
  // learns `tb` through AnnounceProxyStop, which fills its `length_from`.
  if (new_link->node_link() == old->AsRemoteLink()->node_link()) {
    old->EndProxyingToLocalPeer(tb);
  } else {
    old->EndProxying(tb, inbound_length);
    new_link->AnnounceProxyStop(tb);
  }
  Flush(FlushBehavior::kDefault);
  return true;
}

// Receives the proxy's final lengths. Worked example without a bridge, inbound 5 and outbound 3:
// this router takes 5 from its outward link and hands 5 inward, and it takes 3 from inward and
// sends 3 outward. Each length may be set only once.
bool Router::OnProxyingEnd(SequenceNumber inbound_length, SequenceNumber outbound_length) {
  Ref<Router> bridge_peer;
  {
    ScopedLock lock(this);
    if (!outward_edge_.is_decaying())
      return false;
    if (!bridge_edge_) {
      LinkDecay* in = inward_edge_ ? inward_edge_->decay() : nullptr;
      LinkDecay* out = outward_edge_.decay();
      if (!in || in->length_to || in->length_from || out->length_to || out->length_from)
        return false;
      in->length_to = inbound_length;
      in->length_from = outbound_length;
      out->length_to = outbound_length;
      out->length_from = inbound_length;
    } else {
      // With a bridge, the decaying bridge peer must be a router of this node.
      bridge_peer = bridge_edge_->GetDecayingLocalPeer();
      if (!bridge_peer)
        return false;
    }
  }
  if (!bridge_peer) {
    Flush(FlushBehavior::kDefault);
    return true;
  }
  Router& b = *bridge_peer;
  {
    Locker locks({this, &b});
    LinkDecay* decays[4] = {bridge_edge_ ? bridge_edge_->decay() : nullptr, outward_edge_.decay(),
                            b.bridge_edge_ ? b.bridge_edge_->decay() : nullptr,
                            b.outward_edge_.decay()};
    for (LinkDecay* d : decays) {
      if (!d || d->length_to || d->length_from)
        return false;
    }
    // The inbound parcels cross the bridge. This router takes them from outward and passes them
    // over the bridge; the peer takes them from the bridge and sends them out its own outward
    // link. Outbound parcels flow the opposite way.
    decays[0]->length_to = inbound_length;
    decays[0]->length_from = outbound_length;
    decays[1]->length_to = outbound_length;
    decays[1]->length_from = inbound_length;
    decays[2]->length_to = outbound_length;
    decays[2]->length_from = inbound_length;
    decays[3]->length_to = inbound_length;
    decays[3]->length_from = outbound_length;
  }
  Flush(FlushBehavior::kDefault);
  b.Flush(FlushBehavior::kDefault);
  return true;
}

// The far side of a new link tells how many parcels the old path still delivers. When there is no
// decay, the notice is accepted only once the router is disconnected.
bool Router::OnProxyStopNotice(SequenceNumber inbound_length) {
  {
    ScopedLock lock(this);
    if (!outward_edge_.is_decaying())
      return disconnected_;
    if (outward_edge_.decay()->length_from)
      return false;
    outward_edge_.decay()->length_from = inbound_length;
  }
  Flush(FlushBehavior::kDefault);
  return true;
}

// Fills the one length left open on each edge. Without a bridge, these are the edges that
// StartSelfBypassToLocalPeer left open; with a bridge, they are the edges
// StartBridgeBypassFromLocalPeer left open. Worked example: outbound_length 6 makes every missing
// length 6.
bool Router::OnLocalPeerProxyingEnd(SequenceNumber outbound_length) {
  bool bridged;
  {
    ScopedLock lock(this);
    bridged = bridge_edge_ != nullptr;
  }
  if (!bridged) {
    Ref<Router> target;
    {
      ScopedLock lock(this);
      if (!outward_edge_.decaying_link())
        return disconnected_;
      target = outward_edge_.GetDecayingLocalPeer();
    }
    if (!target)
      return false;
    Router& t = *target;
    {
      Locker locks({this, &t});
      if (!t.outward_edge_.decaying_link() || !outward_edge_.decaying_link())
        return true;
      // The proxy and its local target must reach each other through their decaying links, and the
      // proxy's inward edge must also be decaying.
      if (!inward_edge_ || outward_edge_.GetDecayingLocalPeer().get() != &t ||
          t.outward_edge_.GetDecayingLocalPeer().get() != this || !inward_edge_->is_decaying()) {
        return false;
      }
      LinkDecay* t_out = t.outward_edge_.decay();
      LinkDecay* p_out = outward_edge_.decay();
      LinkDecay* p_in = inward_edge_->decay();
      // Any length already set means the notice came twice, and it is refused.
      if (t_out->length_from || p_out->length_to || p_in->length_from)
        return false;
      t_out->length_from = outbound_length;
      p_out->length_to = outbound_length;
      p_in->length_from = outbound_length;
    }
    Flush(FlushBehavior::kDefault);
    t.Flush(FlushBehavior::kDefault);
    return true;
  }

  // This router is B of a bridge whose bypass started from A's local outward peer C.
  Ref<Router> a_ref, c_ref;
  {
    ScopedLock lock(this);
    if (!bridge_edge_)
      return false;
    a_ref = bridge_edge_->GetDecayingLocalPeer();
  }
  if (!a_ref)
    return false;
  {
    ScopedLock lock(a_ref.get());
    if (!a_ref->outward_edge_.is_decaying())
      return false;
    c_ref = a_ref->outward_edge_.GetDecayingLocalPeer();
  }
  if (!c_ref)
    return false;
  Router& a = *a_ref;
  Router& c = *c_ref;
  {
    // All three routers are locked in ascending address order before their five decays are read.
    Locker locks({this, &c, &a});
    LinkDecay* c_out = c.outward_edge_.decay();
    LinkDecay* b_out = outward_edge_.decay();
    LinkDecay* b_bridge = bridge_edge_ ? bridge_edge_->decay() : nullptr;
    LinkDecay* a_out = a.outward_edge_.decay();
    LinkDecay* a_bridge = a.bridge_edge_ ? a.bridge_edge_->decay() : nullptr;
    if (!c_out || !b_out || !b_bridge || !a_out || !a_bridge || c_out->length_from ||
        b_out->length_from || b_bridge->length_to || a_out->length_to || a_bridge->length_from) {
      return false;
    }
    c_out->length_from = outbound_length;
    b_out->length_from = outbound_length;
    b_bridge->length_to = outbound_length;
    a_out->length_to = outbound_length;
    a_bridge->length_from = outbound_length;
  }
  Flush(FlushBehavior::kDefault);
  c.Flush(FlushBehavior::kDefault);
  a.Flush(FlushBehavior::kDefault);
  return true;
}

// Bypasses a bridge between this router and its local peer `b`. Each outward link's bypass lock is
// taken in the name of the other side's node, and the way the links are rebuilt depends on which
// outward peers are on this node.
void Router::TryStartBridgeBypass() {
  Ref<Router> other;
  {
    ScopedLock lock(this);
    if (!bridge_edge_ || bridge_edge_->is_decaying())
      return;
    other = bridge_edge_->GetLocalPeer();
  }
  if (!other)
    return;
  Router& b = *other;
  Ref<RouterLink> a_link, b_link;
  Ref<Router> a_peer, b_peer;
  NodeName a_node, b_node;
  {
    Locker locks({this, &b});
    a_link = outward_edge_.primary_link();
    b_link = b.outward_edge_.primary_link();
    if (!a_link || !b_link)
      return;
    a_peer = a_link->GetLocalPeerRouter();
    b_peer = b_link->GetLocalPeerRouter();
    if (RemoteRouterLink* remote = a_link->AsRemoteLink())
      a_node = remote->node_link()->remote_node_name();
    if (RemoteRouterLink* remote = b_link->AsRemoteLink())
      b_node = remote->node_link()->remote_node_name();
    if (!a_link->TryBypassLock(b_node))
      return;
    // When the second lock fails, the first is given back, so neither lock stays held.
    if (!b_link->TryBypassLock(a_node)) {
      a_link->Unlock();
      return;
    }
  }

  // Both outward peers are remote: all four edges decay, and `b`'s outward peer is asked to link
  // to this router's outward peer.
  if (!a_peer && !b_peer) {
    {
      Locker locks({this, &b});
      if (!bridge_edge_ || !b.bridge_edge_)
        return;
      outward_edge_.StartDecay();
      b.outward_edge_.StartDecay();
      bridge_edge_->StartDecay();
      b.bridge_edge_->StartDecay();
    }
    RemoteRouterLink* a_remote = a_link->AsRemoteLink();
    b_link->RequestPeerBypass(a_node, a_remote->sublink());
    return;
  }
  // Only this router's outward peer is local. The new link runs from it to `b`'s outward node,
  // using state from that node link's memory.
  if (a_peer && !b_peer) {
    StartBridgeBypassFromLocalPeer(
        b_link->AsRemoteLink()->node_link()->memory()->TryAllocateRouterLinkState());
    return;
  }
  if (!a_peer && b_peer) {
    b.StartBridgeBypassFromLocalPeer(
        a_link->AsRemoteLink()->node_link()->memory()->TryAllocateRouterLinkState());
    return;
  }

  // Both outward peers live here: join them directly, no message needed.
  Router& ap = *a_peer;
  Router& bp = *b_peer;
  {
    Locker locks({this, &b, &ap, &bp});
    if (!bridge_edge_ || !b.bridge_edge_)
      return;
    // Worked example with x=3 and y=8: `ap` sends 3 and receives 8. This router takes 3 from
    // outward and sends 3 over the bridge, and `b` sends those 3 out to `bp`. The 8 parcels take
    // the reverse path.
    const SequenceNumber x = ap.outbound_parcels_.base_sequence_number();
    const SequenceNumber y = bp.outbound_parcels_.base_sequence_number();
    auto set = [](LinkEdge& edge, SequenceNumber to, SequenceNumber from) {
      LinkDecay& d = StartOrContinueDecay(edge);
      d.length_to = to;
      d.length_from = from;
    };
    set(ap.outward_edge_, x, y);
    set(bp.outward_edge_, y, x);
    set(outward_edge_, y, x);
    set(b.outward_edge_, x, y);
    set(*bridge_edge_, x, y);
    set(*b.bridge_edge_, y, x);
    auto links = LocalRouterLink::CreatePair(LinkType::kCentral, a_peer, b_peer,
                                             LocalRouterLink::InitialState::kUnstable);
    ap.outward_edge_.SetPrimaryLink(std::move(links.first));
    bp.outward_edge_.SetPrimaryLink(std::move(links.second));
  }
  // All four routers are flushed, so parcels from x and y on take the new link and the drained old
  // links can retire.
  Flush(FlushBehavior::kDefault);
  b.Flush(FlushBehavior::kDefault);
  ap.Flush(FlushBehavior::kDefault);
  bp.Flush(FlushBehavior::kDefault);
}

// This router's outward peer `q` is local, while bridge peer `b` has a remote outward link. A new
// central link is bound on `b`'s node link toward `q`, and `b`'s remote peer is told to adopt it
// at length `base`.
void Router::StartBridgeBypassFromLocalPeer(FragmentRef<RouterLinkState> state) {
  Ref<Router> q_ref, b_ref;
  {
    ScopedLock lock(this);
    if (!bridge_edge_ || bridge_edge_->is_decaying())
      return;
    q_ref = outward_edge_.GetLocalPeer();
    b_ref = bridge_edge_->GetLocalPeer();
  }
  if (!q_ref || !b_ref)
    return;
  Ref<RouterLink> b_link;
  {
    ScopedLock lock(b_ref.get());
    b_link = b_ref->outward_edge_.primary_link();
  }
  if (!b_link || !b_link->AsRemoteLink())
    return;
  NodeLink* node_link = b_link->AsRemoteLink()->node_link();
  // The callback holds only this router; the peers and links are read again when it retries.
  if (state.is_null()) {
    node_link->memory()->AllocateRouterLinkState(
        [self = Ref<Router>(this)](FragmentRef<RouterLinkState> later) mutable {
          if (!later.is_null())
            self->StartBridgeBypassFromLocalPeer(std::move(later));
        });
    return;
  }
  const SublinkId new_sublink = node_link->memory()->ReserveSublinkIds(1);
  Ref<RemoteRouterLink> new_link = node_link->BindSublink(new_sublink, ShareBypassLinkState(state),
                                                          LinkType::kCentral, LinkSide::kA, q_ref);
  if (!new_link)
    return;
  Router& q = *q_ref;
  Router& b = *b_ref;
  SequenceNumber base = 0;
  {
    Locker locks({this, &b, &q});
    if (!bridge_edge_ || !b.bridge_edge_) {
      // The locks are released before deactivating, since no router lock may be held while a link
      // acts.
      locks.Release();
      new_link->Deactivate();
      return;
    }
    // Five lengths are set here. The five still open are filled by OnLocalPeerProxyingEnd on `b`.
    base = q.outbound_parcels_.base_sequence_number();
    StartOrContinueDecay(q.outward_edge_).length_to = base;
    StartOrContinueDecay(b.outward_edge_).length_to = base;
    StartOrContinueDecay(*bridge_edge_).length_to = base;
    StartOrContinueDecay(outward_edge_).length_from = base;
    StartOrContinueDecay(*b.bridge_edge_).length_from = base;
  }
  b_link->BypassPeerWithNewLink(new_sublink, std::move(state), base);
  q.InstallOutwardLink(std::move(new_link));
  Flush(FlushBehavior::kDefault);
  b.Flush(FlushBehavior::kDefault);
  q.Flush(FlushBehavior::kDefault);
}

}  // namespace pexa
