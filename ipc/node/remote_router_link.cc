/*
 * Connects a router on this node to a router on another node through one sublink of a NodeLink.
 * Each operation that must reach the other router becomes a node message stamped with that sublink
 * by Send. The lock protocol works on a RouterLinkState in shared memory. That state may arrive
 * before its buffer is mapped here, so SetLinkState may wait for the buffer, then publish the
 * pointer atomically and run the callbacks queued by OnLinkStateReady. TransmitParcel flattens a
 * parcel's objects into handle types, driver objects, subparcels and router descriptors, and sends
 * the subparcels first as ParcelTransfer messages of their own. It breaks the route whenever any
 * part cannot go. FitsInTransfer estimates the same layout in advance.
 */
#include "ipc/node/remote_router_link.h"

#include <algorithm>
#include <utility>

#include "ipc/node/message_ids.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/router.h"

namespace pexa {

// Only central links receive the link state. For other types GetRouterLinkState stays null, so the
// lock methods return false or do nothing, and SetSideStable only records its flag.
Ref<RemoteRouterLink> RemoteRouterLink::Create(Ref<NodeLink> node_link, SublinkId sublink,
                                               FragmentRef<RouterLinkState> link_state,
                                               LinkType type, LinkSide side) {
  auto link =
      Ref<RemoteRouterLink>::Adopt(new RemoteRouterLink(std::move(node_link), sublink, type, side));
  if (type == LinkType::kCentral)
    link->SetLinkState(std::move(link_state));
  return link;
}

RemoteRouterLink::RemoteRouterLink(Ref<NodeLink> node_link, SublinkId sublink, LinkType type,
                                   LinkSide side)
    : node_link_(std::move(node_link)), sublink_(sublink), type_(type), side_(side) {}

RemoteRouterLink::~RemoteRouterLink() = default;

// A null or addressable state is published at once. Otherwise only the fragment's descriptor is
// kept, and this method runs again from the buffer-wait callback.
void RemoteRouterLink::SetLinkState(FragmentRef<RouterLinkState> state) {
  if (state.is_null() || state.is_addressable()) {
    // Queued callbacks are swapped out under the lock but run after it is released, so a callback
    // may take mutex_ again (for example through OnLinkStateReady) without deadlocking on the
    // non-reentrant absl::Mutex.
    std::vector<absl::AnyInvocable<void()>> callbacks;
    RouterLinkState* published = state.get();
    {
      absl::MutexLock lock(&mutex_);
      link_state_ = std::move(state);
      // The release store pairs with the acquire load in GetRouterLinkState, so a thread that sees
      // the pointer also sees the state written before it.
      published_state_.store(published, std::memory_order_release);
      callbacks.swap(waiting_);
    }
    for (auto& callback : callbacks)
      callback();
    // SetSideStable may have run before any state existed. Its stored flag is replayed here so the
    // shared state still gets this side's stable bit.
    if (published && side_marked_stable_.load())
      published->SetSideStable(side_);
    return;
  }
  // The state lies in a buffer not mapped here yet: adopt it again once the buffer arrives.
  FragmentDescriptor descriptor = state.fragment().descriptor();
  // The reference is given up and only the descriptor is kept; the callback resolves that
  // descriptor again once the buffer is mapped.
  state.release();
  NodeLinkMemory* memory = node_link_->memory();
  // Capturing a Ref keeps this link alive until the buffer arrives, even if every other holder
  // lets it go.
  memory->WaitForBuffer(descriptor.buffer_id, [self = Ref<RemoteRouterLink>(this), descriptor] {
    FragmentRef<RouterLinkState> resolved = self->node_link_->ResolveLinkStateFragment(descriptor);
    // If the fragment still cannot be addressed, nothing is published, and callbacks queued by
    // OnLinkStateReady keep waiting.
    if (!resolved.is_addressable())
      return;
    self->SetLinkState(std::move(resolved));
    // Work that stalled for lack of link state is retried by flushing the router with a forced
    // bypass attempt.
    if (Ref<Router> router = self->node_link_->FindRouter(self->sublink_))
      router->Flush(Router::FlushBehavior::kForceProxyBypassAttempt);
  });
}

// Returns null until SetLinkState publishes a state, and always returns null on non-central links.
RouterLinkState* RemoteRouterLink::GetRouterLinkState() const {
  return published_state_.load(std::memory_order_acquire);
}

// The check and the queueing happen under the same mutex that SetLinkState holds while publishing
// and swapping out waiting_. A callback is therefore either queued before that swap or finds the
// pointer already set, and is never lost.
void RemoteRouterLink::OnLinkStateReady(absl::AnyInvocable<void()> callback) {
  {
    absl::MutexLock lock(&mutex_);
    if (!published_state_.load()) {
      waiting_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

// The peer router lives on another node, so there is never a local peer.
Ref<Router> RemoteRouterLink::GetLocalPeerRouter() {
  return nullptr;
}

// Allocating from this node link's memory lets TransmitParcel pass the data by fragment descriptor
// instead of copying it inline.
void RemoteRouterLink::ReserveParcelData(size_t num_bytes, bool allow_partial, Parcel& parcel) {
  parcel.AllocateData(num_bytes, allow_partial, node_link_->memory());
}

// Sums the main message's size: header, params, data bytes, four bytes per handle type, 96 per
// portal descriptor, 8 per driver object, plus each driver object's serialized bytes. Subparcels
// and application objects travel in messages of their own, so they are checked recursively instead
// of being added here.
bool RemoteRouterLink::FitsInTransfer(size_t num_bytes, const std::vector<APIObject*>& objects,
                                      const DriverObject& transport) {
  // Rejects at once any parcel whose data, or whose handle-type array at four bytes per object,
  // alone exceeds the limit.
  if (num_bytes > kMaxMessageSize || objects.size() > kMaxMessageSize / 4)
    return false;
  uint64_t size = kMessageHeaderSize + sizeof(ParcelTransferParams) + ArrayBytes(1, num_bytes) +
                  ArrayBytes(4, objects.size());
  uint64_t portals = 0, driver_objects = 0;
  for (APIObject* object : objects) {
    // Portals are not boxes; they are counted here for their descriptors, and the next check skips
    // them.
    if (object != nullptr && object->kind() == APIObject::kPortal)
      ++portals;
    if (object == nullptr || object->kind() != APIObject::kBox)
      continue;
    auto* box = static_cast<Box*>(object);
    switch (box->holds()) {
      case Box::Holds::kDriverObject: {
        ++driver_objects;
        size_t bytes = 0, handles = 0;
        // Clamping to kMaxMessageSize + 1 makes any huge reported size fail the final check
        // without letting size grow unbounded. When the dimensions cannot be obtained, only the
        // 8-byte entry is counted.
        if (box->driver_object().GetSerializedDimensions(transport, &bytes, &handles))
          size += ArrayBytes(1, std::min<uint64_t>(bytes, kMaxMessageSize + 1));
        break;
      }
      case Box::Holds::kSubparcel: {
        Parcel* sub = box->subparcel() ? box->subparcel()->parcel() : nullptr;
        if (sub == nullptr)
          break;
        std::vector<APIObject*> sub_objects;
        // Only objects from objects_begin onward are sent, matching the range TransmitParcel
        // walks.
        for (size_t i = sub->objects_begin(); i < sub->objects().size(); ++i)
          sub_objects.push_back(sub->objects()[i].get());
        if (!FitsInTransfer(sub->data_size(), sub_objects, transport))
          return false;
        break;
      }
      case Box::Holds::kApplicationObject: {
        // Serialized only when it leaves; its serializer tells the size it will take.
        const ApplicationObject& value = box->application_object();
        size_t bytes = 0, handles = 0;
        // The serializer is queried with no buffers. Only kResultResourceExhausted reports a size;
        // any other result, or a missing serializer, leaves the value uncounted here.
        if (value.serializer == nullptr ||
            value.serializer(value.value, 0, nullptr, nullptr, &bytes, nullptr, &handles) !=
                kResultResourceExhausted) {
          break;
        }
        // The value's handles are modeled as null objects, which add handle-type entries but no
        // portal or driver-object entries.
        if (handles > kMaxMessageSize / 4 ||
            !FitsInTransfer(bytes, std::vector<APIObject*>(handles, nullptr), transport)) {
          return false;
        }
        break;
      }
      default:
        break;
    }
  }
  // For example, two portals and one driver object add ArrayBytes(96, 2) + ArrayBytes(8, 1).
  size += ArrayBytes(96, portals) + ArrayBytes(8, driver_objects);
  return size <= kMaxMessageSize;
}

template <typename P>
void RemoteRouterLink::Send(P& params) {
  // Stamping sublink_ into every message routes it to this link's counterpart router on the other
  // node.
  Message m(P::kId);
  params.sublink = sublink_;
  m.SetParams(params);
  node_link_->Transmit(m);
}

bool RemoteRouterLink::HasRoomForParcel(size_t num_bytes) {
  return node_link_->transport()->HasRoomFor(num_bytes);
}

// Handle type codes follow the object order: 0 means a portal, 1 a driver object carried inline, 2
// a driver object relayed in a separate message, and 3 a subparcel.
bool RemoteRouterLink::TransmitParcel(std::unique_ptr<Parcel> parcel) {
  const DriverObject& transport = node_link_->transport()->driver_object();
  std::vector<Ref<APIObject>>& objects = parcel->objects();
  const size_t begin = parcel->objects_begin();
  std::vector<uint32_t> handle_types;
  std::vector<DriverObject> driver_objects;
  std::vector<std::unique_ptr<Parcel>> subparcels;
  std::vector<Ref<Router>> routers;
  bool relay_driver_objects = false;
  for (size_t i = begin; i < objects.size(); ++i) {
    APIObject* object = objects[i].get();
    if (object != nullptr && object->kind() == APIObject::kPortal) {
      handle_types.push_back(0);
      continue;
    }
    if (object == nullptr || object->kind() != APIObject::kBox)
      return BreakRouteForUnsendableParcel();
    auto* box = static_cast<Box*>(object);
    switch (box->holds()) {
      case Box::Holds::kDriverObject: {
        // The driver object is taken out of its box. If any one of them cannot travel on this
        // transport, all of them are relayed.
        DriverObject d = box->TakeDriverObject();
        if (!d.CanTransmitOn(transport))
          relay_driver_objects = true;
        driver_objects.push_back(std::move(d));
        handle_types.push_back(1);
        break;
      }
      case Box::Holds::kSubparcel: {
        Ref<ParcelWrapper> wrapper = box->TakeSubparcel();
        std::unique_ptr<Parcel> sub = wrapper ? wrapper->TakeParcel() : nullptr;
        // A box without a parcel still sends an empty subparcel, so the indexes and count stay
        // consistent.
        if (!sub)
          sub = std::make_unique<Parcel>();
        subparcels.push_back(std::move(sub));
        handle_types.push_back(3);
        break;
      }
      case Box::Holds::kApplicationObject: {
        // The value travels as a subparcel of its own. One that cannot be serialized (also
        // when its serializer fails after the size query) sends nothing of the parcel.
        const ApplicationObject& value = box->application_object();
        if (!value.IsSerializable())
          return BreakRouteForUnsendableParcel();
        Ref<ParcelWrapper> wrapper = value.SerializeToSubparcel(node_link_->memory());
        if (!wrapper)
          return BreakRouteForUnsendableParcel();
        subparcels.push_back(wrapper->TakeParcel());
        handle_types.push_back(3);
        break;
      }
      default:
        return BreakRouteForUnsendableParcel();  // an empty box has nothing to carry
    }
  }
  // Relaying is all-or-nothing: every driver object is marked type 2, not only those that failed
  // CanTransmitOn.
  if (relay_driver_objects) {
    for (uint32_t& type : handle_types) {
      if (type == 1)
        type = 2;
    }
  }

  uint64_t count = parcel->num_subparcels();
  uint64_t index = parcel->subparcel_index();
  // Index 0 marks a top-level parcel. Its subparcels go first with the same sequence number,
  // indexes 1..n and count n + 1. With two subparcels, they are sent as indexes 1 and 2 with count
  // 3, and this message follows as index 0 with count 3.
  if (index == 0) {
    count = subparcels.size() + 1;
    for (size_t k = 0; k < subparcels.size(); ++k) {
      subparcels[k]->set_sequence_number(parcel->sequence_number());
      subparcels[k]->set_num_subparcels(count);
      subparcels[k]->set_subparcel_index(k + 1);
      // A failing recursive call has already broken the route, so this call just returns false.
      if (!TransmitParcel(std::move(subparcels[k])))
        return false;
    }
  }

  Message m(kParcelTransfer);
  ParcelTransferParams p;
  p.sublink = sublink_;
  p.sequence_number = parcel->sequence_number();
  p.subparcel_index = static_cast<uint32_t>(index);
  p.num_subparcels = static_cast<uint32_t>(count);
  // Data in this link's memory goes by reference: the block is the peer's from the moment the
  // message may reach it (the peer may free it, and it may come back in another parcel before
  // Transmit returns), so it leaves this node's ledger first; when the message cannot be sent
  // it is taken back and freed.
  Fragment handed_over;
  if (parcel->has_data_fragment_in(node_link_->memory())) {
    handed_over = parcel->ReleaseDataFragment();
    node_link_->memory()->ForgetDataFragment(handed_over);
    p.data_fragment = handed_over.descriptor();
  } else {
    p.data = AddArray<1>(m, parcel->data(), parcel->data_size());
  }
  p.handle_types = AddArray<4>(m, handle_types.data(), handle_types.size());
  // Each portal moves to the other node: its router fills a descriptor now and becomes a
  // proxy once the message is out. The parcel lets go of it without closing it.
  std::vector<RouterTransferDescriptor> descriptors;
  for (size_t i = begin; i < objects.size(); ++i) {
    if (!objects[i] || objects[i]->kind() != APIObject::kPortal)
      continue;
    // The Ref is taken before reset so the router outlives the parcel's reference while its
    // descriptor is built and it is moved.
    routers.push_back(Ref<Router>(static_cast<Router*>(objects[i].get())));
    objects[i].reset();
    RouterTransferDescriptor d{};
    routers.back()->Serialize(*node_link_, d);
    descriptors.push_back(d);
  }
  // The 96 checked here is the same per-portal size FitsInTransfer counts.
  static_assert(sizeof(RouterTransferDescriptor) == 96, "the declared element size");
  p.router_descriptors = AddArray<96>(m, descriptors.data(), descriptors.size());
  bool sent = true;
  // Relayed driver objects go first, in their own message with the same sequence number. If that
  // send fails, the short-circuit below keeps the parcel message from going.
  if (relay_driver_objects && !driver_objects.empty()) {
    Message objects_message(kParcelDriverObjects);
    ParcelDriverObjectsParams objects_params;
    objects_params.sublink = sublink_;
    objects_params.sequence_number = p.sequence_number;
    objects_params.driver_objects =
        AddObjects(objects_message, driver_objects.data(), driver_objects.size());
    objects_message.SetParams(objects_params);
    sent = node_link_->Transmit(objects_message) == kResultOk;
  } else if (!driver_objects.empty()) {
    p.driver_objects = AddObjects(m, driver_objects.data(), driver_objects.size());
  }
  m.SetParams(p);
  sent = sent && node_link_->Transmit(m) == kResultOk;
  // The fragment is freed only when AdoptDataFragment takes it back into this node's ledger.
  if (!sent && !handed_over.is_null() && node_link_->memory()->AdoptDataFragment(handed_over))
    node_link_->memory()->FreeDataFragment(handed_over);
  // A portal in a parcel that did not go is as good as released: its route ends.
  for (size_t k = 0; k < routers.size(); ++k) {
    // Each router becomes a proxy only after a successful send; otherwise its move is abandoned
    // with the same descriptor it filled.
    if (sent) {
      routers[k]->BecomeProxy(*node_link_, descriptors[k]);
    } else {
      routers[k]->AbandonMove(*node_link_, descriptors[k]);
    }
  }
  // A parcel that did not go leaves a gap no later parcel can pass: the route breaks instead,
  // so both ends see the peer closed after the parcels before it.
  return sent || BreakRouteForUnsendableParcel();
}

// Always returns false, so callers can return its result directly.
bool RemoteRouterLink::BreakRouteForUnsendableParcel() {
  // The other side hears it over this link even when its router has already let the link
  // go (a decaying link is retired once its last parcel is collected).
  TransmitRouteDisconnected();
  if (Ref<Router> router = node_link_->FindRouter(sublink_)) {
    // A peripheral inward link is reported as inward; every other type, central included, is
    // reported as outward.
    router->OnRouteDisconnection(type_ == LinkType::kPeripheralInward
                                     ? LinkType::kPeripheralInward
                                     : LinkType::kPeripheralOutward);
  }
  return false;
}

void RemoteRouterLink::TransmitRouteClosure(SequenceNumber sequence_length) {
  RouteClosureParams p;
  p.sequence_length = sequence_length;
  Send(p);
}

void RemoteRouterLink::TransmitRouteDisconnected() {
  RouteDisconnectionParams p;
  Send(p);
}

// The flag is stored before the state is read, so SetLinkState can replay it if the state is
// published later.
void RemoteRouterLink::SetSideStable() {
  side_marked_stable_.store(true);
  if (RouterLinkState* state = GetRouterLinkState())
    state->SetSideStable(side_);
}

// The lock is taken for this side, and the node allowed to request a bypass is recorded;
// MayNodeRequestBypass checks that record.
bool RemoteRouterLink::TryBypassLock(const NodeName& bypass_request_source) {
  RouterLinkState* state = GetRouterLinkState();
  if (!state || !state->TryLock(side_))
    return false;
  state->SetAllowedBypassRequestSource(bypass_request_source);
  return true;
}

bool RemoteRouterLink::TryClosureLock() {
  RouterLinkState* state = GetRouterLinkState();
  return state && state->TryLock(side_);
}

void RemoteRouterLink::Unlock() {
  if (RouterLinkState* state = GetRouterLinkState())
    state->Unlock(side_);
}

bool RemoteRouterLink::WakeWaitingOtherSide() {
  RouterLinkState* state = GetRouterLinkState();
  // The flush is sent only when this call cleared the other side's waiting bit, so one wait
  // triggers at most one message.
  if (!state || !state->ResetWaitingBit(Opposite(side_)))
    return false;
  RouterFlushParams p;
  Send(p);
  return true;
}

bool RemoteRouterLink::MayNodeRequestBypass(const NodeName& name) {
  RouterLinkState* state = GetRouterLinkState();
  if (!state)
    return false;
  uint32_t other_lock =
      side_ == LinkSide::kA ? RouterLinkState::kLockedBySideB : RouterLinkState::kLockedBySideA;
  // True only while the other side holds the lock and has named exactly this node.
  return (state->status.load() & other_lock) && state->GetAllowedBypassRequestSource() == name;
}

void RemoteRouterLink::RequestPeerBypass(const NodeName& target_node, SublinkId target_sublink) {
  PeerBypassRequestParams p;
  p.target_node = target_node;
  p.target_sublink = target_sublink;
  Send(p);
}

void RemoteRouterLink::EndProxying(SequenceNumber inbound_length, SequenceNumber outbound_length) {
  ProxyingEndParams p;
  p.inbound_length = inbound_length;
  p.outbound_length = outbound_length;
  Send(p);
}

void RemoteRouterLink::AnnounceProxyStop(SequenceNumber inbound_length) {
  ProxyStopNoticeParams p;
  p.inbound_length = inbound_length;
  Send(p);
}

void RemoteRouterLink::BypassPeerWithNewLink(SublinkId new_sublink,
                                             FragmentRef<RouterLinkState> new_link_state,
                                             SequenceNumber inbound_length) {
  PeerBypassWithLinkParams p;
  p.new_sublink = new_sublink;
  // The reference is given up here; only the descriptor crosses to the other node.
  p.new_link_state = new_link_state.release().descriptor();
  p.inbound_length = inbound_length;
  Send(p);
}

void RemoteRouterLink::EndProxyingToLocalPeer(SequenceNumber outbound_length) {
  LocalPeerProxyingEndParams p;
  p.outbound_length = outbound_length;
  Send(p);
}

void RemoteRouterLink::Deactivate() {
  node_link_->UnbindSublink(sublink_);
}

std::string RemoteRouterLink::Describe() const {
  return std::string(LinkTypeText(type_)) + " link from " +
         node_link_->local_node_name().ToString() + " to " +
         node_link_->remote_node_name().ToString() + " via sublink " + IdText(sublink_);
}

}  // namespace pexa
