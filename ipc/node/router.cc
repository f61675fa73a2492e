// Router creation, outward links and the portal operations the API reaches.
#include "ipc/node/router.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/node/local_router_link.h"
#include "ipc/node/node_link.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router_link.h"
#include "ipc/node/router_locker.h"

namespace pexa {

std::atomic<size_t> Router::live_count_{0};

Router::Router() : APIObject(kPortal) {
  live_count_.fetch_add(1, std::memory_order_relaxed);
}

Router::Router(Ref<UnlinkedParcelBudget> unlinked_budget) : Router() {
  unlinked_budget_ = std::move(unlinked_budget);
}

Ref<UnlinkedParcelBudget> Router::NewUnlinkedBudget() {
  return Ref<UnlinkedParcelBudget>::Adopt(
      new UnlinkedParcelBudget(kMaxUnlinkedBytes, kMaxUnlinkedParcels));
}

Router::UnlinkedGiveBack Router::TakeUnlinkedGiveBackLocked() {
  // The portal's own parcels wait at the front of the queue, in one run: what is left of them
  // is at most what the run holds now.
  const uint64_t bytes =
      std::min<uint64_t>(unlinked_drawn_bytes_, outbound_parcels_.available_bytes());
  const size_t parcels =
      std::min<size_t>(unlinked_drawn_parcels_, outbound_parcels_.available_count());
  UnlinkedGiveBack give_back;
  if (bytes == unlinked_drawn_bytes_ && parcels == unlinked_drawn_parcels_)
    return give_back;
  give_back.budget = unlinked_budget_;
  give_back.bytes = unlinked_drawn_bytes_ - bytes;
  give_back.parcels = unlinked_drawn_parcels_ - parcels;
  unlinked_drawn_bytes_ = bytes;
  unlinked_drawn_parcels_ = parcels;
  return give_back;
}

void Router::GiveBackUnlinked(const UnlinkedGiveBack& give_back) {
  if (give_back.budget)
    give_back.budget->GiveBack(give_back.bytes, give_back.parcels);
}

Router::~Router() {
  {
    // No operation may still be inside.
    ScopedLock lock(this);
  }
  pending_puts_.reset();
  pending_gets_.reset();
  if (unlinked_budget_)
    unlinked_budget_->GiveBack(unlinked_drawn_bytes_, unlinked_drawn_parcels_);
  outbound_parcels_.Reset(0);
  inbound_parcels_.Reset(0);
  bridge_edge_.reset();
  inward_edge_.reset();
  live_count_.fetch_sub(1, std::memory_order_relaxed);
}

size_t Router::live_count_for_testing() {
  return live_count_.load();
}

bool Router::is_proxy_for_testing() {
  ScopedLock lock(this);
  return inward_edge_ != nullptr || bridge_edge_ != nullptr || outward_edge_.is_decaying();
}

namespace {

std::string DescribeLink(RouterLink* link) {
  if (link == nullptr)
    return "none";
  return link->AsRemoteLink() ? "remote" : "local";
}

std::string DescribeQueue(const ParcelQueue& queue) {
  std::string s = std::to_string(queue.base_sequence_number()) + "+" +
                  std::to_string(queue.available_count()) + " ready, " +
                  std::to_string(queue.num_slots()) + " slots";
  if (queue.final_length_set())
    s += ", final " + std::to_string(queue.final_length());
  return s;
}

std::string DescribeEdge(const LinkEdge& edge) {
  std::string s = DescribeLink(edge.primary_link().get());
  if (const LinkDecay* decay = edge.decay()) {
    s += ", decaying " + DescribeLink(decay->link.get());
    s += " to " + (decay->length_to ? std::to_string(*decay->length_to) : std::string("?"));
    s += " from " + (decay->length_from ? std::to_string(*decay->length_from) : std::string("?"));
  }
  return s;
}

}  // namespace

std::string Router::describe_for_testing() {
  ScopedLock lock(this);
  std::string s = "inbound " + DescribeQueue(inbound_parcels_) + "; outbound " +
                  DescribeQueue(outbound_parcels_) + "; outward " + DescribeEdge(outward_edge_);
  if (inward_edge_)
    s += "; inward " + DescribeEdge(*inward_edge_);
  if (bridge_edge_)
    s += "; bridge " + DescribeEdge(*bridge_edge_);
  if (peer_closed_)
    s += "; peer closed";
  if (disconnected_)
    s += "; disconnected";
  return s;
}

Router::InboundState Router::InboundStateForTesting() {
  ScopedLock lock(this);
  InboundState state;
  state.outward_decaying = outward_edge_.is_decaying();
  state.ready = inbound_parcels_.available_count();
  state.slots = inbound_parcels_.num_slots();
  std::unique_ptr<Parcel>* front = inbound_parcels_.front_slot();
  if (front && *front) {
    RouterLink* primary = outward_edge_.primary_link().get();
    RemoteRouterLink* remote = primary ? primary->AsRemoteLink() : nullptr;
    state.front_by_other_way = !remote || (*front)->remote_source() != remote->node_link();
  }
  return state;
}

std::pair<Ref<Router>, Ref<Router>> Router::MakePair() {
  auto a = Ref<Router>::Adopt(new Router);
  auto b = Ref<Router>::Adopt(new Router);
  auto links =
      LocalRouterLink::CreatePair(LinkType::kCentral, a, b, LocalRouterLink::InitialState::kStable);
  a->InstallOutwardLink(std::move(links.first));
  b->InstallOutwardLink(std::move(links.second));
  return {std::move(a), std::move(b)};
}

void Router::InstallOutwardLink(Ref<RouterLink> link) {
  bool taken = false;
  {
    ScopedLock lock(this);
    if (link->GetLinkType() == LinkType::kCentral && !outward_edge_.is_decaying() &&
        (!inward_edge_ || !inward_edge_->is_decaying())) {
      link->SetSideStable();
    }
    if (!disconnected_) {
      outward_edge_.SetPrimaryLink(link);
      taken = true;
    }
  }
  if (!taken) {
    link->TransmitRouteDisconnected();
    link->Deactivate();
    return;
  }
  Flush(FlushBehavior::kForceProxyBypassAttempt);
}

Ref<RouterLink> Router::GetOutwardLink() {
  ScopedLock lock(this);
  return outward_edge_.primary_link();
}

bool Router::ValidateHandles(const uint64_t* handles, size_t num_handles) {
  if (num_handles && !handles)
    return false;
  bool leaves_node = false;
  {
    ScopedLock lock(this);
    const Ref<RouterLink>& link = outward_edge_.primary_link();
    leaves_node = link && link->AsRemoteLink() != nullptr;
  }
  // One object travels once: the same handle twice would move (or empty) it twice.
  std::vector<uint64_t> sorted(handles, handles + num_handles);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return false;
  for (size_t i = 0; i < num_handles; ++i) {
    auto* object = reinterpret_cast<APIObject*>(handles[i]);
    if (object == nullptr || !object->CanSendFrom(this))
      return false;
    // A value that cannot be serialized cannot cross to the next node: refuse it here rather
    // than let the link drop the parcel after the put said it went.
    if (leaves_node && object->kind() == kBox) {
      auto* box = static_cast<Box*>(object);
      if (box->holds() == Box::Holds::kApplicationObject &&
          !box->application_object().IsSerializable()) {
        return false;
      }
    }
  }
  return true;
}

void Router::AttachHandles(Parcel& parcel, const uint64_t* handles, size_t num_handles) {
  std::vector<Ref<APIObject>> objects;
  objects.reserve(num_handles);
  for (size_t i = 0; i < num_handles; ++i)
    objects.push_back(Ref<APIObject>(reinterpret_cast<APIObject*>(handles[i])));
  parcel.SetObjects(std::move(objects));
}

Result Router::NewOutboundParcel(size_t num_bytes, bool allow_partial, const uint64_t* handles,
                                 size_t num_handles, bool caller_writes_all,
                                 std::unique_ptr<Parcel>* parcel) {
  // Sized before anything is allocated: no storage for a parcel no node message could carry.
  if (Result r = CheckParcelFits(num_bytes, handles, num_handles); r != kResultOk)
    return r;
  Ref<RouterLink> link = GetOutwardLink();
  *parcel = std::make_unique<Parcel>();
  (*parcel)->set_caller_writes_all_data(caller_writes_all);
  if (link) {
    link->ReserveParcelData(num_bytes, allow_partial, **parcel);
  } else {
    (*parcel)->AllocateData(num_bytes, allow_partial, nullptr);
  }
  return kResultOk;
}

Result Router::SubmitOutboundParcel(std::unique_ptr<Parcel>& parcel) {
  // Asked before anything is taken. Several threads putting at once may each be answered yes
  // before their parcels reach the transport: the cap is passed by at most one parcel each.
  if (Ref<RouterLink> outward = GetOutwardLink();
      outward && !outward->HasRoomForParcel(parcel->data_size())) {
    return kResultResourceExhausted;
  }
  Ref<RouterLink> link;
  bool flush = false;
  {
    ScopedLock lock(this);
    if (inbound_parcels_.final_length_set())
      return kResultNotFound;
    const SequenceNumber n = outbound_parcels_.current_length();
    parcel->set_sequence_number(n);
    // Straight to the link only while no other thread sends this router's parcels: else the
    // parcel waits in the queue for that thread, behind those it is sending.
    if (outward_edge_.primary_link() && !sending_ && !outward_edge_.UseDecayingLinkFor(n) &&
        outbound_parcels_.SkipNext(n)) {
      link = outward_edge_.primary_link();
      sending_ = true;
    } else {
      if (outbound_parcels_.final_length_set())
        return kResultNotFound;  // the outbound sequence is final: this end closed
      // Parcels wait for a link, up to the cap of what waits for this peer.
      if (!unlinked_budget_)
        unlinked_budget_ = NewUnlinkedBudget();
      const uint64_t num_bytes = parcel->data_size();
      if (!unlinked_budget_->TryDraw(num_bytes))
        return kResultResourceExhausted;
      if (!outbound_parcels_.Push(n, std::move(parcel))) {
        unlinked_budget_->GiveBack(num_bytes, 1);
        return kResultResourceExhausted;
      }
      unlinked_drawn_bytes_ += num_bytes;
      ++unlinked_drawn_parcels_;
      flush = true;
    }
  }
  if (link) {
    link->TransmitParcel(std::move(parcel));
    FinishSending();
  }
  if (flush)
    Flush(FlushBehavior::kDefault);
  return kResultOk;
}

Result Router::CheckParcelFits(size_t num_bytes, const uint64_t* handles, size_t num_handles) {
  // Checked whichever link the parcel leaves by now: the route's other end, or this portal
  // with the parcel still queued, may move to another node later.
  Ref<RouterLink> link = GetOutwardLink();
  const DriverObject no_transport;
  const DriverObject* transport = &no_transport;
  if (link && link->AsRemoteLink())
    transport = &link->AsRemoteLink()->node_link()->transport()->driver_object();
  std::vector<APIObject*> objects(num_handles);
  for (size_t i = 0; i < num_handles; ++i)
    objects[i] = reinterpret_cast<APIObject*>(handles[i]);
  return RemoteRouterLink::FitsInTransfer(num_bytes, objects, *transport)
             ? kResultOk
             : kResultResourceExhausted;
}

Result Router::Put(const void* data, size_t num_bytes, const uint64_t* handles,
                   size_t num_handles) {
  if ((num_bytes && !data) || !ValidateHandles(handles, num_handles))
    return kResultInvalidArgument;
  {
    ScopedLock lock(this);
    if (status_flags_ & kPortalStatusPeerClosed)
      return kResultNotFound;
  }
  // Refused before anything is queued: an Ok means the parcel is on its way. Every byte is
  // copied in at once: heap data need not be zeroed first.
  std::unique_ptr<Parcel> parcel;
  if (Result r = NewOutboundParcel(num_bytes, false, handles, num_handles, true, &parcel);
      r != kResultOk) {
    return r;
  }
  if (num_bytes)
    std::memcpy(parcel->data(), data, num_bytes);
  parcel->CommitData(num_bytes);
  AttachHandles(*parcel, handles, num_handles);
  Result result = SubmitOutboundParcel(parcel);
  if (result == kResultOk) {
    // The parcel holds the objects now: the handles' references go.
    for (size_t i = 0; i < num_handles; ++i)
      reinterpret_cast<APIObject*>(handles[i])->Release();
  } else if (parcel) {
    // Not taken: the objects stay the caller's, open (a parcel closes what it holds).
    parcel->SetObjects({});
  }
  return result;
}

Result Router::BeginPut(uint32_t flags, void** data, size_t* num_bytes, uintptr_t* ticket) {
  {
    ScopedLock lock(this);
    if (status_flags_ & kPortalStatusPeerClosed)
      return kResultNotFound;
  }
  // The objects join at EndPut, which sizes the parcel again with them.
  std::unique_ptr<Parcel> parcel;
  if (Result r =
          NewOutboundParcel(num_bytes ? *num_bytes : 0, flags & 1, nullptr, 0, false, &parcel);
      r != kResultOk) {
    return r;
  }
  if (num_bytes)
    *num_bytes = parcel->data_size();
  if (data)
    *data = parcel->data();
  ScopedLock lock(this);
  if (!pending_puts_)
    pending_puts_ = std::make_unique<PendingTransactionSet>();
  *ticket = pending_puts_->Add(std::move(parcel));
  return kResultOk;
}

Result Router::EndPut(uintptr_t ticket, size_t num_bytes, const uint64_t* handles,
                      size_t num_handles, uint32_t flags) {
  const bool abort = flags & 1;
  if (!abort && !ValidateHandles(handles, num_handles))
    return kResultInvalidArgument;
  // Sized again with the objects that join it now (as in NewOutboundParcel); the ticket stays
  // usable.
  if (!abort) {
    if (Result r = CheckParcelFits(num_bytes, handles, num_handles); r != kResultOk)
      return r;
  }
  std::unique_ptr<Parcel> parcel;
  {
    ScopedLock lock(this);
    if (!pending_puts_)
      return kResultInvalidArgument;
    parcel = pending_puts_->TakeIfCapacity(ticket, abort ? 0 : num_bytes);
  }
  if (!parcel)
    return kResultInvalidArgument;
  if (abort)
    return kResultOk;
  parcel->CommitData(num_bytes);
  AttachHandles(*parcel, handles, num_handles);
  Result result = SubmitOutboundParcel(parcel);
  if (result == kResultOk) {
    for (size_t i = 0; i < num_handles; ++i)
      reinterpret_cast<APIObject*>(handles[i])->Release();
  } else if (parcel) {
    // Not taken: the objects stay the caller's, open (a parcel closes what it holds), and a
    // ticket refused for want of room stays good for another EndPut or an abort, its data as
    // written.
    parcel->SetObjects({});
    if (result == kResultResourceExhausted) {
      ScopedLock lock(this);
      pending_puts_->Add(std::move(parcel));
    }
  }
  return result;
}

void Router::MarkDeadIfConsumedLocked() {
  if (inbound_parcels_.IsFullyConsumed())
    status_flags_ |= kPortalStatusPeerClosed | kPortalStatusDead;
}

void Router::PopForApplicationLocked(std::unique_ptr<Parcel>* parcel) {
  inbound_parcels_.Pop(parcel);
  // The application has the parcel now: it no longer counts against its peer's bounds.
  (*parcel)->ReleasePeerHolding();
  // A parcel that came by another way than the outward link (the old path of a shortened route)
  // is ahead of every parcel that link brought: those wait behind it, behind a gap or not, until
  // the last parcel of the old path is taken. Taking it is what lets theirs be taken, so it
  // counts as that link's progress (its own give-backs wait for them), and the link, paused over
  // its bounds meanwhile, is not failed as stalled while the reader takes.
  RouterLink* primary = outward_edge_.primary_link().get();
  if (RemoteRouterLink* remote = primary ? primary->AsRemoteLink() : nullptr) {
    if ((*parcel)->remote_source() != remote->node_link())
      remote->node_link()->NoteTakenAhead();
  }
  MarkDeadIfConsumedLocked();
}

Result Router::Get(uint32_t flags, void* data, size_t* num_bytes, uint64_t* handles,
                   size_t* num_handles, uint64_t* parcel_handle) {
  const bool allow_partial = flags & 1;
  TrapEventBatch batch;  // declared first: dispatches once the lock is released
  std::unique_ptr<Parcel> parcel;
  {
    ScopedLock lock(this);
    if (!inbound_parcels_.HasNext())
      return inbound_parcels_.IsFullyConsumed() ? kResultNotFound : kResultUnavailable;
    const size_t byte_capacity = num_bytes ? *num_bytes : 0;
    const size_t handle_capacity = num_handles ? *num_handles : 0;
    if ((byte_capacity && !data) || (handle_capacity && !handles))
      return kResultInvalidArgument;
    if (pending_gets_ && !pending_gets_->empty() && exclusive_get_active_)
      return kResultAlreadyExists;
    Parcel& next = **inbound_parcels_.front_slot();
    size_t data_size = next.data_size();
    size_t objects = next.num_objects();
    if (allow_partial) {
      data_size = std::min(data_size, byte_capacity);
      objects = std::min(objects, handle_capacity);
    }
    if (num_bytes)
      *num_bytes = data_size;
    if (num_handles)
      *num_handles = objects;
    if (!allow_partial && (byte_capacity < data_size || handle_capacity < objects))
      return kResultResourceExhausted;
    if (data_size)
      std::memcpy(data, next.data(), data_size);
    if (objects)
      next.ConsumeHandles(handles, objects);
    PopForApplicationLocked(&parcel);
    UpdateTrapsLocked(TrapUpdateReason::kLocalParcelConsumed, batch);
  }
  if (parcel_handle) {
    *parcel_handle =
        reinterpret_cast<uint64_t>(static_cast<APIObject*>(new ParcelWrapper(std::move(parcel))));
  }
  return kResultOk;
}

Result Router::BeginGet(uint32_t flags, const void** data, size_t* num_bytes, uint64_t* handles,
                        size_t* num_handles, uintptr_t* ticket) {
  const bool allow_partial = flags & 1;
  const bool overlapped = flags & 2;
  TrapEventBatch batch;
  ScopedLock lock(this);
  if (ticket == nullptr || inward_edge_ || (num_handles && *num_handles && !handles))
    return kResultInvalidArgument;
  if (overlapped ? exclusive_get_active_ : (pending_gets_ && !pending_gets_->empty()))
    return kResultAlreadyExists;
  if (!inbound_parcels_.HasNext())
    return kResultUnavailable;
  std::unique_ptr<Parcel>* front = inbound_parcels_.front_slot();
  Parcel& next = **front;
  const size_t objects = next.num_objects();
  size_t taken = 0;
  if (num_handles) {
    if (!allow_partial && *num_handles < objects) {
      *num_handles = objects;
      return kResultResourceExhausted;
    }
    taken = std::min(objects, *num_handles);
    *num_handles = taken;
  } else if (!allow_partial && objects) {
    return kResultResourceExhausted;
  }
  if (taken)
    next.ConsumeHandles(handles, taken);
  if (data)
    *data = next.data();
  if (num_bytes)
    *num_bytes = next.data_size();
  if (!pending_gets_)
    pending_gets_ = std::make_unique<PendingTransactionSet>();
  std::unique_ptr<Parcel> parcel;
  if (overlapped) {
    PopForApplicationLocked(&parcel);
    UpdateTrapsLocked(TrapUpdateReason::kLocalParcelConsumed, batch);
  } else {
    parcel = std::move(*front);  // the front slot stays taken until EndGet
    exclusive_get_active_ = true;
  }
  *ticket = pending_gets_->Add(std::move(parcel));
  return kResultOk;
}

Result Router::EndGet(uintptr_t ticket, uint32_t flags, uint64_t* parcel_handle) {
  const bool abort = flags & 1;
  TrapEventBatch batch;
  std::unique_ptr<Parcel> parcel;
  {
    ScopedLock lock(this);
    if (!pending_gets_)
      return kResultInvalidArgument;
    parcel = pending_gets_->Take(ticket);
    if (!parcel)
      return kResultInvalidArgument;
    if (exclusive_get_active_) {
      std::unique_ptr<Parcel>* front = inbound_parcels_.front_slot();
      if (front == nullptr || *front ||
          inbound_parcels_.base_sequence_number() != parcel->sequence_number()) {
        std::abort();  // the exclusive get's slot was lost
      }
      *front = std::move(parcel);
      exclusive_get_active_ = false;
      if (abort)
        return kResultOk;
      PopForApplicationLocked(&parcel);
      UpdateTrapsLocked(TrapUpdateReason::kLocalParcelConsumed, batch);
    }
  }
  if (!abort && parcel_handle) {
    *parcel_handle =
        reinterpret_cast<uint64_t>(static_cast<APIObject*>(new ParcelWrapper(std::move(parcel))));
  }
  return kResultOk;
}

void Router::QueryStatus(PortalStatus* status) {
  ScopedLock lock(this);
  const uint64_t size = std::min<uint64_t>(status->size, sizeof(PortalStatus));
  *status = CurrentStatusLocked();
  status->size = size;
}

PortalStatus Router::CurrentStatusLocked() const {
  PortalStatus status{};
  status.size = sizeof(PortalStatus);
  status.flags = status_flags_;
  status.num_local_parcels = inbound_parcels_.available_count();
  status.num_local_bytes = inbound_parcels_.available_bytes();
  return status;
}

void Router::UpdateTrapsLocked(TrapUpdateReason reason, TrapEventBatch& batch) {
  if (!traps_.empty())
    traps_.Update(CurrentStatusLocked(), reason, batch);
}

Result Router::AddTrap(const TrapConditions& conditions, TrapHandler handler, uint64_t context,
                       uint32_t* satisfied_flags, PortalStatus* status) {
  ScopedLock lock(this);
  return traps_.Add(conditions, handler, context, CurrentStatusLocked(), satisfied_flags, status);
}

bool Router::IsPeerClosed() {
  ScopedLock lock(this);
  return peer_closed_;
}

bool Router::IsRouteDead() {
  ScopedLock lock(this);
  return (status_flags_ & kPortalStatusDead) != 0;
}

Result Router::Close() {
  TrapEventBatch batch;
  {
    ScopedLock lock(this);
    if (!outbound_parcels_.final_length_set() &&
        outbound_parcels_.available_count() <= ParcelQueue::kMaxDistance &&
        outbound_parcels_.num_slots() <= outbound_parcels_.available_count()) {
      outbound_parcels_.SetFinalLength(outbound_parcels_.current_length());
    }
    traps_.RemoveAll(batch);
  }
  Flush(FlushBehavior::kDefault);
  return kResultOk;
}

bool Router::CanSendFrom(APIObject* portal) {
  if (portal == this)
    return false;
  ScopedLock lock(this);
  // A portal with a two-phase get open stays: the parcel it exposes is still in its queue.
  if (pending_gets_ && !pending_gets_->empty())
    return false;
  return outward_edge_.GetLocalPeer().get() != portal;
}

Result Router::MergeWith(Router& other) {
  {
    ScopedLock lock(this);
    if (&other == this || outward_edge_.GetLocalPeer().get() == &other)
      return kResultInvalidArgument;
  }
  {
    Locker locks({this, &other});
    for (Router* r : {this, &other}) {
      if (r->inward_edge_ || r->bridge_edge_)
        return kResultInvalidArgument;
    }
    for (Router* r : {this, &other}) {
      // A two-phase get counts as having received: its parcel would have to cross the bridge.
      if (r->inbound_parcels_.base_sequence_number() != 0 ||
          r->outbound_parcels_.current_length() != 0 ||
          (r->pending_gets_ && !r->pending_gets_->empty())) {
        return kResultFailedPrecondition;
      }
    }
    bridge_edge_ = std::make_unique<LinkEdge>();
    other.bridge_edge_ = std::make_unique<LinkEdge>();
    auto links =
        LocalRouterLink::CreatePair(LinkType::kBridge, Ref<Router>(this), Ref<Router>(&other),
                                    LocalRouterLink::InitialState::kUnstable);
    bridge_edge_->SetPrimaryLink(std::move(links.first));
    other.bridge_edge_->SetPrimaryLink(std::move(links.second));
  }
  Flush(FlushBehavior::kDefault);
  return kResultOk;
}

}  // namespace pexa
