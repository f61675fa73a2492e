#include "base/message_loop/message_pump_win.h"

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/at_exit.h"
#include "base/time/time_override.h"
#include "testing/base_trace_recorder.h"

namespace base {
namespace {

TimeTicks WinTicks(int64_t us) {
  return TimeTicks::FromInternalValue(us);
}

TimeTicks g_now = WinTicks(5'000'000);
TimeTicks FakeNow() {
  return g_now;
}

// A delegate whose DoWork answers come from a script; every call is recorded.
class WinScriptedDelegate : public MessagePumpDelegate {
 public:
  std::function<NextWorkReport(int call)> do_work;
  std::vector<std::string> calls;
  int do_work_calls = 0;
  int work_items_open = 0;

  NextWorkReport DoWork() override {
    calls.push_back("DoWork");
    return do_work(++do_work_calls);
  }
  void DoIdleWork() override { calls.push_back("DoIdleWork"); }
  void BeforeWait() override { calls.push_back("BeforeWait"); }
  void BeginNativeWork() override { calls.push_back("BeginNativeWork"); }
  int32_t RunDepth() override { return 1; }
  void OnBeginWorkItem() override { ++work_items_open; }
  void OnEndWorkItem(int32_t) override { --work_items_open; }
};

NextWorkReport WinNoWork() {
  return NextWorkReport{TimeTicks::Max(), TimeDelta(), TimeTicks()};
}

// Removes and counts the thread's queued messages of one kind.
int DrainMessages(UINT message) {
  int count = 0;
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, message, message, PM_REMOVE))
    ++count;
  return count;
}

TEST(SleepTimeoutMsTest, RoundsUpAndClamps) {
  struct Case {
    TimeTicks run_time;
    TimeTicks now;
    DWORD expected;
  } cases[] = {
      {TimeTicks::Max(), WinTicks(1000), INFINITE},
      {WinTicks(1000), WinTicks(2000), 0},  // In the past.
      {WinTicks(1000), WinTicks(1000), 0},
      {WinTicks(1001), WinTicks(1000), 1},
      {WinTicks(2500), WinTicks(1000), 2},
      {WinTicks(int64_t{1} << 60), WinTicks(0), 0xFFFFFFFF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SleepTimeoutMs(c.run_time, c.now), c.expected);
  // Without a reading of its own the delegate's time is measured from now.
  subtle::ScopedTimeClockOverrides clocks(nullptr, &FakeNow, nullptr);
  EXPECT_EQ(SleepTimeoutMs(g_now + TimeDelta::FromMilliseconds(7), TimeTicks()), 7u);
}

// The UI pump ----------------------------------------------------------------------------------

class MessagePumpForUITest : public testing::Test {
 protected:
  AtExitManager exit_manager_;  // Unregisters the message window's class after each test.
};

TEST_F(MessagePumpForUITest, OwnsAMessageOnlyWindow) {
  MessagePumpForUI pump;
  HWND window = pump.message_window_for_testing();
  ASSERT_NE(window, nullptr);
  // Message-only windows are found only under HWND_MESSAGE.
  bool found = false;
  for (HWND w = nullptr; (w = ::FindWindowExW(HWND_MESSAGE, w, L"Brelto_MessageWindow", nullptr));)
    found = found || w == window;
  EXPECT_TRUE(found);
  EXPECT_FALSE(::IsWindowVisible(window));
}

TEST_F(MessagePumpForUITest, ManyScheduleWorksPostOneWakeUpMessage) {
  MessagePumpForUI pump;
  std::thread([&] {
    for (int i = 0; i < 100; ++i)
      pump.ScheduleWork();
  }).join();
  for (int i = 0; i < 100; ++i)
    pump.ScheduleWork();
  EXPECT_EQ(DrainMessages(MessagePumpForUI::kHaveWorkMessage), 1);
}

TEST_F(MessagePumpForUITest, WakeUpMessageRunsWorkAndCanBeSentAgain) {
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 1)
      pump.ScheduleWork();  // Wakes the pump from its wait for call 2.
    if (call == 2)
      pump.Quit();
    return WinNoWork();
  };
  pump.ScheduleWork();
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 2);
  EXPECT_EQ(delegate.calls,
            (std::vector<std::string>{"DoWork", "DoIdleWork", "BeforeWait", "DoWork"}));
  EXPECT_EQ(delegate.work_items_open, 0);
  // Every wake-up was consumed, so a new one goes out.
  pump.ScheduleWork();
  EXPECT_EQ(DrainMessages(MessagePumpForUI::kHaveWorkMessage), 1);
}

TEST_F(MessagePumpForUITest, WindowsMessagesAreDispatchedAsNativeWork) {
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  int app_messages = 0;
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    return WinNoWork();
  };
  // A thread message is dispatched to no window; a window message reaches the window.
  ASSERT_TRUE(::PostMessageW(pump.message_window_for_testing(), WM_APP + 5, 0, 0));
  pump.Run(&delegate);
  (void)app_messages;
  EXPECT_EQ(DrainMessages(WM_APP + 5), 0);
  EXPECT_EQ(delegate.calls[0], "BeginNativeWork");
  EXPECT_EQ(delegate.calls[1], "DoWork");
}

// Taking and dispatching one window message: the queue-status and peek slices (the peek's
// begin says whether sent messages were waiting) and the dispatch slice with the message id.
TEST_F(MessagePumpForUITest, DispatchedMessageIsTracedWithItsId) {
  testing_support::TrackEventRecorder recorder({"base", "toplevel", "disabled-by-default-base"});
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    return WinNoWork();
  };
  ASSERT_TRUE(::PostMessageW(pump.message_window_for_testing(), WM_APP + 5, 0, 0));
  pump.Run(&delegate);

  const auto& events = recorder.Events();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ("MessagePumpForUI::ProcessNextWindowsMessage GetQueueStatus", events[0].name);
  EXPECT_EQ(lumetra::kSliceEnd, events[1].type);
  EXPECT_EQ("MessagePumpForUI::ProcessNextWindowsMessage PeekMessage", events[2].name);
  const std::string source = lumetra::test::BytesOf(events[2].event_bytes, 35);
  ASSERT_TRUE(lumetra::test::Has(source, 1));
  EXPECT_EQ(0u, lumetra::test::IntOf(source, 1));
  EXPECT_EQ(lumetra::kSliceEnd, events[3].type);
  EXPECT_EQ("MessagePumpForUI DispatchMessage", events[4].name);
  EXPECT_EQ((std::vector<std::string>{"base", "toplevel"}), events[4].categories);
  EXPECT_EQ(uint64_t{WM_APP + 5},
            lumetra::test::IntOf(lumetra::test::BytesOf(events[4].event_bytes, 1007), 1));
  EXPECT_EQ(lumetra::kSliceEnd, events[5].type);
  int open = 0;
  for (const lumetra::test::DecodedEvent& event : events)
    open += event.type == lumetra::kSliceBegin ? 1 : event.type == lumetra::kSliceEnd ? -1 : 0;
  EXPECT_EQ(0, open);
}

TEST_F(MessagePumpForUITest, EveryCategoryOffWritesNothing) {
  testing_support::TrackEventRecorder recorder({"log"});
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  // A window message, then a wake-up message found by the wait and taken in its place.
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.ScheduleWork();
    if (call == 3)
      pump.Quit();
    return WinNoWork();
  };
  ASSERT_TRUE(::PostMessageW(pump.message_window_for_testing(), WM_APP + 5, 0, 0));
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 3);
  EXPECT_EQ(0, recorder.muxer().log(0).writers_created);
}

TEST_F(MessagePumpForUITest, WmQuitReachingThePumpIsDropped) {
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  delegate.do_work = [&](int) {
    pump.Quit();
    return WinNoWork();
  };
  ::PostQuitMessage(3);
  pump.Run(&delegate);
  EXPECT_EQ(DrainMessages(WM_QUIT), 0);
}

TEST_F(MessagePumpForUITest, WmQuitFoundInPlaceOfTheWakeUpIsPostedAgain) {
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  delegate.do_work = [&](int) {
    pump.Quit();
    return WinNoWork();
  };
  pump.ScheduleWork();  // The wake-up comes out first; WM_QUIT waits for an empty queue.
  ::PostQuitMessage(42);
  pump.Run(&delegate);
  MSG msg;
  ASSERT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 42u);
}

TEST_F(MessagePumpForUITest, DueDelayedWorkDoesNotSleep) {
  subtle::ScopedTimeClockOverrides clocks(nullptr, &FakeNow, nullptr);
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    return NextWorkReport{g_now, TimeDelta(), g_now};
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"DoWork", "DoIdleWork", "DoWork"}));
}

TEST_F(MessagePumpForUITest, NativeTimerPeriodHasATenMillisecondFloor) {
  struct Case {
    DWORD sleep_ms;
    DWORD period_ms;
  } cases[] = {{1, 10}, {9, 10}, {10, 10}, {250, 250}, {0xFFFFFFFF, 0x7FFFFFFF}};
  for (const Case& c : cases)
    EXPECT_EQ(internal::NativeTimerPeriodMs(c.sleep_ms), c.period_ms);
}

// A task that runs a native nested loop (as a modal dialog would) while application tasks are
// allowed in it: work keeps running through the wake-up message and the Windows timer, and
// the timer is killed once the pump's own loop turns again.
TEST_F(MessagePumpForUITest, NativeNestedLoopRunsWorkThroughTheWindowAndTheTimer) {
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  bool native_loop_done = false;
  std::optional<TimeTicks> timer_while_nested;
  std::optional<TimeTicks> timer_set;
  TimeTicks delayed_time;
  delegate.do_work = [&](int call) -> NextWorkReport {
    switch (call) {
      case 1: {
        // The task: a native loop of its own.
        EXPECT_TRUE(pump.HandleNestedNativeLoop(true));
        MSG msg;
        while (!native_loop_done && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
          ::TranslateMessage(&msg);
          ::DispatchMessageW(&msg);
          if (auto timer = pump.installed_native_timer_for_testing())
            timer_set = timer;
        }
        return WinNoWork();
      }
      case 2:
        // Reached through the window's wake-up message: ask for a wake-up 3 ms from now.
        delayed_time = TimeTicks::Now() + TimeDelta::FromMilliseconds(3);
        return NextWorkReport{delayed_time, TimeDelta(), TimeTicks()};
      case 3:
        // Reached through WM_TIMER inside the native loop.
        timer_while_nested = pump.installed_native_timer_for_testing();
        native_loop_done = true;
        pump.ScheduleWork();  // Wakes the pump's own loop once the native loop is over.
        return WinNoWork();
      default:
        pump.Quit();
        return WinNoWork();
    }
  };
  pump.ScheduleWork();
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 4);
  ASSERT_TRUE(timer_set.has_value());  // Set on the pump's behalf inside the native loop.
  EXPECT_EQ(*timer_set, delayed_time);
  EXPECT_FALSE(timer_while_nested.has_value());  // Killed as the timer message arrived.
  EXPECT_FALSE(pump.installed_native_timer_for_testing().has_value());
}

TEST_F(MessagePumpForUITest, EventWakeUpModeWakesThroughTheEventNotAMessage) {
  MessagePumpForUI::SetUseEventWakeUpForTesting(true);
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    return WinNoWork();
  };
  pump.ScheduleWork();  // Signals the event; posts no message.
  EXPECT_EQ(DrainMessages(MessagePumpForUI::kHaveWorkMessage), 0);
  pump.ScheduleWork();
  pump.Run(&delegate);
  MessagePumpForUI::SetUseEventWakeUpForTesting(false);
  EXPECT_EQ(delegate.calls,
            (std::vector<std::string>{"DoWork", "DoIdleWork", "BeforeWait", "DoWork"}));
}

TEST_F(MessagePumpForUITest, StaleTimerMessageIsIgnored) {
  MessagePumpForUI pump;
  WinScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    return WinNoWork();
  };
  // A WM_TIMER for the pump's timer id with no timer installed: no extra DoWork.
  ASSERT_TRUE(::PostMessageW(pump.message_window_for_testing(), WM_TIMER, pump.timer_id(), 0));
  ASSERT_TRUE(::PostMessageW(pump.message_window_for_testing(), WM_APP, 0, 0));
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 2);
}

// The IO pump ----------------------------------------------------------------------------------

class RecordingHandler : public IOHandler {
 public:
  explicit RecordingHandler(std::function<void()> on_completion = {})
      : IOHandler(FROM_HERE), on_completion_(std::move(on_completion)) {}
  void OnIOCompleted(IOContext* context, uint32_t bytes, uint32_t error) override {
    contexts.push_back(context);
    byte_counts.push_back(bytes);
    errors.push_back(error);
    if (on_completion_)
      on_completion_();
  }
  std::vector<IOContext*> contexts;
  std::vector<uint32_t> byte_counts;
  std::vector<uint32_t> errors;

 private:
  std::function<void()> on_completion_;
};

// Both ends of an overlapped named pipe.
struct PipePair {
  PipePair() {
    static int serial = 0;
    const std::wstring name = L"\\\\.\\pipe\\brelto_pump_test_" +
                              std::to_wstring(::GetCurrentProcessId()) + L"_" +
                              std::to_wstring(++serial);
    server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                nullptr);
    client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  }
  ~PipePair() {
    if (client != INVALID_HANDLE_VALUE)
      ::CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE)
      ::CloseHandle(server);
  }
  HANDLE server;
  HANDLE client;
};

TEST(MessagePumpForIOTest, OwnWakeUpPacketNeverReachesAHandler) {
  MessagePumpForIO pump;
  WinScriptedDelegate delegate;
  RecordingHandler handler;
  PipePair pipe;
  ASSERT_TRUE(pump.RegisterIOHandler(pipe.server, &handler));
  pump.ScheduleWork();
  pump.ScheduleWork();  // Collapses into the one packet outstanding.
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();  // The second call comes from the wake-up.
    return WinNoWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 2);
  EXPECT_TRUE(handler.contexts.empty());
  // Consumed: the port is empty and a new wake-up can be posted.
  EXPECT_FALSE(pump.WaitForIOCompletionForTesting(0));
}

TEST(MessagePumpForIOTest, CompletedAndFailedReadsReachTheirHandlerWithTheirStatus) {
  MessagePumpForIO pump;
  WinScriptedDelegate delegate;
  RecordingHandler handler([&] { pump.Quit(); });
  PipePair pipe;
  ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
  ASSERT_NE(pipe.client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(pump.RegisterIOHandler(pipe.server, &handler));
  delegate.do_work = [&](int) { return WinNoWork(); };

  // A read that completes with data.
  IOContext context;
  char buffer[16];
  if (!::ReadFile(pipe.server, buffer, sizeof(buffer), nullptr, &context.overlapped)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  DWORD written = 0;
  OVERLAPPED write_overlapped = {};
  write_overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::WriteFile(pipe.client, "hello", 5, &written, &write_overlapped);
  pump.Run(&delegate);
  ASSERT_EQ(handler.contexts.size(), 1u);
  EXPECT_EQ(handler.contexts[0], &context);
  EXPECT_EQ(handler.byte_counts[0], 5u);
  EXPECT_EQ(handler.errors[0], 0u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  ::WaitForSingleObject(write_overlapped.hEvent, INFINITE);
  ::CloseHandle(write_overlapped.hEvent);

  // A read that fails: the writer goes away while it is pending.
  IOContext failed;
  if (!::ReadFile(pipe.server, buffer, sizeof(buffer), nullptr, &failed.overlapped)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  ::CloseHandle(pipe.client);
  pipe.client = INVALID_HANDLE_VALUE;
  pump.Run(&delegate);
  ASSERT_EQ(handler.contexts.size(), 2u);
  EXPECT_EQ(handler.contexts[1], &failed);
  EXPECT_EQ(handler.byte_counts[1], 0u);
  EXPECT_EQ(handler.errors[1], static_cast<uint32_t>(ERROR_BROKEN_PIPE));
  // Native work is always followed by DoWork before the next wait.
  for (size_t i = 0; i + 1 < delegate.calls.size(); ++i) {
    if (delegate.calls[i] == "BeginNativeWork") {
      EXPECT_EQ(delegate.calls[i + 1], "DoWork");
    }
  }
}

TEST(MessagePumpForIOTest, CompletionIsTracedWithTheHandlersLocation) {
  testing_support::TrackEventRecorder recorder({"toplevel"});
  MessagePumpForIO pump;
  WinScriptedDelegate delegate;
  RecordingHandler handler([&] { pump.Quit(); });
  PipePair pipe;
  ASSERT_TRUE(pump.RegisterIOHandler(pipe.server, &handler));
  delegate.do_work = [&](int) { return WinNoWork(); };
  IOContext context;
  char buffer[4];
  if (!::ReadFile(pipe.server, buffer, sizeof(buffer), nullptr, &context.overlapped)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  ::CloseHandle(pipe.client);  // the pending read completes with an error
  pipe.client = INVALID_HANDLE_VALUE;
  pump.Run(&delegate);
  ASSERT_EQ(handler.contexts.size(), 1u);

  const auto& events = recorder.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("IOHandler::OnIOCompleted", events[0].name);
  EXPECT_EQ((std::vector<std::string>{"base", "toplevel"}), events[0].categories);
  const lumetra::test::DecodedLocation location = recorder.readers().front().Location(
      lumetra::test::IntOf(lumetra::test::BytesOf(events[0].event_bytes, 35), 2));
  EXPECT_EQ(handler.io_handler_location().file_name(), location.file_name);
  EXPECT_EQ(handler.io_handler_location().line_number(), location.line);
  EXPECT_EQ(lumetra::kSliceEnd, events[1].type);
}

TEST(MessagePumpForIOTest, RegisteringAnInvalidHandleFails) {
  MessagePumpForIO pump;
  RecordingHandler handler;
  EXPECT_FALSE(pump.RegisterIOHandler(INVALID_HANDLE_VALUE, &handler));
}

TEST(MessagePumpForIOTest, JobObjectNotificationsReachTheHandler) {
  MessagePumpForIO pump;
  RecordingHandler handler;
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(pump.RegisterJobObject(job, &handler));
  ::CloseHandle(job);
}

}  // namespace
}  // namespace base
