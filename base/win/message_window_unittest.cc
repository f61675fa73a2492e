#include "base/win/message_window.h"

#include <windows.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/at_exit.h"
#include "base/bind.h"
#include "base/logging.h"
#include "base/win/resource_exhaustion.h"

namespace base {
namespace win {
namespace {

constexpr UINT kHandledMessage = WM_USER + 1;

// Records every message; handles kHandledMessage with result 42 and WM_SETTEXT not at all.
struct Recorder {
  bool OnMessage(UINT message, WPARAM, LPARAM, LRESULT* result) {
    messages.push_back(message);
    if (message == kHandledMessage) {
      *result = 42;
      return true;
    }
    return false;
  }
  size_t Count(UINT message) const {
    size_t n = 0;
    for (UINT m : messages)
      n += m == message ? 1 : 0;
    return n;
  }
  std::vector<UINT> messages;
};

bool ClassIsRegistered() {
  WNDCLASSEXW info = {sizeof(info)};
  return ::GetClassInfoExW(::GetModuleHandleW(nullptr), L"Brelto_MessageWindow", &info) != 0;
}

// Whether `hwnd` is one of the message-only windows of the class, of whatever process.
bool IsAmongMessageOnlyWindows(HWND hwnd) {
  HWND found = nullptr;
  while ((found = ::FindWindowExW(HWND_MESSAGE, found, L"Brelto_MessageWindow", nullptr))) {
    if (found == hwnd)
      return true;
  }
  return false;
}

class MessageWindowTest : public testing::Test {
 protected:
  AtExitManager exit_manager_;  // Unregisters the window class at the end of each test.
  Recorder recorder_;
};

TEST_F(MessageWindowTest, CreatesAHiddenMessageOnlyWindowThatSeesItsCreation) {
  MessageWindow window;
  EXPECT_EQ(window.hwnd(), nullptr);
  ASSERT_TRUE(window.Create(BindRepeating(&Recorder::OnMessage, &recorder_)));
  ASSERT_NE(window.hwnd(), nullptr);
  EXPECT_TRUE(ClassIsRegistered());
  EXPECT_FALSE(::IsWindowVisible(window.hwnd()));
  EXPECT_EQ(::GetWindowTextLengthW(window.hwnd()), 0);
  // Message-only windows are found under HWND_MESSAGE. That search covers every process's
  // message-only windows, and other test processes may hold windows of the same class, so
  // ours is looked for among all of them.
  EXPECT_TRUE(IsAmongMessageOnlyWindows(window.hwnd()));
  ASSERT_FALSE(recorder_.messages.empty());
  EXPECT_EQ(recorder_.messages.front(), static_cast<UINT>(WM_CREATE));
}

TEST_F(MessageWindowTest, HandledMessagesReturnTheCallbacksResult) {
  MessageWindow window;
  ASSERT_TRUE(window.Create(BindRepeating(&Recorder::OnMessage, &recorder_)));
  EXPECT_EQ(::SendMessageW(window.hwnd(), kHandledMessage, 0, 0), 42);
  EXPECT_EQ(recorder_.Count(kHandledMessage), 1u);

  // Posted messages arrive through the thread's message queue.
  ASSERT_TRUE(::PostMessageW(window.hwnd(), kHandledMessage, 0, 0));
  MSG msg;
  while (::PeekMessageW(&msg, window.hwnd(), 0, 0, PM_REMOVE))
    ::DispatchMessageW(&msg);
  EXPECT_EQ(recorder_.Count(kHandledMessage), 2u);
}

TEST_F(MessageWindowTest, UnhandledMessagesGoToTheDefaultProcedure) {
  MessageWindow window;
  ASSERT_TRUE(window.Create(BindRepeating(&Recorder::OnMessage, &recorder_)));
  // The callback declines WM_SETTEXT; the default procedure stores the text.
  ASSERT_TRUE(::SetWindowTextW(window.hwnd(), L"title"));
  EXPECT_EQ(recorder_.Count(WM_SETTEXT), 1u);
  EXPECT_EQ(::GetWindowTextLengthW(window.hwnd()), 5);
}

TEST_F(MessageWindowTest, DestroyingTheObjectDestroysTheWindow) {
  HWND old = nullptr;
  {
    MessageWindow window;
    ASSERT_TRUE(window.Create(BindRepeating(&Recorder::OnMessage, &recorder_)));
    old = window.hwnd();
  }
  EXPECT_EQ(recorder_.Count(WM_DESTROY), 1u);
  EXPECT_FALSE(::IsWindow(old));
  const size_t seen = recorder_.messages.size();
  ::SendMessageW(old, kHandledMessage, 0, 0);
  EXPECT_EQ(recorder_.messages.size(), seen);
}

TEST_F(MessageWindowTest, WindowDestroyedFromOutsideClearsTheHandle) {
  MessageWindow window;
  ASSERT_TRUE(window.Create(BindRepeating(&Recorder::OnMessage, &recorder_)));
  ASSERT_TRUE(::DestroyWindow(window.hwnd()));
  EXPECT_EQ(window.hwnd(), nullptr);
  EXPECT_EQ(recorder_.Count(WM_DESTROY), 1u);
  // A second window reuses the thread's map without a stale entry in the way.
  MessageWindow second;
  EXPECT_TRUE(second.Create(BindRepeating(&Recorder::OnMessage, &recorder_)));
}

TEST_F(MessageWindowTest, WindowsOfTwoThreadsGetTheirOwnMessages) {
  MessageWindow here;
  ASSERT_TRUE(here.Create(BindRepeating(&Recorder::OnMessage, &recorder_)));
  Recorder other_recorder;
  LRESULT other_result = 0;
  std::thread([&] {
    MessageWindow there;
    ASSERT_TRUE(there.Create(BindRepeating(&Recorder::OnMessage, &other_recorder)));
    other_result = ::SendMessageW(there.hwnd(), kHandledMessage, 0, 0);
  }).join();
  EXPECT_EQ(other_result, 42);
  EXPECT_EQ(other_recorder.Count(kHandledMessage), 1u);
  EXPECT_EQ(other_recorder.Count(WM_DESTROY), 1u);
  EXPECT_EQ(recorder_.Count(kHandledMessage), 0u);
}

TEST(MessageWindowClassTest, ExitManagerUnregistersTheClass) {
  {
    AtExitManager exit_manager;
    Recorder recorder;
    MessageWindow window;
    ASSERT_TRUE(window.Create(BindRepeating(&Recorder::OnMessage, &recorder)));
    EXPECT_TRUE(ClassIsRegistered());
  }
  EXPECT_FALSE(ClassIsRegistered());
}

int g_exhaustion_reports = 0;
void CountWindowExhaustion() {
  ++g_exhaustion_reports;
}

bool SwallowLog(int32_t, const char*, int32_t, size_t, const std::string&) {
  return true;
}

TEST(MessageWindowClassTest, ClassRegistrationFailureIsResourceExhaustion) {
  // Another class of the same name in the same module makes the registration fail.
  WNDCLASSEXW squatter = {sizeof(squatter)};
  squatter.lpfnWndProc = &::DefWindowProcW;
  squatter.hInstance = ::GetModuleHandleW(nullptr);
  squatter.lpszClassName = L"Brelto_MessageWindow";
  ASSERT_NE(::RegisterClassExW(&squatter), 0);

  g_exhaustion_reports = 0;
  SetResourceExhaustedHandler(&CountWindowExhaustion);
  LogMessageHandlerFunction previous_handler = GetLogMessageHandler();
  SetLogMessageHandler(&SwallowLog);
  {
    AtExitManager exit_manager;
    Recorder recorder;
    MessageWindow window;
    EXPECT_FALSE(window.Create(BindRepeating(&Recorder::OnMessage, &recorder)));
    EXPECT_EQ(window.hwnd(), nullptr);
    EXPECT_TRUE(recorder.messages.empty());
  }
  SetLogMessageHandler(previous_handler);
  SetResourceExhaustedHandler(nullptr);
  EXPECT_EQ(g_exhaustion_reports, 1);
  ASSERT_TRUE(::UnregisterClassW(L"Brelto_MessageWindow", ::GetModuleHandleW(nullptr)));
}

}  // namespace
}  // namespace win
}  // namespace base
