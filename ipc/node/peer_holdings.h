// File: peer_holdings.h
// What peers can make this node hold for them: parcels parked on a link (waiting for their
// sublink, data buffer, relayed driver objects or sibling subparcels), parcels a peer sent
// that wait in a route's queues (unread, behind a gap in their sequence, or on a proxy on
// their way on) and referrals a broker serves. Each is counted in number and in bytes against
// a bound per link and a bound per node. A bound stops reading, not the link: a link whose
// holdings are over its bound (or over its share of the node's bound, while the node is over
// that) takes the message that went over and then no more from its transport until reads bring
// the holdings back under (NodeLink::PauseReadingIfOverBounds); the transport keeps what
// arrives meanwhile, so the peer's own send queue grows. A link kept paused while nothing it
// holds is given back for kPeerStallTimeout fails (the driver reports it; every give-back on a
// paused link starts that time again), so a peer whose parcels are never read, or can never be
// delivered, pins the bound plus one message at most, for 10 s, and a reader that keeps taking,
// at any pace, keeps its link (also the new link of a shortened route, whose parcels wait behind
// those still on the old path: taking those counts for it, HoldingAccount::NoteTakenAhead).
#ifndef IPC_NODE_PEER_HOLDINGS_H_
#define IPC_NODE_PEER_HOLDINGS_H_

#include <atomic>
#include <cstdint>
#include <utility>

namespace pexa {

struct PeerHoldingBounds {
  uint64_t parcels;
  uint64_t bytes;
  uint64_t referrals;
};

inline constexpr PeerHoldingBounds kLinkHoldingBounds = {8192, uint64_t{256} << 20, 64};
inline constexpr PeerHoldingBounds kNodeHoldingBounds = {32768, uint64_t{512} << 20, 256};

// Told when holdings are given back: the node, to resume the links it paused.
class HoldingsGivenBackObserver {
 public:
  virtual void OnHoldingsGivenBack() = 0;

 protected:
  ~HoldingsGivenBackObserver() = default;
};

// Lock-free counters under one set of bounds. The counters may pass the bounds (by what was
// taken while they were under); readers of the account pause instead (over_bounds()).
// Counters are changed and read sequentially consistent: a pause that publishes itself before
// it looks at them, and a give-back that looks for pauses after it changed them, see each other.
class HoldingAccount {
 public:
  explicit HoldingAccount(const PeerHoldingBounds& bounds,
                          HoldingsGivenBackObserver* observer = nullptr)
      : bounds_(bounds), observer_(observer) {}
  HoldingAccount(const HoldingAccount&) = delete;
  HoldingAccount& operator=(const HoldingAccount&) = delete;

  void Add(uint64_t parcels, uint64_t bytes, uint64_t referrals) {
    parcels_.fetch_add(parcels);
    bytes_.fetch_add(bytes);
    referrals_.fetch_add(referrals);
  }
  // Takes the amounts off, then tells the observer (on the caller's thread, maybe under the
  // caller's locks: the observer only looks and resumes transports).
  void Remove(uint64_t parcels, uint64_t bytes, uint64_t referrals) {
    parcels_.fetch_sub(parcels);
    bytes_.fetch_sub(bytes);
    referrals_.fetch_sub(referrals);
    given_back_.fetch_add(1);
    if (observer_ != nullptr)
      observer_->OnHoldingsGivenBack();
  }

  uint64_t parcels() const { return parcels_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t referrals() const { return referrals_.load(); }
  // The holder took something that what this account holds waits behind (a route's reader
  // took a parcel ahead of a gap that parcels held here wait behind): progress, counted as a
  // give-back with the amounts unchanged.
  void NoteTakenAhead() {
    given_back_.fetch_add(1);
    if (observer_ != nullptr)
      observer_->OnHoldingsGivenBack();
  }
  // How many times something was given back: it grows while the holder takes what it holds (a
  // paused link whose count moved is not stalled, however far over its bounds it still is).
  uint64_t given_back() const { return given_back_.load(); }
  const PeerHoldingBounds& bounds() const { return bounds_; }
  // Whether any counter is over its bound.
  bool over_bounds() const {
    return parcels() > bounds_.parcels || bytes() > bounds_.bytes ||
           referrals() > bounds_.referrals;
  }

 private:
  const PeerHoldingBounds bounds_;
  HoldingsGivenBackObserver* const observer_;
  std::atomic<uint64_t> parcels_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> referrals_{0};
  std::atomic<uint64_t> given_back_{0};
};

// What one held thing counts against a link's and its node's accounts; given back when it is
// reset or destroyed, however the thing held ends. It must not outlive either account (its
// owner keeps the link alive). Move-only; used by one owner at a time.
class PeerHolding {
 public:
  PeerHolding() = default;
  PeerHolding(PeerHolding&& other) noexcept { *this = std::move(other); }
  PeerHolding& operator=(PeerHolding&& other) noexcept {
    if (this != &other) {
      Reset();
      link_account_ = std::exchange(other.link_account_, nullptr);
      node_account_ = std::exchange(other.node_account_, nullptr);
      parcels_ = other.parcels_;
      bytes_ = other.bytes_;
      referrals_ = other.referrals_;
    }
    return *this;
  }
  ~PeerHolding() { Reset(); }

  // Adds the amounts to both accounts, also past their bounds: the reader of the link pauses
  // when it is over them (NodeLink::PauseReadingIfOverBounds).
  static PeerHolding Take(HoldingAccount& link_account, HoldingAccount& node_account,
                          uint64_t parcels, uint64_t bytes, uint64_t referrals) {
    PeerHolding holding;
    link_account.Add(parcels, bytes, referrals);
    node_account.Add(parcels, bytes, referrals);
    holding.link_account_ = &link_account;
    holding.node_account_ = &node_account;
    holding.parcels_ = parcels;
    holding.bytes_ = bytes;
    holding.referrals_ = referrals;
    return holding;
  }

  explicit operator bool() const { return link_account_ != nullptr; }
  void Reset() {
    HoldingAccount* link_account = std::exchange(link_account_, nullptr);
    HoldingAccount* node_account = std::exchange(node_account_, nullptr);
    if (link_account != nullptr) {
      // The link's first, so the node's observer sees both given back.
      link_account->Remove(parcels_, bytes_, referrals_);
      node_account->Remove(parcels_, bytes_, referrals_);
    }
  }

 private:
  HoldingAccount* link_account_ = nullptr;
  HoldingAccount* node_account_ = nullptr;
  uint64_t parcels_ = 0, bytes_ = 0, referrals_ = 0;
};

}  // namespace pexa

#endif  // IPC_NODE_PEER_HOLDINGS_H_
