/*
 * Tests Lock exclusion and Try, AutoUnlock, and the contention recorder's ring, its fatal misuse,
 * its target thread and its sampling rate. The recorder cases use private instances because the
 * process-wide target is fixed once set. The histogram report runs in a child process.
 */
#include "base/synchronization/lock.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/synchronization/lock_contention_recorder.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "testing/histogram_snapshot.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

TEST(LockTest, SerialisesIncrementsFromManyThreads) {
  Lock lock;
  int64_t counter = 0;
  constexpr int kThreads = 4;
  constexpr int kIterations = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        AutoLock hold(lock);
        // A read-modify-write split so that a missing exclusion would lose updates.
        const int64_t seen = counter;
        // Yielding between the read and the write widens the window in which a second thread could
        // interleave if exclusion failed.
        if ((i & 63) == 0)
          std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kIterations);
}

TEST(LockTest, TryFailsWhileHeldElsewhereAndAutoUnlockReleases) {
  Lock lock;
  lock.Acquire();
  bool other_got_it = true;
  // Try runs on another thread because a thread that calls Try on a lock it holds is not covered
  // by this test.
  std::thread([&] { other_got_it = lock.Try(); }).join();
  EXPECT_FALSE(other_got_it);
  {
    AutoUnlock unlocked(lock);
    std::thread([&] {
      other_got_it = lock.Try();
      if (other_got_it)
        lock.Release();
    }).join();
    EXPECT_TRUE(other_got_it);
  }
  // AutoUnlock took the lock back.
  std::thread([&] { other_got_it = lock.Try(); }).join();
  EXPECT_FALSE(other_got_it);
  lock.Release();
  EXPECT_TRUE(lock.Try());
  lock.Release();
}

// The recorder is process-wide and its target thread is fixed once set, so the ring
// behaviour is tested on a private instance.
std::vector<int64_t> Report(LockContentionRecorder& recorder, uint32_t kind) {
  std::vector<int64_t> out;
  recorder.ReportSamples(kind, [&](int64_t s) { out.push_back(s); });
  return out;
}

TEST(LockContentionRecorderTest, ReportsFewerThanARingInOrder) {
  LockContentionRecorder recorder;
  for (int i = 1; i <= 10; ++i)
    recorder.RecordSample(i, LockContentionRecorder::kKindLock);
  EXPECT_EQ(Report(recorder, 0), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(Report(recorder, 0).empty());
}

TEST(LockContentionRecorderTest, FullRingReportsTheNewest256OldestFirst) {
  LockContentionRecorder recorder;
  // 300 samples into a 256-slot ring overwrite the first 44; the single allocator-lock sample goes
  // to the other ring.
  for (int i = 1; i <= 300; ++i)
    recorder.RecordSample(i, LockContentionRecorder::kKindLock);
  recorder.RecordSample(-7, LockContentionRecorder::kKindAllocatorLock);
  const std::vector<int64_t> samples = Report(recorder, 0);
  ASSERT_EQ(samples.size(), 256u);
  EXPECT_EQ(samples.front(), 45);  // the 44 oldest were overwritten
  EXPECT_EQ(samples.back(), 300);
  for (size_t i = 1; i < samples.size(); ++i)
    EXPECT_EQ(samples[i], samples[i - 1] + 1);
  EXPECT_TRUE(Report(recorder, 0).empty());
  // The kinds keep separate rings.
  EXPECT_EQ(Report(recorder, 1), std::vector<int64_t>{-7});
}

TEST(LockContentionRecorderTest, MisuseEndsTheProcess) {
  // Kind 2 is above kKindAllocatorLock, so recording traps.
  EXPECT_TRAP({
    LockContentionRecorder recorder;
    recorder.RecordSample(1, 2);
  });
  EXPECT_TRAP({
    LockContentionRecorder recorder;
    Report(recorder, 2);
  });
  // The receiver starts a second report while reporting_ is set, which traps.
  EXPECT_TRAP({
    LockContentionRecorder recorder;
    recorder.RecordSample(1, 0);
    recorder.ReportSamples(0, [&](int64_t) { Report(recorder, 1); });
  });
}

TEST(LockContentionRecorderTest, OnlyOneTargetThread) {
  LockContentionRecorder recorder;
  EXPECT_FALSE(recorder.IsTargetThread());
  // A fresh recorder has target id 0, so no thread matches and nothing is sampled.
  EXPECT_FALSE(recorder.ShouldTimeAcquisition());  // no target: nothing is sampled
  recorder.SetTargetThread();
  recorder.SetTargetThread();  // the same thread again is fine
  EXPECT_TRUE(recorder.IsTargetThread());
  bool other_is_target = true;
  std::thread([&] { other_is_target = recorder.IsTargetThread(); }).join();
  EXPECT_FALSE(other_is_target);
  EXPECT_TRAP(std::thread([&] { recorder.SetTargetThread(); }).join());
}

TEST(LockContentionRecorderTest, TargetThreadSamplesAboutOneInAThousand) {
  LockContentionRecorder recorder;
  recorder.SetTargetThread();
  int timed = 0;
  // At probability 0.001 the expected count is 200 out of 200000, and the bounds 100 to 320 allow
  // for random spread.
  for (int i = 0; i < 200000; ++i)
    timed += recorder.ShouldTimeAcquisition();
  EXPECT_GT(timed, 100);
  EXPECT_LT(timed, 320);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// The process-wide recorder's target thread is fixed once set, so this runs in a child
// process and reports its verdict through the exit code.
TEST(LockContentionHistogramsTest, TargetThreadReportsIntoItsNamedHistograms) {
  // Exit code 3 means every check passed and 4 means one failed. The first
  // ReportLockContentionHistograms returns before building the histogram names because the thread
  // is not yet the target. The samples 100 to 500 and 7 go to the two rings.
  EXPECT_EXIT(
      {
        PlatformThread::SetName("Reporter");
        ReportLockContentionHistograms();  // not the target yet: nothing happens
        LockContentionRecorder& recorder = LockContentionRecorder::GetInstance();
        recorder.SetTargetThread();
        for (int i = 1; i <= 5; ++i)
          recorder.RecordSample(i * 100, 0);
        recorder.RecordSample(7, 1);
        ReportLockContentionHistograms();
        testing_support::HistogramSnapshot lock;
        testing_support::HistogramSnapshot allocator;
        const bool have_lock = testing_support::GetHistogramSnapshot(
            "Scheduling.ContendedLockAcquisitionTime.BaseLock.Reporter", &lock);
        const bool have_allocator = testing_support::GetHistogramSnapshot(
            "Scheduling.ContendedLockAcquisitionTime.SlabwickLock.Reporter", &allocator);
        // Samples count only with a high-resolution tick clock.
        const int expected_lock = IsHighResolutionTicks() ? 5 : 0;
        const int expected_allocator = IsHighResolutionTicks() ? 1 : 0;
        bool ok = (lock.total_count == expected_lock) &&
                  (allocator.total_count == expected_allocator) &&
                  (expected_lock == 0 || have_lock) && (expected_allocator == 0 || have_allocator);
        if (have_lock)
          ok = ok && lock.kind == HISTOGRAM && lock.minimum == 1 && lock.maximum == 1000000 &&
               lock.bucket_count == 100;
        // The rings were emptied.
        int left = 0;
        recorder.ReportSamples(0, [&](int64_t) { ++left; });
        ::ExitProcess(ok && left == 0 ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace base
