/*
 * These Windows tests read real thread priorities. They check that the scope lifts a background or
 * below-normal thread to normal priority only for its lifetime, and sets the caller's flag only
 * when it ends. Once the flag is set, the scope no longer raises the thread. Default and highest
 * threads keep their priority, and a null flag makes every scope raise again.
 */
#include "base/threading/scoped_may_load_library_at_background_priority.h"

#include <windows.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

#include "base/threading/platform_thread.h"

namespace base {
namespace {

// Runs `f` on a thread of type `type` and returns.
template <typename F>
void OnThreadOfType(ThreadType type, F f) {
  // The lambda captures `type` and `f` by reference, so joining before returning keeps them alive
  // for the whole run of the new thread.
  std::thread([&] {
    PlatformThread::SetCurrentThreadType(type);
    f();
  }).join();
}

TEST(ScopedMayLoadLibraryAtBackgroundPriorityTest, RaisesABackgroundThreadOnceAndSetsTheFlag) {
  std::atomic<bool> loaded{false};
  OnThreadOfType(ThreadType::kBackground, [&] {
    const int before = ::GetThreadPriority(::GetCurrentThread());
    EXPECT_LT(before, THREAD_PRIORITY_NORMAL);
    {
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, &loaded);
      EXPECT_EQ(THREAD_PRIORITY_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
      // The flag is stored only by the destructor, so it still reads false while the first scope
      // is open.
      EXPECT_FALSE(loaded.load());
    }
    EXPECT_TRUE(loaded.load());
    // After the scope ends, the thread's priority returns to the background value read before.
    EXPECT_EQ(before, ::GetThreadPriority(::GetCurrentThread()));
    {
      // The library is loaded now: the thread stays in the background.
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, &loaded);
      EXPECT_EQ(before, ::GetThreadPriority(::GetCurrentThread()));
    }
  });
}

TEST(ScopedMayLoadLibraryAtBackgroundPriorityTest, LeavesNormalAndHigherThreadsAlone) {
  // Both types already run at or above normal priority, so even with a null flag, which asks for a
  // raise each time, the priority must not change.
  for (ThreadType type : {ThreadType::kDefault, ThreadType::kHighest}) {
    OnThreadOfType(type, [&] {
      const int before = ::GetThreadPriority(::GetCurrentThread());
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, nullptr);
      EXPECT_EQ(before, ::GetThreadPriority(::GetCurrentThread()));
    });
  }
}

TEST(ScopedMayLoadLibraryAtBackgroundPriorityTest, WithoutAFlagRaisesEveryTime) {
  OnThreadOfType(ThreadType::kBelowNormal, [&] {
    for (int i = 0; i < 2; ++i) {
      ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, nullptr);
      EXPECT_EQ(THREAD_PRIORITY_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
    }
    // Each of the two scopes restored the thread on exit, so below-normal priority holds again
    // after the loop.
    EXPECT_EQ(THREAD_PRIORITY_BELOW_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
  });
}

}  // namespace
}  // namespace base
