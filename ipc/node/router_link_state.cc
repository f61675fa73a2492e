/*
 * Implements the status transitions of the shared link record. Each transition first tries one
 * compare-and-exchange from the most common expected value, then loops on the value actually seen:
 * a failed compare-and-exchange reloads it, and the rules are checked again. A side gets the lock
 * only when both sides are stable and neither holds it. A side that tries before the other side is
 * stable sets its waiting bit instead. ResetWaitingBit later clears that bit once both sides are
 * stable and the lock is free.
 */
#include "ipc/node/router_link_state.h"

#include <cstring>
#include <new>

namespace pexa {
namespace {
uint32_t StableBit(LinkSide s) {
  return s == LinkSide::kA ? RouterLinkState::kSideAStable : RouterLinkState::kSideBStable;
}
uint32_t WaitingBit(LinkSide s) {
  return s == LinkSide::kA ? RouterLinkState::kSideAWaiting : RouterLinkState::kSideBWaiting;
}
uint32_t LockBit(LinkSide s) {
  return s == LinkSide::kA ? RouterLinkState::kLockedBySideA : RouterLinkState::kLockedBySideB;
}
constexpr uint32_t kLocked = RouterLinkState::kLockedBySideA | RouterLinkState::kLockedBySideB;
}  // namespace

// Zeroing first covers the reserved bytes and any padding before placement-new. The release fence
// orders these stores before any later store that hands the record's address to another thread or
// process.
RouterLinkState* RouterLinkState::Initialize(void* where) {
  std::memset(where, 0, sizeof(RouterLinkState));
  auto* state = new (where) RouterLinkState;
  state->ref_count.store(1, std::memory_order_relaxed);
  state->status.store(0, std::memory_order_relaxed);
  state->allowed_bypass_source[0].store(0, std::memory_order_relaxed);
  state->allowed_bypass_source[1].store(0, std::memory_order_relaxed);
  std::memset(state->reserved, 0, sizeof(state->reserved));
  std::atomic_thread_fence(std::memory_order_release);
  return state;
}

void RouterLinkState::SetSideStable(LinkSide side) {
  status.fetch_or(StableBit(side));
}

// The fast path covers the plain state where both sides are stable, nothing is waiting and nothing
// is locked. Any other value goes to the loop with the value that was actually read.
bool RouterLinkState::TryLock(LinkSide side) {
  uint32_t expected = kStable;
  if (status.compare_exchange_strong(expected, kStable | LockBit(side)))
    return true;
  uint32_t v = expected;
  for (;;) {
    // Neither the lock nor a waiting bit is taken while either side holds the lock, so 0x13 stays
    // 0x13 for side B.
    if (v & kLocked)
      return false;
    if (!(v & StableBit(side)))
      return false;
    // With status 0x01 and side A, B's stable bit is clear, so A's waiting bit is set, giving
    // 0x05, and the call answers false.
    uint32_t bit = (v & StableBit(Opposite(side))) ? LockBit(side) : WaitingBit(side);
    if (status.compare_exchange_strong(v, v | bit))
      return bit == LockBit(side);
  }
}

// Only this side's lock bit is cleared and every other bit is kept, so 0x27 unlocked by B becomes
// 0x07. When this side holds no lock, the loop never runs.
void RouterLinkState::Unlock(LinkSide side) {
  uint32_t expected = kStable | LockBit(side);
  if (status.compare_exchange_strong(expected, kStable))
    return;
  uint32_t v = expected;
  while (v & LockBit(side)) {
    if (status.compare_exchange_strong(v, v & ~LockBit(side)))
      return;
  }
}

bool RouterLinkState::ResetWaitingBit(LinkSide side) {
  uint32_t expected = kStable | WaitingBit(side);
  if (status.compare_exchange_strong(expected, kStable))
    return true;
  uint32_t v = expected;
  for (;;) {
    // Both stable bits must be set and both lock bits clear. Otherwise the bit stays, for example
    // 0x27 or 0x05.
    if ((v & (kStable | kLocked)) != kStable)
      return false;
    if (!(v & WaitingBit(side)))
      return false;
    if (status.compare_exchange_strong(v, v & ~WaitingBit(side)))
      return true;
  }
}

// The high half is stored first and the low half is published with release. A reader that acquires
// the new low half also sees the high half written before it.
void RouterLinkState::SetAllowedBypassRequestSource(const NodeName& name) {
  allowed_bypass_source[0].store(name.high, std::memory_order_relaxed);
  allowed_bypass_source[1].store(name.low, std::memory_order_release);
}

NodeName RouterLinkState::GetAllowedBypassRequestSource() const {
  NodeName name;
  name.low = allowed_bypass_source[1].load(std::memory_order_acquire);
  name.high = allowed_bypass_source[0].load(std::memory_order_relaxed);
  return name;
}

}  // namespace pexa
