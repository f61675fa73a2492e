#include "ipc/node/router.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipc/node/local_router_link.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/router_link.h"

namespace pexa {

Router::Router() : APIObject(kPortal) {}

Router::~Router() {
  // Parcels and links go with the members; take the lock once so no operation is still inside.
  absl::MutexLock lock(&mutex_);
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
    absl::MutexLock lock(&mutex_);
    if (link->GetLinkType() == LinkType::kCentral)
      link->SetSideStable();
    if (!disconnected_) {
      outward_link_ = link;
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
  absl::MutexLock lock(&mutex_);
  return outward_link_;
}

bool Router::ReceiveInboundParcel(std::unique_ptr<Parcel> parcel) {
  TrapEventBatch batch;  // declared first: dispatches once the lock is released
  absl::MutexLock lock(&mutex_);
  SequenceNumber n = parcel->sequence_number();
  if (n < next_inbound_ || inbound_.contains(n))
    return false;
  if (inbound_final_length_ && n >= *inbound_final_length_)
    return false;
  inbound_.emplace(n, std::move(parcel));
  // Only a parcel that closes the run from the front can be got now.
  SequenceNumber expected = next_inbound_;
  for (auto it = inbound_.begin(); it != inbound_.end() && it->first == expected; ++it)
    ++expected;
  if (n < expected)
    UpdateTraps(TrapUpdateReason::kNewLocalParcel, batch);
  return true;
}

bool Router::ReceiveOutboundParcel(std::unique_ptr<Parcel> parcel) {
  {
    absl::MutexLock lock(&mutex_);
    if (closed_)
      return false;
    outbound_.push_back(std::move(parcel));
  }
  Flush(FlushBehavior::kDefault);
  return true;
}

bool Router::OnRouteClosure(LinkType, SequenceNumber sequence_length) {
  TrapEventBatch batch;
  absl::MutexLock lock(&mutex_);
  if (inbound_final_length_)
    return *inbound_final_length_ == sequence_length;
  if (sequence_length < next_inbound_)
    return false;
  if (!inbound_.empty() && inbound_.rbegin()->first >= sequence_length)
    return false;
  inbound_final_length_ = sequence_length;
  UpdateTraps(TrapUpdateReason::kStatusChange, batch);
  return true;
}

bool Router::OnRouteDisconnection(LinkType) {
  TrapEventBatch batch;
  Ref<RouterLink> link;
  {
    absl::MutexLock lock(&mutex_);
    disconnected_ = true;
    link = std::move(outward_link_);
    outbound_.clear();
    UpdateTraps(TrapUpdateReason::kStatusChange, batch);
  }
  if (link)
    link->Deactivate();
  return true;
}

void Router::OnLinkDisconnected(RouterLink* link) {
  TrapEventBatch batch;
  Ref<RouterLink> dropped;
  {
    absl::MutexLock lock(&mutex_);
    if (outward_link_.get() != link)
      return;
    disconnected_ = true;
    dropped = std::move(outward_link_);
    outbound_.clear();
    UpdateTraps(TrapUpdateReason::kStatusChange, batch);
  }
}

void Router::Flush(FlushBehavior) {
  Ref<RouterLink> link;
  std::vector<std::unique_ptr<Parcel>> parcels;
  bool send_closure = false;
  SequenceNumber closure_length = 0;
  {
    absl::MutexLock lock(&mutex_);
    if (!outward_link_)
      return;
    link = outward_link_;
    while (!outbound_.empty()) {
      parcels.push_back(std::move(outbound_.front()));
      outbound_.pop_front();
    }
    if (closed_ && !closure_sent_) {
      closure_sent_ = true;
      send_closure = true;
      closure_length = next_outbound_;
      outward_link_.reset();
    }
  }
  for (auto& parcel : parcels)
    link->TransmitParcel(std::move(parcel));
  if (send_closure) {
    link->TransmitRouteClosure(closure_length);
    link->Deactivate();
  }
}

bool Router::BypassPeer(RouterLink&, const NodeName&, SublinkId) {
  return false;
}

bool Router::AdoptBypassLink(NodeLink&, SublinkId, FragmentRef<RouterLinkState>, SequenceNumber) {
  return false;
}

bool Router::OnProxyingEnd(SequenceNumber, SequenceNumber) {
  return false;
}

bool Router::OnProxyStopNotice(SequenceNumber) {
  return false;
}

bool Router::OnLocalPeerProxyingEnd(SequenceNumber) {
  return false;
}

bool Router::ValidateHandles(const uint64_t* handles, size_t num_handles) {
  if (num_handles && !handles)
    return false;
  for (size_t i = 0; i < num_handles; ++i) {
    auto* object = reinterpret_cast<APIObject*>(handles[i]);
    if (object == nullptr || !object->CanSendFrom(this))
      return false;
  }
  return true;
}

bool Router::InboundConsumed() const {
  return disconnected_ ? inbound_.empty()
                       : (inbound_final_length_ && next_inbound_ >= *inbound_final_length_);
}

std::unique_ptr<Parcel> Router::NewOutboundParcel(size_t num_bytes, bool allow_partial) {
  Ref<RouterLink> link = GetOutwardLink();
  auto parcel = std::make_unique<Parcel>();
  if (link) {
    link->ReserveParcelData(num_bytes, allow_partial, *parcel);
  } else {
    parcel->AllocateData(num_bytes, allow_partial, nullptr);
  }
  return parcel;
}

Result Router::SubmitOutboundParcel(std::unique_ptr<Parcel> parcel) {
  {
    absl::MutexLock lock(&mutex_);
    if (disconnected_ || inbound_final_length_)
      return kResultNotFound;
    parcel->set_sequence_number(next_outbound_++);
    outbound_.push_back(std::move(parcel));
    // Parcels leave in sequence order: a later put may have queued first.
    std::sort(outbound_.begin(), outbound_.end(), [](const auto& x, const auto& y) {
      return x->sequence_number() < y->sequence_number();
    });
  }
  Flush(FlushBehavior::kDefault);
  return kResultOk;
}

Result Router::Put(const void* data, size_t num_bytes, const uint64_t* handles,
                   size_t num_handles) {
  if ((num_bytes && !data) || !ValidateHandles(handles, num_handles))
    return kResultInvalidArgument;
  if (IsPeerClosed())
    return kResultNotFound;
  std::unique_ptr<Parcel> parcel = NewOutboundParcel(num_bytes, false);
  if (num_bytes)
    std::memcpy(parcel->data(), data, num_bytes);
  parcel->CommitData(num_bytes);
  std::vector<Ref<APIObject>> objects;
  for (size_t i = 0; i < num_handles; ++i)
    objects.push_back(Ref<APIObject>(reinterpret_cast<APIObject*>(handles[i])));
  parcel->SetObjects(std::move(objects));
  Result result = SubmitOutboundParcel(std::move(parcel));
  if (result == kResultOk) {
    // The parcel holds the objects now: the handles' references go.
    for (size_t i = 0; i < num_handles; ++i)
      reinterpret_cast<APIObject*>(handles[i])->Release();
  }
  return result;
}

Result Router::BeginPut(uint32_t flags, void** data, size_t* num_bytes, uintptr_t* ticket) {
  if (IsPeerClosed())
    return kResultNotFound;
  std::unique_ptr<Parcel> parcel = NewOutboundParcel(num_bytes ? *num_bytes : 0, flags & 1);
  if (num_bytes)
    *num_bytes = parcel->data_size();
  if (data)
    *data = parcel->data();
  absl::MutexLock lock(&mutex_);
  *ticket = pending_puts_.Add(std::move(parcel));
  return kResultOk;
}

Result Router::EndPut(uintptr_t ticket, size_t num_bytes, const uint64_t* handles,
                      size_t num_handles, uint32_t flags) {
  const bool abort = flags & 1;
  if (!abort && !ValidateHandles(handles, num_handles))
    return kResultInvalidArgument;
  std::unique_ptr<Parcel> parcel;
  {
    absl::MutexLock lock(&mutex_);
    parcel = pending_puts_.TakeIfCapacity(ticket, abort ? 0 : num_bytes);
  }
  if (!parcel)
    return kResultInvalidArgument;
  if (abort)
    return kResultOk;
  parcel->CommitData(num_bytes);
  std::vector<Ref<APIObject>> objects;
  for (size_t i = 0; i < num_handles; ++i)
    objects.push_back(Ref<APIObject>(reinterpret_cast<APIObject*>(handles[i])));
  parcel->SetObjects(std::move(objects));
  Result result = SubmitOutboundParcel(std::move(parcel));
  if (result == kResultOk) {
    for (size_t i = 0; i < num_handles; ++i)
      reinterpret_cast<APIObject*>(handles[i])->Release();
  }
  return result;
}

Result Router::Get(uint32_t flags, void* data, size_t* num_bytes, uint64_t* handles,
                   size_t* num_handles, uint64_t* parcel_handle) {
  TrapEventBatch batch;
  std::unique_ptr<Parcel> parcel;
  {
    absl::MutexLock lock(&mutex_);
    auto it = inbound_.begin();
    if (it == inbound_.end() || it->first != next_inbound_)
      return InboundConsumed() ? kResultNotFound : kResultUnavailable;
    size_t byte_capacity = num_bytes ? *num_bytes : 0;
    size_t handle_capacity = num_handles ? *num_handles : 0;
    if ((byte_capacity && !data) || (handle_capacity && !handles))
      return kResultInvalidArgument;
    if (num_pending_gets_ && exclusive_get_active_)
      return kResultAlreadyExists;
    Parcel& next = *it->second;
    size_t data_size = next.data_size();
    size_t objects = next.num_objects();
    if (flags & 1) {
      data_size = std::min(data_size, byte_capacity);
      objects = std::min(objects, handle_capacity);
    }
    if (num_bytes)
      *num_bytes = data_size;
    if (num_handles)
      *num_handles = objects;
    if (!(flags & 1) && (byte_capacity < data_size || handle_capacity < objects))
      return kResultResourceExhausted;
    if (data_size)
      std::memcpy(data, next.data(), data_size);
    if (objects)
      next.ConsumeHandles(handles, objects);
    parcel = std::move(it->second);
    inbound_.erase(it);
    ++next_inbound_;
    UpdateTraps(TrapUpdateReason::kLocalParcelConsumed, batch);
  }
  if (parcel_handle) {
    *parcel_handle =
        reinterpret_cast<uint64_t>(static_cast<APIObject*>(new ParcelWrapper(std::move(parcel))));
  }
  return kResultOk;
}

Result Router::BeginGet(uint32_t flags, const void** data, size_t* num_bytes, uint64_t* handles,
                        size_t* num_handles, uintptr_t* ticket) {
  const bool overlapped = flags & 2;
  TrapEventBatch batch;
  absl::MutexLock lock(&mutex_);
  if (ticket == nullptr || (num_handles && *num_handles && !handles))
    return kResultInvalidArgument;
  if (overlapped ? exclusive_get_active_ : num_pending_gets_ != 0)
    return kResultAlreadyExists;
  auto it = inbound_.begin();
  if (it == inbound_.end() || it->first != next_inbound_)
    return kResultUnavailable;
  Parcel& next = *it->second;
  size_t objects = next.num_objects();
  size_t taken = 0;
  if (num_handles) {
    if (!(flags & 1) && *num_handles < objects) {
      *num_handles = objects;
      return kResultResourceExhausted;
    }
    taken = std::min(objects, *num_handles);
    *num_handles = taken;
  } else if (!(flags & 1) && objects) {
    return kResultResourceExhausted;
  }
  if (taken)
    next.ConsumeHandles(handles, taken);
  if (data)
    *data = next.data();
  if (num_bytes)
    *num_bytes = next.data_size();
  std::unique_ptr<Parcel> parcel = std::move(it->second);
  if (overlapped) {
    inbound_.erase(it);
    ++next_inbound_;
    UpdateTraps(TrapUpdateReason::kLocalParcelConsumed, batch);
  } else {
    exclusive_get_active_ = true;  // the front slot stays taken until EndGet
  }
  *ticket = pending_gets_.Add(std::move(parcel));
  ++num_pending_gets_;
  return kResultOk;
}

Result Router::EndGet(uintptr_t ticket, uint32_t flags, uint64_t* parcel_handle) {
  const bool abort = flags & 1;
  TrapEventBatch batch;
  std::unique_ptr<Parcel> parcel;
  {
    absl::MutexLock lock(&mutex_);
    parcel = pending_gets_.Take(ticket);
    if (!parcel)
      return kResultInvalidArgument;
    --num_pending_gets_;
    if (exclusive_get_active_) {
      exclusive_get_active_ = false;
      auto it = inbound_.find(parcel->sequence_number());
      if (it == inbound_.end() || it->second)
        std::abort();
      if (abort) {
        it->second = std::move(parcel);
        return kResultOk;
      }
      inbound_.erase(it);
      ++next_inbound_;
      UpdateTraps(TrapUpdateReason::kLocalParcelConsumed, batch);
    }
  }
  if (!abort && parcel_handle) {
    *parcel_handle =
        reinterpret_cast<uint64_t>(static_cast<APIObject*>(new ParcelWrapper(std::move(parcel))));
  }
  return kResultOk;
}

void Router::QueryStatus(PortalStatus* status) {
  absl::MutexLock lock(&mutex_);
  uint64_t size = std::min<uint64_t>(status->size, sizeof(PortalStatus));
  *status = CurrentStatus();
  status->size = size;
}

PortalStatus Router::CurrentStatus() const {
  PortalStatus status{};
  status.size = sizeof(PortalStatus);
  bool all_arrived = disconnected_ || (inbound_final_length_ &&
                                       next_inbound_ + inbound_.size() >= *inbound_final_length_);
  if (all_arrived)
    status.flags |= kPortalStatusPeerClosed;
  if (InboundConsumed())
    status.flags |= kPortalStatusDead;
  SequenceNumber n = next_inbound_;
  for (const auto& [sequence, parcel] : inbound_) {
    if (sequence != n++ || !parcel)
      break;
    ++status.num_local_parcels;
    status.num_local_bytes += parcel->data_size();
  }
  return status;
}

void Router::UpdateTraps(TrapUpdateReason reason, TrapEventBatch& batch) {
  if (!traps_.empty())
    traps_.Update(CurrentStatus(), reason, batch);
}

Result Router::AddTrap(const TrapConditions& conditions, TrapHandler handler, uint64_t context,
                       uint32_t* satisfied_flags, PortalStatus* status) {
  absl::MutexLock lock(&mutex_);
  return traps_.Add(conditions, handler, context, CurrentStatus(), satisfied_flags, status);
}

bool Router::IsPeerClosed() {
  absl::MutexLock lock(&mutex_);
  return disconnected_ || inbound_final_length_.has_value();
}

bool Router::IsRouteDead() {
  absl::MutexLock lock(&mutex_);
  bool complete = inbound_final_length_ && next_inbound_ >= *inbound_final_length_;
  return (complete || disconnected_) && inbound_.empty();
}

Result Router::Close() {
  TrapEventBatch batch;
  std::map<SequenceNumber, std::unique_ptr<Parcel>> unread;
  {
    absl::MutexLock lock(&mutex_);
    if (closed_)
      return kResultOk;
    closed_ = true;
    unread.swap(inbound_);
    traps_.RemoveAll(batch);
  }
  Flush(FlushBehavior::kDefault);
  return kResultOk;
}

bool Router::CanSendFrom(APIObject* portal) {
  if (portal == this)
    return false;
  Ref<RouterLink> link = GetOutwardLink();
  if (link && link->GetLocalPeerRouter().get() == portal)
    return false;
  return true;
}

}  // namespace pexa
