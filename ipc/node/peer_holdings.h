// File: peer_holdings.h
// What peers can make this node hold for them: parcels parked on a link (waiting for their
// sublink, data buffer, relayed driver objects or sibling subparcels), parcels a peer sent
// that wait in a route's queues (unread, behind a gap in their sequence, or on a proxy on
// their way on) and referrals a broker serves. Each is counted in number and in bytes against
// a bound per link and a bound per node; a message that would pass either bound is refused
// and its link reported. The bounds sit far above what a well-behaved peer reaches (a parcel
// of 128 MiB waits whole).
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

// Lock-free counters under one set of bounds.
class HoldingAccount {
 public:
  explicit HoldingAccount(const PeerHoldingBounds& bounds) : bounds_(bounds) {}
  HoldingAccount(const HoldingAccount&) = delete;
  HoldingAccount& operator=(const HoldingAccount&) = delete;

  // Adds all three amounts, or none when any counter would pass its bound.
  bool TryAdd(uint64_t parcels, uint64_t bytes, uint64_t referrals) {
    if (!TryAddOne(parcels_, parcels, bounds_.parcels))
      return false;
    if (!TryAddOne(bytes_, bytes, bounds_.bytes)) {
      parcels_.fetch_sub(parcels);
      return false;
    }
    if (!TryAddOne(referrals_, referrals, bounds_.referrals)) {
      parcels_.fetch_sub(parcels);
      bytes_.fetch_sub(bytes);
      return false;
    }
    return true;
  }
  void Remove(uint64_t parcels, uint64_t bytes, uint64_t referrals) {
    parcels_.fetch_sub(parcels);
    bytes_.fetch_sub(bytes);
    referrals_.fetch_sub(referrals);
  }

  uint64_t parcels() const { return parcels_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t referrals() const { return referrals_.load(); }

 private:
  static bool TryAddOne(std::atomic<uint64_t>& counter, uint64_t amount, uint64_t bound) {
    uint64_t value = counter.load();
    do {
      if (amount > bound || value > bound - amount)
        return false;
    } while (!counter.compare_exchange_weak(value, value + amount));
    return true;
  }

  const PeerHoldingBounds bounds_;
  std::atomic<uint64_t> parcels_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> referrals_{0};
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

  // Adds the amounts to both accounts, or to neither (an empty holding) when either would
  // pass a bound.
  static PeerHolding TryTake(HoldingAccount& link_account, HoldingAccount& node_account,
                             uint64_t parcels, uint64_t bytes, uint64_t referrals) {
    PeerHolding holding;
    if (!link_account.TryAdd(parcels, bytes, referrals))
      return holding;
    if (!node_account.TryAdd(parcels, bytes, referrals)) {
      link_account.Remove(parcels, bytes, referrals);
      return holding;
    }
    holding.link_account_ = &link_account;
    holding.node_account_ = &node_account;
    holding.parcels_ = parcels;
    holding.bytes_ = bytes;
    holding.referrals_ = referrals;
    return holding;
  }

  explicit operator bool() const { return link_account_ != nullptr; }
  void Reset() {
    if (link_account_ != nullptr) {
      link_account_->Remove(parcels_, bytes_, referrals_);
      node_account_->Remove(parcels_, bytes_, referrals_);
    }
    link_account_ = node_account_ = nullptr;
  }

 private:
  HoldingAccount* link_account_ = nullptr;
  HoldingAccount* node_account_ = nullptr;
  uint64_t parcels_ = 0, bytes_ = 0, referrals_ = 0;
};

}  // namespace pexa

#endif  // IPC_NODE_PEER_HOLDINGS_H_
