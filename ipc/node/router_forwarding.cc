// Router forwarding, closure and disconnection: the flush that moves queued parcels onto the
// right links in sequence order, retires decaying links, carries closure along the route and
// starts reductions; and the operations links call when parcels, closure or disconnection
// arrive.
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/router_link.h"
#include "ipc/node/router_locker.h"

namespace pexa {
namespace {

using ParcelsToSend = absl::InlinedVector<std::pair<Ref<RouterLink>, std::unique_ptr<Parcel>>, 8>;

// Pops from `queue`, in order, every parcel whose link on `edge` is present.
void CollectParcelsForEdge(LinkEdge& edge, ParcelQueue& queue, ParcelsToSend& out) {
  // Stops at the first parcel that cannot leave yet, so parcels leave in sequence order and no
  // later parcel overtakes a held one.
  while (queue.HasNext()) {
    if (!*queue.front_slot())
      return;  // an exclusive two-phase get holds the front parcel
    const SequenceNumber n = queue.base_sequence_number();
    RouterLink* link = nullptr;
    // The edge decides from the sequence number which link a parcel belongs to. When that link is
    // absent, the parcel and every parcel after it stay queued.
    if (edge.decaying_link() && edge.UseDecayingLinkFor(n)) {
      link = edge.decaying_link();
    } else if (edge.primary_link() && !edge.UseDecayingLinkFor(n)) {
      link = edge.primary_link().get();
    } else {
      return;  // the parcel waits for the link it needs
    }
    std::unique_ptr<Parcel> parcel;
    queue.Pop(&parcel);
    // The Ref keeps the link alive after the router lock is released, because transmission happens
    // outside the lock.
    out.emplace_back(Ref<RouterLink>(link), std::move(parcel));
  }
}

}  // namespace

// Only one thread sends at a time. A caller that finds sending_ set records its behavior in
// flush_asked_ and leaves. A forced request overrides a recorded default one, but a default
// request never replaces a forced one.
void Router::Flush(FlushBehavior behavior) {
  {
    ScopedLock lock(this);
    if (sending_) {
      // The sending thread runs it once done, forced when any asker forced it.
      if (!flush_asked_ || behavior == FlushBehavior::kForceProxyBypassAttempt)
        flush_asked_ = behavior;
      return;
    }
    sending_ = true;
  }
  FlushWhileSending(behavior);
}

// Loops so that any flush asked for while FlushOnce ran unlocked is run by this thread. sending_
// is cleared under the same lock that finds flush_asked_ empty, so a request cannot be lost
// between the check and the clear.
void Router::FlushWhileSending(FlushBehavior behavior) {
  while (true) {
    FlushOnce(behavior);
    ScopedLock lock(this);
    if (!flush_asked_) {
      sending_ = false;
      return;
    }
    behavior = *std::exchange(flush_asked_, std::nullopt);
  }
}

void Router::FinishSending() {
  FlushBehavior behavior = FlushBehavior::kDefault;
  {
    ScopedLock lock(this);
    // Parcels queued behind the one just sent went into the queue while it was being sent.
    if (!flush_asked_ && !outbound_parcels_.HasNext()) {
      sending_ = false;
      return;
    }
    behavior = flush_asked_.value_or(FlushBehavior::kDefault);
    flush_asked_.reset();
  }
  FlushWhileSending(behavior);
}

// All decisions are made under the lock from a snapshot of the links. The link calls come
// afterwards, in this order: transmit the parcels, give back the unlinked items, deactivate
// retired decaying links, attempt the bridge bypass, send closure to and deactivate dead links,
// then attempt a self-bypass or wake the other side.
void Router::FlushOnce(FlushBehavior behavior) {
  TrapEventBatch batch;  // dispatches last, after every link call
  // These references keep each link alive after the lock is released, even when its edge has
  // already dropped it.
  Ref<RouterLink> outward, outward_decaying, inward, inward_decaying, bridge;
  bool central = false;
  ParcelsToSend parcels;
  bool dropped_out = false, dropped_in = false, marked = false;
  Ref<RouterLink> dead_outward, dead_inward, dead_bridge;
  bool closing_out = false, closing_in = false;
  SequenceNumber length_out = 0, length_in = 0;
  UnlinkedGiveBack unlinked;
  {
    ScopedLock lock(this);
    outward = outward_edge_.primary_link();
    outward_decaying = Ref<RouterLink>(outward_edge_.decaying_link());
    if (inward_edge_) {
      inward = inward_edge_->primary_link();
      inward_decaying = Ref<RouterLink>(inward_edge_->decaying_link());
    }
    if (bridge_edge_) {
      bridge = bridge_edge_->primary_link() ? bridge_edge_->primary_link()
                                            : Ref<RouterLink>(bridge_edge_->decaying_link());
    }
    central = outward && outward->GetLinkType() == LinkType::kCentral;

    CollectParcelsForEdge(outward_edge_, outbound_parcels_, parcels);
    unlinked = TakeUnlinkedGiveBackLocked();
    // Returns true when the decaying outward link was dropped from the edge. That link is
    // deactivated later, only after its parcels are transmitted.
    dropped_out = outward_edge_.FinishDecayIfDone(outbound_parcels_.base_sequence_number(),
                                                  inbound_parcels_.current_length());
    if (inward_edge_) {
      CollectParcelsForEdge(*inward_edge_, inbound_parcels_, parcels);
      dropped_in = inward_edge_->FinishDecayIfDone(inbound_parcels_.base_sequence_number(),
                                                   outbound_parcels_.current_length());
    } else if (bridge) {
      // Inbound parcels of a bridged router cross the bridge.
      CollectParcelsForEdge(*bridge_edge_, inbound_parcels_, parcels);
    }
    // When the bridge edge finishes decaying, the whole bridge edge is discarded.
    if (bridge_edge_ && bridge_edge_->FinishDecayIfDone(inbound_parcels_.base_sequence_number(),
                                                        outbound_parcels_.base_sequence_number())) {
      bridge_edge_.reset();
    }
    // The peer-closed status is raised once, and only after the inbound queue reports it is
    // complete.
    if (peer_closed_ && !(status_flags_ & kPortalStatusPeerClosed) &&
        inbound_parcels_.IsComplete()) {
      status_flags_ |= kPortalStatusPeerClosed;
      UpdateTrapsLocked(TrapUpdateReason::kStatusChange, batch);
    }

    // A central link is marked stable again once the last decaying link is retired.
    if (outward && central && (!inward_decaying || dropped_in) &&
        (dropped_out || (!outward_decaying && dropped_in))) {
      outward->SetSideStable();
      marked = true;
    }

    // A central link is closed only after this side wins the closure lock. If the lock is refused,
    // the link stays in place and a later flush tries again.
    if (outward && central && outbound_parcels_.IsFullyConsumed() && outward->TryClosureLock()) {
      closing_out = true;
      length_out = outbound_parcels_.final_length();
      dead_outward = outward_edge_.ReleasePrimaryLink();
    } else if (outward && inbound_parcels_.IsComplete()) {
      dead_outward = outward_edge_.ReleasePrimaryLink();
    }

    // Once every inbound parcel is consumed, the final length goes inward, or across the bridge,
    // and the bridge edge is dropped.
    if (inbound_parcels_.IsFullyConsumed()) {
      length_in = inbound_parcels_.final_length();
      closing_in = true;
      if (inward_edge_) {
        dead_inward = inward_edge_->ReleasePrimaryLink();
      } else {
        bridge_edge_.reset();
        dead_bridge = bridge;
      }
    }
  }

  // No link call runs while this router's lock is held.
  for (auto& [link, parcel] : parcels)
    link->TransmitParcel(std::move(parcel));
  // Given back once the parcels are in the links' queues, so that what this node holds for the
  // peer is counted in one place or the other throughout.
  GiveBackUnlinked(unlinked);
  // Decaying links are deactivated only after the parcels collected for them have been handed
  // over.
  if (dropped_out && outward_decaying)
    outward_decaying->Deactivate();
  if (dropped_in && inward_decaying)
    inward_decaying->Deactivate();

  // A bridged router with no inward link tries to bypass the bridge once neither edge still has a
  // decaying link pending.
  if (!inward && bridge && outward && (!outward_decaying || dropped_out) &&
      (!inward_decaying || dropped_in)) {
    TryStartBridgeBypass();
  }
  if (dead_outward) {
    // Closure is sent before Deactivate so that the final length goes out over the link before it
    // is torn down.
    if (closing_out)
      dead_outward->TransmitRouteClosure(length_out);
    dead_outward->Deactivate();
  }
  if (dead_inward) {
    if (closing_in)
      dead_inward->TransmitRouteClosure(length_in);
    dead_inward->Deactivate();
  }
  if (dead_bridge && closing_in)
    dead_bridge->TransmitRouteClosure(length_in);

  // A self-bypass is attempted when forced or when this pass just marked the central link stable.
  // If no bypass starts, or there is no inward link, the other side is woken.
  if (central && !dead_outward && (behavior == FlushBehavior::kForceProxyBypassAttempt || marked)) {
    if (inward) {
      if (!TryStartSelfBypass() && outward)
        outward->WakeWaitingOtherSide();
    } else if (outward) {
      outward->WakeWaitingOtherSide();
    }
  }
}

// Returns true even when the queue drops the parcel.
bool Router::ReceiveInboundParcel(std::unique_ptr<Parcel> parcel) {
  TrapEventBatch batch;
  {
    ScopedLock lock(this);
    const SequenceNumber n = parcel->sequence_number();
    if (!inbound_parcels_.Push(n, std::move(parcel)))
      return true;  // duplicate, stale or past the end: dropped
    // A parcel that joins the run at the front can be got now.
    if (!inward_edge_ && n < inbound_parcels_.current_length())
      UpdateTrapsLocked(TrapUpdateReason::kNewLocalParcel, batch);
  }
  Flush(FlushBehavior::kDefault);
  return true;
}

bool Router::ReceiveOutboundParcel(std::unique_ptr<Parcel> parcel) {
  {
    ScopedLock lock(this);
    const SequenceNumber n = parcel->sequence_number();
    if (!outbound_parcels_.Push(n, std::move(parcel)))
      return true;
  }
  Flush(FlushBehavior::kDefault);
  return true;
}

// Closure from the outward side sets the inbound final length. A repeated closure is accepted only
// if it is not shorter than the length already set. Only a router with no inward or bridge edge
// marks its peer closed here; the others pass the closure on in Flush. A bridge closure sets the
// outbound final length and drops the bridge edge, and a second bridge closure is rejected.
bool Router::OnRouteClosure(LinkType type, SequenceNumber sequence_length) {
  TrapEventBatch batch;
  {
    ScopedLock lock(this);
    switch (type) {
      case LinkType::kCentral:
      case LinkType::kPeripheralOutward:
        if (inbound_parcels_.final_length_set())
          return sequence_length >= inbound_parcels_.final_length();
        if (!inbound_parcels_.SetFinalLength(sequence_length))
          return false;
        if (!inward_edge_ && !bridge_edge_) {
          peer_closed_ = true;
          MarkDeadIfConsumedLocked();
          UpdateTrapsLocked(TrapUpdateReason::kStatusChange, batch);
        }
        break;
      case LinkType::kPeripheralInward:
        if (outbound_parcels_.final_length_set())
          return sequence_length >= outbound_parcels_.final_length();
        if (!outbound_parcels_.SetFinalLength(sequence_length))
          return false;
        break;
      case LinkType::kBridge:
        if (outbound_parcels_.final_length_set() ||
            !outbound_parcels_.SetFinalLength(sequence_length)) {
          return false;
        }
        bridge_edge_.reset();
        break;
    }
  }
  Flush(FlushBehavior::kDefault);
  return true;
}

bool Router::OnRouteDisconnection(LinkType type) {
  TrapEventBatch batch;
  std::vector<std::unique_ptr<Parcel>> dropped;
  absl::InlinedVector<Ref<RouterLink>, 4> links;
  {
    ScopedLock lock(this);
    disconnected_ = true;
    // Disconnection from the inward side ends the outbound queue, and any other type ends the
    // inbound queue. In both cases every link is released, told of the disconnection and
    // deactivated.
    if (type == LinkType::kPeripheralInward) {
      outbound_parcels_.Terminate(&dropped);
    } else {
      inbound_parcels_.Terminate(&dropped);
    }
    links.push_back(outward_edge_.ReleasePrimaryLink());
    links.push_back(outward_edge_.ReleaseDecayingLink());
    if (inward_edge_) {
      links.push_back(inward_edge_->ReleasePrimaryLink());
      links.push_back(inward_edge_->ReleaseDecayingLink());
    } else if (bridge_edge_) {
      links.push_back(bridge_edge_->ReleasePrimaryLink());
      links.push_back(bridge_edge_->ReleaseDecayingLink());
    } else {
      peer_closed_ = true;
      MarkDeadIfConsumedLocked();
      UpdateTrapsLocked(TrapUpdateReason::kStatusChange, batch);
    }
  }
  // The dropped parcels are destroyed only after the lock is released.
  dropped.clear();
  for (Ref<RouterLink>& link : links) {
    if (!link)
      continue;
    link->TransmitRouteDisconnected();
    link->Deactivate();
  }
  Flush(FlushBehavior::kDefault);
  return true;
}

void Router::OnLinkDisconnected(RouterLink* link) {
  Ref<RouterLink> taken;
  {
    ScopedLock lock(this);
    if (outward_edge_.primary_link().get() == link) {
      taken = outward_edge_.ReleasePrimaryLink();
    } else if (outward_edge_.decaying_link() == link) {
      taken = outward_edge_.ReleaseDecayingLink();
    } else if (inward_edge_ && inward_edge_->primary_link().get() == link) {
      taken = inward_edge_->ReleasePrimaryLink();
    } else if (inward_edge_ && inward_edge_->decaying_link() == link) {
      taken = inward_edge_->ReleaseDecayingLink();
    }
  }
  taken.reset();
  const LinkType type = link->GetLinkType();
  // Failure of a central or outward link is treated as an outward disconnection, and any other
  // type as an inward one.
  OnRouteDisconnection(type == LinkType::kCentral || type == LinkType::kPeripheralOutward
                           ? LinkType::kPeripheralOutward
                           : LinkType::kPeripheralInward);
}

}  // namespace pexa
