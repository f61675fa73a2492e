#include "crash/util/win/session_end_watcher.h"

#include <windows.h>

#include <atomic>

#include "gtest/gtest.h"

namespace snagwell {
namespace {

// Wine creates no top-level windows without a display driver: the tests' watcher window is
// message-only, which receives the messages the tests send it all the same.
class MessageOnlyWindowApi : public SessionEndWindowApi {
 public:
  HWND CreateWatcherWindow(ATOM atom, HINSTANCE instance, void* param) override {
    return ::CreateWindowExW(0, reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(atom)),
                             nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, param);
  }
};

class FailingWindowApi : public SessionEndWindowApi {
 public:
  HWND CreateWatcherWindow(ATOM, HINSTANCE, void*) override {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
};

class CountingWatcher : public SessionEndWatcher {
 public:
  std::atomic<int> endings{0};
  using SessionEndWatcher::WaitForStop;

 private:
  void SessionEnding() override { ++endings; }
};

class SessionEndWatcherTest : public testing::Test {
 protected:
  MessageOnlyWindowApi api_;
  ScopedSessionEndWindowApiForTesting scoped_api_{&api_};
};

TEST_F(SessionEndWatcherTest, HiddenWindowOfItsClass) {
  CountingWatcher watcher;
  watcher.WaitForStart();
  HWND window = watcher.GetWindow();
  ASSERT_NE(nullptr, window);
  wchar_t name[64] = {};
  ASSERT_GT(::GetClassNameW(window, name, 64), 0);
  EXPECT_STREQ(L"snagwell_SessionEndWatcher", name);
  EXPECT_FALSE(::IsWindowVisible(window));
}

TEST_F(SessionEndWatcherTest, CancelledSessionEndDoesNothing) {
  CountingWatcher watcher;
  watcher.WaitForStart();
  ::SendMessageW(watcher.GetWindow(), WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(0, watcher.endings.load());
  EXPECT_NE(nullptr, watcher.GetWindow());
}

TEST_F(SessionEndWatcherTest, SessionEndCallsOnceAndClosesTheWindow) {
  CountingWatcher watcher;
  watcher.WaitForStart();
  ::SendMessageW(watcher.GetWindow(), WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(1, watcher.endings.load());
  // The posted WM_CLOSE ends the loop; destruction then only joins.
  watcher.WaitForStop();
  EXPECT_EQ(nullptr, watcher.GetWindow());
}

// A failed window creation still releases WaitForStart and destruction.
TEST(SessionEndWatcherFailureTest, FailedWindowDoesNotHang) {
  FailingWindowApi api;
  ScopedSessionEndWindowApiForTesting scoped_api(&api);
  CountingWatcher watcher;
  watcher.WaitForStart();
  EXPECT_EQ(nullptr, watcher.GetWindow());
}

}  // namespace
}  // namespace snagwell
