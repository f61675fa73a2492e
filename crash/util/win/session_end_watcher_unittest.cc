#include "crash/util/win/session_end_watcher.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/scoped_log_capture.h"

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

// Refuses the window the way a window system without a display driver does (Wine's): no
// window and no error code.
class SilentlyFailingWindowApi : public SessionEndWindowApi {
 public:
  HWND CreateWatcherWindow(ATOM, HINSTANCE, void*) override { return nullptr; }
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

// A refused window is logged with its cause: a failure with an error code is an error naming
// it; a refusal without one is a warning, so that a start without a display logs no error
// (it used to say "CreateWindow: Success").
TEST(SessionEndWatcherFailureTest, RefusedWindowIsLoggedWithItsCause) {
  FailingWindowApi with_code;
  SilentlyFailingWindowApi without_code;
  struct Case {
    const char* what;
    SessionEndWindowApi* api;
    int32_t severity;
    const char* message;
  } cases[] = {
      {"refused with a code", &with_code, base::LOGGING_ERROR,
       "CreateWindow: Access denied. (0x5)"},
      {"refused without a code", &without_code, base::LOGGING_WARNING,
       "CreateWindow: refused without an error code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedSessionEndWindowApiForTesting scoped_api(c.api);
    testing_support::ScopedLogCapture log;
    {
      CountingWatcher watcher;
      watcher.WaitForStart();
      EXPECT_EQ(nullptr, watcher.GetWindow());
    }
    const std::vector<testing_support::ScopedLogCapture::Line> lines = log.captured();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(c.severity, lines[0].severity);
    EXPECT_NE(std::string::npos, lines[0].text.find(c.message)) << lines[0].text;
  }
}

// The system's own window call: the window is made, or (under Wine without a display driver)
// refused; a start logs no error either way.
TEST(SessionEndWatcherSystemWindowTest, StartLogsNoError) {
  testing_support::ScopedLogCapture log;
  {
    CountingWatcher watcher;
    watcher.WaitForStart();
  }
  for (const testing_support::ScopedLogCapture::Line& line : log.captured())
    EXPECT_LT(line.severity, base::LOGGING_ERROR) << line.text;
}

}  // namespace
}  // namespace snagwell
