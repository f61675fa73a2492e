// What a NodeLink does with each node message its transport delivers once the handshake is
// over: the sender check, the fields, and the call into the node, the link memory, the
// registries or the routers. False rejects the message (the driver then drops the link).
#include <cstring>
#include <utility>
#include <vector>

#include "ipc/node/message_ids.h"
#include "ipc/node/node.h"
#include "ipc/node/node_connector.h"
#include "ipc/node/node_link.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/schedule_probe.h"

namespace pexa {
// Runs the schedule probe once per message before any handler, then routes by id. Each handler's
// result is passed straight back, so false from any of them rejects the message. Handshake ids are
// refused here because the link is already up, while ids with no case pass as handled.
bool NodeLink::DispatchMessage(Message& m) {
  ScheduleProbe(SchedulePoint::kHandlerEntry);
  switch (m.id()) {
    case kReferNode:
      return OnReferNode(m);
    case kReferralAccepted:
      return OnReferralAccepted(m);
    case kReferralRejected:
      return OnReferralRejected(m);
    case kIntroductionRequest:
      return OnIntroductionRequest(m);
    case kIntroduction:
      return OnIntroduction(m);
    case kIntroductionRefused:
      return OnIntroductionRefused(m);
    case kIndirectIntroductionRequest:
      return OnIndirectIntroductionRequest(m);
    case kShareBlockBuffer:
      return OnShareBlockBuffer(m);
    case kParcelTransfer:
      return OnParcelTransfer(m);
    case kParcelDriverObjects:
      return OnParcelDriverObjects(m);
    case kRouteClosure:
      return OnRouteClosure(m);
    case kRouteDisconnection:
      return OnRouteDisconnection(m);
    case kPeerBypassRequest:
      return OnPeerBypassRequest(m);
    case kBypassLinkOffer:
      return OnBypassLinkOffer(m);
    case kProxyingEnd:
      return OnProxyingEnd(m);
    case kProxyStopNotice:
      return OnProxyStopNotice(m);
    case kPeerBypassWithLink:
      return OnPeerBypassWithLink(m);
    case kLocalPeerProxyingEnd:
      return OnLocalPeerProxyingEnd(m);
    case kRouterFlush:
      return OnRouterFlush(m);
    case kMemoryRequest:
      return OnMemoryRequest(m);
    case kMemoryGrant:
      return OnMemoryGrant(m);
    case kRelayRequest:
      return OnRelayRequest(m);
    case kRelayedDelivery:
      return OnRelayedDelivery(m);
    case kConnectFromBroker:
    case kConnectToBroker:
    case kConnectAsReferredNode:
    case kWelcomeReferredNode:
    case kConnectBrokers:
      return false;  // the handshake is over on an established link
    default:
      return true;  // ids outside the table are ignored
  }
}

bool NodeLink::OnReferNode(Message& m) {
  // Accepted only on the broker's end of a link to a non-broker: the referring node asks this
  // broker to bring in a new node.
  if (IsRemoteBroker() || !IsLocalBroker())
    return false;
  const auto p = m.GetParams<ReferNodeParams>();
  DriverObject transport = TakeObject(m, p.transport);
  if (!transport.is_valid())
    return false;
  const uint64_t referral_id = p.referral_id;
  const uint32_t num_portals = p.num_initial_portals;
  // Referrals that never complete count against the bounds: past them the link pauses.
  Holding holding = HoldReferral();
  // Two fresh primary buffers: one for the new node's link to this broker, one for its link to the
  // referrer; both go to HandleReferral together with the transport.
  DriverMemoryWithMapping with_broker = NodeLinkMemory::CreatePrimaryBuffer(node_->driver());
  DriverMemoryWithMapping with_referrer = NodeLinkMemory::CreatePrimaryBuffer(node_->driver());
  // Running out of driver memory does not reject the referrer's message: it gets ReferralRejected
  // with the same id, and this link stays up (true).
  if (!with_broker.is_valid() || !with_referrer.is_valid()) {
    Message rejected(kReferralRejected);
    ReferralRejectedParams answer;
    answer.referral_id = referral_id;
    rejected.SetParams(answer);
    Transmit(rejected);
    return true;
  }
  auto wrapped = Ref<DriverTransport>::Adopt(new DriverTransport(std::move(transport)));
  return NodeConnector::HandleReferral(node_, referral_id, num_portals, Ref<NodeLink>(this),
                                       std::move(wrapped), std::move(with_broker),
                                       std::move(with_referrer), std::move(holding));
}

bool NodeLink::OnReferralAccepted(Message& m) {
  // Only the broker answers referrals. The pending callback is removed under the lock before
  // anything else, so each id is answered at most once, and a repeated or unknown id rejects the
  // message.
  if (!IsRemoteBroker())
    return false;
  const auto p = m.GetParams<ReferralAcceptedParams>();
  ReferralCallback callback;
  {
    absl::MutexLock lock(&mutex_);
    auto it = referrals_.find(p.referral_id);
    if (it == referrals_.end())
      return false;
    callback = std::move(it->second);
    referrals_.erase(it);
  }
  DriverObject transport = TakeObject(m, p.transport);
  DriverMemoryMapping mapping = DriverMemory(TakeObject(m, p.buffer)).Map();
  Features features = ReadFeatures(m, p.features);
  Ref<NodeLinkMemory> memory;
  // A missing transport or an unmappable buffer still completes the referral, as a failure: the
  // callback gets null and 0, and the link stays.
  if (transport.is_valid() && mapping.is_valid())
    memory = NodeLinkMemory::Create(node_, LinkSide::kA, features, std::move(mapping));
  if (!memory) {
    callback(nullptr, 0);
    return true;
  }
  // The new link is side A with the referred node as its remote; the callback receives it before
  // Activate is called on it.
  Ref<NodeLink> link = CreateDetached(
      node_, LinkSide::kA, local_node_name_, p.referred_name, NodeType::kNonBroker, 0, features,
      Ref<DriverTransport>::Adopt(new DriverTransport(std::move(transport))), std::move(memory));
  callback(link, p.num_initial_portals);
  link->Activate();
  return true;
}

bool NodeLink::OnReferralRejected(Message& m) {
  // Same lookup as OnReferralAccepted: the entry is taken out under the lock, and the callback
  // runs after the lock is released.
  if (!IsRemoteBroker())
    return false;
  ReferralCallback callback;
  {
    absl::MutexLock lock(&mutex_);
    auto it = referrals_.find(m.GetParams<ReferralRejectedParams>().referral_id);
    if (it == referrals_.end())
      return false;
    callback = std::move(it->second);
    referrals_.erase(it);
  }
  callback(nullptr, 0);
  return true;
}

bool NodeLink::OnIntroductionRequest(Message& m) {
  if (!IsLocalBroker())
    return false;
  node_->HandleIntroductionRequest(*this, m.GetParams<IntroductionRequestParams>().name);
  return true;
}

bool NodeLink::OnIntroduction(Message& m) {
  // Every failure below (unmappable buffer, bad transport, memory refused) rejects the broker's
  // message instead of reporting to the node.
  if (!IsRemoteBroker())
    return false;
  const auto p = m.GetParams<IntroductionParams>();
  DriverMemoryMapping mapping = DriverMemory(TakeObject(m, p.buffer)).Map();
  if (!mapping.is_valid())
    return false;
  Features features = ReadFeatures(m, p.features);
  DriverObject transport = TakeObject(m, p.transport);
  if (!transport.is_valid())
    return false;
  // The broker chooses which side of the new link this node takes; the same side goes to the link
  // memory and to AcceptIntroduction.
  auto side = static_cast<LinkSide>(p.link_side.value);
  Ref<NodeLinkMemory> memory = NodeLinkMemory::Create(node_, side, features, std::move(mapping));
  if (!memory)
    return false;
  node_->AcceptIntroduction(
      *this, p.name, side, static_cast<NodeType>(p.node_type.value), p.protocol_version, features,
      Ref<DriverTransport>::Adopt(new DriverTransport(std::move(transport))), std::move(memory));
  return true;
}

bool NodeLink::OnIntroductionRefused(Message& m) {
  if (!IsRemoteBroker())
    return false;
  node_->HandleIntroductionRefused(*this, m.GetParams<IntroductionRefusedParams>().name);
  return true;
}

bool NodeLink::OnIndirectIntroductionRequest(Message& m) {
  // Served only between two brokers, and only by the side A end of that link.
  if (!IsRemoteBroker() || !IsLocalBroker() || link_side_ != LinkSide::kA)
    return false;
  const auto p = m.GetParams<IndirectIntroductionRequestParams>();
  return node_->HandleIndirectIntroductionRequest(*this, p.target_name, p.source_name);
}

bool NodeLink::OnShareBlockBuffer(Message& m) {
  const auto p = m.GetParams<ShareBlockBufferParams>();
  DriverMemory memory(TakeObject(m, p.memory));
  // A shared buffer is mapped for as long as the link lives: it counts against what the peer
  // may make this process map, before it is mapped.
  const uint64_t size = memory.size();
  {
    absl::MutexLock lock(&mutex_);
    // Written as a subtraction so nothing can overflow: while peer_block_buffer_bytes_ stays at or
    // below kMaxPeerBlockBufferBytes the right side never wraps. The bytes are reserved under the
    // lock before mapping, so two concurrent offers cannot both squeeze under the limit.
    if (size > kMaxPeerBlockBufferBytes - peer_block_buffer_bytes_)
      return false;
    peer_block_buffer_bytes_ += size;
  }
  DriverMemoryMapping mapping = memory.Map();
  if (mapping.is_valid() &&
      memory_->AddBlockBuffer(p.buffer_id, p.block_size, std::move(mapping))) {
    return true;
  }
  // A failed map or a buffer AddBlockBuffer refuses (bad layout, known id) gives the reserved
  // bytes back before the message is rejected.
  absl::MutexLock lock(&mutex_);
  peer_block_buffer_bytes_ -= size;
  return false;
}

bool NodeLink::OnParcelTransfer(Message& m) {
  const auto p = m.GetParams<ParcelTransferParams>();
  const SublinkId sublink = p.sublink;
  const SequenceNumber sequence_number = p.sequence_number;
  const uint32_t subparcel_index = p.subparcel_index;
  const uint32_t num_subparcels = p.num_subparcels;
  const FragmentDescriptor descriptor = p.data_fragment;

  uint32_t num_types = 0, num_descriptors = 0;
  const uint8_t* types = GetArray(m, p.handle_types, &num_types);
  const uint8_t* descriptors = GetArray(m, p.router_descriptors, &num_descriptors);
  // All driver objects attached to the message are taken at once; next_object walks through them
  // in order, one per type 1 handle.
  std::vector<DriverObject> driver_objects = TakeAllObjects(m);
  size_t next_object = 0;
  uint32_t next_descriptor = 0;
  bool failed = false;
  bool awaits_driver_objects = false;
  // One slot per handle type; a type 2 handle leaves its slot null.
  std::vector<Ref<APIObject>> objects(num_types);
  for (uint32_t i = 0; i < num_types; ++i) {
    uint32_t type;
    std::memcpy(&type, types + 4 * i, 4);
    // Handle types, read as 4-byte values through memcpy whatever the alignment: 0 is a router
    // from the next RouterTransferDescriptor, 1 a box around the next attached driver object, 2 a
    // driver object that arrives in a later ParcelDriverObjects message, 3 a box around an empty
    // parcel wrapper; any other value fails.
    switch (type) {
      case 0: {
        if (next_descriptor >= num_descriptors) {
          failed = true;
          break;
        }
        RouterTransferDescriptor d;
        std::memcpy(&d, descriptors + sizeof(d) * next_descriptor++, sizeof(d));
        // A router that cannot be built marks the parcel failed, but the loop goes on; the
        // rejection comes after the parcel is assembled.
        Ref<Router> router = Router::Deserialize(d, *this, sublink);
        if (!router)
          failed = true;
        objects[i] = std::move(router);
        break;
      }
      case 1:
        if (next_object >= driver_objects.size())
          return false;
        objects[i] = Ref<APIObject>::Adopt(new Box(std::move(driver_objects[next_object++])));
        break;
      case 2:
        awaits_driver_objects = true;
        break;
      case 3:
        objects[i] =
            Ref<APIObject>::Adopt(new Box(Ref<ParcelWrapper>::Adopt(new ParcelWrapper(nullptr))));
        break;
      default:
        failed = true;
        break;
    }
  }
  // Example: num_subparcels 3 allows indexes 0 to 2; index 3, or a count above kMaxSubparcels,
  // rejects the message.
  if (num_subparcels > kMaxSubparcels || subparcel_index >= num_subparcels)
    return false;

  auto parcel = std::make_unique<Parcel>(sequence_number);
  parcel->set_num_subparcels(num_subparcels);
  parcel->set_subparcel_index(subparcel_index);
  parcel->SetObjects(std::move(objects));
  parcel->SetEnvelope(m.TakeEnvelope());
  // Every descriptor and every attached driver object must be used exactly once: one left over
  // rejects the message just as one missing does.
  if (failed || next_descriptor != num_descriptors || next_object != driver_objects.size())
    return false;

  // A null descriptor means the bytes travel inside the message; otherwise they sit in the
  // shared-memory block the descriptor names.
  if (descriptor.is_null()) {
    uint32_t size = 0;
    const uint8_t* data = GetArray(m, p.data, &size);
    size_t received_size = 0;
    std::unique_ptr<uint8_t[]> received = m.TakeReceivedData(&received_size);
    // The view stays inside the buffer the message was received into.
    parcel->SetDataFromMessage(std::move(received), received_size, data, data ? size : 0);
  } else {
    Fragment fragment = memory_->GetFragment(descriptor);
    if (fragment.is_null())
      return false;
    // A pending fragment is handed over with the parcel to WaitForParcelFragmentToResolve, which
    // carries on its delivery; awaits_driver_objects goes along so the pairing step is kept.
    if (fragment.is_pending()) {
      return WaitForParcelFragmentToResolve(sublink, std::move(parcel), descriptor,
                                            awaits_driver_objects);
    }
    if (!parcel->AdoptDataFragment(memory_, fragment))
      return false;
  }
  // A type 2 handle means the driver objects come in their own message; the parcel is paired with
  // them instead of being delivered now.
  if (awaits_driver_objects)
    return PairParcelWithDriverObjects(sublink, std::move(parcel));
  return DeliverParcel(sublink, std::move(parcel));
}

bool NodeLink::OnParcelDriverObjects(Message& m) {
  const auto p = m.GetParams<ParcelDriverObjectsParams>();
  // A parcel holding only the boxed driver objects, keyed by sublink and sequence number, for
  // PairDriverObjectsWithParcel to join with its ParcelTransfer.
  auto parcel = std::make_unique<Parcel>(p.sequence_number);
  std::vector<Ref<APIObject>> boxes;
  for (DriverObject& object : TakeAllObjects(m))
    boxes.push_back(Ref<APIObject>::Adopt(new Box(std::move(object))));
  parcel->SetObjects(std::move(boxes));
  return PairDriverObjectsWithParcel(p.sublink, std::move(parcel));
}

bool NodeLink::OnRouteClosure(Message& m) {
  const auto p = m.GetParams<RouteClosureParams>();
  std::optional<Sublink> sublink = FindSublink(p.sublink);
  // A sublink not known here is ignored rather than rejected; the router lookups in the handlers
  // below do the same.
  if (!sublink)
    return true;
  return sublink->receiver->OnRouteClosure(sublink->router_link->GetLinkType(), p.sequence_length);
}

bool NodeLink::OnRouteDisconnection(Message& m) {
  std::optional<Sublink> sublink = FindSublink(m.GetParams<RouteDisconnectionParams>().sublink);
  if (!sublink)
    return true;
  return sublink->receiver->OnRouteDisconnection(sublink->router_link->GetLinkType());
}

bool NodeLink::OnPeerBypassRequest(Message& m) {
  const auto p = m.GetParams<PeerBypassRequestParams>();
  std::optional<Sublink> sublink = FindSublink(p.sublink);
  if (!sublink)
    return true;
  return sublink->receiver->BypassPeer(*sublink->router_link, p.target_node, p.target_sublink);
}

bool NodeLink::OnBypassLinkOffer(Message& m) {
  const auto p = m.GetParams<BypassLinkOfferParams>();
  // The offering node bypasses a proxy at the word of the proxy's node, which it cannot check:
  // a route here that is not there, or that refuses the offer, is not the offering node's
  // doing. Its new sublink is answered with route disconnection, so the offering router does
  // not wait on it, and this link stays.
  bool handled = false;  // by a route here, which answers over its own links
  // The bypassed route is looked up on this node's link to the bypassed node, not on this link.
  if (Ref<NodeLink> link = node_->GetLink(p.bypassed_node)) {
    if (Ref<Router> router = link->FindRouter(p.bypassed_sublink)) {
      FragmentRef<RouterLinkState> state = ResolveLinkStateFragment(p.new_link_state);
      // A link state that cannot be resolved rejects the whole message, while every other failure
      // here only disconnects the new sublink.
      if (state.is_null())
        return false;
      handled = router->AdoptBypassLink(*this, p.new_sublink, std::move(state), p.inbound_length);
    }
  }
  if (!handled) {
    Message disconnection(kRouteDisconnection);
    RouteDisconnectionParams d;
    d.sublink = p.new_sublink;
    disconnection.SetParams(d);
    Transmit(disconnection);
  }
  return true;
}

bool NodeLink::OnProxyingEnd(Message& m) {
  const auto p = m.GetParams<ProxyingEndParams>();
  Ref<Router> router = FindRouter(p.sublink);
  if (!router)
    return true;
  return router->OnProxyingEnd(p.inbound_length, p.outbound_length);
}

bool NodeLink::OnProxyStopNotice(Message& m) {
  const auto p = m.GetParams<ProxyStopNoticeParams>();
  Ref<Router> router = FindRouter(p.sublink);
  if (!router)
    return true;
  return router->OnProxyStopNotice(p.inbound_length);
}

bool NodeLink::OnPeerBypassWithLink(Message& m) {
  const auto p = m.GetParams<PeerBypassWithLinkParams>();
  Ref<Router> router = FindRouter(p.sublink);
  if (!router)
    return true;
  FragmentRef<RouterLinkState> state = ResolveLinkStateFragment(p.new_link_state);
  // As in OnBypassLinkOffer, an unresolvable link state rejects the message.
  if (state.is_null())
    return false;
  return router->AdoptBypassLink(*this, p.new_sublink, std::move(state), p.inbound_length);
}

bool NodeLink::OnLocalPeerProxyingEnd(Message& m) {
  const auto p = m.GetParams<LocalPeerProxyingEndParams>();
  Ref<Router> router = FindRouter(p.sublink);
  if (!router)
    return true;
  return router->OnLocalPeerProxyingEnd(p.outbound_length);
}

bool NodeLink::OnRouterFlush(Message& m) {
  // A missing router is ignored; a found one is flushed with a forced proxy bypass attempt.
  if (Ref<Router> router = FindRouter(m.GetParams<RouterFlushParams>().sublink))
    router->Flush(Router::FlushBehavior::kForceProxyBypassAttempt);
  return true;
}

bool NodeLink::OnMemoryRequest(Message& m) {
  const uint32_t size = m.GetParams<MemoryRequestParams>().size;
  if (size == 0)
    return false;
  // Only a broker allocates, only for the non-brokers it serves, and only so much.
  if (!IsLocalBroker() || IsRemoteBroker() || size > kMaxMemoryRequest)
    return false;
  {
    absl::MutexLock lock(&mutex_);
    // memory_granted_ sums every grant on this link; the new size is checked and added under one
    // lock, so concurrent requests cannot pass the limit together.
    if (memory_granted_ + size > kMaxMemoryGrantedPerLink)
      return false;
    memory_granted_ += size;
  }
  DriverMemory memory = DriverMemory::Allocate(node_->driver(), size);
  Message grant(kMemoryGrant);
  MemoryGrantParams p;
  // The granted size repeats the requested one, which the requester uses to find its waiting
  // callback.
  p.size = size;
  p.memory = AddObject(grant, std::move(memory.object()));
  grant.SetParams(p);
  Transmit(grant);
  return true;
}

bool NodeLink::OnMemoryGrant(Message& m) {
  const auto p = m.GetParams<MemoryGrantParams>();
  DriverMemory memory(TakeObject(m, p.memory));
  const uint32_t size = p.size;
  MemoryCallback callback;
  {
    absl::MutexLock lock(&mutex_);
    // Pending requests are grouped by size and served oldest first: two waiting requests of 4096
    // bytes get grants in the order they were made. A grant whose size nothing waits for rejects
    // the message.
    auto it = memory_requests_.find(size);
    if (it == memory_requests_.end())
      return false;
    callback = std::move(it->second.front());
    it->second.erase(it->second.begin());
    if (it->second.empty())
      memory_requests_.erase(it);
  }
  // Runs after the lock is released.
  callback(std::move(memory));
  return true;
}

bool NodeLink::OnRelayRequest(Message& m) {
  if (!IsLocalBroker())
    return false;
  // The source of the relayed message is this link's remote node name, taken from the link and not
  // from the message.
  return node_->RelayMessage(remote_node_name_, m);
}

bool NodeLink::OnRelayedDelivery(Message& m) {
  if (!IsRemoteBroker())
    return false;
  return node_->DeliverRelayedMessage(m);
}

bool NodeLink::HandleRelayedDelivery(Message& delivery) {
  uint32_t size = 0;
  const uint8_t* inner =
      GetArray(delivery, delivery.GetParams<RelayedDeliveryParams>().message, &size);
  if (inner == nullptr || size < kMessageHeaderSize)
    return false;
  // Byte 2 of the inner header holds its message id. Only ShareBlockBuffer and ParcelDriverObjects
  // are taken from a relay; any other id is dropped and counted as handled.
  uint8_t id = inner[2];
  if (id != kShareBlockBuffer && id != kParcelDriverObjects)
    return true;
  // The driver objects attached to the outer delivery are given to the inner message as it is
  // rebuilt.
  std::vector<DriverObject> objects = TakeAllObjects(delivery);
  Message message;
  if (!message.DeserializeFromRelay(*FindMessageType(id), inner, size, objects.data(),
                                    objects.size())) {
    return false;
  }
  // The rebuilt message goes through the same handler as a direct one, with the same checks and
  // limits.
  return id == kShareBlockBuffer ? OnShareBlockBuffer(message) : OnParcelDriverObjects(message);
}

}  // namespace pexa
