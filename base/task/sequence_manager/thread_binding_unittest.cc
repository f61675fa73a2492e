/*
 * Checks ThreadBinding on real std::thread instances: which thread counts as bound, and how a
 * synchronous run on another thread affects the bound thread's checks. The death tests expect an
 * immediate crash.
 */
#include "base/task/sequence_manager/thread_binding.h"

#include <thread>

#include "gtest/gtest.h"

#include "testing/immediate_crash_death_test.h"

namespace base::sequence_manager::internal {
namespace {

TEST(ThreadBindingTest, BoundOnlyToTheBindingThread) {
  auto binding = MakeRefCounted<ThreadBinding>();
  EXPECT_FALSE(binding->IsBoundToCurrentThread());
  EXPECT_EQ(binding->thread_id(), 0);
  EXPECT_FALSE(binding->sequence_token().IsValid());
  binding->BindToCurrentThread();
  EXPECT_TRUE(binding->IsBoundToCurrentThread());
  EXPECT_EQ(binding->sequence_token(), SequenceToken::GetForCurrentThread());
  bool other_bound = true;
  // Only the binding thread's id is stored, so the check on a spawned thread returns false.
  std::thread t([&] { other_bound = binding->IsBoundToCurrentThread(); });
  t.join();
  EXPECT_FALSE(other_bound);
}

TEST(ThreadBindingTest, SynchronousRunOnAnotherThreadPassesItsOwnChecks) {
  auto binding = MakeRefCounted<ThreadBinding>();
  binding->BindToCurrentThread();
  std::thread t([&] {
    binding->BeginSynchronousRun();
    binding->CheckValidSequence();  // the running thread itself may touch the sequence
    binding->EndSynchronousRun();
  });
  t.join();
  // EndSynchronousRun put the runner back to 0, so the bound thread passes both checks again.
  binding->CheckValidSequence();
  EXPECT_TRUE(binding->IsBoundToCurrentThread());
}

using ThreadBindingDeathTest = testing::Test;

TEST_F(ThreadBindingDeathTest, BoundThreadMayNotRunWhileAnotherThreadRunsSynchronously) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The thread exits without EndSynchronousRun, so the runner keeps its id and the bound thread's
  // CheckValidSequence crashes.
  EXPECT_IMMEDIATE_CRASH({
    auto binding = MakeRefCounted<ThreadBinding>();
    binding->BindToCurrentThread();
    std::thread t([&] { binding->BeginSynchronousRun(); });
    t.join();
    binding->CheckValidSequence();
  });
}

TEST_F(ThreadBindingDeathTest, NestedSynchronousRunsEndTheProcess) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The second Begin finds a nonzero runner and crashes; no binding is needed for this.
  EXPECT_IMMEDIATE_CRASH({
    auto binding = MakeRefCounted<ThreadBinding>();
    binding->BeginSynchronousRun();
    binding->BeginSynchronousRun();
  });
}

}  // namespace
}  // namespace base::sequence_manager::internal
