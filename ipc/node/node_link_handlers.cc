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

namespace pexa {
namespace {

template <typename T>
T ReadHandlerField(const Message& m, uint32_t offset) {
  T value{};
  m.ReadParam(offset, &value, sizeof(T));
  return value;
}

// The first element of the feature array at `offset`; 0 when the field is absent or empty.
Features ReadHandlerFeatures(const Message& m, uint32_t offset) {
  uint32_t array = 0;
  if (!m.ReadParam(offset, &array, 4) || array == 0)
    return 0;
  uint32_t count = 0;
  const uint8_t* elements = m.GetArray(array, &count);
  if (elements == nullptr || count == 0)
    return 0;
  Features features;
  std::memcpy(&features, elements, 8);
  return features;
}

DriverObject TakeObject(Message& m, uint32_t offset) {
  return m.TakeDriverObject(ReadHandlerField<uint32_t>(m, offset));
}

std::vector<DriverObject> TakeAllObjects(Message& m) {
  std::vector<DriverObject> objects;
  for (size_t i = 0; i < m.num_driver_objects(); ++i)
    objects.push_back(m.TakeDriverObject(static_cast<uint32_t>(i)));
  return objects;
}

}  // namespace

bool NodeLink::DispatchMessage(Message& m) {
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
  if (IsRemoteBroker() || !IsLocalBroker())
    return false;
  DriverObject transport = TakeObject(m, 20);
  if (!transport.is_valid())
    return false;
  uint64_t referral_id = ReadHandlerField<uint64_t>(m, 8);
  uint32_t num_portals = ReadHandlerField<uint32_t>(m, 16);
  Holding holding = TryHoldReferral();  // referrals that never complete are bounded
  if (!holding)
    return false;
  DriverMemoryWithMapping with_broker = NodeLinkMemory::CreatePrimaryBuffer(node_->driver());
  DriverMemoryWithMapping with_referrer = NodeLinkMemory::CreatePrimaryBuffer(node_->driver());
  if (!with_broker.is_valid() || !with_referrer.is_valid()) {
    Message rejected(kReferralRejected);
    rejected.WriteParam(8, &referral_id, 8);
    Transmit(rejected);
    return true;
  }
  auto wrapped = Ref<DriverTransport>::Adopt(new DriverTransport(std::move(transport)));
  return NodeConnector::HandleReferral(node_, referral_id, num_portals, Ref<NodeLink>(this),
                                       std::move(wrapped), std::move(with_broker),
                                       std::move(with_referrer), std::move(holding));
}

bool NodeLink::OnReferralAccepted(Message& m) {
  if (!IsRemoteBroker())
    return false;
  uint64_t referral_id = ReadHandlerField<uint64_t>(m, 8);
  ReferralCallback callback;
  {
    absl::MutexLock lock(&mutex_);
    auto it = referrals_.find(referral_id);
    if (it == referrals_.end())
      return false;
    callback = std::move(it->second);
    referrals_.erase(it);
  }
  DriverObject transport = TakeObject(m, 40);
  DriverMemoryMapping mapping = DriverMemory(TakeObject(m, 44)).Map();
  Features features = ReadHandlerFeatures(m, 48);
  Ref<NodeLinkMemory> memory;
  if (transport.is_valid() && mapping.is_valid())
    memory = NodeLinkMemory::Create(node_, LinkSide::kA, features, std::move(mapping));
  if (!memory) {
    callback(nullptr, 0);
    return true;
  }
  Ref<NodeLink> link = CreateDetached(
      node_, LinkSide::kA, local_node_name_, ReadHandlerField<NodeName>(m, 24),
      NodeType::kNonBroker, 0, features,
      Ref<DriverTransport>::Adopt(new DriverTransport(std::move(transport))), std::move(memory));
  callback(link, ReadHandlerField<uint32_t>(m, 20));
  link->Activate();
  return true;
}

bool NodeLink::OnReferralRejected(Message& m) {
  if (!IsRemoteBroker())
    return false;
  ReferralCallback callback;
  {
    absl::MutexLock lock(&mutex_);
    auto it = referrals_.find(ReadHandlerField<uint64_t>(m, 8));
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
  node_->HandleIntroductionRequest(*this, ReadHandlerField<NodeName>(m, 8));
  return true;
}

bool NodeLink::OnIntroduction(Message& m) {
  if (!IsRemoteBroker())
    return false;
  DriverMemoryMapping mapping = DriverMemory(TakeObject(m, 36)).Map();
  if (!mapping.is_valid())
    return false;
  Features features = ReadHandlerFeatures(m, 40);
  DriverObject transport = TakeObject(m, 32);
  if (!transport.is_valid())
    return false;
  auto side = static_cast<LinkSide>(ReadHandlerField<uint8_t>(m, 24));
  Ref<NodeLinkMemory> memory = NodeLinkMemory::Create(node_, side, features, std::move(mapping));
  if (!memory)
    return false;
  node_->AcceptIntroduction(*this, ReadHandlerField<NodeName>(m, 8), side,
                            static_cast<NodeType>(ReadHandlerField<uint8_t>(m, 25)),
                            ReadHandlerField<uint32_t>(m, 28), features,
                            Ref<DriverTransport>::Adopt(new DriverTransport(std::move(transport))),
                            std::move(memory));
  return true;
}

bool NodeLink::OnIntroductionRefused(Message& m) {
  if (!IsRemoteBroker())
    return false;
  node_->HandleIntroductionRefused(*this, ReadHandlerField<NodeName>(m, 8));
  return true;
}

bool NodeLink::OnIndirectIntroductionRequest(Message& m) {
  if (!IsRemoteBroker() || !IsLocalBroker() || link_side_ != LinkSide::kA)
    return false;
  return node_->HandleIndirectIntroductionRequest(*this, ReadHandlerField<NodeName>(m, 24),
                                                  ReadHandlerField<NodeName>(m, 8));
}

bool NodeLink::OnShareBlockBuffer(Message& m) {
  DriverMemoryMapping mapping = DriverMemory(TakeObject(m, 20)).Map();
  if (!mapping.is_valid())
    return false;
  return memory_->AddBlockBuffer(ReadHandlerField<uint64_t>(m, 8),
                                 ReadHandlerField<uint32_t>(m, 16), std::move(mapping));
}

bool NodeLink::OnParcelTransfer(Message& m) {
  const SublinkId sublink = ReadHandlerField<uint64_t>(m, 8);
  const SequenceNumber sequence_number = ReadHandlerField<uint64_t>(m, 16);
  const uint32_t subparcel_index = ReadHandlerField<uint32_t>(m, 24);
  const uint32_t num_subparcels = ReadHandlerField<uint32_t>(m, 28);
  const FragmentDescriptor descriptor = ReadHandlerField<FragmentDescriptor>(m, 32);

  uint32_t num_types = 0, num_descriptors = 0;
  const uint8_t* types = m.GetArray(ReadHandlerField<uint32_t>(m, 52), &num_types);
  const uint8_t* descriptors = m.GetArray(ReadHandlerField<uint32_t>(m, 56), &num_descriptors);
  std::vector<DriverObject> driver_objects = TakeAllObjects(m);
  size_t next_object = 0;
  uint32_t next_descriptor = 0;
  bool failed = false;
  bool awaits_driver_objects = false;
  std::vector<Ref<APIObject>> objects(num_types);
  for (uint32_t i = 0; i < num_types; ++i) {
    uint32_t type;
    std::memcpy(&type, types + 4 * i, 4);
    switch (type) {
      case 0: {
        if (next_descriptor >= num_descriptors) {
          failed = true;
          break;
        }
        RouterTransferDescriptor d;
        std::memcpy(&d, descriptors + sizeof(d) * next_descriptor++, sizeof(d));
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
  if (num_subparcels > kMaxSubparcels || subparcel_index >= num_subparcels)
    return false;

  auto parcel = std::make_unique<Parcel>(sequence_number);
  parcel->set_num_subparcels(num_subparcels);
  parcel->set_subparcel_index(subparcel_index);
  parcel->SetObjects(std::move(objects));
  parcel->SetEnvelope(m.TakeEnvelope());
  if (failed || next_descriptor != num_descriptors || next_object != driver_objects.size())
    return false;

  if (descriptor.is_null()) {
    uint32_t data_offset = ReadHandlerField<uint32_t>(m, 48);
    uint32_t size = 0;
    const uint8_t* data = m.GetArray(data_offset, &size);
    size_t received_size = 0;
    std::unique_ptr<uint8_t[]> received = m.TakeReceivedData(&received_size);
    // The view stays inside the buffer the message was received into.
    parcel->SetDataFromMessage(std::move(received), data, data ? size : 0);
  } else {
    Fragment fragment = memory_->GetFragment(descriptor);
    if (fragment.is_null())
      return false;
    if (fragment.is_pending()) {
      return WaitForParcelFragmentToResolve(sublink, std::move(parcel), descriptor,
                                            awaits_driver_objects);
    }
    if (!parcel->AdoptDataFragment(memory_, fragment))
      return false;
  }
  if (awaits_driver_objects)
    return PairParcelWithDriverObjects(sublink, std::move(parcel));
  return DeliverParcel(sublink, std::move(parcel));
}

bool NodeLink::OnParcelDriverObjects(Message& m) {
  auto parcel = std::make_unique<Parcel>(ReadHandlerField<uint64_t>(m, 16));
  std::vector<Ref<APIObject>> boxes;
  for (DriverObject& object : TakeAllObjects(m))
    boxes.push_back(Ref<APIObject>::Adopt(new Box(std::move(object))));
  parcel->SetObjects(std::move(boxes));
  return PairDriverObjectsWithParcel(ReadHandlerField<uint64_t>(m, 8), std::move(parcel));
}

bool NodeLink::OnRouteClosure(Message& m) {
  std::optional<Sublink> sublink = FindSublink(ReadHandlerField<uint64_t>(m, 8));
  if (!sublink)
    return true;
  return sublink->receiver->OnRouteClosure(sublink->router_link->GetLinkType(),
                                           ReadHandlerField<uint64_t>(m, 16));
}

bool NodeLink::OnRouteDisconnection(Message& m) {
  std::optional<Sublink> sublink = FindSublink(ReadHandlerField<uint64_t>(m, 8));
  if (!sublink)
    return true;
  return sublink->receiver->OnRouteDisconnection(sublink->router_link->GetLinkType());
}

bool NodeLink::OnPeerBypassRequest(Message& m) {
  std::optional<Sublink> sublink = FindSublink(ReadHandlerField<uint64_t>(m, 8));
  if (!sublink)
    return true;
  return sublink->receiver->BypassPeer(*sublink->router_link, ReadHandlerField<NodeName>(m, 24),
                                       ReadHandlerField<uint64_t>(m, 40));
}

bool NodeLink::OnBypassLinkOffer(Message& m) {
  Ref<NodeLink> link = node_->GetLink(ReadHandlerField<NodeName>(m, 8));
  if (!link)
    return true;
  Ref<Router> router = link->FindRouter(ReadHandlerField<uint64_t>(m, 24));
  if (!router)
    return true;
  FragmentRef<RouterLinkState> state =
      ResolveLinkStateFragment(ReadHandlerField<FragmentDescriptor>(m, 48));
  if (state.is_null())
    return false;
  return router->AdoptBypassLink(*this, ReadHandlerField<uint64_t>(m, 40), std::move(state),
                                 ReadHandlerField<uint64_t>(m, 32));
}

bool NodeLink::OnProxyingEnd(Message& m) {
  Ref<Router> router = FindRouter(ReadHandlerField<uint64_t>(m, 8));
  if (!router)
    return true;
  return router->OnProxyingEnd(ReadHandlerField<uint64_t>(m, 16),
                               ReadHandlerField<uint64_t>(m, 24));
}

bool NodeLink::OnProxyStopNotice(Message& m) {
  Ref<Router> router = FindRouter(ReadHandlerField<uint64_t>(m, 8));
  if (!router)
    return true;
  return router->OnProxyStopNotice(ReadHandlerField<uint64_t>(m, 16));
}

bool NodeLink::OnPeerBypassWithLink(Message& m) {
  Ref<Router> router = FindRouter(ReadHandlerField<uint64_t>(m, 8));
  if (!router)
    return true;
  FragmentRef<RouterLinkState> state =
      ResolveLinkStateFragment(ReadHandlerField<FragmentDescriptor>(m, 24));
  if (state.is_null())
    return false;
  return router->AdoptBypassLink(*this, ReadHandlerField<uint64_t>(m, 16), std::move(state),
                                 ReadHandlerField<uint64_t>(m, 40));
}

bool NodeLink::OnLocalPeerProxyingEnd(Message& m) {
  Ref<Router> router = FindRouter(ReadHandlerField<uint64_t>(m, 8));
  if (!router)
    return true;
  return router->OnLocalPeerProxyingEnd(ReadHandlerField<uint64_t>(m, 16));
}

bool NodeLink::OnRouterFlush(Message& m) {
  if (Ref<Router> router = FindRouter(ReadHandlerField<uint64_t>(m, 8)))
    router->Flush(Router::FlushBehavior::kForceProxyBypassAttempt);
  return true;
}

bool NodeLink::OnMemoryRequest(Message& m) {
  uint32_t size = ReadHandlerField<uint32_t>(m, 8);
  if (size == 0)
    return false;
  // Only a broker allocates, only for the non-brokers it serves, and only so much.
  if (!IsLocalBroker() || IsRemoteBroker() || size > kMaxMemoryRequest)
    return false;
  {
    absl::MutexLock lock(&mutex_);
    if (memory_granted_ + size > kMaxMemoryGrantedPerLink)
      return false;
    memory_granted_ += size;
  }
  DriverMemory memory = DriverMemory::Allocate(node_->driver(), size);
  Message grant(kMemoryGrant);
  grant.WriteParam(8, &size, 4);
  uint32_t index = grant.AppendDriverObject(std::move(memory.object()));
  grant.WriteParam(12, &index, 4);
  Transmit(grant);
  return true;
}

bool NodeLink::OnMemoryGrant(Message& m) {
  DriverMemory memory(TakeObject(m, 12));
  uint32_t size = ReadHandlerField<uint32_t>(m, 8);
  MemoryCallback callback;
  {
    absl::MutexLock lock(&mutex_);
    auto it = memory_requests_.find(size);
    if (it == memory_requests_.end())
      return false;
    callback = std::move(it->second.front());
    it->second.erase(it->second.begin());
    if (it->second.empty())
      memory_requests_.erase(it);
  }
  callback(std::move(memory));
  return true;
}

bool NodeLink::OnRelayRequest(Message& m) {
  if (!IsLocalBroker())
    return false;
  return node_->RelayMessage(remote_node_name_, m);
}

bool NodeLink::OnRelayedDelivery(Message& m) {
  if (!IsRemoteBroker())
    return false;
  return node_->DeliverRelayedMessage(m);
}

bool NodeLink::HandleRelayedDelivery(Message& delivery) {
  uint32_t size = 0;
  const uint8_t* inner = delivery.GetArray(ReadHandlerField<uint32_t>(delivery, 24), &size);
  if (inner == nullptr || size < kMessageHeaderSize)
    return false;
  uint8_t id = inner[2];
  if (id != kShareBlockBuffer && id != kParcelDriverObjects)
    return true;
  std::vector<DriverObject> objects = TakeAllObjects(delivery);
  Message message;
  if (!message.DeserializeFromRelay(*FindMessageType(id), inner, size, objects.data(),
                                    objects.size())) {
    return false;
  }
  return id == kShareBlockBuffer ? OnShareBlockBuffer(message) : OnParcelDriverObjects(message);
}

}  // namespace pexa
