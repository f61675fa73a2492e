/*
 * Links two routers of one node directly. CreatePair makes an A-side and a B-side object that
 * share one ref-counted state holding the link type, the RouterLinkState both sides lock through,
 * and both routers. Sends call straight into the opposite side's router. Once Deactivate drops
 * that router, the other side's sends find no peer.
 */
#include "ipc/node/local_router_link.h"

#include <sstream>

#include "ipc/node/router.h"
#include "ipc/node/schedule_probe.h"

namespace pexa {

class LocalRouterLink::SharedState : public RefCounted {
 public:
  SharedState(LinkType type, Ref<Router> a, Ref<Router> b)
      : type_(type), router_a_(std::move(a)), router_b_(std::move(b)) {
    // The RouterLinkState lives in raw aligned storage and is set up in place here, because
    // state() hands out a cast pointer into it.
    RouterLinkState::Initialize(&state_storage_);
  }
  LinkType type() const { return type_; }
  RouterLinkState* state() { return reinterpret_cast<RouterLinkState*>(&state_storage_); }
  Ref<Router> GetRouter(LinkSide side) {
    absl::MutexLock lock(&mutex_);
    return side == LinkSide::kA ? router_a_ : router_b_;
  }
  void ResetRouter(LinkSide side) {
    // The dropped router is declared before the lock, so it is released after the mutex is
    // unlocked and never while it is held.
    Ref<Router> dropped;
    absl::MutexLock lock(&mutex_);
    dropped = std::move(side == LinkSide::kA ? router_a_ : router_b_);
  }

 private:
  ~SharedState() override = default;
  const LinkType type_;
  alignas(8) unsigned char state_storage_[sizeof(RouterLinkState)];
  absl::Mutex mutex_;
  Ref<Router> router_a_ ABSL_GUARDED_BY(mutex_);
  Ref<Router> router_b_ ABSL_GUARDED_BY(mutex_);
};

std::pair<Ref<RouterLink>, Ref<RouterLink>> LocalRouterLink::CreatePair(
    LinkType type, Ref<Router> a, Ref<Router> b, InitialState initial_state) {
  auto state = Ref<SharedState>::Adopt(new SharedState(type, std::move(a), std::move(b)));
  // kStable marks both sides stable at once, while kUnstable leaves each side to call
  // SetSideStable itself.
  if (initial_state == InitialState::kStable) {
    state->state()->SetSideStable(LinkSide::kA);
    state->state()->SetSideStable(LinkSide::kB);
  }
  return {Ref<RouterLink>::Adopt(new LocalRouterLink(LinkSide::kA, state)),
          Ref<RouterLink>::Adopt(new LocalRouterLink(LinkSide::kB, state))};
}

LocalRouterLink::LocalRouterLink(LinkSide side, Ref<SharedState> state)
    : side_(side), state_(std::move(state)) {}

LocalRouterLink::~LocalRouterLink() = default;

LinkType LocalRouterLink::GetLinkType() const {
  return state_->type();
}

RouterLinkState* LocalRouterLink::GetRouterLinkState() const {
  return state_->state();
}

void LocalRouterLink::OnLinkStateReady(absl::AnyInvocable<void()> callback) {
  // The state is built together with the pair, so the callback runs at once on the caller's
  // thread.
  callback();
}

Ref<Router> LocalRouterLink::GetLocalPeerRouter() {
  return state_->GetRouter(Opposite(side_));
}

void LocalRouterLink::ReserveParcelData(size_t num_bytes, bool allow_partial, Parcel& parcel) {
  parcel.AllocateData(num_bytes, allow_partial, nullptr);
}

bool LocalRouterLink::TransmitParcel(std::unique_ptr<Parcel> parcel) {
  ScheduleProbe(SchedulePoint::kLinkSend);
  Ref<Router> peer = GetLocalPeerRouter();
  // Once the peer's side is deactivated there is no router to take the parcel, and the send
  // reports failure.
  if (!peer)
    return false;
  // A central link delivers the parcel to the peer as inbound, while peripheral and bridge links
  // deliver it as outbound.
  if (state_->type() == LinkType::kCentral)
    return peer->ReceiveInboundParcel(std::move(parcel));
  return peer->ReceiveOutboundParcel(std::move(parcel));
}

void LocalRouterLink::TransmitRouteClosure(SequenceNumber sequence_length) {
  ScheduleProbe(SchedulePoint::kLinkSend);
  if (Ref<Router> peer = GetLocalPeerRouter())
    peer->OnRouteClosure(state_->type(), sequence_length);
}

void LocalRouterLink::TransmitRouteDisconnected() {
  ScheduleProbe(SchedulePoint::kLinkSend);
  if (Ref<Router> peer = GetLocalPeerRouter())
    peer->OnRouteDisconnection(state_->type());
}

void LocalRouterLink::SetSideStable() {
  state_->state()->SetSideStable(side_);
}

bool LocalRouterLink::TryBypassLock(const NodeName& bypass_request_source) {
  if (!state_->state()->TryLock(side_))
    return false;
  state_->state()->SetAllowedBypassRequestSource(bypass_request_source);
  return true;
}

bool LocalRouterLink::TryClosureLock() {
  return state_->state()->TryLock(side_);
}

void LocalRouterLink::Unlock() {
  state_->state()->Unlock(side_);
}

bool LocalRouterLink::WakeWaitingOtherSide() {
  // Only when the other side's waiting bit was set, and this call cleared it, is its router
  // flushed to force a bypass attempt; otherwise false is returned and nothing happens.
  if (!state_->state()->ResetWaitingBit(Opposite(side_)))
    return false;
  ScheduleProbe(SchedulePoint::kLinkSend);
  if (Ref<Router> peer = GetLocalPeerRouter())
    peer->Flush(Router::FlushBehavior::kForceProxyBypassAttempt);
  return true;
}

bool LocalRouterLink::MayNodeRequestBypass(const NodeName& name) {
  // The node may request a bypass only if the other side holds the lock and recorded `name` as the
  // allowed bypass source, which TryBypassLock on that side sets.
  uint32_t other_lock =
      side_ == LinkSide::kA ? RouterLinkState::kLockedBySideB : RouterLinkState::kLockedBySideA;
  return (state_->state()->status.load() & other_lock) &&
         state_->state()->GetAllowedBypassRequestSource() == name;
}

void LocalRouterLink::Deactivate() {
  state_->ResetRouter(side_);
}

std::string LocalRouterLink::Describe() const {
  std::ostringstream text;
  text << LinkSideText(side_) << "-side link to local peer "
       << static_cast<const void*>(state_->GetRouter(Opposite(side_)).get()) << " on "
       << LinkSideText(Opposite(side_)) << " side";
  return text.str();
}

}  // namespace pexa
