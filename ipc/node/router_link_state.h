// File: router_link_state.h
// RouterLinkState: the 64-byte record both ends of a central router link share (in a node
// link's shared memory, or in ordinary memory for two routers of one node). It carries each
// side's stability and the lock a side takes before bypassing a proxy or closing the route, so
// the two sides never start such a change at once. Every status change is an atomic
// compare-and-exchange; the record may be used from threads of both processes.
#ifndef IPC_NODE_ROUTER_LINK_STATE_H_
#define IPC_NODE_ROUTER_LINK_STATE_H_

#include <atomic>
#include <cstdint>

#include "ipc/node/api_object.h"
#include "ipc/node/link_types.h"

namespace pexa {

struct RouterLinkState {
  static constexpr uint32_t kSideAStable = 0x01;
  static constexpr uint32_t kSideBStable = 0x02;
  static constexpr uint32_t kSideAWaiting = 0x04;
  static constexpr uint32_t kSideBWaiting = 0x08;
  static constexpr uint32_t kLockedBySideA = 0x10;
  static constexpr uint32_t kLockedBySideB = 0x20;
  static constexpr uint32_t kStable = kSideAStable | kSideBStable;

  // Writes a fresh record in place: count 1, everything else zero.
  static RouterLinkState* Initialize(void* where);

  // Sets own stable bit; idempotent.
  void SetSideStable(LinkSide side);
  // Takes own lock bit when both sides are stable and nobody holds it; when only own side is
  // stable, sets own waiting bit instead and answers false.
  bool TryLock(LinkSide side);
  void Unlock(LinkSide side);
  // Clears the waiting bit of `side` while both sides are stable and nobody holds the lock.
  bool ResetWaitingBit(LinkSide side);

  // Written by the side that holds the lock, read by the other after it saw the lock bit.
  void SetAllowedBypassRequestSource(const NodeName& name);
  NodeName GetAllowedBypassRequestSource() const;

  std::atomic<uint32_t> ref_count;
  std::atomic<uint32_t> status;
  std::atomic<uint64_t> allowed_bypass_source[2];
  uint8_t reserved[40];
};
static_assert(sizeof(RouterLinkState) == 64, "a link state fills one 64-byte block");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared across processes");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared across processes");

}  // namespace pexa

#endif  // IPC_NODE_ROUTER_LINK_STATE_H_
