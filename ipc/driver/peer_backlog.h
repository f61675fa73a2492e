// File: peer_backlog.h
// PeerBacklog: the two limits on what a queue holds for a peer.
//
// The bound tells a burst from a peer that takes nothing. A queue may go over its bound (in
// bytes or in messages) while the peer reads: a burst larger than the bound reaches a reader
// that keeps taking, at any pace. The link fails only when the queue is over its bound and the
// peer has taken nothing for kPeerStallTimeout: the clock starts when the queue goes over, and
// starts again every time the peer takes something (PeerTook) and every time the queue is at or
// under the bound.
//
// The cap is what the sender may hold for the peer at all. A put that would take the queue past
// it is not taken (Admits answers false): the caller keeps what it wanted to send and may try
// again once the peer has taken some. An empty queue admits any one message, so the largest
// message a layer carries always goes through. A peer that takes nothing thus costs its sender
// at most the cap, and loses its link once it has taken nothing for the stall time.
//
// Not thread-safe: its owner calls it under the lock that guards the queue.
#ifndef IPC_DRIVER_PEER_BACKLOG_H_
#define IPC_DRIVER_PEER_BACKLOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace pexa {

// How long a peer may take nothing from a queue over its bound before it counts as stalled.
inline constexpr std::chrono::milliseconds kPeerStallTimeout{10000};

class PeerBacklog {
 public:
  using Clock = std::chrono::steady_clock;

  // A queue without a cap (cap_bytes and cap_messages left at their maximum) is governed by the
  // stall rule alone: for layers whose senders have no answer that means "not taken, try again".
  PeerBacklog(uint64_t max_bytes, size_t max_messages,
              uint64_t cap_bytes = std::numeric_limits<uint64_t>::max(),
              size_t cap_messages = std::numeric_limits<size_t>::max())
      : max_bytes_(max_bytes),
        max_messages_(max_messages),
        cap_bytes_(cap_bytes),
        cap_messages_(cap_messages) {}

  uint64_t max_bytes() const { return max_bytes_; }
  size_t max_messages() const { return max_messages_; }
  uint64_t cap_bytes() const { return cap_bytes_; }
  size_t cap_messages() const { return cap_messages_; }

  // Whether a queue holding `held_bytes` in `held_messages` takes `more_bytes` in `more_messages`
  // more without going past the cap. An empty queue takes anything.
  bool Admits(uint64_t held_bytes, size_t held_messages, uint64_t more_bytes,
              size_t more_messages) const {
    if (held_messages == 0 && held_bytes == 0)
      return true;
    return held_bytes <= cap_bytes_ && more_bytes <= cap_bytes_ - held_bytes &&
           held_messages <= cap_messages_ && more_messages <= cap_messages_ - held_messages;
  }

  // Tells the tracker what the queue holds at `now`, after every change to it (and whenever the
  // owner looks at the time). Going over the bound starts the stall clock at `now`; being at or
  // under it stops the clock.
  void Update(uint64_t bytes, size_t messages, Clock::time_point now) {
    const bool over = bytes > max_bytes_ || messages > max_messages_;
    if (over && !over_)
      since_ = now;
    over_ = over;
  }

  // Tells the tracker that the peer took something from the queue at `now` (a message read, a
  // write completed): while the queue is over its bound the stall clock starts again. Call
  // Update too when the queue shrank.
  void PeerTook(Clock::time_point now) {
    if (over_ && now > since_)
      since_ = now;
  }

  // Whether the queue was over its bound at the last Update.
  bool over_bound() const { return over_; }

  // Whether, at `now`, the queue is over its bound and the peer has taken nothing from it for
  // kPeerStallTimeout or more.
  bool Stalled(Clock::time_point now) const { return over_ && now - since_ >= kPeerStallTimeout; }

  // When the queue stalls if the peer takes nothing more; Clock::time_point::max() while it is
  // not over its bound.
  Clock::time_point StallDeadline() const {
    return over_ ? since_ + kPeerStallTimeout : Clock::time_point::max();
  }

 private:
  const uint64_t max_bytes_;
  const size_t max_messages_;
  const uint64_t cap_bytes_;
  const size_t cap_messages_;
  bool over_ = false;
  // While over: when the queue went over, or the peer last took something, whichever is later.
  Clock::time_point since_{};
};

}  // namespace pexa

#endif  // IPC_DRIVER_PEER_BACKLOG_H_
