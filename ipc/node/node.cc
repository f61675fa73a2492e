/*
 * Implements the node: creating it (a broker names itself from the driver), copying its options,
 * and keeping the registry of links by remote name. Introductions, connectors and relayed messages
 * all use that registry and the broker link. Every method copies or swaps what it needs out under
 * `mutex_`, then calls links, connectors and callbacks after unlocking. A separate lock and an
 * atomic count track the links paused over their holding bounds. Dropped links and give-backs wake
 * those paused links.
 */
#include "ipc/node/node.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ipc/node/message_ids.h"
#include "ipc/node/node_connector.h"
#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/router.h"
#include "ipc/node/transport.h"

namespace pexa {
namespace {

// A null list holds nothing whatever `count` says; otherwise a linear search of the first `count`
// ids.
bool Contains(const uint32_t* ids, uint64_t count, uint32_t id) {
  if (ids == nullptr)
    return false;
  return std::find(ids, ids + count, id) != ids + count;
}

}  // namespace

// Only a broker gets a name here. A non-broker keeps the zero name until AddConnection registers
// its broker link and takes the name the broker gave.
Ref<Node> Node::Create(NodeType type, const DriverTable* driver, const NodeOptions* options,
                       Result* result) {
  auto node = Ref<Node>::Adopt(new Node(type, driver, options));
  if (type == NodeType::kBroker) {
    NodeName name;
    if (!node->GenerateRandomName(&name)) {
      *result = kResultUnavailable;
      return nullptr;
    }
    absl::MutexLock lock(&node->mutex_);
    node->assigned_name_ = name;
  }
  *result = kResultOk;
  return node;
}

Node::Node(NodeType type, const DriverTable* driver, const NodeOptions* options)
    : APIObject(kNode), type_(type), driver_(driver) {
  // Zeroing first makes every field past the caller's size read as zero.
  std::memset(&options_, 0, sizeof(options_));
  if (options != nullptr) {
    // Copying min(size, 48) bytes takes a shorter struct's prefix and cuts off a longer one. For
    // example, size 16 copies `size`, `memory_flags` and `padding`, and the feature lists stay
    // null with count 0.
    std::memcpy(&options_, options, std::min<uint64_t>(options->size, sizeof(NodeOptions)));
  }
  // From here on `size` records the layout the node keeps, not the caller's.
  options_.size = sizeof(NodeOptions);
  // Local ids are on only when enabled and not also disabled, so a disabled listing wins.
  if (Contains(options_.enabled_features, options_.num_enabled_features, kFeatureIdLocalIds) &&
      !Contains(options_.disabled_features, options_.num_disabled_features, kFeatureIdLocalIds)) {
    features_ |= kFeatureLocalIds;
  }
  // The feature lists are read only here.
  options_.enabled_features = nullptr;
  options_.disabled_features = nullptr;
}

Node::~Node() = default;

// `closed_` is set before ShutDown empties the registry, so an AddConnection racing with it fails
// instead of registering a link after the sweep.
Result Node::Close() {
  {
    absl::MutexLock lock(&mutex_);
    closed_ = true;
  }
  ShutDown();
  return kResultOk;
}

// The name is reset first, so on driver failure it stays zero. Bytes 0-7 become `high` and bytes
// 8-15 become `low`.
bool Node::GenerateRandomName(NodeName* name) {
  *name = NodeName();
  uint8_t bytes[16] = {};
  if (driver_->RandomBytes(sizeof(bytes), 0, nullptr, bytes) != kResultOk)
    return false;
  std::memcpy(&name->high, bytes, 8);
  std::memcpy(&name->low, bytes + 8, 8);
  // The zero name means "not known yet"; a driver that yields it gave no name.
  return !name->is_zero();
}

// Each portal handle is a raw APIObject pointer that owns one reference released from its router.
// The `routers` vector keeps separate references for the connector.
Result Node::ConnectNode(DriverHandle transport_handle, uint32_t flags, uint64_t* portals,
                         size_t num_portals) {
  // The portals wait for the same handshake: what they hold for the peer until then is capped
  // once for all of them.
  Ref<UnlinkedParcelBudget> budget = Router::NewUnlinkedBudget();
  std::vector<Ref<Router>> routers;
  for (size_t i = 0; i < num_portals; ++i) {
    auto router = Ref<Router>::Adopt(new Router(budget));
    routers.push_back(router);
    portals[i] = reinterpret_cast<uint64_t>(static_cast<APIObject*>(router.release()));
  }
  auto transport =
      Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject(driver_, transport_handle)));
  // Only a non-broker whose connection to its broker ends without a link shuts the node down;
  // other failed connections leave it running.
  auto callback = [flags, node = Ref<Node>(this)](Ref<NodeLink> link) {
    if (!link && node->type() == NodeType::kNonBroker && (flags & kToBroker))
      node->ShutDown();
  };
  Result result = NodeConnector::ConnectNode(Ref<Node>(this), std::move(transport), flags,
                                             std::move(routers), std::move(callback));
  if (result != kResultOk) {
    // The handles written are void: drop their references and leave no value behind.
    for (size_t i = 0; i < num_portals; ++i) {
      reinterpret_cast<APIObject*>(std::exchange(portals[i], 0))->Release();
    }
  }
  return result;
}

NodeName Node::GetAssignedName() {
  absl::MutexLock lock(&mutex_);
  return assigned_name_;
}

Ref<NodeLink> Node::GetBrokerLink() {
  absl::MutexLock lock(&mutex_);
  return broker_link_;
}

// Registers a link under `name`, replacing any link already there. Until a registration goes
// through, `callbacks` stays empty.
bool Node::AddConnection(const NodeName& name, Connection connection) {
  std::vector<LinkCallback> callbacks;
  Ref<NodeLink> link = connection.link;
  mutex_.Lock();
  // This loops because another registration may take the name while the lock is released to drop
  // the old link, and `closed_` may be set meanwhile.
  for (;;) {
    if (closed_) {
      mutex_.Unlock();
      return false;
    }
    auto it = connections_.find(name);
    if (it == connections_.end())
      break;
    // A racing or earlier registration of the name is dropped first, outside the lock.
    Ref<NodeLink> old = it->second.link;
    mutex_.Unlock();
    DropConnection(*old);
    old.reset();
    mutex_.Lock();
  }
  connections_.emplace(name, std::move(connection));
  num_links_.store(connections_.size());
  // A broker link on a broker goes among the other brokers. On a non-broker it becomes the broker
  // link, its local name becomes the node's name, and the callbacks queued by WaitForBrokerLink
  // are taken to run after unlocking.
  if (link->remote_node_type() == NodeType::kBroker) {
    if (type_ == NodeType::kBroker) {
      other_brokers_[name] = link;
    } else {
      broker_link_ = link;
      assigned_name_ = link->local_node_name();
      callbacks.swap(broker_link_callbacks_);
    }
  }
  mutex_.Unlock();
  for (auto& callback : callbacks)
    callback(link);
  return true;
}

// Does nothing unless `link` is still the one registered for its remote name, so dropping a
// replaced link leaves its successor alone.
void Node::DropConnection(NodeLink& link) {
  Ref<NodeLink> dropped;
  bool lost_broker = false;
  std::vector<NodeName> introductions;
  {
    absl::MutexLock lock(&mutex_);
    auto it = connections_.find(link.remote_node_name());
    if (it == connections_.end() || it->second.link.get() != &link)
      return;
    dropped = std::move(it->second.link);
    connections_.erase(it);
    num_links_.store(connections_.size());
    if (broker_link_.get() == &link) {
      broker_link_.reset();
      lost_broker = true;
    } else if (link.remote_node_type() == NodeType::kBroker) {
      other_brokers_.erase(link.remote_node_name());
    }
    if (allocation_delegate_link_.get() == &link)
      allocation_delegate_link_.reset();
    // Pending introductions are collected by name so that, after unlocking, each is answered as
    // refused by this link.
    for (const auto& [name, introduction] : pending_introductions_)
      introductions.push_back(name);
    // Requests passed on for the node that went need no answer any more.
    for (auto it = forwarded_introductions_.begin(); it != forwarded_introductions_.end();) {
      std::erase_if(it->second,
                    [&](const ForwardedIntroduction& f) { return f.requester.get() == &link; });
      if (it->second.empty())
        forwarded_introductions_.erase(it++);
      else
        ++it;
    }
  }
  // Requests this broker passed on to a dropped broker are refused, so their requesters stop
  // waiting.
  if (link.remote_node_type() == NodeType::kBroker)
    RefuseForwardedIntroductions(link.remote_node_name(), nullptr);
  dropped->Deactivate();
  // One link fewer: each link's share of the node's bounds grew, also when the link that went
  // gave nothing back, and a link paused for its share may now be under it.
  OnHoldingsGivenBack();
  // Losing the broker ends the whole node; the refused introductions are then left to ShutDown's
  // CancelAllIntroductions.
  if (lost_broker) {
    ShutDown();
    return;
  }
  for (const NodeName& name : introductions)
    HandleIntroductionRefused(*dropped, name);
}

std::optional<Node::Connection> Node::GetConnection(const NodeName& name) {
  absl::MutexLock lock(&mutex_);
  auto it = connections_.find(name);
  if (it == connections_.end())
    return std::nullopt;
  return it->second;
}

Ref<NodeLink> Node::GetLink(const NodeName& name) {
  absl::MutexLock lock(&mutex_);
  auto it = connections_.find(name);
  return it == connections_.end() ? nullptr : it->second.link;
}

// `previous` is declared before the lock, so it is destroyed after the lock and the old delegate's
// reference goes outside `mutex_`.
void Node::SetAllocationDelegate(Ref<NodeLink> link) {
  Ref<NodeLink> previous;
  absl::MutexLock lock(&mutex_);
  previous = std::exchange(allocation_delegate_link_, std::move(link));
}

// The delegate is copied under the lock and asked outside it. Without a delegate the driver
// allocates here and the callback runs at once.
void Node::AllocateSharedMemory(size_t size, absl::AnyInvocable<void(DriverMemory)> callback) {
  Ref<NodeLink> delegate;
  {
    absl::MutexLock lock(&mutex_);
    delegate = allocation_delegate_link_;
  }
  if (delegate) {
    delegate->SendMemoryRequest(size, std::move(callback));
    return;
  }
  callback(DriverMemory::Allocate(driver_, size));
}

// The callback runs now if a broker link exists. Otherwise it is queued until AddConnection
// registers one. ShutDown discards queued callbacks without calling them.
void Node::WaitForBrokerLink(LinkCallback callback) {
  Ref<NodeLink> broker;
  {
    absl::MutexLock lock(&mutex_);
    if (!broker_link_) {
      broker_link_callbacks_.push_back(std::move(callback));
      return;
    }
    broker = broker_link_;
  }
  callback(std::move(broker));
}

// Everything is swapped out under the lock, then links are deactivated and references released
// outside it. Resetting the name returns a non-broker to "not known yet".
void Node::ShutDown() {
  absl::flat_hash_map<NodeName, Connection> connections;
  std::vector<LinkCallback> callbacks;
  Ref<NodeLink> broker, delegate;
  absl::flat_hash_map<NodeName, Ref<NodeLink>> brokers;
  absl::flat_hash_map<NodeName, std::vector<ForwardedIntroduction>> forwarded;
  absl::flat_hash_map<NodeConnector*, Ref<NodeConnector>> connectors;
  {
    absl::MutexLock lock(&mutex_);
    connections.swap(connections_);
    num_links_.store(0);
    connectors.swap(connectors_);
    forwarded.swap(forwarded_introductions_);
    broker = std::move(broker_link_);
    callbacks.swap(broker_link_callbacks_);
    delegate = std::move(allocation_delegate_link_);
    brokers.swap(other_brokers_);
    assigned_name_ = NodeName();
  }
  for (auto& [name, connection] : connections)
    connection.link->Deactivate();
  CancelAllIntroductions();
  // Cancel ends only connectors still waiting for their peer; one already linking finishes or
  // fails by itself.
  for (auto& [raw, connector] : connectors)
    connector->Cancel();
}

void Node::AddConnector(Ref<NodeConnector> connector) {
  absl::MutexLock lock(&mutex_);
  NodeConnector* raw = connector.get();
  connectors_.emplace(raw, std::move(connector));
}

// `removed` outlives the lock, so the connector's last reference may go after unlocking.
void Node::RemoveConnector(NodeConnector* connector) {
  Ref<NodeConnector> removed;
  absl::MutexLock lock(&mutex_);
  auto it = connectors_.find(connector);
  if (it == connectors_.end())
    return;
  removed = std::move(it->second);
  connectors_.erase(it);
}

// An unknown target drops the relay but still returns true. `p.node` names the source, so the
// target looks up the source's link. Driver objects move from the request into the delivery.
bool Node::RelayMessage(const NodeName& from, Message& request) {
  const auto request_params = request.GetParams<RelayRequestParams>();
  Ref<NodeLink> link = GetLink(request_params.node);
  if (!link)
    return true;
  uint32_t size = 0;
  const uint8_t* bytes = GetArray(request, request_params.message, &size);
  Message delivery(kRelayedDelivery);
  RelayedDeliveryParams p;
  p.node = from;
  p.message = AddArray<1>(delivery, bytes, bytes ? size : 0);
  std::vector<DriverObject> objects = TakeAllObjects(request);
  p.driver_objects = AddObjects(delivery, objects.data(), objects.size());
  delivery.SetParams(p);
  link->Transmit(delivery);
  return true;
}

bool Node::DeliverRelayedMessage(Message& delivery) {
  Ref<NodeLink> link = GetLink(delivery.GetParams<RelayedDeliveryParams>().node);
  if (!link)
    return true;
  // The inner message is its source's, passed on unread by the broker: one this node refuses
  // drops the link to the source, as it would have had it come directly. The delivery itself
  // is sound, and the broker's link stays.
  if (!link->HandleRelayedDelivery(delivery))
    link->DropForBadActivity();
  return true;
}

// The give-back count at pause time lets OnHoldingsGivenBack tell later progress from a stall.
bool Node::TryPauseReading(NodeLink& link) {
  absl::MutexLock lock(&paused_links_mutex_);
  if (link.torn_down())
    return false;
  // Published before the bounds are looked at: holdings given back after this look see it.
  num_paused_links_.fetch_add(1);
  if (!link.OverHoldingBounds()) {
    num_paused_links_.fetch_sub(1);
    return false;
  }
  paused_links_.push_back({&link, link.holdings().given_back()});
  return true;
}

// Swap-remove: the paused links keep no order.
bool Node::ForgetPausedLink(NodeLink& link) {
  absl::MutexLock lock(&paused_links_mutex_);
  for (size_t i = 0; i < paused_links_.size(); ++i) {
    if (paused_links_[i].link != &link)
      continue;
    paused_links_[i] = paused_links_.back();
    paused_links_.pop_back();
    num_paused_links_.fetch_sub(1);
    return true;
  }
  return false;
}

// The lock-free check is sound because TryPauseReading raises the count before looking at the
// bounds.
void Node::OnHoldingsGivenBack() {
  if (num_paused_links_.load() == 0)
    return;
  absl::MutexLock lock(&paused_links_mutex_);
  for (size_t i = 0; i < paused_links_.size();) {
    NodeLink* link = paused_links_[i].link;
    if (link->OverHoldingBounds()) {
      // Still over, but what it holds is being taken: the pause is not a stall.
      const uint64_t given_back = link->holdings().given_back();
      if (given_back != paused_links_[i].given_back) {
        paused_links_[i].given_back = given_back;
        link->transport()->NoteListenerTook();
      }
      ++i;
      continue;
    }
    // Swap-remove without advancing `i`, so the entry moved into slot `i` is checked next.
    paused_links_[i] = paused_links_.back();
    paused_links_.pop_back();
    num_paused_links_.fetch_sub(1);
    // Only wakes the transport's reader (the driver never calls back from here).
    link->transport()->ResumeReading();
  }
}

}  // namespace pexa
