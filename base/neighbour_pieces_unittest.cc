// The small process-wide cells the platform layer keeps for the allocator and the
// task-scheduling code.

#include <windows.h>
#include <stdio.h>
#include <unistd.h>

#include <thread>

#include "gtest/gtest.h"

#include "base/cancelable_weak_flag.h"
#include "base/page_allocation_error.h"
#include "testing/child_process_checks.h"

namespace base {
namespace {

// The cell is process-wide and never cleared, so its starting value is read in a fresh
// process, whatever the tests before this one recorded.
TEST(PageAllocationErrorDeathTest, ZeroUntilAFailureIsRecorded) {
  testing_support::ExpectChecksInChildProcess([] { EXPECT_EQ(GetPageAllocationErrorCode(), 0u); });
}

TEST(PageAllocationErrorTest, TheLatestRecordedFailureIsKept) {
  RecordPageAllocationErrorCode(ERROR_NOT_ENOUGH_MEMORY);
  RecordPageAllocationErrorCode(ERROR_COMMITMENT_MINIMUM);
  RecordPageAllocationErrorCode(ERROR_COMMITMENT_LIMIT);
  EXPECT_EQ(GetPageAllocationErrorCode(), 1455u);
}

TEST(PageAllocationErrorTest, RecordFromAnotherThreadIsSeen) {
  std::thread writer([] { RecordPageAllocationErrorCode(ERROR_COMMITMENT_MINIMUM); });
  writer.join();
  EXPECT_EQ(GetPageAllocationErrorCode(), 635u);
}

TEST(DropWeakFlagOnCancelTest, FalseOnEveryThread) {
  EXPECT_FALSE(ShouldDropWeakFlagOnCancel());
  bool on_other_thread = true;
  std::thread reader([&] { on_other_thread = ShouldDropWeakFlagOnCancel(); });
  reader.join();
  EXPECT_FALSE(on_other_thread);
}

}  // namespace
}  // namespace base
