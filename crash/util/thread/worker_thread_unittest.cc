/*
 * Tests for Semaphore, SnagwellThread and SnagwellWorkerThread. CountingDelegate counts DoWork
 * runs and signals its semaphore once per run, so the tests wait for a run with a 20 s TimedWait
 * rather than sleeping.
 */
#include "crash/util/thread/worker_thread.h"

#include <windows.h>
#include <math.h>

#include <atomic>

#include "gtest/gtest.h"

#include "crash/util/thread/semaphore.h"
#include "crash/util/thread/thread.h"

namespace snagwell {
namespace {

class CountingDelegate : public SnagwellWorkerThread::Delegate {
 public:
  void DoWork(const SnagwellWorkerThread*) override {
    ++runs;
    ran.Signal();
  }
  std::atomic<int> runs{0};
  Semaphore ran{0};
};

TEST(SemaphoreTest, TimedWaitEndsOnSignalOrTimeOut) {
  Semaphore semaphore(0);
  // 0.0015 s truncates to 1 ms in TimedWait, and with nothing signalled that wait times out.
  EXPECT_FALSE(semaphore.TimedWait(0.0015));  // 1 ms.
  semaphore.Signal();
  EXPECT_TRUE(semaphore.TimedWait(INFINITY));
  semaphore.Signal();
  EXPECT_TRUE(semaphore.TimedWait(0));
  Semaphore initially_one(1);
  // -INFINITY also counts as infinite; the initial count of 1 ends that wait at once.
  EXPECT_TRUE(initially_one.TimedWait(-INFINITY));
  // A negative finite time does not wait.
  const ULONGLONG before = ::GetTickCount64();
  // The count went back to 0 at the wait above, so this is the zero-millisecond wait and returns
  // false at once; the 5 s bound catches a long wait.
  EXPECT_FALSE(semaphore.TimedWait(-1.0));
  EXPECT_LT(::GetTickCount64() - before, 5000u);
}

TEST(SnagwellThreadTest, RunsThreadMainAndJoins) {
  class Setter : public SnagwellThread {
   public:
    void ThreadMain() override { thread_id = ::GetCurrentThreadId(); }
    DWORD thread_id = 0;
  } thread;
  thread.Start();
  thread.Join();
  EXPECT_NE(0u, thread.thread_id);
  EXPECT_NE(::GetCurrentThreadId(), thread.thread_id);
}

TEST(SnagwellWorkerThreadTest, ZeroDelayWorksAtOnceAndDoWorkNowWakesIt) {
  CountingDelegate delegate;
  SnagwellWorkerThread worker(600, &delegate);
  worker.Start(0);
  ASSERT_TRUE(delegate.ran.TimedWait(20));
  worker.DoWorkNow();
  ASSERT_TRUE(delegate.ran.TimedWait(20));  // Long before the 600 s interval.
  worker.Stop();
  EXPECT_EQ(2, delegate.runs);
  EXPECT_FALSE(worker.is_running());
}

TEST(SnagwellWorkerThreadTest, StopDuringTheInitialDelayRunsNothing) {
  CountingDelegate delegate;
  SnagwellWorkerThread worker(600, &delegate);
  worker.Start(600);
  const ULONGLONG before = ::GetTickCount64();
  worker.Stop();
  // Stop signals the semaphore that the initial delay waits on, so it returns long before 600 s.
  EXPECT_LT(::GetTickCount64() - before, 10000u);
  EXPECT_EQ(0, delegate.runs);

  // A stopped worker starts again.
  worker.Start(0);
  ASSERT_TRUE(delegate.ran.TimedWait(20));
  worker.Stop();
  EXPECT_EQ(1, delegate.runs);
}

TEST(SnagwellWorkerThreadTest, ShortIntervalsRepeat) {
  CountingDelegate delegate;
  SnagwellWorkerThread worker(0.001, &delegate);
  worker.Start(0);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(delegate.ran.TimedWait(20));
  worker.Stop();
  // At least 3, because the 1 ms interval can fit further runs before Stop.
  EXPECT_GE(delegate.runs, 3);
}

}  // namespace
}  // namespace snagwell
