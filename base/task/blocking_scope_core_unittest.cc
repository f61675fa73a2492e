/*
 * Tests BlockingScopeCore's per-thread chain and its observer calls, and how HangWatch excuses a
 * wait. A recording observer logs start, upgrade and end, and sets a last error of its own to show
 * that closing a scope restores the caller's error. Cases for nested scopes cover will-block
 * inheritance and when an upgrade is reported.
 */
#include "base/task/blocking_scope_core.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/task/hang_watch.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class RecordingObserver : public BlockingObserver {
 public:
  void BlockingStarted(BlockingType type) override {
    events.push_back(type == BlockingType::kWillBlock ? "start:will" : "start:may");
  }
  void BlockingTypeUpgraded() override { events.push_back("upgrade"); }
  // The error set here must not reach the code that closed the scope.
  void BlockingEnded() override {
    events.push_back("end");
    // Observer bookkeeping that touches the error state must not leak into the caller.
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  std::vector<std::string> events;
};

class BlockingScopeCoreTest : public testing::Test {
 protected:
  void SetUp() override { SetBlockingObserverForCurrentThread(&observer_); }
  void TearDown() override { SetBlockingObserverForCurrentThread(nullptr); }
  RecordingObserver observer_;
};

// Each case gives the outer and inner types, whether the inner scope reads as will-block, and the
// expected observer log.
TEST_F(BlockingScopeCoreTest, WillBlockIsInheritedAndUpgradesAMayBlockStretch) {
  struct Case {
    BlockingType outer;
    BlockingType inner;
    bool inner_will_block;
    std::vector<std::string> events;
  } cases[] = {
      {BlockingType::kMayBlock, BlockingType::kMayBlock, false, {"start:may", "end"}},
      {BlockingType::kWillBlock, BlockingType::kMayBlock, true, {"start:will", "end"}},
      {BlockingType::kMayBlock, BlockingType::kWillBlock, true,
       {"start:may", "upgrade", "end"}},
      {BlockingType::kWillBlock, BlockingType::kWillBlock, true, {"start:will", "end"}},
  };
  for (const Case& c : cases) {
    observer_.events.clear();
    {
      BlockingScopeCore outer(c.outer, false);
      EXPECT_EQ(&outer, BlockingScopeCore::CurrentScope());
      {
        // Only the outermost scope reports start and end; an inner will-block scope under a
        // may-block one reports only an upgrade.
        BlockingScopeCore inner(c.inner, true);
        EXPECT_EQ(c.inner_will_block, inner.is_will_block());
        EXPECT_EQ(&outer, inner.previous_scope());
        EXPECT_EQ(&inner, BlockingScopeCore::CurrentScope());
      }
      EXPECT_EQ(&outer, BlockingScopeCore::CurrentScope());
    }
    EXPECT_EQ(nullptr, BlockingScopeCore::CurrentScope());
    EXPECT_EQ(c.events, observer_.events);
  }
}

TEST_F(BlockingScopeCoreTest, LastErrorSurvivesTheObserver) {
  {
    BlockingScopeCore scope(BlockingType::kMayBlock, false);
    ::SetLastError(ERROR_FILE_NOT_FOUND);
  }
  // The scope restores ERROR_FILE_NOT_FOUND over the observer's ERROR_NOT_ENOUGH_MEMORY.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
}

TEST(BlockingScopeCoreWithoutObserverTest, OnlyKeepsTheChain) {
  ASSERT_EQ(nullptr, GetBlockingObserverForCurrentThread());
  BlockingScopeCore outer(BlockingType::kWillBlock, false);
  BlockingScopeCore inner(BlockingType::kMayBlock, false);
  // Will-block is inherited from the outer scope even though no observer is installed.
  EXPECT_TRUE(inner.is_will_block());
  EXPECT_EQ(&inner, BlockingScopeCore::CurrentScope());
}

TEST(HangWatchTest, ExcusingMarksOnlyAWatchedThread) {
  ExcuseWaitFromHangWatch();  // Not watched: nothing to do.

  // Static so the capture-less lambda can count without a capture.
  static int refreshes = 0;
  HangWatchState state([](HangWatchState* s) {
    ++refreshes;
    // The refresh runs before the excuse bit is set.
    EXPECT_EQ(0u, s->word().load() & HangWatchState::kIgnoreCurrentDeadlineBit);
  });
  state.word().store(1234);
  SetHangWatchStateForCurrentThread(&state);
  ExcuseWaitFromHangWatch();
  SetHangWatchStateForCurrentThread(nullptr);
  EXPECT_EQ(1, refreshes);
  // The rest of the word is kept; only the excuse bit is added after the single refresh.
  EXPECT_EQ(1234u | HangWatchState::kIgnoreCurrentDeadlineBit, state.word().load());
}

}  // namespace
}  // namespace base
