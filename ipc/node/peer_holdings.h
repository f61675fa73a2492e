// File: peer_holdings.h
// What peers can make this node hold for them: parcels parked on a link (waiting for their
// sublink, data buffer, relayed driver objects or sibling subparcels) and referrals a broker
// serves. Each is counted in number and in bytes against a bound per link and a bound per
// node; a message that would pass either bound is refused and its link reported. The bounds
// sit far above what a well-behaved peer reaches (a parcel of 64 MiB parks whole).
#ifndef IPC_NODE_PEER_HOLDINGS_H_
#define IPC_NODE_PEER_HOLDINGS_H_

#include <atomic>
#include <cstdint>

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

}  // namespace pexa

#endif  // IPC_NODE_PEER_HOLDINGS_H_
