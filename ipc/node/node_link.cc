/*
 * Implements the connection to one remote node: creating it attached or detached, activating and
 * tearing it down, the sublink registry with a time-rotated set of recently unbound sublink ids,
 * the checks on what the peer makes the link hold, and the outgoing messages. Deactivate acts only
 * on an active link; it runs TearDown, then deactivates the transport and detaches the memory.
 * Every send goes through Transmit, which numbers direct messages and otherwise relays through the
 * broker link. Guarded maps are emptied or edited under mutex_, and routers, callbacks and the
 * node are called only after the lock is released.
 */
#include "ipc/node/node_link.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "ipc/node/message_ids.h"
#include "ipc/node/node.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/schedule_probe.h"

namespace pexa {
namespace {

// 300 s in nanoseconds (3e11, well inside int64). An added id moves to older_ at a rotation and is
// cleared only at the next one, more than 300 s later, so it stays at least that long.
constexpr int64_t kRetirementNanoseconds = int64_t{300} * 1000 * 1000 * 1000;

// Uses the steady clock, so changes to wall-clock time cannot trigger or delay a rotation.
int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Read once by each NodeLink constructor; null selects SteadyNow, and a change affects only links
// created afterwards.
std::atomic<RetiredSublinkSet::Clock> g_clock_for_testing{nullptr};

// Sends a message whose only field is a node name (P: IntroductionRequest or -Refused).
template <typename P>
bool SendName(NodeLink& link, const NodeName& name) {
  Message m(P::kId);
  P p;
  p.name = name;
  m.SetParams(p);
  // True only when Transmit reports kResultOk, which includes a relay through the broker.
  return link.Transmit(m) == kResultOk;
}

}  // namespace

// last_rotation_ starts at construction, so no rotation happens in the first 300 s.
RetiredSublinkSet::RetiredSublinkSet(Clock clock)
    : clock_(clock ? clock : SteadyNow), last_rotation_(clock_()) {}

void RetiredSublinkSet::MaybeRotate() {
  // With both sets empty, the clock is not read and last_rotation_ stays old. The next use after
  // an Add then rotates at once, moving the id to older_, where it still survives a full 300 s.
  if (older_.empty() && newer_.empty())
    return;
  int64_t now = clock_();
  // Strictly greater: with last_rotation_ 0, a now of 300e9 keeps the sets, and 300e9+1 rotates.
  if (now - last_rotation_ <= kRetirementNanoseconds)
    return;
  older_.clear();
  // After the clear and swap, older_ holds the previous newer ids and newer_ is empty.
  std::swap(older_, newer_);
  last_rotation_ = now;
}

void RetiredSublinkSet::Add(SublinkId id) {
  MaybeRotate();
  newer_.insert(id);
}

bool RetiredSublinkSet::Contains(SublinkId id) {
  MaybeRotate();
  return newer_.contains(id) || older_.contains(id);
}

// Also restarts the rotation timer.
void RetiredSublinkSet::Clear() {
  older_.clear();
  newer_.clear();
  last_rotation_ = clock_();
}

void NodeLink::SetClockForTesting(RetiredSublinkSet::Clock clock) {
  g_clock_for_testing = clock;
}

// available_features_ is the intersection of this node's features with the peer's.
NodeLink::NodeLink(Ref<Node> node, LinkSide side, const NodeName& local_name,
                   const NodeName& remote_name, NodeType remote_type,
                   uint32_t remote_protocol_version, Features remote_features,
                   Ref<DriverTransport> transport, Ref<NodeLinkMemory> memory,
                   ActivationState state)
    : node_(std::move(node)),
      link_side_(side),
      local_node_name_(local_name),
      remote_node_name_(remote_name),
      remote_node_type_(remote_type),
      remote_protocol_version_(remote_protocol_version),
      remote_features_(remote_features),
      available_features_(node_->features() & remote_features),
      transport_(std::move(transport)),
      memory_(std::move(memory)),
      activation_state_(state),
      retired_sublinks_(g_clock_for_testing.load()) {}

// An active link must be deactivated before its last reference goes; otherwise the process aborts.
NodeLink::~NodeLink() {
  {
    absl::MutexLock lock(&mutex_);
    if (activation_state_ == ActivationState::kActive)
      std::abort();
  }
  torn_down_.store(true);
  node_->ForgetPausedLink(*this);
}

Ref<NodeLink> NodeLink::CreateAttached(Ref<Node> node, LinkSide side, const NodeName& local_name,
                                       const NodeName& remote_name, NodeType remote_type,
                                       uint32_t remote_protocol_version, Features remote_features,
                                       Ref<DriverTransport> transport, Ref<NodeLinkMemory> memory) {
  auto link = Ref<NodeLink>::Adopt(new NodeLink(
      std::move(node), side, local_name, remote_name, remote_type, remote_protocol_version,
      remote_features, std::move(transport), std::move(memory), ActivationState::kActive));
  // The transport now holds a reference to the link. The link is already kActive, and the
  // transport's Activate is not called here.
  link->transport_->set_listener(Ref<TransportListener>(link.get()));
  link->memory_->SetNodeLink(link);
  return link;
}

Ref<NodeLink> NodeLink::CreateDetached(Ref<Node> node, LinkSide side, const NodeName& local_name,
                                       const NodeName& remote_name, NodeType remote_type,
                                       uint32_t remote_protocol_version, Features remote_features,
                                       Ref<DriverTransport> transport, Ref<NodeLinkMemory> memory) {
  return Ref<NodeLink>::Adopt(new NodeLink(
      std::move(node), side, local_name, remote_name, remote_type, remote_protocol_version,
      remote_features, std::move(transport), std::move(memory), ActivationState::kNeverActivated));
}

// The listener and memory binding are set, and the state is active, before the transport starts
// delivering.
void NodeLink::Activate() {
  transport_->set_listener(Ref<TransportListener>(this));
  memory_->SetNodeLink(Ref<NodeLink>(this));
  {
    absl::MutexLock lock(&mutex_);
    activation_state_ = ActivationState::kActive;
  }
  transport_->Activate();
}

void NodeLink::Deactivate() {
  {
    absl::MutexLock lock(&mutex_);
    // A second call, or a call on a never-activated link, returns here, so TearDown and transport
    // deactivation run at most once through this path.
    if (activation_state_ != ActivationState::kActive)
      return;
    activation_state_ = ActivationState::kDeactivated;
  }
  Ref<NodeLink> self(this);  // the transport's reference may go during deactivation
  TearDown();
  transport_->Deactivate();
  memory_->SetNodeLink(nullptr);
}

void NodeLink::TearDown() {
  // Keeps the link alive while the node drops it and callbacks run.
  Ref<NodeLink> self(this);
  // No more pauses. A paused transport stays paused: the node deactivates it as it drops the
  // link (or, should it not, it fails at the stall time), and what it kept goes nowhere.
  torn_down_.store(true);
  node_->ForgetPausedLink(*this);
  // The guarded containers are swapped into these locals under the lock. They are then acted on
  // after the lock is released, and the held parcels, pairings and assemblies release their
  // holdings when the locals are destroyed at return.
  absl::flat_hash_map<SublinkId, Sublink> sublinks;
  absl::flat_hash_map<SublinkId, std::vector<HeldParcel>> held;
  absl::flat_hash_map<PairingKey, HeldParcel> pairings;
  absl::flat_hash_map<PairingKey, Assembly> assemblies;
  absl::flat_hash_map<uint64_t, ReferralCallback> referrals;
  {
    absl::MutexLock lock(&mutex_);
    sublinks.swap(sublinks_);
    retired_sublinks_.Clear();
    held.swap(held_parcels_);
    num_held_parcels_ = 0;
    pairings.swap(relay_pairings_);
    assemblies.swap(subparcel_assemblies_);
    referrals.swap(referrals_);
  }
  for (auto& [id, sublink] : sublinks) {
    // Only sublinks bound with a router are told of the disconnection.
    if (sublink.receiver)
      sublink.receiver->OnLinkDisconnected(sublink.router_link.get());
  }
  for (auto& [id, callback] : referrals)
    callback(nullptr, 0);
  node_->DropConnection(*this);
  memory_->CancelBufferWaits();
}

// Example: the node's parcel bound is 1000, it has 4 links and holds 1001 parcels. A link holding
// 250 parcels gives 250*4=1000>=1000, so it is over; one holding 249 gives 996, so it is not.
bool NodeLink::OverHoldingBounds() const {
  if (holdings_.over_bounds())
    return true;
  const HoldingAccount& all = node_->holdings();
  if (!all.over_bounds())
    return false;
  const PeerHoldingBounds& bounds = all.bounds();
  // At least 1, so a node with no counted links does not make every product zero.
  const uint64_t links = std::max<uint64_t>(node_->num_links(), 1);
  return (all.parcels() > bounds.parcels && holdings_.parcels() * links >= bounds.parcels) ||
         (all.bytes() > bounds.bytes && holdings_.bytes() * links >= bounds.bytes) ||
         (all.referrals() > bounds.referrals && holdings_.referrals() * links >= bounds.referrals);
}

void NodeLink::NoteTakenAhead() {
  holdings_.NoteTakenAhead();
  // Lets the node resume links paused on holdings.
  node_->OnHoldingsGivenBack();
}

// Returns false without pausing when within bounds; otherwise it returns the node's pause
// decision.
bool NodeLink::PauseReadingIfOverBounds() {
  if (!OverHoldingBounds())
    return false;
  return node_->TryPauseReading(*this);
}

bool NodeLink::IsLocalBroker() const {
  return node_->type() == NodeType::kBroker;
}

Ref<RemoteRouterLink> NodeLink::BindSublink(SublinkId sublink,
                                            FragmentRef<RouterLinkState> link_state, LinkType type,
                                            LinkSide side, Ref<Router> router) {
  // Created before taking the lock; on refusal it is simply dropped.
  Ref<RemoteRouterLink> link =
      RemoteRouterLink::Create(Ref<NodeLink>(this), sublink, std::move(link_state), type, side);
  absl::MutexLock lock(&mutex_);
  // Only a deactivated link refuses; a never-activated link accepts bindings.
  if (activation_state_ == ActivationState::kDeactivated)
    return nullptr;
  auto [it, inserted] = sublinks_.try_emplace(sublink);
  // An existing binding is left untouched.
  if (!inserted)
    return nullptr;
  it->second = Sublink{link, std::move(router)};
  return link;
}

void NodeLink::UnbindSublink(SublinkId sublink) {
  // Declared before the lock, so the removed refs are released after the mutex is unlocked.
  Sublink dropped;
  absl::MutexLock lock(&mutex_);
  auto it = sublinks_.find(sublink);
  if (it != sublinks_.end()) {
    dropped = std::move(it->second);
    sublinks_.erase(it);
  }
  // The id is retired even if it was not bound.
  retired_sublinks_.Add(sublink);
}

std::optional<NodeLink::Sublink> NodeLink::FindSublink(SublinkId sublink) {
  absl::MutexLock lock(&mutex_);
  auto it = sublinks_.find(sublink);
  if (it == sublinks_.end())
    return std::nullopt;
  // Returns copies of the refs, which stay valid after the lock is released.
  return it->second;
}

Ref<Router> NodeLink::FindRouter(SublinkId sublink) {
  absl::MutexLock lock(&mutex_);
  auto it = sublinks_.find(sublink);
  return it == sublinks_.end() ? nullptr : it->second.receiver;
}

FragmentRef<RouterLinkState> NodeLink::ResolveLinkStateFragment(
    const FragmentDescriptor& descriptor) {
  // Rejects null descriptors, those smaller than RouterLinkState, and offsets that are not
  // multiples of 8 (e.g. offset 12).
  if (descriptor.is_null() || descriptor.size < sizeof(RouterLinkState) ||
      descriptor.offset % 8 != 0) {
    return FragmentRef<RouterLinkState>();
  }
  Fragment fragment = memory_->GetFragment(descriptor);
  if (fragment.is_null())
    return FragmentRef<RouterLinkState>();
  return FragmentRef<RouterLinkState>(memory_, fragment);
}

Result NodeLink::Transmit(Message& message) {
  ScheduleProbe(SchedulePoint::kLinkSend);
  if (message.CanTransmitOn(transport_->driver_object())) {
    // Only direct sends take a number. fetch_add gives each one a distinct value, starting at 0.
    message.set_sequence_number(next_sequence_number_.fetch_add(1));
    return transport_->Transmit(message);
  }
  Ref<NodeLink> broker = node_->GetBrokerLink();
  // With no broker link, a message this transport cannot carry fails.
  if (!broker)
    return kResultFailedPrecondition;
  return broker->SendRelayRequest(remote_node_name_, message) ? kResultOk
                                                              : kResultFailedPrecondition;
}

bool NodeLink::SendShareBlockBuffer(BufferId id, uint32_t block_size, DriverMemory memory) {
  Message m(kShareBlockBuffer);
  ShareBlockBufferParams p;
  p.buffer_id = id;
  p.block_size = block_size;
  p.memory = AddObject(m, std::move(memory.object()));
  m.SetParams(p);
  return Transmit(m) == kResultOk;
}

bool NodeLink::SendIntroductionRequest(const NodeName& name) {
  return SendName<IntroductionRequestParams>(*this, name);
}

bool NodeLink::SendIntroduction(const NodeName& name, LinkSide side, NodeType type,
                                uint32_t protocol_version, Features features,
                                Ref<DriverTransport> transport, DriverMemory memory) {
  Message m(kIntroduction);
  IntroductionParams p;
  p.name = name;
  p.link_side.value = static_cast<uint8_t>(side);
  p.node_type.value = static_cast<uint8_t>(type);
  p.protocol_version = protocol_version;
  // The transport handle travels; the DriverTransport object stays empty behind.
  p.transport = AddObject(m, transport->TakeDriverObject());
  p.buffer = AddObject(m, std::move(memory.object()));
  p.features = AddFeatures(m, features);
  m.SetParams(p);
  return Transmit(m) == kResultOk;
}

bool NodeLink::SendIntroductionRefused(const NodeName& name) {
  return SendName<IntroductionRefusedParams>(*this, name);
}

void NodeLink::SendReferNode(Ref<DriverTransport> transport, uint32_t num_portals,
                             ReferralCallback callback) {
  uint64_t id;
  {
    absl::MutexLock lock(&mutex_);
    // Skips ids still registered, so an entry is never overwritten if the counter wraps.
    for (;;) {
      id = next_referral_id_++;
      // Registered before sending, so a fast reply finds the callback.
      if (referrals_.try_emplace(id, std::move(callback)).second)
        break;
    }
  }
  Message m(kReferNode);
  ReferNodeParams p;
  p.referral_id = id;
  p.num_initial_portals = num_portals;
  p.transport = AddObject(m, transport->TakeDriverObject());
  m.SetParams(p);
  if (Transmit(m) == kResultOk)
    return;
  // Not sent: nobody will answer, so the caller hears of it now.
  ReferralCallback unanswered;
  {
    absl::MutexLock lock(&mutex_);
    auto it = referrals_.find(id);
    // Already answered or taken by TearDown; the callback must not run twice.
    if (it == referrals_.end())
      return;
    unanswered = std::move(it->second);
    referrals_.erase(it);
  }
  unanswered(nullptr, 0);
}

bool NodeLink::SendBypassLinkOffer(const NodeName& current_peer_node,
                                   SublinkId current_peer_sublink, SequenceNumber inbound_length,
                                   SublinkId new_sublink,
                                   FragmentRef<RouterLinkState> new_link_state) {
  Message m(kBypassLinkOffer);
  BypassLinkOfferParams p;
  p.bypassed_node = current_peer_node;
  p.bypassed_sublink = current_peer_sublink;
  p.inbound_length = inbound_length;
  p.new_sublink = new_sublink;
  // Releasing hands this reference's count to the peer along with the descriptor.
  p.new_link_state = new_link_state.release().descriptor();
  m.SetParams(p);
  return Transmit(m) == kResultOk;
}

void NodeLink::SendMemoryRequest(size_t size, MemoryCallback callback) {
  if (size > 0xFFFFFFFFu)
    std::abort();
  uint32_t size32 = static_cast<uint32_t>(size);
  {
    absl::MutexLock lock(&mutex_);
    // Requests of equal size queue in this vector in order.
    memory_requests_[size32].push_back(std::move(callback));
  }
  Message m(kMemoryRequest);
  MemoryRequestParams p;
  p.size = size32;
  m.SetParams(p);
  if (Transmit(m) == kResultOk)
    return;
  // Not sent: answer the newest request of this size (the one just added) with no memory.
  MemoryCallback unanswered;
  {
    absl::MutexLock lock(&mutex_);
    auto it = memory_requests_.find(size32);
    // The entry may already have been answered or removed.
    if (it == memory_requests_.end() || it->second.empty())
      return;
    unanswered = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty())
      memory_requests_.erase(it);
  }
  unanswered(DriverMemory());
}

bool NodeLink::SendRelayRequest(const NodeName& destination, Message& message) {
  Message m(kRelayRequest);
  RelayRequestParams p;
  p.node = destination;
  // The inner message travels as a byte array, and its driver objects are moved out of it onto the
  // relay request.
  p.message = AddArray<1>(m, message.data(), message.size());
  std::vector<DriverObject> objects = TakeAllObjects(message);
  p.driver_objects = AddObjects(m, objects.data(), objects.size());
  m.SetParams(p);
  return Transmit(m) == kResultOk;
}

}  // namespace pexa
