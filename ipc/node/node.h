// File: node.h
// Node: the root object of the node library. A broker names the nodes that connect to it,
// introduces them to each other, relays for them and allocates their link memory; a
// non-broker has at most one broker, learns its name from it and asks it for introductions.
// The node keeps the registry of its links (one NodeLink per remote node name), its broker
// link, its allocation delegate and, on a broker, the links to other brokers.
// Thread-safe: one lock guards every mutable field and is never held while calling a link, a
// connector, the driver or a callback.
#ifndef IPC_NODE_NODE_H_
#define IPC_NODE_NODE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/any_invocable.h"
#include "absl/synchronization/mutex.h"

#include "ipc/node/api_object.h"
#include "ipc/node/driver.h"
#include "ipc/node/large_buffer_cache.h"
#include "ipc/node/link_types.h"
#include "ipc/node/message.h"
#include "ipc/node/peer_holdings.h"

namespace pexa {

class DriverTransport;
class NodeConnector;
class NodeLink;
class NodeLinkMemory;

// The creation options as the node keeps them (48 bytes; the caller's struct begins with its
// own size).
struct NodeOptions {
  uint64_t size;
  uint32_t memory_flags;  // bit 0: fixed capacity for parcel data
  uint32_t padding;
  const uint32_t* enabled_features;
  uint64_t num_enabled_features;
  const uint32_t* disabled_features;
  uint64_t num_disabled_features;
};
static_assert(sizeof(NodeOptions) == 48, "node options are 48 bytes");

class Node : public APIObject, public HoldingsGivenBackObserver {
 public:
  enum ConnectFlags : uint32_t {
    kToBroker = 1,
    kInheritBroker = 2,
    kShareBroker = 4,
    kToAllocationDelegate = 8,
  };
  static constexpr uint32_t kMemoryFlagFixedParcelCapacity = 1;

  struct Connection {
    Ref<NodeLink> link;
    Ref<NodeLink> broker;
  };
  using LinkCallback = absl::AnyInvocable<void(Ref<NodeLink>)>;
  using EstablishLinkCallback = absl::AnyInvocable<void(NodeLink*)>;

  // A new node; null, with `result` set, when a broker cannot get its name from the driver.
  static Ref<Node> Create(NodeType type, const DriverTable* driver, const NodeOptions* options,
                          Result* result);

  NodeType type() const { return type_; }
  const DriverTable* driver() const { return driver_; }
  const NodeOptions& options() const { return options_; }
  Features features() const { return features_; }

  Result Close() override;

  // Makes one portal per slot (handles written into `portals`) and starts the handshake over
  // `transport`. On failure every slot is reset to 0 and the transport handle is released.
  Result ConnectNode(DriverHandle transport, uint32_t flags, uint64_t* portals, size_t num_portals);

  NodeName GetAssignedName();
  Ref<NodeLink> GetBrokerLink();
  // 16 random bytes from the driver; false when the driver fails or yields the zero name.
  bool GenerateRandomName(NodeName* name);
  // False, registering nothing, once the node is closed.
  bool AddConnection(const NodeName& name, Connection connection);
  void DropConnection(NodeLink& link);
  std::optional<Connection> GetConnection(const NodeName& name);
  Ref<NodeLink> GetLink(const NodeName& name);
  void SetAllocationDelegate(Ref<NodeLink> link);
  // New shared memory of `size` bytes, from the allocation delegate or the driver; `callback`
  // gets invalid memory on failure.
  void AllocateSharedMemory(size_t size, absl::AnyInvocable<void(DriverMemory)> callback);
  void WaitForBrokerLink(LinkCallback callback);
  // Drops every link and ends what waits on a peer: introductions, and the handshakes still
  // waiting for their peer's first message.
  void ShutDown();

  // The handshakes of this node that have not ended; ShutDown ends those still waiting.
  void AddConnector(Ref<NodeConnector> connector);
  void RemoveConnector(NodeConnector* connector);

  bool RelayMessage(const NodeName& from, Message& request);
  // True: an inner message the source's link refuses drops that link, not the broker's.
  bool DeliverRelayedMessage(Message& delivery);

  // Introductions.
  void EstablishLink(const NodeName& name, EstablishLinkCallback callback);
  void HandleIntroductionRequest(NodeLink& from, const NodeName& for_node);
  bool HandleIndirectIntroductionRequest(NodeLink& from, const NodeName& target,
                                         const NodeName& source);
  void IntroduceRemoteNodes(NodeLink& first, NodeLink& second);
  void AcceptIntroduction(NodeLink& from, const NodeName& name, LinkSide side, NodeType remote_type,
                          uint32_t remote_protocol_version, Features remote_features,
                          Ref<DriverTransport> transport, Ref<NodeLinkMemory> memory);
  void HandleIntroductionRefused(NodeLink& from, const NodeName& name);
  void CancelAllIntroductions();
  // Answers with IntroductionRefused every request this broker passed on to the broker named
  // `broker` (only those for `target`, when given), so no requester is left waiting.
  void RefuseForwardedIntroductions(const NodeName& broker, const NodeName* target);

  // What all links of this node hold for their peers, against the node's bounds.
  HoldingAccount& holdings() { return holdings_; }
  // The links registered (for the share of the node's bounds each may hold).
  size_t num_links() const { return num_links_.load(); }

  // Receive-side back-pressure (peer_holdings.h). Registers `link` as paused when it is over
  // its holding bounds (NodeLink::OverHoldingBounds), looked at after the registration is
  // published; false, registering nothing, when it is not over them or was torn down.
  bool TryPauseReading(NodeLink& link);
  // Drops `link` from the paused links without resuming it (it is torn down); true when it
  // was paused.
  bool ForgetPausedLink(NodeLink& link);
  // Resumes the transport of every paused link that is no longer over its bounds, and tells
  // the transport of one still over them whose holdings were given back since it paused that
  // its listener took something (its pause is then not a stall). Called by
  // the node's account after every give-back, and after a link is dropped (the others' shares
  // grow), on any thread and maybe under a router's lock: it only takes its own lock and wakes
  // transports.
  void OnHoldingsGivenBack() override;

 private:
  struct PendingIntroduction {
    absl::flat_hash_set<NodeName> brokers_awaited;
    std::vector<EstablishLinkCallback> callbacks;
  };
  using NamePair = std::pair<NodeName, NodeName>;
  // A non-broker's request that this broker (side B of its link to `broker`) passed on.
  struct ForwardedIntroduction {
    NodeName broker;
    Ref<NodeLink> requester;
  };

  Node(NodeType type, const DriverTable* driver, const NodeOptions* options);
  ~Node() override;

  // First, so it goes last: the cache frees what it keeps when the last node or transport goes.
  LargeBufferCache::User cache_user_;
  const NodeType type_;
  const DriverTable* const driver_;
  NodeOptions options_;
  Features features_ = 0;
  HoldingAccount holdings_{kNodeHoldingBounds, this};
  std::atomic<size_t> num_links_{0};
  // The links paused over their bounds, and their number (read without the lock).
  absl::Mutex paused_links_mutex_;
  // A paused link, and its holdings' give-back count when it paused or last told its transport
  // that it took something.
  struct PausedLink {
    NodeLink* link;
    uint64_t given_back;
  };
  std::vector<PausedLink> paused_links_ ABSL_GUARDED_BY(paused_links_mutex_);
  std::atomic<size_t> num_paused_links_{0};

  absl::Mutex mutex_;
  NodeName assigned_name_ ABSL_GUARDED_BY(mutex_);
  Ref<NodeLink> broker_link_ ABSL_GUARDED_BY(mutex_);
  Ref<NodeLink> allocation_delegate_link_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<NodeName, Connection> connections_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<NodeName, std::unique_ptr<PendingIntroduction>> pending_introductions_
      ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_set<NamePair> introductions_in_progress_ ABSL_GUARDED_BY(mutex_);
  // By the name asked for. Entries of an introduction that succeeded stay until the requester
  // or the other broker goes, or the name is asked for and refused again.
  absl::flat_hash_map<NodeName, std::vector<ForwardedIntroduction>> forwarded_introductions_
      ABSL_GUARDED_BY(mutex_);
  std::vector<LinkCallback> broker_link_callbacks_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<NodeName, Ref<NodeLink>> other_brokers_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<NodeConnector*, Ref<NodeConnector>> connectors_ ABSL_GUARDED_BY(mutex_);
  // Set by Close: the node takes no new connection after it.
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace pexa

#endif  // IPC_NODE_NODE_H_
