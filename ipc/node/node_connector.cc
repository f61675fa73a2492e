/*
 * Runs the connection handshakes. ConnectNode checks the flags, picks a connector subclass by node
 * type and flags, registers it on the node, sends its first message and then listens on the
 * transport. Each subclass waits for one message id in DispatchMessage. BeginLinking moves it from
 * waiting to linking, and it builds the link memory and NodeLink, then calls AcceptConnection.
 * AcceptConnection registers the link, ends the connector, runs the callback and binds the waiting
 * portals. Failure, transport error or the node's Cancel instead run the failure steps. End lets
 * exactly one path finish the connector, and moving the callback out runs it at most once.
 */
#include "ipc/node/node_connector.h"

#include <utility>

#include "ipc/node/message_ids.h"
#include "ipc/node/node_link.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"

namespace pexa {
namespace {

// Sent in every first message, and in the welcome as the broker's version.
constexpr uint32_t kProtocolVersion = 0;

// Takes the object out of the message whether or not it maps; callers check the mapping's
// validity.
DriverMemoryMapping MapObject(Message& m, ObjectField field) {
  return DriverMemory(TakeObject(m, field)).Map();
}

// Sends the first message on a new transport: `p` with its names set (P: ConnectFromBroker,
// ConnectToBroker, ConnectAsReferredNode or ConnectBrokers) and the fields they all have;
// `buffer`, the link memory's primary buffer, goes with the messages that carry one.
template <typename P>
bool SendHello(P& p, const Node& node, DriverTransport& transport, uint32_t num_portals,
               DriverObject buffer = DriverObject()) {
  // The `requires` check adds `buffer` only to parameter types with that field; for the others the
  // argument is dropped unsent. Returns true only when the transport accepts the message.
  Message m(P::kId);
  p.protocol_version = kProtocolVersion;
  p.num_initial_portals = num_portals;
  if constexpr (requires { p.buffer; })
    p.buffer = AddObject(m, std::move(buffer));
  p.features = AddFeatures(m, node.features());
  m.SetParams(p);
  return transport.Transmit(m) == kResultOk;
}

// Broker, connecting a non-broker: names it and hands it the primary buffer.
class BrokerToNonBroker : public NodeConnector {
 public:
  BrokerToNonBroker(Ref<Node> node, Ref<DriverTransport> transport, uint32_t flags,
                    std::vector<Ref<Router>> portals, ConnectCallback callback,
                    const NodeName& own_name, const NodeName& remote_name,
                    DriverMemoryWithMapping memory)
      : NodeConnector(std::move(node), std::move(transport), flags, std::move(portals),
                      std::move(callback)),
        own_name_(own_name),
        remote_name_(remote_name),
        memory_(std::move(memory)) {}

  // Only the memory object is sent; the mapping stays for this side's link memory.
  bool Connect() override {
    ConnectFromBrokerParams p;
    p.broker_name = own_name_;
    p.receiver_name = remote_name_;
    return SendHello(p, *node_, *transport_, num_portals(), std::move(memory_.memory.object()));
  }

 protected:
  // Any other known message id fails the handshake, while an id with no known type is let through
  // as true.
  bool DispatchMessage(Message& m) override {
    if (m.id() != kConnectToBroker)
      return FindMessageType(m.id()) == nullptr;
    // False for a second hello, or once the connector was cancelled or failed.
    if (!BeginLinking())
      return false;
    const auto p = m.GetParams<ConnectToBrokerParams>();
    Features features = ReadFeatures(m, p.features);
    Ref<NodeLinkMemory> memory =
        NodeLinkMemory::Create(node_, LinkSide::kA, features, std::move(memory_.mapping));
    if (!memory)
      return false;
    Ref<NodeLink> link =
        NodeLink::CreateAttached(node_, LinkSide::kA, own_name_, remote_name_, NodeType::kNonBroker,
                                 p.protocol_version, features, transport_, std::move(memory));
    // No broker in the connection: this node is the peer's broker. The portal count is the peer's,
    // taken from its hello.
    AcceptConnection({link, nullptr}, p.num_initial_portals);
    return true;
  }

 private:
  const NodeName own_name_;
  const NodeName remote_name_;
  DriverMemoryWithMapping memory_;
};

// Broker meeting another broker: both send a buffer; the larger name's side A keeps its own.
class BrokerToBroker : public NodeConnector {
 public:
  BrokerToBroker(Ref<Node> node, Ref<DriverTransport> transport, uint32_t flags,
                 std::vector<Ref<Router>> portals, ConnectCallback callback,
                 const NodeName& own_name, DriverMemoryWithMapping memory)
      : NodeConnector(std::move(node), std::move(transport), flags, std::move(portals),
                      std::move(callback)),
        own_name_(own_name),
        memory_(std::move(memory)) {}

  bool Connect() override {
    ConnectBrokersParams p;
    p.sender_name = own_name_;
    return SendHello(p, *node_, *transport_, num_portals(), std::move(memory_.memory.object()));
  }

 protected:
  // Both brokers sent a buffer. The side with the larger name is A and uses its own buffer. With
  // names X > Y, X sees Y < X and takes A, while Y sees X > Y and takes B, mapping X's buffer. Y's
  // buffer goes unused.
  bool DispatchMessage(Message& m) override {
    if (m.id() != kConnectBrokers)
      return FindMessageType(m.id()) == nullptr;
    if (!BeginLinking())
      return false;
    const auto p = m.GetParams<ConnectBrokersParams>();
    const NodeName remote = p.sender_name;
    LinkSide side = remote < own_name_ ? LinkSide::kA : LinkSide::kB;
    // Taken even on side A, so the unused object leaves the message here.
    DriverMemory received(TakeObject(m, p.buffer));
    DriverMemoryMapping mapping =
        side == LinkSide::kA ? std::move(memory_.mapping) : received.Map();
    if (!mapping.is_valid())
      return false;
    Features features = ReadFeatures(m, p.features);
    Ref<NodeLinkMemory> memory = NodeLinkMemory::Create(node_, side, features, std::move(mapping));
    if (!memory)
      return false;
    Ref<NodeLink> link =
        NodeLink::CreateAttached(node_, side, own_name_, remote, NodeType::kBroker,
                                 p.protocol_version, features, transport_, std::move(memory));
    // Each broker is the other's broker.
    AcceptConnection({link, link}, p.num_initial_portals);
    // Releases what is left of this side's buffer once the link holds the mapping it uses.
    memory_ = DriverMemoryWithMapping();
    return true;
  }

 private:
  const NodeName own_name_;
  DriverMemoryWithMapping memory_;
};

// Non-broker connecting to its broker: learns its name and maps the broker's buffer.
class NonBrokerToBroker : public NodeConnector {
 public:
  using NodeConnector::NodeConnector;

  // No buffer: the broker supplies the link memory in its answer.
  bool Connect() override {
    ConnectToBrokerParams p;
    return SendHello(p, *node_, *transport_, num_portals());
  }

 protected:
  // The broker's answer names this node (`receiver_name`), which AddConnection then stores as the
  // node's name.
  bool DispatchMessage(Message& m) override {
    if (m.id() != kConnectFromBroker)
      return FindMessageType(m.id()) == nullptr;
    if (!BeginLinking())
      return false;
    const auto p = m.GetParams<ConnectFromBrokerParams>();
    DriverMemoryMapping mapping = MapObject(m, p.buffer);
    if (!mapping.is_valid())
      return false;
    Features features = ReadFeatures(m, p.features);
    Ref<NodeLinkMemory> memory =
        NodeLinkMemory::Create(node_, LinkSide::kB, features, std::move(mapping));
    if (!memory)
      return false;
    Ref<NodeLink> link = NodeLink::CreateAttached(
        node_, LinkSide::kB, p.receiver_name, p.broker_name, NodeType::kBroker, p.protocol_version,
        features, transport_, std::move(memory));
    // The delegate is set before AcceptConnection, so allocations made from the connect callback
    // already go to the broker.
    if (flags_ & Node::kToAllocationDelegate)
      node_->SetAllocationDelegate(link);
    AcceptConnection({link, link}, p.num_initial_portals);
    return true;
  }
};

// Non-broker referred by another non-broker: takes that node's broker as its own.
class ReferredNonBroker : public NodeConnector {
 public:
  using NodeConnector::NodeConnector;

  bool Connect() override {
    ConnectAsReferredNodeParams p;
    return SendHello(p, *node_, *transport_, num_portals());
  }

 protected:
  // The welcome comes from the broker over this transport. It carries memory for the broker link
  // and the referrer link, plus a transport to the referrer.
  bool DispatchMessage(Message& m) override {
    if (m.id() != kWelcomeReferredNode)
      return FindMessageType(m.id()) == nullptr;
    if (!BeginLinking())
      return false;
    const auto p = m.GetParams<WelcomeReferredNodeParams>();
    DriverMemoryMapping broker_mapping = MapObject(m, p.broker_link_buffer);
    DriverMemoryMapping referrer_mapping = MapObject(m, p.referrer_link_buffer);
    DriverObject referrer_transport = TakeObject(m, p.referrer_transport);
    if (!broker_mapping.is_valid() || !referrer_mapping.is_valid() ||
        !referrer_transport.is_valid()) {
      return false;
    }
    Features broker_features = ReadFeatures(m, p.broker_features);
    Features referrer_features = ReadFeatures(m, p.referrer_features);
    Ref<NodeLinkMemory> broker_memory =
        NodeLinkMemory::Create(node_, LinkSide::kB, broker_features, std::move(broker_mapping));
    Ref<NodeLinkMemory> referrer_memory =
        NodeLinkMemory::Create(node_, LinkSide::kB, referrer_features, std::move(referrer_mapping));
    if (!broker_memory || !referrer_memory)
      return false;
    const NodeName name = p.receiver_name;
    const NodeName broker_name = p.broker_name;
    Ref<NodeLink> broker_link =
        NodeLink::CreateAttached(node_, LinkSide::kB, name, broker_name, NodeType::kBroker, 0,
                                 broker_features, transport_, std::move(broker_memory));
    if (flags_ & Node::kToAllocationDelegate)
      node_->SetAllocationDelegate(broker_link);
    // The broker link is registered on its own, since AcceptConnection registers only the referrer
    // link. If the node is closed, the handshake fails, but the message itself was sound, so the
    // result is true.
    if (!Register({broker_link, broker_link})) {
      Fail();
      return true;
    }
    // The referrer link is made detached on a new transport and activated only after it is
    // registered, so it receives nothing before the node knows it.
    Ref<NodeLink> referrer_link = NodeLink::CreateDetached(
        node_, LinkSide::kB, name, p.referrer_name, NodeType::kNonBroker, 0, referrer_features,
        Ref<DriverTransport>::Adopt(new DriverTransport(std::move(referrer_transport))),
        std::move(referrer_memory));
    if (AcceptConnection({referrer_link, broker_link}, p.num_initial_portals))
      referrer_link->Activate();
    return true;
  }
};

// Non-broker referring a new node to its own broker over the broker link.
class Referrer : public NodeConnector {
 public:
  // Has no transport of its own: the referred node's transport goes to the broker over the broker
  // link. RunFailureSteps therefore has none to deactivate.
  Referrer(Ref<Node> node, uint32_t flags, std::vector<Ref<Router>> portals,
           ConnectCallback callback, Ref<DriverTransport> referred_transport,
           Ref<NodeLink> broker_link)
      : NodeConnector(std::move(node), nullptr, flags, std::move(portals), std::move(callback)),
        referred_transport_(std::move(referred_transport)),
        broker_link_(std::move(broker_link)) {}

  // Without a broker link yet, the connector waits for one and calls Connect again once it exists.
  // A node shut down first drops that wait, and the connector is cancelled instead.
  bool Connect() override {
    if (!broker_link_) {
      node_->WaitForBrokerLink([self = Ref<Referrer>(this)](Ref<NodeLink> link) {
        self->broker_link_ = std::move(link);
        self->Connect();
      });
      return true;
    }
    broker_link_->SendReferNode(std::move(referred_transport_), num_portals(),
                                [self = Ref<Referrer>(this), broker = broker_link_](
                                    Ref<NodeLink> link, uint32_t num_remote_portals) {
                                  // The broker's answer: no link means the referral was rejected
                                  // or failed. Otherwise the new link is registered with the
                                  // broker link as its broker.
                                  if (!link) {
                                    self->Fail();
                                  } else {
                                    self->AcceptConnection({link, broker}, num_remote_portals);
                                  }
                                });
    return true;
  }

 protected:
  // It never listens on a transport, so no message is expected.
  bool DispatchMessage(Message&) override { return false; }

 private:
  Ref<DriverTransport> referred_transport_;
  Ref<NodeLink> broker_link_;
};

// The broker's half of a referral: links to the referred node and joins it to the referrer.
class BrokerReferral : public NodeConnector {
 public:
  // No flags, portals or callback: the broker's side opens no portals, and the referrer is
  // answered by message instead.
  BrokerReferral(Ref<Node> node, Ref<DriverTransport> transport, uint64_t referral_id,
                 uint32_t num_referrer_portals, Ref<NodeLink> referrer, const NodeName& own_name,
                 const NodeName& referred_name, DriverMemoryWithMapping with_broker,
                 DriverMemoryWithMapping with_referrer, NodeLink::Holding holding)
      : NodeConnector(std::move(node), std::move(transport), 0, {}, nullptr),
        referral_id_(referral_id),
        num_referrer_portals_(num_referrer_portals),
        referrer_(std::move(referrer)),
        own_name_(own_name),
        referred_name_(referred_name),
        with_broker_(std::move(with_broker)),
        with_referrer_(std::move(with_referrer)),
        holding_(std::move(holding)) {}

  bool Connect() override { return true; }

  // A referral that fails is answered to the referrer, so its portals close too.
  void OnFailing() override { Reject(); }

 protected:
  // Waits for the referred node's ConnectAsReferredNode on the transport passed in the referral.
  bool DispatchMessage(Message& m) override {
    if (m.id() != kConnectAsReferredNode)
      return FindMessageType(m.id()) == nullptr;
    // Keeps this connector alive after AcceptConnection removes it from the node, since members
    // are used after that.
    Ref<BrokerReferral> self(this);
    if (!BeginLinking())
      return false;
    const auto p = m.GetParams<ConnectAsReferredNodeParams>();
    Features features = ReadFeatures(m, p.features);
    Ref<NodeLinkMemory> memory =
        NodeLinkMemory::Create(node_, LinkSide::kA, features, std::move(with_broker_.mapping));
    if (!memory)
      return false;
    Ref<NodeLink> link =
        NodeLink::CreateAttached(node_, LinkSide::kA, own_name_, referred_name_,
                                 NodeType::kNonBroker, 0, features, transport_, std::move(memory));
    // No portals are bound: the broker's side opened none. From here on the connector has ended,
    // so only `answered_` guards the reply.
    AcceptConnection({link, nullptr}, 0);
    Ref<DriverTransport> for_referrer, for_referred;
    // One end of the new pair goes to the referrer and the other to the referred node, so the two
    // can link directly.
    if (!DriverTransport::CreatePair(node_->driver(), referrer_->transport(), transport_.get(),
                                     &for_referrer, &for_referred)) {
      Reject();
      return true;
    }
    // Must precede SendAccepted: the welcome sends a clone of the referrer-link memory, and
    // SendAccepted then moves the original out.
    SendWelcome(*link, *for_referred);
    SendAccepted(*link, *for_referrer, p);
    answered_ = true;
    return true;
  }

 private:
  // Tells the referred node its name, its broker and the referrer, with both links' memory.
  void SendWelcome(NodeLink& link, DriverTransport& for_referred) {
    Message welcome(kWelcomeReferredNode);
    WelcomeReferredNodeParams p;
    p.receiver_name = referred_name_;
    p.broker_name = own_name_;
    p.referrer_name = referrer_->remote_node_name();
    p.broker_protocol_version = kProtocolVersion;
    p.referrer_protocol_version = referrer_->remote_protocol_version();
    // The referred node learns how many portals the referrer opened.
    p.num_initial_portals = num_referrer_portals_;
    p.broker_link_buffer = AddObject(welcome, std::move(with_broker_.memory.object()));
    p.referrer_transport = AddObject(welcome, for_referred.TakeDriverObject());
    p.referrer_link_buffer = AddObject(welcome, std::move(with_referrer_.memory.Clone().object()));
    p.broker_features = AddFeatures(welcome, node_->features());
    p.referrer_features = AddFeatures(welcome, referrer_->remote_features());
    welcome.SetParams(p);
    link.Transmit(welcome);
  }

  // Tells the referrer of the referred node, as that node introduced itself in `referred`.
  void SendAccepted(NodeLink& link, DriverTransport& for_referrer,
                    const ConnectAsReferredNodeParams& referred) {
    Message accepted(kReferralAccepted);
    ReferralAcceptedParams p;
    p.referral_id = referral_id_;
    // The referrer gets the referred node's own version, portal count and features, as that node
    // sent them in its hello.
    p.protocol_version = referred.protocol_version;
    p.num_initial_portals = referred.num_initial_portals;
    p.referred_name = referred_name_;
    p.transport = AddObject(accepted, for_referrer.TakeDriverObject());
    p.buffer = AddObject(accepted, std::move(with_referrer_.memory.object()));
    p.features = AddFeatures(accepted, link.remote_features());
    accepted.SetParams(p);
    referrer_->Transmit(accepted);
  }

  // Only the first answer is sent: after an acceptance or an earlier rejection, this does nothing.
  void Reject() {
    if (std::exchange(answered_, true))
      return;
    Message rejected(kReferralRejected);
    ReferralRejectedParams p;
    p.referral_id = referral_id_;
    rejected.SetParams(p);
    referrer_->Transmit(rejected);
  }

  const uint64_t referral_id_;
  const uint32_t num_referrer_portals_;
  const Ref<NodeLink> referrer_;
  const NodeName own_name_;
  const NodeName referred_name_;
  DriverMemoryWithMapping with_broker_;
  DriverMemoryWithMapping with_referrer_;
  bool answered_ = false;
  NodeLink::Holding holding_;  // last: given back before the referrer link goes
};

}  // namespace

// `num_portals_` is fixed here and still holds the count after EstablishWaitingPortals moves the
// portals out.
NodeConnector::NodeConnector(Ref<Node> node, Ref<DriverTransport> transport, uint32_t flags,
                             std::vector<Ref<Router>> waiting_portals, ConnectCallback callback)
    : node_(std::move(node)),
      transport_(std::move(transport)),
      flags_(flags),
      waiting_portals_(std::move(waiting_portals)),
      num_portals_(static_cast<uint32_t>(waiting_portals_.size())),
      callback_(std::move(callback)) {}

NodeConnector::~NodeConnector() = default;

// A shared broker excludes connecting to a broker, inheriting one, and being a broker. An
// inherited broker excludes connecting to a broker and being a broker. For example, flags 5
// (kToBroker | kShareBroker) give kResultInvalidArgument.
Result NodeConnector::ConnectNode(Ref<Node> node, Ref<DriverTransport> transport, uint32_t flags,
                                  std::vector<Ref<Router>> waiting_portals,
                                  ConnectCallback callback) {
  const bool broker = node->type() == NodeType::kBroker;
  Ref<NodeLink> broker_link = node->GetBrokerLink();
  if ((flags & Node::kShareBroker) &&
      ((flags & (Node::kToBroker | Node::kInheritBroker)) || broker)) {
    return kResultInvalidArgument;
  }
  if ((flags & Node::kInheritBroker) && ((flags & Node::kToBroker) || broker))
    return kResultInvalidArgument;

  Ref<NodeConnector> connector;
  if (broker) {
    // Every broker handshake needs a primary buffer: it is sent to a non-broker, or offered to
    // another broker.
    DriverMemoryWithMapping memory = NodeLinkMemory::CreatePrimaryBuffer(node->driver());
    if (!memory.is_valid())
      return kResultResourceExhausted;
    NodeName own_name = node->GetAssignedName();
    if (flags & Node::kToBroker) {
      connector = Ref<NodeConnector>::Adopt(
          new BrokerToBroker(node, std::move(transport), flags, std::move(waiting_portals),
                             std::move(callback), own_name, std::move(memory)));
    } else {
      // A broker connecting without kToBroker treats its peer as a non-broker and names it here.
      NodeName remote_name;
      if (!node->GenerateRandomName(&remote_name))
        return kResultUnavailable;
      connector = Ref<NodeConnector>::Adopt(
          new BrokerToNonBroker(node, std::move(transport), flags, std::move(waiting_portals),
                                std::move(callback), own_name, remote_name, std::move(memory)));
    }
  } else if (flags & Node::kToBroker) {
    connector = Ref<NodeConnector>::Adopt(new NonBrokerToBroker(
        node, std::move(transport), flags, std::move(waiting_portals), std::move(callback)));
  } else if (flags & Node::kShareBroker) {
    connector = Ref<NodeConnector>::Adopt(new Referrer(node, flags, std::move(waiting_portals),
                                                       std::move(callback), std::move(transport),
                                                       std::move(broker_link)));
  } else if (flags & Node::kInheritBroker) {
    connector = Ref<NodeConnector>::Adopt(new ReferredNonBroker(
        node, std::move(transport), flags, std::move(waiting_portals), std::move(callback)));
  } else {
    return kResultInvalidArgument;
  }
  // Registered before anything is sent, so a ShutDown from here on cancels it.
  node->AddConnector(connector);
  // A referral has no transport to activate. A false Connect here is only reported, and the
  // connector is not failed.
  if (flags & Node::kShareBroker)
    return connector->Connect() ? kResultOk : kResultUnknown;
  // The first message goes out before the transport is activated: the peer's handshake message
  // may arrive during activation and let the new link send (ReferNode, say) before this
  // connector's own message, which the peer's connector would then not have seen.
  if (!connector->Connect()) {
    connector->Fail();
    return kResultUnknown;
  }
  return connector->ActivateTransport() ? kResultOk : kResultUnknown;
}

// Builds the broker's half of a referral: the referred node is named here. False when the driver
// gives no name, before any connector exists.
bool NodeConnector::HandleReferral(Ref<Node> node, uint64_t referral_id,
                                   uint32_t num_referrer_portals, Ref<NodeLink> referrer,
                                   Ref<DriverTransport> transport,
                                   DriverMemoryWithMapping link_memory_with_broker,
                                   DriverMemoryWithMapping link_memory_with_referrer,
                                   NodeLink::Holding holding) {
  NodeName own_name = node->GetAssignedName();
  NodeName referred_name;
  if (!node->GenerateRandomName(&referred_name))
    return false;
  // `owner` keeps a reference because `node` is moved into the connector.
  Ref<Node> owner = node;
  auto connector = Ref<NodeConnector>::Adopt(new BrokerReferral(
      std::move(node), std::move(transport), referral_id, num_referrer_portals, std::move(referrer),
      own_name, referred_name, std::move(link_memory_with_broker),
      std::move(link_memory_with_referrer), std::move(holding)));
  owner->AddConnector(connector);
  // Connect is never called: the broker speaks second, after the referred node's hello.
  return connector->ActivateTransport();
}

bool NodeConnector::ActivateTransport() {
  // The listener is set before activation, because the peer's message may arrive during Activate.
  transport_->set_listener(Ref<TransportListener>(this));
  if (transport_->Activate() == kResultOk)
    return true;
  // The driver will never report this transport's deactivation: let go of it here.
  transport_->set_listener(nullptr);
  Fail();
  return false;
}

// The state is one-way into kEnded, and exactly one caller gets true, so either the success or the
// failure steps run, never both. With `only_waiting` (Cancel), a connector already linking is left
// to finish.
bool NodeConnector::End(bool only_waiting) {
  {
    absl::MutexLock lock(&state_mutex_);
    if (state_ == State::kEnded || (only_waiting && state_ != State::kWaiting))
      return false;
    state_ = State::kEnded;
  }
  node_->RemoveConnector(this);
  return true;
}

// Moving out of kWaiting keeps a later Cancel from ending a connector in the middle of building
// its link.
bool NodeConnector::BeginLinking() {
  absl::MutexLock lock(&state_mutex_);
  if (state_ != State::kWaiting)
    return false;
  state_ = State::kLinking;
  return true;
}

void NodeConnector::Fail() {
  // The reference keeps the connector alive through RemoveConnector, which may drop the node's
  // last one.
  Ref<NodeConnector> self(this);
  if (End(/*only_waiting=*/false))
    RunFailureSteps();
}

void NodeConnector::Cancel() {
  Ref<NodeConnector> self(this);
  if (End(/*only_waiting=*/true))
    RunFailureSteps();
}

// The failure steps run in order: the subclass hook, the callback with no link, closing every
// waiting portal, then deactivating the transport if there is one.
void NodeConnector::RunFailureSteps() {
  OnFailing();
  if (ConnectCallback callback = std::move(callback_))
    callback(nullptr);
  EstablishWaitingPortals(nullptr, 0);
  if (transport_)
    transport_->Deactivate();
}

void NodeConnector::OnTransportError() {
  Fail();
}

// A closed node refuses the link, which is then deactivated so it holds its transport no longer.
bool NodeConnector::Register(Node::Connection connection) {
  Ref<NodeLink> link = connection.link;
  if (node_->AddConnection(link->remote_node_name(), std::move(connection)))
    return true;
  link->Deactivate();
  return false;
}

bool NodeConnector::AcceptConnection(Node::Connection connection, uint32_t num_remote_portals) {
  Ref<NodeConnector> self(this);
  Ref<NodeLink> link = connection.link;
  if (!Register(std::move(connection))) {
    Fail();
    return false;
  }
  if (!End(/*only_waiting=*/false))
    return false;  // cancelled meanwhile: the failure steps have run
  if (ConnectCallback callback = std::move(callback_))
    callback(link);
  EstablishWaitingPortals(link.get(), num_remote_portals);
  return true;
}

// Binds the first min(remote, local) portals to sublinks 0, 1, … on `link`, and closes the rest.
// With 3 local and 2 remote portals, portals 0 and 1 get outward links and portal 2 is closed.
// With no link, n is 0 and all are closed. A portal whose sublink fails to bind sees its route
// disconnected.
void NodeConnector::EstablishWaitingPortals(NodeLink* link, uint32_t num_remote_portals) {
  std::vector<Ref<Router>> portals = std::move(waiting_portals_);
  size_t n = link ? std::min<size_t>(num_remote_portals, portals.size()) : 0;
  for (size_t i = 0; i < n; ++i) {
    Ref<RemoteRouterLink> router_link =
        link->BindSublink(i, link->memory()->GetInitialRouterLinkState(i), LinkType::kCentral,
                          link->link_side(), portals[i]);
    if (router_link) {
      portals[i]->InstallOutwardLink(Ref<RouterLink>(router_link.get()));
    } else {
      portals[i]->OnRouteDisconnection(LinkType::kCentral);
    }
  }
  for (size_t i = n; i < portals.size(); ++i)
    portals[i]->OnRouteClosure(LinkType::kCentral, 0);
}

}  // namespace pexa
