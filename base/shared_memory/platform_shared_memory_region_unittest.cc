/*
 * Exercises CreateWritable's rounding, size checks and crash-key failure reasons, the commit-limit
 * path through the CreateFileMapping hook, move assignment, and AlignedAlloc. The failure-reason
 * tests read the recorded values of the creation-failure crash key through RecordingCrashKeys.
 */
#include "base/shared_memory/platform_shared_memory_region.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/handle_closure_watch.h"
#include "testing/recording_crash_keys.h"

namespace base {
namespace {

constexpr char kReasonKey[] = "SharedMemoryRegionCreationFailure";

// A one-byte request still produces a full 64 KiB section: size() reports 1, yet all 65536 bytes
// can be mapped and written.
TEST(PlatformSharedMemoryRegionTest, OneByteMakesASixtyFourKilobyteSection) {
  PlatformSharedMemoryRegion region = PlatformSharedMemoryRegion::CreateWritable(1);
  ASSERT_TRUE(region.IsValid());
  EXPECT_EQ(1u, region.size());
  EXPECT_EQ(PlatformSharedMemoryRegion::Mode::kWritable, region.mode());
  std::optional<SharedMemoryView> view = MapSharedMemory(region.handle(), true, 0, 65536);
  ASSERT_TRUE(view);
  EXPECT_GE(view->mapped_size, 65536u);
  memset(view->address, 0x5A, 65536);
  // A second view of the same section sees the bytes.
  std::optional<SharedMemoryView> reader = MapSharedMemory(region.handle(), false, 0, 16);
  ASSERT_TRUE(reader);
  EXPECT_EQ(0x5A, static_cast<unsigned char*>(reader->address)[15]);
  UnmapSharedMemory(reader->address);
  UnmapSharedMemory(view->address);
}

TEST(PlatformSharedMemoryRegionTest, SizeLimitsAndTheirReasons) {
  testing_support::RecordingCrashKeys& keys = testing_support::RecordingCrashKeys::Get();
  keys.Take("");
  EXPECT_FALSE(PlatformSharedMemoryRegion::CreateWritable(0).IsValid());
  EXPECT_EQ(std::vector<std::string>{"size-zero"}, keys.Take(kReasonKey));
  // 0x7FFF0001 rounds up to 0x80000000, which is above kMaxSectionSize.
  EXPECT_FALSE(PlatformSharedMemoryRegion::CreateWritable(0x7FFF0001).IsValid());
  EXPECT_EQ(std::vector<std::string>{"size-too-large"}, keys.Take(kReasonKey));
  // All ones plus 65535 wraps, and masking the result gives 0, which is smaller than the size, so
  // it is reported as too large.
  EXPECT_FALSE(PlatformSharedMemoryRegion::CreateWritable(~uint64_t{0}).IsValid());
  EXPECT_EQ(std::vector<std::string>{"size-too-large"}, keys.Take(kReasonKey));
  // The largest size passes the size checks (the system may still refuse to commit it).
  PlatformSharedMemoryRegion largest = PlatformSharedMemoryRegion::CreateWritable(0x7FFF0000);
  // Either no reason was recorded (creation succeeded) or the only failure is the system call
  // itself, never a size check.
  for (const std::string& reason : keys.Take(kReasonKey))
    EXPECT_EQ(0u, reason.find("create-file-mapping|")) << reason;
}

// Stands in for CreateFileMappingW and fails the way the system does at the commit limit.
HANDLE FailWithCommitLimit(HANDLE, SECURITY_ATTRIBUTES*, DWORD, DWORD, DWORD, const wchar_t*) {
  ::SetLastError(ERROR_COMMITMENT_LIMIT);
  return nullptr;
}

// The retry feature is not enabled here, so CreateWritable fails after a single call. The number
// after the bar in the reason is the error code the hook set.
TEST(PlatformSharedMemoryRegionTest, CommitLimitFailsAtOnceWithoutTheRetryFeature) {
  testing_support::RecordingCrashKeys& keys = testing_support::RecordingCrashKeys::Get();
  keys.Take("");
  SetCreateFileMappingHookForTesting(&FailWithCommitLimit);
  EXPECT_FALSE(PlatformSharedMemoryRegion::CreateWritable(4096).IsValid());
  SetCreateFileMappingHookForTesting(nullptr);
  EXPECT_EQ(std::vector<std::string>{"create-file-mapping|1455"}, keys.Take(kReasonKey));
}

TEST(PlatformSharedMemoryRegionTest, MovingClosesTheTargetsHandle) {
  PlatformSharedMemoryRegion a = PlatformSharedMemoryRegion::CreateWritable(10);
  PlatformSharedMemoryRegion b = PlatformSharedMemoryRegion::CreateWritable(20);
  ASSERT_TRUE(a.IsValid() && b.IsValid());
  // Watches the handle `b` owns before the move, so the test can see that the assignment closed
  // it.
  testing_support::HandleClosureWatch old_b_watch(b.handle());
  const Token a_guid = a.guid();
  ::SetLastError(1234);
  b = std::move(a);
  EXPECT_EQ(1234u, ::GetLastError());
  EXPECT_EQ(10u, b.size());
  EXPECT_EQ(a_guid, b.guid());
  EXPECT_TRUE(old_b_watch.IsClosed());
}

// 256 is a power of two, as AlignedAlloc requires.
TEST(AlignedAllocTest, HonoursTheAlignment) {
  void* p = AlignedAlloc(100, 256);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 256);
  AlignedFree(p);
}

}  // namespace
}  // namespace base
