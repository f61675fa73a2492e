#include "allocator/slabwick_lock.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

namespace slabwick {
namespace {

class CountingHook final : public LockContentionHook {
 public:
  explicit CountingHook(bool time) : time_(time) {}
  bool ShouldTime() override {
    ++should_time_calls;
    return time_;
  }
  void RecordAcquisitionTime(base::TimeDelta elapsed) override {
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

// Holds `lock` on another thread until `release` is set.
void HoldOnThread(SlabwickLock& lock, std::atomic<bool>& held, std::atomic<bool>& release,
                  std::thread& thread) {
  thread = std::thread([&] {
    lock.Acquire();
    held = true;
    while (!release)
      ::Sleep(1);
    lock.Release();
  });
  while (!held)
    ::Sleep(1);
}

TEST(SlabwickLockTest, ZeroFilledLockIsUnlockedAndTheFreeLockSkipsTheHook) {
  alignas(SlabwickLock) unsigned char storage[sizeof(SlabwickLock)] = {};
  SlabwickLock* lock = reinterpret_cast<SlabwickLock*>(storage);
  CountingHook hook(true);
  ScopedHook scoped(&hook);
  lock->Acquire();
  lock->Release();
  lock->Acquire();
  lock->Release();
  EXPECT_EQ(0, hook.should_time_calls.load());
  EXPECT_EQ(0, hook.recorded.load());
}

TEST(SlabwickLockTest, BlockingAcquisitionIsTimedOnce) {
  SlabwickLock lock;
  CountingHook hook(true);
  ScopedHook scoped(&hook);
  std::atomic<bool> held{false}, release{false};
  std::thread holder;
  HoldOnThread(lock, held, release, holder);
  std::thread releaser([&] {
    ::Sleep(100);
    release = true;
  });
  lock.Acquire();  // Spins 79 pauses, then blocks until the holder lets go.
  lock.Release();
  releaser.join();
  holder.join();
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
  std::atomic<bool> held{false}, release{false};
  std::thread holder;
  HoldOnThread(lock, held, release, holder);
  std::thread releaser([&] {
    ::Sleep(50);
    release = true;
  });
  lock.Acquire();
  lock.Release();
  releaser.join();
  holder.join();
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
