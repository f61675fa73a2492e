/*
 * Checks the link-state transitions from raw status values. A table of single operations gives the
 * starting status, the expected status and the expected result, and each case runs on a freshly
 * initialized record. Further tests cover the wait-then-wake sequence, the round trip of the
 * bypass source name, and the text helpers for sides, link types and ids.
 */
#include "ipc/node/router_link_state.h"

#include "gtest/gtest.h"

namespace pexa {
namespace {

constexpr LinkSide A = LinkSide::kA;
constexpr LinkSide B = LinkSide::kB;

enum class Op { kStable, kLock, kUnlock, kResetWaiting };

TEST(RouterLinkStateTest, Transitions) {
  struct Case {
    uint32_t before;
    Op op;
    LinkSide side;
    uint32_t after;
    bool result;
  } cases[] = {
      {0x00, Op::kLock, A, 0x00, false},  // A not stable
      {0x01, Op::kLock, A, 0x05, false},  // B not stable: A waits
      {0x03, Op::kLock, A, 0x13, true},   // fast path
      {0x03, Op::kLock, B, 0x23, true},
      {0x13, Op::kLock, B, 0x13, false},          // locked: no waiting bit either
      {0x07, Op::kLock, B, 0x27, true},           // waiting bits are kept
      {0x27, Op::kResetWaiting, A, 0x27, false},  // a lock is held
      {0x27, Op::kUnlock, B, 0x07, false},
      {0x13, Op::kUnlock, A, 0x03, false},
      {0x03, Op::kUnlock, A, 0x03, false},  // unlocked: unchanged
      {0x07, Op::kResetWaiting, A, 0x03, true},
      {0x0B, Op::kResetWaiting, B, 0x03, true},
      {0x0F, Op::kResetWaiting, A, 0x0B, true},
      {0x05, Op::kResetWaiting, A, 0x05, false},  // B not stable
      {0x03, Op::kResetWaiting, A, 0x03, false},  // nobody waiting
      {0x01, Op::kStable, B, 0x03, false},
      {0x03, Op::kStable, B, 0x03, false},  // idempotent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << "before 0x" << c.before << " op " << static_cast<int>(c.op)
                 << " side " << LinkSideText(c.side));
    // The alignment of 8 suits the 64-bit atomics inside the record.
    alignas(8) unsigned char storage[sizeof(RouterLinkState)];
    RouterLinkState* state = RouterLinkState::Initialize(storage);
    EXPECT_EQ(state->ref_count.load(), 1u);
    // Overwriting status after Initialize lets each case start from any bit pattern, including
    // ones no real sequence of calls would reach.
    state->status.store(c.before);
    // SetSideStable and Unlock return nothing, so their cases leave result false and expect false.
    bool result = false;
    switch (c.op) {
      case Op::kStable:
        state->SetSideStable(c.side);
        break;
      case Op::kLock:
        result = state->TryLock(c.side);
        break;
      case Op::kUnlock:
        state->Unlock(c.side);
        break;
      case Op::kResetWaiting:
        result = state->ResetWaitingBit(c.side);
        break;
    }
    EXPECT_EQ(state->status.load(), c.after);
    EXPECT_EQ(result, c.result);
  }
}

// A fails to lock while B is unstable and leaves its waiting bit set. Once B becomes stable, 0x07
// is the state in which ResetWaitingBit succeeds and clears A's wait, giving 0x03.
TEST(RouterLinkStateTest, WaitingSideIsWokenOnceTheOtherBecomesStable) {
  alignas(8) unsigned char storage[sizeof(RouterLinkState)];
  RouterLinkState* state = RouterLinkState::Initialize(storage);
  state->SetSideStable(A);
  EXPECT_FALSE(state->TryLock(A));
  EXPECT_EQ(state->status.load(), 0x05u);
  state->SetSideStable(B);
  EXPECT_EQ(state->status.load(), 0x07u);
  EXPECT_TRUE(state->ResetWaitingBit(A));
  EXPECT_EQ(state->status.load(), 0x03u);
}

TEST(RouterLinkStateTest, AllowedBypassSourceRoundTrips) {
  alignas(8) unsigned char storage[sizeof(RouterLinkState)];
  RouterLinkState* state = RouterLinkState::Initialize(storage);
  state->SetAllowedBypassRequestSource(NodeName{0x1111, 0x2222});
  EXPECT_EQ(state->GetAllowedBypassRequestSource(), (NodeName{0x1111, 0x2222}));
}

// Values outside the enums map to "B" and "central" as the expectations show. IdText prints the
// number with kSideBIdBit removed and the side appended.
TEST(LinkTypesTest, Texts) {
  EXPECT_STREQ(LinkSideText(A), "A");
  EXPECT_STREQ(LinkSideText(static_cast<LinkSide>(5)), "B");
  EXPECT_STREQ(LinkTypeText(LinkType::kPeripheralInward), "peripheral-inward");
  EXPECT_STREQ(LinkTypeText(LinkType::kBridge), "bridge");
  EXPECT_STREQ(LinkTypeText(static_cast<LinkType>(7)), "central");
  EXPECT_EQ(IdText(kSideBIdBit + 7), "7.B");
  EXPECT_EQ(IdText(12), "12.A");
}

}  // namespace
}  // namespace pexa
