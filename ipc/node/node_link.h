// File: node_link.h
// NodeLink: the connection between this node and one remote node. It owns the transport and
// the link memory shared with the peer, listens on the transport, keeps the registry of the
// routes (sublinks) that cross it, numbers every message it sends, relays through the broker
// what its own transport cannot carry, and keeps what waits for the peer: referral and memory
// requests, and parcels waiting for their sublink, data buffer, relayed driver objects or
// sibling subparcels. Thread-safe: the lock guards the registries and maps and is never held
// while calling the node, a router, the transport or a callback.
#ifndef IPC_NODE_NODE_LINK_H_
#define IPC_NODE_NODE_LINK_H_

#include <atomic>
#include <chrono>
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
#include "ipc/node/fragment_ref.h"
#include "ipc/node/link_types.h"
#include "ipc/node/message.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/parcel.h"
#include "ipc/node/peer_holdings.h"
#include "ipc/node/router_link_state.h"
#include "ipc/node/transport.h"

namespace pexa {

class Node;
class ParcelWrapper;
class RemoteRouterLink;
class Router;

// Sublink ids unbound recently, kept for at least 300 seconds in two generations that rotate
// when the set is used.
class RetiredSublinkSet {
 public:
  using Clock = int64_t (*)();  // monotonic nanoseconds
  explicit RetiredSublinkSet(Clock clock = nullptr);
  void Add(SublinkId id);
  bool Contains(SublinkId id);
  void Clear();

 private:
  void MaybeRotate();
  Clock clock_;
  absl::flat_hash_set<SublinkId> older_, newer_;
  int64_t last_rotation_;
};

class NodeLink : public TransportListener {
 public:
  using ReferralCallback = absl::AnyInvocable<void(Ref<NodeLink> link, uint32_t num_portals)>;
  using MemoryCallback = absl::AnyInvocable<void(DriverMemory memory)>;

  // Bounds on what a peer can make this link hold for it.
  static constexpr size_t kMaxHeldParcels = 4096;
  static constexpr size_t kMaxRelayPairings = 1024;
  static constexpr size_t kMaxSubparcelAssemblies = 1024;
  static constexpr uint32_t kMaxSubparcels = 1024;
  // What one MemoryRequest may ask for (the largest block buffer), and what a peer may be
  // granted in all over the life of one link.
  static constexpr uint32_t kMaxMemoryRequest = 8 * 1048576;
  static constexpr uint64_t kMaxMemoryGrantedPerLink = uint64_t{256} * 1048576;
  // What the block buffers a peer shares may add up to: each stays mapped here for the life of
  // the link. A peer's own growth stops below 2 MiB of blocks per block size, some 50 MiB in
  // all, so a bound far above that is met only by a peer that shares without end.
  static constexpr uint64_t kMaxPeerBlockBufferBytes = uint64_t{256} * 1048576;

  struct Sublink {
    Ref<RemoteRouterLink> router_link;
    Ref<Router> receiver;
  };

  // What one held parcel or one served referral counts against this link's and its node's
  // bounds (peer_holdings.h). Its owner keeps the link alive (the link's maps, or a parcel
  // whose remote source is the link).
  using Holding = PeerHolding;
  // Counts `parcel` against the bounds of the link and the node, also past them: the link
  // then pauses its reading (PauseReadingIfOverBounds). `extra_bytes` counts what the parcel
  // carries beside its own (its subparcels).
  Holding HoldParcel(const Parcel& parcel, uint64_t extra_bytes = 0);
  // What `parcel` keeps in this process, by the measure of the bounds.
  uint64_t HeldBytes(const Parcel& parcel) const;
  Holding HoldReferral();
  const HoldingAccount& holdings() const { return holdings_; }
  // The application took a parcel of a route that holds parcels of this link behind a gap:
  // progress of what the link holds, so its pause is not a stall (Node::OnHoldingsGivenBack).
  void NoteTakenAhead();
  // Whether the link holds more than its bounds allow: over one of its own, or, while the node
  // is over one of its bounds, at least its share of that bound (the bound divided by the
  // node's links). A link that holds less than its share keeps reading however much the others
  // hold, so a link whose reader waits for it is not starved by another's unread parcels.
  bool OverHoldingBounds() const;
  // After each message taken from the transport: when the link is over its bounds it asks the
  // transport to deliver no more until the holdings are back under (Node::OnHoldingsGivenBack
  // resumes it); a transport left paused for kPeerStallTimeout fails.
  bool PauseReadingIfOverBounds() override;
  bool torn_down() const { return torn_down_.load(); }

  // An active link that replaces the transport's current listener (a connector).
  static Ref<NodeLink> CreateAttached(Ref<Node> node, LinkSide side, const NodeName& local_name,
                                      const NodeName& remote_name, NodeType remote_type,
                                      uint32_t remote_protocol_version, Features remote_features,
                                      Ref<DriverTransport> transport, Ref<NodeLinkMemory> memory);
  // A link that starts working at Activate.
  static Ref<NodeLink> CreateDetached(Ref<Node> node, LinkSide side, const NodeName& local_name,
                                      const NodeName& remote_name, NodeType remote_type,
                                      uint32_t remote_protocol_version, Features remote_features,
                                      Ref<DriverTransport> transport, Ref<NodeLinkMemory> memory);

  void Activate();
  // Tears an active link down, deactivates its transport and detaches its memory; nothing for
  // a link never activated or already deactivated.
  void Deactivate();
  // Ends everything that waits on the link: routers hear their edges are gone, referral
  // callbacks get no link, held parcels are dropped; the node drops the link.
  void TearDown();

  Node* node() const { return node_.get(); }
  LinkSide link_side() const { return link_side_; }
  const NodeName& local_node_name() const { return local_node_name_; }
  const NodeName& remote_node_name() const { return remote_node_name_; }
  NodeType remote_node_type() const { return remote_node_type_; }
  uint32_t remote_protocol_version() const { return remote_protocol_version_; }
  Features remote_features() const { return remote_features_; }
  Features available_features() const { return available_features_; }
  DriverTransport* transport() const { return transport_.get(); }
  NodeLinkMemory* memory() const { return memory_.get(); }

  // Binds `sublink` to a new remote router link and `router`; null when the sublink is taken
  // or the link is deactivated.
  Ref<RemoteRouterLink> BindSublink(SublinkId sublink, FragmentRef<RouterLinkState> link_state,
                                    LinkType type, LinkSide side, Ref<Router> router);
  void UnbindSublink(SublinkId sublink);
  std::optional<Sublink> FindSublink(SublinkId sublink);
  Ref<Router> FindRouter(SublinkId sublink);
  // Adopts the count the sender handed over with `descriptor`; null unless the descriptor is
  // not null, at least 64 bytes, 8-aligned and resolvable (possibly still pending).
  FragmentRef<RouterLinkState> ResolveLinkStateFragment(const FragmentDescriptor& descriptor);
  // Delivers, in arrival order, the parcels held for `sublink` until it was bound.
  void ReleaseHeldParcels(SublinkId sublink);

  // Numbers and sends `message`, or relays it through the broker when its driver objects
  // cannot travel on this transport. Anything but 0 means it was not sent.
  Result Transmit(Message& message);

  bool SendShareBlockBuffer(BufferId id, uint32_t block_size, DriverMemory memory);
  bool SendIntroductionRequest(const NodeName& name);
  bool SendIntroduction(const NodeName& name, LinkSide side, NodeType type,
                        uint32_t protocol_version, Features features,
                        Ref<DriverTransport> transport, DriverMemory memory);
  bool SendIntroductionRefused(const NodeName& name);
  // Registers `callback` under a new referral id and sends ReferNode; when the message cannot
  // be sent the callback runs at once with no link.
  void SendReferNode(Ref<DriverTransport> transport, uint32_t num_portals,
                     ReferralCallback callback);
  bool SendBypassLinkOffer(const NodeName& current_peer_node, SublinkId current_peer_sublink,
                           SequenceNumber inbound_length, SublinkId new_sublink,
                           FragmentRef<RouterLinkState> new_link_state);
  // Sends MemoryRequest; `callback` gets the granted memory, or empty memory at once when the
  // request cannot be sent. Fatal for a size that does not fit 32 bits.
  void SendMemoryRequest(size_t size, MemoryCallback callback);
  bool SendRelayRequest(const NodeName& destination, Message& message);

  // Handles the inner message of a RelayedDelivery whose source is this link's remote node.
  bool HandleRelayedDelivery(Message& delivery);
  // For what the peer sent that arrived other than as a message of this link's transport (a
  // relayed message, a parcel whose data buffer came later): refused, it drops this link as a
  // refused message would. The driver hears of it, and the link is torn down.
  void DropForBadActivity();

  // Parcel delivery (what waits for data, driver objects, sublinks and sibling subparcels).
  // False when the wait would pass a bound on the number of things of its kind that wait.
  bool WaitForParcelFragmentToResolve(SublinkId sublink, std::unique_ptr<Parcel> parcel,
                                      const FragmentDescriptor& descriptor,
                                      bool awaits_driver_objects);
  bool PairParcelWithDriverObjects(SublinkId sublink, std::unique_ptr<Parcel> parcel);
  bool PairDriverObjectsWithParcel(SublinkId sublink, std::unique_ptr<Parcel> objects);
  bool MergeRelayedDriverObjects(SublinkId sublink, std::unique_ptr<Parcel> parcel,
                                 std::unique_ptr<Parcel> objects);
  bool DeliverParcel(SublinkId sublink, std::unique_ptr<Parcel> parcel);

  void OnTransportError() override { TearDown(); }

  static void SetClockForTesting(RetiredSublinkSet::Clock clock);

 protected:
  bool DispatchMessage(Message& message) override;

 private:
  enum class ActivationState { kNeverActivated = 0, kActive = 1, kDeactivated = 2 };
  using PairingKey = std::pair<SublinkId, SequenceNumber>;
  struct Assembly {
    uint64_t received = 0;
    std::vector<Ref<ParcelWrapper>> slots;
    std::vector<Holding> holdings;
  };
  struct HeldParcel {
    std::unique_ptr<Parcel> parcel;
    Holding holding;
  };

  NodeLink(Ref<Node> node, LinkSide side, const NodeName& local_name, const NodeName& remote_name,
           NodeType remote_type, uint32_t remote_protocol_version, Features remote_features,
           Ref<DriverTransport> transport, Ref<NodeLinkMemory> memory, ActivationState state);
  ~NodeLink() override;

  Holding Hold(uint64_t parcels, uint64_t bytes, uint64_t referrals);
  // Pairs a parcel with its relayed driver objects (or those with their parcel), whichever
  // arrives second delivering both.
  bool PairForRelay(SublinkId sublink, std::unique_ptr<Parcel> half, bool is_objects);
  bool IsLocalBroker() const;
  bool IsRemoteBroker() const { return remote_node_type_ == NodeType::kBroker; }

  bool OnReferNode(Message& m);
  bool OnReferralAccepted(Message& m);
  bool OnReferralRejected(Message& m);
  bool OnIntroductionRequest(Message& m);
  bool OnIntroduction(Message& m);
  bool OnIntroductionRefused(Message& m);
  bool OnIndirectIntroductionRequest(Message& m);
  bool OnShareBlockBuffer(Message& m);
  bool OnParcelTransfer(Message& m);
  bool OnParcelDriverObjects(Message& m);
  bool OnRouteClosure(Message& m);
  bool OnRouteDisconnection(Message& m);
  bool OnPeerBypassRequest(Message& m);
  bool OnBypassLinkOffer(Message& m);
  bool OnProxyingEnd(Message& m);
  bool OnProxyStopNotice(Message& m);
  bool OnPeerBypassWithLink(Message& m);
  bool OnLocalPeerProxyingEnd(Message& m);
  bool OnRouterFlush(Message& m);
  bool OnMemoryRequest(Message& m);
  bool OnMemoryGrant(Message& m);
  bool OnRelayRequest(Message& m);
  bool OnRelayedDelivery(Message& m);

  const Ref<Node> node_;
  const LinkSide link_side_;
  const NodeName local_node_name_;
  const NodeName remote_node_name_;
  const NodeType remote_node_type_;
  const uint32_t remote_protocol_version_;
  const Features remote_features_;
  const Features available_features_;
  const Ref<DriverTransport> transport_;
  const Ref<NodeLinkMemory> memory_;
  HoldingAccount holdings_{kLinkHoldingBounds};
  // Set by TearDown: the link pauses its transport no more.
  std::atomic<bool> torn_down_{false};

  absl::Mutex mutex_;
  ActivationState activation_state_ ABSL_GUARDED_BY(mutex_);
  std::atomic<uint64_t> next_sequence_number_{0};
  absl::flat_hash_map<SublinkId, Sublink> sublinks_ ABSL_GUARDED_BY(mutex_);
  RetiredSublinkSet retired_sublinks_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<uint32_t, std::vector<MemoryCallback>> memory_requests_
      ABSL_GUARDED_BY(mutex_);
  uint64_t memory_granted_ ABSL_GUARDED_BY(mutex_) = 0;
  uint64_t peer_block_buffer_bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  absl::flat_hash_map<PairingKey, HeldParcel> relay_pairings_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<PairingKey, Assembly> subparcel_assemblies_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<SublinkId, std::vector<HeldParcel>> held_parcels_ ABSL_GUARDED_BY(mutex_);
  size_t num_held_parcels_ ABSL_GUARDED_BY(mutex_) = 0;
  uint64_t next_referral_id_ ABSL_GUARDED_BY(mutex_) = 0;
  absl::flat_hash_map<uint64_t, ReferralCallback> referrals_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace pexa

#endif  // IPC_NODE_NODE_LINK_H_
