/*
 * Tests the thread side of hang watching, with a fake TimeTicks clock fixed at 5 s and, in the
 * fixture, every thread type watched. The cases cover nested deadlines and their restoring, the
 * ignore flag across nesting, block-flag clearing, scopes that do nothing, and the CHECKs that end
 * the process on misuse.
 */
#include "base/task/hang_watch.h"

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/feature_list.h"
#include "base/time/time_override.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

// At 5,000,000 microseconds, a 10 s scope's deadline is 15,000,000 and a 1 s scope's is 6,000,000.
TimeTicks g_now = TimeTicks::FromInternalValue(5'000'000);
TimeTicks FakeNow() {
  return g_now;
}

uint64_t DeadlineOf(uint64_t word) {
  return word & HangDeadlineWord::kDeadlineMask;
}

// Hang watching switched on for the test's life, all thread types watched.
class HangWatchTest : public testing::Test {
 protected:
  void SetUp() override { SetHangWatchingSettings(true, {1, 1, 1, 1}); }
  void TearDown() override { SetHangWatchingSettings(false, {0, 0, 0, 0}); }
  // Replaces only the TimeTicks clock, so TimeTicks::Now returns g_now.
  subtle::ScopedTimeClockOverrides clocks_{nullptr, &FakeNow, nullptr};
};

TEST_F(HangWatchTest, NestedScopesSetAndRestoreTheirDeadlines) {
  // Constructing a state on the test thread fills its thread-local slot, so scopes work without a
  // registry.
  ThreadHangState state(HangThreadType::kThreadPoolThread);
  {
    HangWatchScope outer(TimeDelta::FromSeconds(10));
    EXPECT_TRUE(outer.took_effect());
    EXPECT_EQ(DeadlineOf(state.deadline().Load()), 15'000'000u);
    {
      HangWatchScope inner(TimeDelta::FromSeconds(1));
      EXPECT_EQ(DeadlineOf(state.deadline().Load()), 6'000'000u);
      EXPECT_EQ(state.nesting_level(), 2);
    }
    EXPECT_EQ(DeadlineOf(state.deadline().Load()), 15'000'000u);
  }
  // The whole word is compared, so no flag may remain after the outermost scope.
  EXPECT_EQ(state.deadline().Load(), HangDeadlineWord::kNoDeadline);
  EXPECT_EQ(state.nesting_level(), 0);
}

TEST_F(HangWatchTest, IgnoreFlagIsSuspendedInsideANewScopeAndClearedAtTheOutermostEnd) {
  ThreadHangState state(HangThreadType::kThreadPoolThread);
  int hook_runs = 0;
  // Counts writes to the word, since the hook runs before each one.
  state.set_test_hook(BindRepeating([](int* runs) { ++*runs; }, &hook_runs));
  {
    HangWatchScope outer(TimeDelta::FromSeconds(10));
    IgnoreCurrentHangExpectations();
    EXPECT_TRUE(state.deadline().Load() & HangDeadlineWord::kIgnoreFlag);
    {
      HangWatchScope inner(TimeDelta::FromSeconds(1));
      EXPECT_FALSE(state.deadline().Load() & HangDeadlineWord::kIgnoreFlag);
    }
    EXPECT_TRUE(state.deadline().Load() & HangDeadlineWord::kIgnoreFlag);
  }
  EXPECT_FALSE(state.deadline().Load() & HangDeadlineWord::kIgnoreFlag);
  EXPECT_GT(hook_runs, 0);
}

TEST_F(HangWatchTest, DeadlineChangeClearsTheBlockFlag) {
  ThreadHangState state(HangThreadType::kThreadPoolThread);
  // Stands in for the watcher capturing the thread; the scope's Store must overwrite the flag.
  state.deadline().SetFlags(HangDeadlineWord::kBlockFlag);
  HangWatchScope scope(TimeDelta::FromSeconds(1));
  EXPECT_FALSE(state.deadline().Load() & HangDeadlineWord::kBlockFlag);
}

TEST_F(HangWatchTest, ScopesDoNothingWithoutAStateOrWhenDisabled) {
  HangWatchScope unwatched(TimeDelta::FromSeconds(1));
  EXPECT_FALSE(unwatched.took_effect());
  IgnoreCurrentHangExpectations();  // No state: nothing to do.

  // Overrides the fixture: the state exists, but the disabled setting alone keeps the scope from
  // taking effect and the word from changing.
  SetHangWatchingSettings(false, {1, 1, 1, 1});
  ThreadHangState state(HangThreadType::kThreadPoolThread);
  HangWatchScope disabled(TimeDelta::FromSeconds(1));
  EXPECT_FALSE(disabled.took_effect());
  EXPECT_EQ(state.deadline().Load(), HangDeadlineWord::kNoDeadline);
}

TEST_F(HangWatchTest, WithoutARegistryRegistrationGivesAnEmptyRunner) {
  ASSERT_EQ(HangWatchRegistry::Get(), nullptr);
  { ClosureRunnerScope none = RegisterThreadForHangWatching(HangThreadType::kThreadPoolThread); }
  EXPECT_EQ(ThreadHangState::Current(), nullptr);
  // The fixture gave thread-pool threads level 1; level 0 for that type turns watching off.
  EXPECT_TRUE(ThreadPoolHangWatchingEnabled());
  SetHangWatchingSettings(true, {1, 1, 0, 1});
  EXPECT_FALSE(ThreadPoolHangWatchingEnabled());
}

TEST(HangWatchDeathTest, RegisteringWithoutAFeatureListEndsTheProcess) {
  // RegisterThread's CHECK on the feature list fires, because nothing installs one.
  ASSERT_EQ(FeatureList::GetInstance(), nullptr);  // The program never installs one.
  EXPECT_IMMEDIATE_CRASH({
    HangWatchRegistry registry;
    HangWatchRegistry::SetInstance(&registry);
    RegisterThreadForHangWatching(HangThreadType::kThreadPoolThread);
  });
}

TEST(HangWatchDeathTest, UnregisteringAnUnregisteredThreadEndsTheProcess) {
  HangWatchRegistry registry;
  // The test thread has no state in its slot, so UnregisterThread's CHECK fails.
  EXPECT_IMMEDIATE_CRASH(registry.UnregisterThread());
}

}  // namespace
}  // namespace base
