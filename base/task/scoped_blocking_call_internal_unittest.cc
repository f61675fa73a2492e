#include "base/task/scoped_blocking_call_internal.h"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/time/time_override.h"
#include "testing/child_process_checks.h"

namespace base {
namespace {

class RecordingObserver : public BlockingCallObserver {
 public:
  void OnBlockingStarted(BlockingType type) override {
    events.push_back(type == BlockingType::kWillBlock ? "start:will" : "start:may");
  }
  void OnBlockingUpgraded() override { events.push_back("upgrade"); }
  void OnBlockingEnded() override {
    events.push_back("end");
    // Observer bookkeeping that touches the error state must not leak into the caller.
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  std::vector<std::string> events;
};

class BlockingCallScopeTest : public testing::Test {
 protected:
  void SetUp() override { SetBlockingCallObserverForCurrentThread(&observer_); }
  void TearDown() override { SetBlockingCallObserverForCurrentThread(nullptr); }
  RecordingObserver observer_;
};

TEST_F(BlockingCallScopeTest, ObserverHearsOutermostStartFirstUpgradeAndOutermostEnd) {
  struct Case {
    BlockingType outer;
    BlockingType inner;
    bool inner_will_block;
    std::vector<std::string> events;
  } cases[] = {
      {BlockingType::kMayBlock, BlockingType::kMayBlock, false, {"start:may", "end"}},
      {BlockingType::kWillBlock, BlockingType::kMayBlock, true, {"start:will", "end"}},
      {BlockingType::kMayBlock, BlockingType::kWillBlock, true, {"start:may", "upgrade", "end"}},
      {BlockingType::kWillBlock, BlockingType::kWillBlock, true, {"start:will", "end"}},
  };
  for (const Case& c : cases) {
    observer_.events.clear();
    {
      BlockingCallScope outer(c.outer, BlockingCallKind::kRegular);
      EXPECT_EQ(&outer, BlockingCallScope::CurrentScope());
      {
        BlockingCallScope inner(c.inner, BlockingCallKind::kBaseSyncPrimitives);
        EXPECT_EQ(c.inner_will_block, inner.is_will_block());
        EXPECT_EQ(&outer, inner.previous_scope());
        EXPECT_EQ(&inner, BlockingCallScope::CurrentScope());
        // Once will-block, a further will-block scope is no upgrade.
        if (c.inner_will_block) {
          BlockingCallScope third(BlockingType::kWillBlock, BlockingCallKind::kRegular);
        }
      }
      EXPECT_EQ(&outer, BlockingCallScope::CurrentScope());
    }
    EXPECT_EQ(nullptr, BlockingCallScope::CurrentScope());
    EXPECT_EQ(c.events, observer_.events);
  }
}

TEST_F(BlockingCallScopeTest, LastErrorSurvivesTheObserver) {
  {
    BlockingCallScope scope(BlockingType::kMayBlock, BlockingCallKind::kRegular);
    ::SetLastError(ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
}

TEST(BlockingCallScopeWithoutObserverTest, OnlyKeepsTheChainAndMonitorsNothing) {
  ASSERT_EQ(nullptr, GetBlockingCallObserverForCurrentThread());
  BlockingCallScope outer(BlockingType::kWillBlock, BlockingCallKind::kRegular);
  BlockingCallScope inner(BlockingType::kMayBlock, BlockingCallKind::kRegular);
  EXPECT_TRUE(inner.is_will_block());
  EXPECT_EQ(&inner, BlockingCallScope::CurrentScope());
  EXPECT_FALSE(outer.is_monitored());
}

// The jank monitor is process-wide and, once enabled, stays so: all of its behaviour is
// exercised in this one test, on a clock the test drives, in a child process so that the
// monitor starts inert in every run of the test and stays off for the tests after it.
TimeTicks g_blocking_now;
TimeTicks BlockingFakeNow() {
  return g_blocking_now;
}

TEST(IoJankMonitorDeathTest, CountsLongCallsPerSecondAcrossWindows) {
  testing_support::ExpectChecksInChildProcess([] {
    subtle::ScopedTimeClockOverrides clocks(nullptr, &BlockingFakeNow, nullptr);
    g_blocking_now = TimeTicks::FromInternalValue(1'000'000'000);
    EXPECT_EQ(MonitorNextJankWindowIfNecessary(g_blocking_now), nullptr);  // Inert until enabled.

    // Monitoring stays on for the rest of the process: the reports go to a list that lives as
    // long.
    static auto* const reports = new std::vector<std::pair<int32_t, int32_t>>;
    std::vector<std::pair<int32_t, int32_t>>& received = *reports;
    EnableIoJankMonitoring(BindRepeating([](int32_t intervals, int32_t janks) {
                             reports->emplace_back(intervals, janks);
                           }),
                           /*only_observed_threads=*/false);

    auto call = [](TimeDelta start_offset, TimeDelta length, BlockingCallKind kind,
                   BlockingType type) {
      g_blocking_now = g_blocking_now + start_offset;
      BlockingCallScope scope(type, kind);
      g_blocking_now = g_blocking_now + length;
    };
    const TimeTicks origin = g_blocking_now;
    ScopedRefPtr<IoJankWindow> first = MonitorNextJankWindowIfNecessary(origin);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->start_time(), origin);

    // 0.9 s: nothing. 1.4 s at 2 s: interval 2. 1.5 s at 10 s: intervals 10 and 11.
    call(TimeDelta(), TimeDelta::FromMilliseconds(900), BlockingCallKind::kRegular,
         BlockingType::kMayBlock);
    g_blocking_now = origin + TimeDelta::FromSeconds(2);
    call(TimeDelta(), TimeDelta::FromMilliseconds(1400), BlockingCallKind::kRegular,
         BlockingType::kMayBlock);
    g_blocking_now = origin + TimeDelta::FromSeconds(10);
    call(TimeDelta(), TimeDelta::FromMilliseconds(1500), BlockingCallKind::kRegular,
         BlockingType::kMayBlock);
    // Long waits are not I/O: neither a will-block nor a base-sync scope counts, and either
    // cancels the timing of an enclosing call.
    call(TimeDelta(), TimeDelta::FromSeconds(5), BlockingCallKind::kBaseSyncPrimitives,
         BlockingType::kMayBlock);
    call(TimeDelta(), TimeDelta::FromSeconds(5), BlockingCallKind::kRegular,
         BlockingType::kWillBlock);
    {
      BlockingCallScope outer(BlockingType::kMayBlock, BlockingCallKind::kRegular);
      EXPECT_TRUE(outer.is_monitored());
      {
        BlockingCallScope nested(BlockingType::kMayBlock, BlockingCallKind::kRegular);
        EXPECT_FALSE(nested.is_monitored());  // Nested may-block calls start no timing.
      }
      { BlockingCallScope wait(BlockingType::kMayBlock, BlockingCallKind::kBaseSyncPrimitives); }
      EXPECT_FALSE(outer.is_monitored());
      g_blocking_now = g_blocking_now + TimeDelta::FromSeconds(3);
    }

    // 3 s starting 58.2 s in: intervals 58 and 59 here, interval 0 of the next window.
    g_blocking_now = origin + TimeDelta::FromMilliseconds(58'200);
    call(TimeDelta(), TimeDelta::FromSeconds(3), BlockingCallKind::kRegular,
         BlockingType::kMayBlock);

    ScopedRefPtr<IoJankWindow> second = MonitorNextJankWindowIfNecessary(g_blocking_now);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->start_time(), origin + IoJankWindow::kWindow);  // No gap.

    // Releasing the first window reports it; the second is still held here.
    EXPECT_TRUE(received.empty());
    first = nullptr;
    // The monitor's own slot still holds the second window; a request 10 s or more after it
    // ended starts a new chain and cancels the old one, which then reports nothing.
    EXPECT_EQ(received, (std::vector<std::pair<int32_t, int32_t>>{{5, 5}}));
    g_blocking_now = second->start_time() + IoJankWindow::kWindow + TimeDelta::FromSeconds(10);
    ScopedRefPtr<IoJankWindow> fresh = MonitorNextJankWindowIfNecessary(g_blocking_now);
    EXPECT_EQ(fresh->start_time(), g_blocking_now);
    second = nullptr;
    EXPECT_EQ(received.size(), 1u);

    // A request 9.9 s late still continues the chain at the old end.
    const TimeTicks fresh_end = fresh->start_time() + IoJankWindow::kWindow;
    g_blocking_now = fresh_end + TimeDelta::FromMilliseconds(9'900);
    ScopedRefPtr<IoJankWindow> continued = MonitorNextJankWindowIfNecessary(g_blocking_now);
    EXPECT_EQ(continued->start_time(), fresh_end);
  });
}

}  // namespace
}  // namespace base
