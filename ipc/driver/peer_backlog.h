// File: peer_backlog.h
// PeerBacklog: when a queue of bytes held for a peer stops being a burst and becomes a peer
// that does not drain. A queue may go over its bound (in bytes or in messages) while the peer
// reads: a burst larger than the bound reaches a reader that keeps up. Its link fails only when
// the queue has stayed over the bound without a break for kPeerStallTimeout; every time it is
// at or under the bound the clock starts again. Until then what is put is queued, so a peer
// that stops reading costs the bound plus what is put for it within the stall time.
// Not thread-safe: its owner calls it under the lock that guards the queue.
#ifndef IPC_DRIVER_PEER_BACKLOG_H_
#define IPC_DRIVER_PEER_BACKLOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pexa {

// How long a queue for a peer may stay over its bound before the peer counts as stalled.
inline constexpr std::chrono::milliseconds kPeerStallTimeout{10000};

class PeerBacklog {
 public:
  using Clock = std::chrono::steady_clock;

  PeerBacklog(uint64_t max_bytes, size_t max_messages)
      : max_bytes_(max_bytes), max_messages_(max_messages) {}

  uint64_t max_bytes() const { return max_bytes_; }
  size_t max_messages() const { return max_messages_; }

  // Tells the tracker what the queue holds at `now`, after every change to it (and whenever the
  // owner looks at the time). Going over the bound starts the stall clock at `now`; being at or
  // under it stops the clock.
  void Update(uint64_t bytes, size_t messages, Clock::time_point now) {
    const bool over = bytes > max_bytes_ || messages > max_messages_;
    if (over && !over_)
      over_since_ = now;
    over_ = over;
  }

  // Whether the queue was over its bound at the last Update.
  bool over_bound() const { return over_; }

  // Whether the queue has been over its bound without a break for kPeerStallTimeout or more
  // at `now`.
  bool Stalled(Clock::time_point now) const {
    return over_ && now - over_since_ >= kPeerStallTimeout;
  }

  // When the queue stalls if it stays over its bound; Clock::time_point::max() while it is not
  // over.
  Clock::time_point StallDeadline() const {
    return over_ ? over_since_ + kPeerStallTimeout : Clock::time_point::max();
  }

 private:
  const uint64_t max_bytes_;
  const size_t max_messages_;
  bool over_ = false;
  Clock::time_point over_since_{};
};

}  // namespace pexa

#endif  // IPC_DRIVER_PEER_BACKLOG_H_
