// Introductions: a node reaches a node it knows only by name by asking its broker (or, on a
// broker, the other brokers); a broker that links both nodes gives each a new transport and
// primary buffer. An introduction that cannot be made is answered with IntroductionRefused,
// so no caller waits for an answer that never comes.
#include <algorithm>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "ipc/node/message_ids.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/transport.h"

namespace pexa {

// Answers at once with the existing link, or with null when there is no broker to ask; otherwise
// files the callback under `name` and asks each broker. Callbacks run outside mutex_ because some
// of them, such as the one HandleIntroductionRequest passes, call back into node methods that lock
// it.
void Node::EstablishLink(const NodeName& name, EstablishLinkCallback callback) {
  absl::InlinedVector<Ref<NodeLink>, 2> brokers;
  Ref<NodeLink> existing;
  {
    absl::MutexLock lock(&mutex_);
    auto it = connections_.find(name);
    if (it != connections_.end()) {
      existing = it->second.link;
    } else if (type_ == NodeType::kNonBroker && broker_link_) {
      brokers.push_back(broker_link_);
    } else {
      for (const auto& [broker_name, link] : other_brokers_)
        brokers.push_back(link);
    }
    // Only the first caller for a name records which brokers must answer; later callers add their
    // callback and return, so each broker gets one request per name. Each refusal removes one
    // broker name from brokers_awaited.
    if (!existing && !brokers.empty()) {
      auto [entry, inserted] = pending_introductions_.try_emplace(name);
      if (inserted) {
        entry->second = std::make_unique<PendingIntroduction>();
        entry->second->brokers_awaited.reserve(brokers.size());
        for (const Ref<NodeLink>& broker : brokers)
          entry->second->brokers_awaited.insert(broker->remote_node_name());
      }
      entry->second->callbacks.push_back(std::move(callback));
      if (!inserted)
        return;
    }
  }
  if (existing) {
    callback(existing.get());
    return;
  }
  if (brokers.empty()) {
    callback(nullptr);
    return;
  }
  for (const Ref<NodeLink>& broker : brokers) {
    // A request that cannot be sent counts as that broker's refusal.
    if (!broker->SendIntroductionRequest(name))
      HandleIntroductionRefused(*broker, name);
  }
}

void Node::HandleIntroductionRequest(NodeLink& from, const NodeName& for_node) {
  std::optional<Connection> connection = GetConnection(for_node);
  if (!connection && from.remote_node_type() == NodeType::kBroker) {
    // Only a request from a non-broker is passed on to the other brokers: a broker's request
    // passed on would come back to the asking broker, and each would wait for the other.
    from.SendIntroductionRefused(for_node);
    return;
  }
  // A non-broker asked for a node this broker does not know: ask the other brokers first, then
  // handle the request again on success, when GetConnection finds the new link.
  if (!connection) {
    EstablishLink(for_node,
                  [node = Ref<Node>(this), from = Ref<NodeLink>(&from), for_node](NodeLink* link) {
                    if (link) {
                      node->HandleIntroductionRequest(*from, for_node);
                    } else {
                      from->SendIntroductionRefused(for_node);
                    }
                  });
    return;
  }
  // AcceptIntroduction stores the introducing link as `broker`, so a target met through another
  // broker has target != broker.
  NodeLink* target = connection->link.get();
  NodeLink* broker = connection->broker.get();
  if (target == broker && from.remote_node_type() == NodeType::kBroker) {
    // Brokers reach each other directly, never through a third broker: refuse rather than
    // leave the asking broker waiting.
    from.SendIntroductionRefused(for_node);
    return;
  }
  // Only the side-A broker makes cross-broker introductions: side B passes the request on, and the
  // side-A broker puts its own node first in IntroduceRemoteNodes, so the node of the side-A
  // broker gets side A either way.
  if (target != broker && broker != nullptr && from.remote_node_type() == NodeType::kNonBroker &&
      broker->link_side() == LinkSide::kB) {
    Message m(kIndirectIntroductionRequest);
    IndirectIntroductionRequestParams p;
    p.source_name = from.remote_node_name();
    p.target_name = target->remote_node_name();
    m.SetParams(p);
    {
      // The other broker answers a refusal to us, not to the requester: remember whom to tell.
      absl::MutexLock lock(&mutex_);
      std::vector<ForwardedIntroduction>& waiting = forwarded_introductions_[for_node];
      // The same requester asking again for the same target through the same broker is recorded
      // once, so it is told once.
      const bool known = std::any_of(waiting.begin(), waiting.end(), [&](const auto& f) {
        return f.requester.get() == &from && f.broker == broker->remote_node_name();
      });
      if (!known)
        waiting.push_back({broker->remote_node_name(), Ref<NodeLink>(&from)});
    }
    // A request that cannot be sent refuses at once every requester waiting on this target through
    // this broker, the one just recorded included.
    if (broker->Transmit(m) != kResultOk)
      RefuseForwardedIntroductions(broker->remote_node_name(), &for_node);
    return;
  }
  // Every remaining case introduces the requester, as side A, to the target.
  IntroduceRemoteNodes(from, *target);
}

bool Node::HandleIndirectIntroductionRequest(NodeLink& from, const NodeName& target,
                                             const NodeName& source) {
  std::optional<Connection> source_connection = GetConnection(source);
  // The requester belongs to the passing broker; if this broker does not know it yet, it asks its
  // other brokers and handles the request again once a link exists.
  if (!source_connection) {
    EstablishLink(source, [node = Ref<Node>(this), from = Ref<NodeLink>(&from), target,
                           source](NodeLink* link) {
      if (link) {
        node->HandleIndirectIntroductionRequest(*from, target, source);
        return;
      }
      // On failure both ends hear of it: the target, if still linked, about the requester, and
      // `from` about the target.
      if (Ref<NodeLink> target_link = node->GetLink(target))
        target_link->SendIntroductionRefused(source);
      // The requester waits for the broker that passed its request on.
      from->SendIntroductionRefused(target);
    });
    return true;
  }
  std::optional<Connection> target_connection = GetConnection(target);
  if (!target_connection) {
    source_connection->link->SendIntroductionRefused(target);
    from.SendIntroductionRefused(target);
    return true;
  }
  // The target, this side-A broker's node, goes first and so gets side A.
  IntroduceRemoteNodes(*target_connection->link, *source_connection->link);
  return true;
}

void Node::IntroduceRemoteNodes(NodeLink& first, NodeLink& second) {
  // std::minmax orders the two names, so introducing (x, y) and (y, x) share one key; a second
  // concurrent call returns without sending anything and leaves the answer to the first.
  NamePair key = std::minmax(first.remote_node_name(), second.remote_node_name());
  {
    absl::MutexLock lock(&mutex_);
    if (!introductions_in_progress_.insert(key).second)
      return;
  }
  bool introduced = false;
  DriverMemoryWithMapping buffer = NodeLinkMemory::CreatePrimaryBuffer(driver_);
  DriverMemory duplicate;
  // Both nodes map one primary buffer: the first gets a clone of the handle, the second the
  // original.
  if (buffer.is_valid())
    duplicate = buffer.memory.Clone();
  Ref<DriverTransport> for_first, for_second;
  // CreatePair is given both existing transports; its two new ends are sent one to each node over
  // those links.
  if (duplicate.is_valid() &&
      DriverTransport::CreatePair(driver_, first.transport(), second.transport(), &for_first,
                                  &for_second)) {
    first.SendIntroduction(second.remote_node_name(), LinkSide::kA, second.remote_node_type(),
                           second.remote_protocol_version(), second.remote_features(),
                           std::move(for_first), std::move(duplicate));
    second.SendIntroduction(first.remote_node_name(), LinkSide::kB, first.remote_node_type(),
                            first.remote_protocol_version(), first.remote_features(),
                            std::move(for_second), std::move(buffer.memory));
    introduced = true;
  }
  {
    absl::MutexLock lock(&mutex_);
    // The key goes before any refusal is sent. A later repeat introduction of a pair already
    // linked is dropped by the receiving node's AcceptIntroduction, whose try_emplace keeps the
    // first link.
    introductions_in_progress_.erase(key);
  }
  if (!introduced) {
    // No buffer or transports: tell both sides, so whoever asked stops waiting.
    first.SendIntroductionRefused(second.remote_node_name());
    second.SendIntroductionRefused(first.remote_node_name());
  }
}

void Node::AcceptIntroduction(NodeLink& from, const NodeName& name, LinkSide side,
                              NodeType remote_type, uint32_t remote_protocol_version,
                              Features remote_features, Ref<DriverTransport> transport,
                              Ref<NodeLinkMemory> memory) {
  // Built before taking mutex_ and activated only once registered; on any early return it is
  // dropped without being activated.
  Ref<NodeLink> link = NodeLink::CreateDetached(
      Ref<Node>(this), side, from.local_node_name(), name, remote_type, remote_protocol_version,
      remote_features, std::move(transport), std::move(memory));
  std::unique_ptr<PendingIntroduction> introduction;
  {
    absl::MutexLock lock(&mutex_);
    // A closed node, or a non-broker that has lost its broker, takes no new link; a link already
    // held under `name` wins over the new one.
    if (closed_ || (type_ == NodeType::kNonBroker && !broker_link_))
      return;
    if (!connections_.try_emplace(name, Connection{link, Ref<NodeLink>(&from)}).second)
      return;
    num_links_.store(connections_.size());
    auto it = pending_introductions_.find(name);
    if (it != pending_introductions_.end()) {
      introduction = std::move(it->second);
      pending_introductions_.erase(it);
    }
  }
  // Activation and callbacks come after the connection is entered, so a callback's GetLink finds
  // it.
  link->Activate();
  if (introduction) {
    for (auto& callback : introduction->callbacks)
      callback(link.get());
  }
}

// With `target` null every request forwarded through `broker` is refused, whatever its target;
// otherwise only those for `target`. Requesters are gathered under mutex_ and told after it is
// released, and lists left empty are removed.
void Node::RefuseForwardedIntroductions(const NodeName& broker, const NodeName* target) {
  std::vector<std::pair<NodeName, Ref<NodeLink>>> refused;
  {
    absl::MutexLock lock(&mutex_);
    for (auto it = forwarded_introductions_.begin(); it != forwarded_introductions_.end();) {
      std::vector<ForwardedIntroduction>& waiting = it->second;
      if (target == nullptr || it->first == *target) {
        for (auto f = waiting.begin(); f != waiting.end();) {
          if (f->broker == broker) {
            refused.emplace_back(it->first, std::move(f->requester));
            f = waiting.erase(f);
          } else {
            ++f;
          }
        }
      }
      if (waiting.empty())
        forwarded_introductions_.erase(it++);
      else
        ++it;
    }
  }
  for (auto& [name, requester] : refused)
    requester->SendIntroductionRefused(name);
}

void Node::HandleIntroductionRefused(NodeLink& from, const NodeName& name) {
  // A broker first passes the refusal on to requesters it forwarded through `from`, whether or not
  // it also waits itself.
  if (type_ == NodeType::kBroker)
    RefuseForwardedIntroductions(from.remote_node_name(), &name);
  std::unique_ptr<PendingIntroduction> introduction;
  {
    absl::MutexLock lock(&mutex_);
    auto it = pending_introductions_.find(name);
    if (it == pending_introductions_.end())
      return;
    // Example: a broker that asked two other brokers keeps waiting after the first refusal and
    // runs the callbacks with null after the second. A refusal from a broker not in the set
    // changes nothing.
    it->second->brokers_awaited.erase(from.remote_node_name());
    if (!it->second->brokers_awaited.empty())
      return;
    introduction = std::move(it->second);
    pending_introductions_.erase(it);
  }
  for (auto& callback : introduction->callbacks)
    callback(nullptr);
}

void Node::CancelAllIntroductions() {
  // Swapped out under mutex_ so that every waiting callback gets null outside the lock, and a
  // callback that asks again starts a fresh entry.
  absl::flat_hash_map<NodeName, std::unique_ptr<PendingIntroduction>> introductions;
  {
    absl::MutexLock lock(&mutex_);
    introductions.swap(pending_introductions_);
  }
  for (auto& [name, introduction] : introductions) {
    for (auto& callback : introduction->callbacks)
      callback(nullptr);
  }
}

}  // namespace pexa
