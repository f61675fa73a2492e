#include "allocator/slabwick_lock.h"

#include <atomic>
#include <functional>
#include <thread>

#include "gtest/gtest.h"

namespace slabwick {
namespace {

// The contention hook and the lock clock are process-wide: while a test has them installed,
// an allocator lock that some other thread contends calls them too. Only calls made on the
// thread named here count; a test names its own thread just while it takes its own lock, which
// (its hook and clock being plain counters) takes no other allocator lock meanwhile.
std::atomic<DWORD> g_watched_thread{0};

bool OnWatchedThread() {
  return ::GetCurrentThreadId() == g_watched_thread.load();
}

class CountingHook final : public LockContentionHook {
 public:
  explicit CountingHook(bool time) : time_(time) {}
  bool ShouldTime() override {
    if (OnWatchedThread())
      ++should_time_calls;
    return time_;
  }
  void RecordAcquisitionTime(base::TimeDelta elapsed) override {
    if (!OnWatchedThread())
      return;
    ++recorded;
    last = elapsed;
  }
  std::atomic<int> should_time_calls{0};
  std::atomic<int> recorded{0};
  base::TimeDelta last;

 private:
  const bool time_;
};

std::atomic<int> g_clock_reads{0};
base::TimeTicks CountingClock() {
  if (OnWatchedThread())
    ++g_clock_reads;
  return base::TimeTicks() + base::TimeDelta::FromMicroseconds(g_clock_reads * 1000);
}

class ScopedHook {
 public:
  explicit ScopedHook(LockContentionHook* hook) : previous_(SetLockContentionHook(hook)) {}
  ~ScopedHook() { SetLockContentionHook(previous_); }

 private:
  LockContentionHook* previous_;
};

// Takes `lock` with this thread watched.
void AcquireWatched(SlabwickLock& lock) {
  g_watched_thread = ::GetCurrentThreadId();
  lock.Acquire();
  g_watched_thread = 0;
}

// Holds a lock on a thread of its own from construction until `done` holds, so that another
// thread's acquisition has to block; after ten seconds it lets go anyway, so that a waiter
// that never reaches its blocking wait fails its test rather than hangs it.
class LockHolder {
 public:
  LockHolder(SlabwickLock& lock, std::function<bool()> done) {
    std::atomic<bool> held{false};
    thread_ = std::thread([&lock, &held, done = std::move(done)] {
      lock.Acquire();
      held = true;
      for (int i = 0; i < 10000 && !done(); ++i)
        ::Sleep(1);
      lock.Release();
    });
    while (!held)
      ::Sleep(1);
  }
  ~LockHolder() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(SlabwickLockTest, ZeroFilledLockIsUnlockedAndTheFreeLockSkipsTheHook) {
  alignas(SlabwickLock) unsigned char storage[sizeof(SlabwickLock)] = {};
  SlabwickLock* lock = reinterpret_cast<SlabwickLock*>(storage);
  CountingHook hook(true);
  ScopedHook scoped(&hook);
  AcquireWatched(*lock);
  lock->Release();
  AcquireWatched(*lock);
  lock->Release();
  EXPECT_EQ(0, hook.should_time_calls.load());
  EXPECT_EQ(0, hook.recorded.load());
}

// The holder lets go only once the waiter has asked the hook, that is after its spinning,
// right before its blocking wait.
TEST(SlabwickLockTest, BlockingAcquisitionIsTimedOnce) {
  SlabwickLock lock;
  CountingHook hook(true);
  ScopedHook scoped(&hook);
  {
    LockHolder holder(lock, [&] { return hook.should_time_calls.load() > 0; });
    AcquireWatched(lock);  // Spins 79 pauses, then blocks until the holder lets go.
    lock.Release();
  }
  EXPECT_EQ(1, hook.should_time_calls.load());
  EXPECT_EQ(1, hook.recorded.load());
  EXPECT_GE(hook.last.InMicroseconds(), 0);
}

TEST(SlabwickLockTest, HookThatDeclinesIsNotReportedAndTheClockIsNotRead) {
  SlabwickLock lock;
  CountingHook hook(false);
  ScopedHook scoped(&hook);
  LockClockFunction previous = SetLockClockForTesting(&CountingClock);
  g_clock_reads = 0;
  {
    LockHolder holder(lock, [&] { return hook.should_time_calls.load() > 0; });
    AcquireWatched(lock);
    lock.Release();
  }
  SetLockClockForTesting(previous);
  EXPECT_EQ(1, hook.should_time_calls.load());
  EXPECT_EQ(0, hook.recorded.load());
  EXPECT_EQ(0, g_clock_reads.load());
}

TEST(SlabwickLockTest, ExcludesOtherThreads) {
  SlabwickLock lock;
  int64_t counter = 0;
  std::thread threads[4];
  for (auto& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < 20000; ++i) {
        ScopedSlabwickLock guard(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(80000, counter);
}

TEST(SlabwickLockTest, TemporaryUnlockLetsAnotherThreadIn) {
  SlabwickLock lock;
  lock.Acquire();
  bool other_ran = false;
  {
    TemporaryUnlock unlocked(lock);
    std::thread other([&] {
      ScopedSlabwickLock guard(lock);
      other_ran = true;
    });
    other.join();
  }
  lock.Release();
  EXPECT_TRUE(other_ran);
}

}  // namespace
}  // namespace slabwick
