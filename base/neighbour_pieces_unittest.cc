// The small process-wide cells the platform layer keeps for the allocator and the
// task-scheduling code.

#include <windows.h>

#include <thread>

#include "gtest/gtest.h"

#include "base/cancelable_weak_flag.h"
#include "base/page_allocation_error.h"

namespace base {
namespace {

TEST(PageAllocationErrorTest, ZeroUntilAFailureIsRecordedThenTheLatest) {
  // Must be the first test in this executable to touch the cell; nothing else records into it.
  EXPECT_EQ(GetPageAllocationErrorCode(), 0u);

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
