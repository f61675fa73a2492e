#include "base/message_loop/message_pump_win.h"

#include <limits>
#include <mutex>
#include <string>

#include "base/bind.h"
#include "base/check.h"
#include "base/crash_key.h"
#include "base/message_loop/current_thread.h"
#include "base/task/common/internal/trace_helpers.h"

namespace base {

namespace {

// Every input, posted and sent message, timer, paint and hot key (pointer and touch included).
constexpr DWORD kWaitMask = 0x1CFF;
// USER_TIMER_MINIMUM and USER_TIMER_MAXIMUM.
constexpr DWORD kTimerMinimumMs = 10;
constexpr DWORD kTimerMaximumMs = 0x7FFFFFFF;

std::atomic<bool> g_event_wake_up{false};

bool UseEventWakeUp() {
  return g_event_wake_up.load(std::memory_order_relaxed);
}

bool HasSentMessages() {
  return (HIWORD(::GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
}

// A slice around one step of the pump whose begin carries the step's own fields; the end goes
// to the instances that received the begin.
class ScopedPumpStepSlice {
 public:
  template <typename F>
  ScopedPumpStepSlice(size_t category, const char* name, const F& fields)
      : category_(category), mask_(lumetra::CategoryMask(category)) {
    if (mask_) {
      lumetra::TrackEventDataSource::TraceEventWith(mask_, category, name, lumetra::kSliceBegin,
                                                    fields);
    }
  }
  ScopedPumpStepSlice(const ScopedPumpStepSlice&) = delete;
  ScopedPumpStepSlice& operator=(const ScopedPumpStepSlice&) = delete;
  ~ScopedPumpStepSlice() {
    if (mask_)
      lumetra::TrackEventDataSource::TraceEvent(mask_, category_, nullptr, lumetra::kSliceEnd);
  }

 private:
  const size_t category_;
  const uint8_t mask_;
};

void TraceProblem(const char* name) {
  internal::TraceInstant(lumetra::kCategoryBase, name);
}

}  // namespace

DWORD SleepTimeoutMs(TimeTicks run_time, TimeTicks recent_now) {
  if (run_time.is_max())
    return INFINITE;
  const TimeDelta delta = run_time - (recent_now.is_null() ? TimeTicks::Now() : recent_now);
  if (delta.is_max())
    return 0xFFFFFFFF;
  if (!delta.is_positive())
    return 0;
  // Round up to whole milliseconds.
  const int64_t us = delta.InMicroseconds();
  const int64_t ms = us / 1000 + (us % 1000 != 0 ? 1 : 0);
  return ms > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<DWORD>(ms);
}

namespace internal {

DWORD NativeTimerPeriodMs(DWORD sleep_ms) {
  if (sleep_ms < kTimerMinimumMs)
    return kTimerMinimumMs;
  if (sleep_ms > kTimerMaximumMs)
    return kTimerMaximumMs;
  return sleep_ms;
}

}  // namespace internal

// MessagePumpWin ------------------------------------------------------------------------------

MessagePumpWin::MessagePumpWin() = default;
MessagePumpWin::~MessagePumpWin() = default;

void MessagePumpWin::Run(MessagePumpDelegate* delegate) {
  RunState run_state;
  run_state.delegate = delegate;
  run_state.is_nested = run_state_ != nullptr;
  RunState* const enclosing = run_state_;
  run_state_ = &run_state;
  DoRunLoop();
  run_state_ = enclosing;
}

void MessagePumpWin::Quit() {
  if (run_state_)
    run_state_->should_quit = true;
}

// MessagePumpForUI ----------------------------------------------------------------------------

MessagePumpForUI::MessagePumpForUI()
    : event_(WaitableEvent::ResetPolicy::kAutomatic, WaitableEvent::InitialState::kNotSignaled) {
  if (!message_window_.Create(BindRepeating(&MessagePumpForUI::MessageCallback, this))) {
    const DWORD error = ::GetLastError();
    (void)error;   // Kept in a register for the crash dump.
    CHECK(false);  // Failed to create message-only Window.
  }
}

MessagePumpForUI::~MessagePumpForUI() {
  run_state_ = nullptr;
}

// static
void MessagePumpForUI::SetUseEventWakeUpForTesting(bool use_event) {
  g_event_wake_up.store(use_event, std::memory_order_relaxed);
}

void MessagePumpForUI::ScheduleWork() {
  if (UseEventWakeUp() && !in_native_loop_.load(std::memory_order_relaxed)) {
    event_.Signal();
    return;
  }
  bool expected = false;
  if (!work_scheduled_.compare_exchange_strong(expected, true))
    return;  // One is on its way.
  if (::PostMessageW(message_window_.hwnd(), kHaveWorkMessage, 0, 0))
    return;
  // Typically a full message queue: the pump still runs its work on its next wake-up.
  work_scheduled_.store(false);
  TraceProblem("Brelto.MessageLoopProblem.MESSAGE_POST_ERROR");
}

void MessagePumpForUI::ScheduleDelayedWork(const NextWorkReport& next_work) {
  // Outside native loops the pump's own wait already uses the right timeout.
  if (in_native_loop_ && !work_scheduled_.load())
    ScheduleNativeTimer(next_work);
}

bool MessagePumpForUI::HandleNestedNativeLoop(bool application_tasks_desired) {
  in_native_loop_ = application_tasks_desired;
  if (application_tasks_desired)
    ScheduleWork();
  return true;
}

void MessagePumpForUI::DoRunLoop() {
  wakeup_state_ = WakeupState::kRunning;
  for (;;) {
    in_native_loop_ = false;
    bool more = false;
    // A wake-up by the event skips one Windows-message step.
    if (!(UseEventWakeUp() && wakeup_state_ == WakeupState::kApplicationTask)) {
      more = ProcessNextWindowsMessage();
      in_native_loop_ = false;
      if (run_state_->should_quit)
        break;
    }

    const NextWorkReport next = run_state_->delegate->DoWork();
    wakeup_state_ = WakeupState::kRunning;
    if (run_state_->should_quit)
      break;

    // The timer serves native nested loops only, and the pump's own loop has the thread again.
    if (installed_native_timer_)
      KillNativeTimer();

    if (more || next.is_immediate())
      continue;

    run_state_->delegate->DoIdleWork();
    if (run_state_->should_quit)
      break;

    WaitForWork(next);
  }
}

void MessagePumpForUI::WaitForWork(NextWorkReport next) {
  DWORD flags = MWMO_INPUTAVAILABLE;
  bool spurious = false;
  DWORD timeout = SleepTimeoutMs(next.delayed_run_time, next.recent_now);
  if (timeout == 0)
    return;
  for (;;) {
    if (!spurious)
      run_state_->delegate->BeforeWait();
    const bool use_event = UseEventWakeUp();
    HANDLE event = event_.handle();
    const DWORD result = ::MsgWaitForMultipleObjectsEx(
        use_event ? 1 : 0, use_event ? &event : nullptr, timeout, kWaitMask, flags);
    if (use_event && result == WAIT_OBJECT_0) {
      wakeup_state_ = WakeupState::kApplicationTask;
      return;
    }
    if (result == (use_event ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0)) {
      wakeup_state_ = WakeupState::kNative;
      {
        ScopedWorkItem work_item(run_state_->delegate);
        bool sent;
        {
          lumetra::ScopedTraceEvent slice(lumetra::kCategoryDisabledByDefaultBase,
                                          "MessagePumpForUI::WaitForWork GetQueueStatus");
          sent = HasSentMessages();
        }
        if (sent)
          return;
        MSG msg;
        bool found;
        {
          lumetra::ScopedTraceEvent slice(lumetra::kCategoryDisabledByDefaultBase,
                                          "MessagePumpForUI::WaitForWork PeekMessage");
          found = ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) != FALSE;
        }
        if (found)
          return;
      }
      // Woken for input of another thread attached to this one's input queue: only new input
      // should wake the next wait.
      flags = 0;
      spurious = false;
    } else {
      wakeup_state_ = WakeupState::kInactive;
      if (const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryBase)) {
        lumetra::TrackEventDataSource::TraceEventWith(
            mask, lumetra::kCategoryBase, "MessagePumpForUI::WaitForWork Spurious Wakeup",
            lumetra::kInstant, [result](lumetra::EventContext& context) {
              lumetra::WriteMessageWaitResult(context, static_cast<uint32_t>(result));
            });
      }
      spurious = true;
    }
    timeout = SleepTimeoutMs(next.delayed_run_time, TimeTicks());
    if (timeout == 0)
      return;
  }
}

bool MessagePumpForUI::ProcessNextWindowsMessage() {
  MSG msg;
  bool sent = false;
  bool found = false;
  {
    ScopedWorkItem work_item(run_state_->delegate);
    // Sent messages are dispatched inside PeekMessage without being returned: when there are
    // some, look again rather than sleep.
    {
      lumetra::ScopedTraceEvent slice(lumetra::kCategoryDisabledByDefaultBase,
                                      "MessagePumpForUI::ProcessNextWindowsMessage GetQueueStatus");
      sent = HasSentMessages();
    }
    ScopedPumpStepSlice slice(lumetra::kCategoryDisabledByDefaultBase,
                              "MessagePumpForUI::ProcessNextWindowsMessage PeekMessage",
                              [sent](lumetra::EventContext& context) {
                                lumetra::WriteSentMessagesPending(context, sent);
                              });
    found = ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE;
  }
  if (!found)
    return sent;
  return DispatchWindowsMessage(msg) || sent;
}

bool MessagePumpForUI::DispatchWindowsMessage(const MSG& msg) {
  if (msg.message == kHaveWorkMessage && msg.hwnd == message_window_.hwnd())
    return ProcessPumpReplacementMessage();
  if (msg.message == WM_QUIT) {
    // The pump quits through its own mechanism; a WM_QUIT is meant for native nested loops.
    TraceProblem("Brelto.MessageLoopProblem.RECEIVED_WM_QUIT_ERROR");
    return true;
  }
  run_state_->delegate->BeginNativeWork();
  ScopedWorkItem work_item(run_state_->delegate);
  ScopedPumpStepSlice slice(lumetra::kCategoryBaseToplevel, "MessagePumpForUI DispatchMessage",
                            [&msg](lumetra::EventContext& context) {
                              lumetra::WriteDispatchedMessageId(context, msg.message);
                            });
  ::TranslateMessage(&msg);
  ::DispatchMessageW(&msg);
  return true;
}

bool MessagePumpForUI::ProcessPumpReplacementMessage() {
  // The wake-up message was taken out of the queue: handle one other message in its place, so
  // that the private message never starves the others.
  MSG msg;
  bool found;
  {
    ScopedWorkItem work_item(run_state_->delegate);
    lumetra::ScopedTraceEvent slice(lumetra::kCategoryDisabledByDefaultBase,
                                    "MessagePumpForUI::ProcessPumpReplacementMessage PeekMessage");
    found = ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE;
  }
  work_scheduled_.store(false);
  if (!found)
    return false;
  if (msg.message == WM_QUIT) {
    // Put it back for the native nested loop that must see it. No ScheduleWork here: WM_QUIT
    // comes out only of an otherwise empty queue, and a new wake-up message would be taken
    // first, again and again.
    ::PostQuitMessage(static_cast<int>(msg.wParam));
    return true;
  }
  if (msg.message == WM_TIMER && msg.wParam == timer_id()) {
    HandleTimerMessage();
    return true;
  }
  // Another turn is needed in case the message enters a native loop.
  ScheduleWork();
  return DispatchWindowsMessage(msg);
}

void MessagePumpForUI::HandleTimerMessage() {
  if (!installed_native_timer_)
    return;  // Left in the queue after the timer was killed.
  KillNativeTimer();
  if (!run_state_)
    return;  // Outside Run, e.g. in a message box's own loop.
  ContinueFromNativeLoop(run_state_->delegate->DoWork());
}

void MessagePumpForUI::ContinueFromNativeLoop(const NextWorkReport& next) {
  if (next.is_immediate()) {
    ScheduleWork();
  } else {
    run_state_->delegate->BeforeWait();
    ScheduleNativeTimer(next);
  }
}

void MessagePumpForUI::ScheduleNativeTimer(NextWorkReport next) {
  if (installed_native_timer_ && *installed_native_timer_ == next.delayed_run_time)
    return;
  if (next.delayed_run_time.is_max())
    return;
  const DWORD ms = SleepTimeoutMs(next.delayed_run_time, next.recent_now);
  if (ms == 0) {
    ScheduleWork();
    return;
  }
  if (::SetTimer(message_window_.hwnd(), timer_id(), internal::NativeTimerPeriodMs(ms), nullptr)) {
    installed_native_timer_ = next.delayed_run_time;
  } else {
    TraceProblem("Brelto.MessageLoopProblem.SET_TIMER_ERROR");
  }
}

void MessagePumpForUI::KillNativeTimer() {
  ::KillTimer(message_window_.hwnd(), timer_id());
  installed_native_timer_.reset();
}

bool MessagePumpForUI::MessageCallback(UINT message, WPARAM wparam, LPARAM, LRESULT*) {
  // Reached when a native nested loop, not the pump's own, dispatches the pump's messages.
  if (message == WM_TIMER && wparam == timer_id()) {
    HandleTimerMessage();
  } else if (message == kHaveWorkMessage) {
    if (!run_state_) {
      work_scheduled_.store(false);
      return false;
    }
    ProcessPumpReplacementMessage();
    ContinueFromNativeLoop(run_state_->delegate->DoWork());
  }
  return false;
}

// MessagePumpForIO ----------------------------------------------------------------------------

MessagePumpForIO::MessagePumpForIO() {
  const DWORD saved_error = ::GetLastError();
  port_ = OwnedHandle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  CHECK(port_.IsValid());
  ::SetLastError(saved_error);
}

MessagePumpForIO::~MessagePumpForIO() = default;

void MessagePumpForIO::ScheduleWork() {
  bool expected = false;
  if (!work_scheduled_.compare_exchange_strong(expected, true))
    return;  // One is on its way.
  const ULONG_PTR self = reinterpret_cast<ULONG_PTR>(this);
  if (::PostQueuedCompletionStatus(port_.Get(), 0, self, reinterpret_cast<OVERLAPPED*>(self)))
    return;
  work_scheduled_.store(false);
  TraceProblem("Brelto.MessageLoopProblem.COMPLETION_POST_ERROR");
}

void MessagePumpForIO::ScheduleDelayedWork(const NextWorkReport&) {}

void MessagePumpForIO::DoRunLoop() {
  MessagePumpDelegate* const delegate = run_state_->delegate;
  NextWorkReport next = delegate->DoWork();
  if (run_state_->should_quit)
    return;
  for (;;) {
    const bool more = WaitForIOCompletion(0);
    if (run_state_->should_quit)
      return;
    if (more || next.is_immediate()) {
      next = delegate->DoWork();
      if (run_state_->should_quit)
        return;
      continue;
    }
    delegate->DoIdleWork();
    if (run_state_->should_quit)
      return;
    delegate->BeforeWait();
    WaitForWork(next);
    next = delegate->DoWork();
    if (run_state_->should_quit)
      return;
  }
}

void MessagePumpForIO::WaitForWork(const NextWorkReport& next) {
  WaitForIOCompletion(SleepTimeoutMs(next.delayed_run_time, next.recent_now));
}

bool MessagePumpForIO::WaitForIOCompletion(DWORD timeout_ms) {
  IOItem item;
  if (!GetIOItem(timeout_ms, &item))
    return false;
  const void* self = this;
  if (static_cast<const void*>(item.handler) == self &&
      static_cast<const void*>(item.context) == self) {
    work_scheduled_.store(false);  // The pump's own wake-up: never a handler's.
    return true;
  }
  run_state_->delegate->BeginNativeWork();
  ScopedWorkItem work_item(run_state_->delegate);
  const IOHandler* handler = item.handler;
  ScopedPumpStepSlice slice(lumetra::kCategoryBaseToplevel, "IOHandler::OnIOCompleted",
                            [handler](lumetra::EventContext& context) {
                              const Location& from = handler->io_handler_location();
                              lumetra::WriteIoHandlerLocation(
                                  context,
                                  {from.function_name(), from.file_name(), from.line_number()});
                            });
  item.handler->OnIOCompleted(item.context, item.bytes_transferred, item.error);
  return true;
}

bool MessagePumpForIO::GetIOItem(DWORD timeout_ms, IOItem* item) {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  uint32_t error = 0;
  if (!::GetQueuedCompletionStatus(port_.Get(), &bytes, &key, &overlapped, timeout_ms)) {
    if (!overlapped)
      return false;            // Nothing dequeued: a time-out or a port error.
    error = ::GetLastError();  // A failed operation completed.
  }
  item->handler = reinterpret_cast<IOHandler*>(key);
  item->context = reinterpret_cast<IOContext*>(overlapped);
  item->bytes_transferred = bytes;
  item->error = error;
  return true;
}

bool MessagePumpForIO::RegisterIOHandler(HANDLE file, IOHandler* handler) {
  if (::CreateIoCompletionPort(file, port_.Get(), reinterpret_cast<ULONG_PTR>(handler), 1))
    return true;
  const DWORD error = ::GetLastError();
  static CrashKey crash_key = AllocateCrashKey("RegisterIOHandlerError", 32);
  SetCrashKeyValue(crash_key, std::to_string(error));
  DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(1));
  return false;
}

bool MessagePumpForIO::RegisterJobObject(HANDLE job, IOHandler* handler) {
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT info = {};
  info.CompletionKey = handler;
  info.CompletionPort = port_.Get();
  return ::SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &info,
                                   sizeof(info)) != FALSE;
}

// IoWatcher and the current-thread entries ---------------------------------------------------

bool IoWatcher::RegisterIOHandler(HANDLE file, IOHandler* handler) {
  return RegisterIoHandlerOnCurrentThread(file, handler);
}

bool IoWatcher::RegisterJobObject(HANDLE job, IOHandler* handler) {
  return RegisterJobObjectOnCurrentThread(job, handler);
}

namespace {

MessagePumpForIO* CurrentIoPump() {
  CHECK(CurrentThreadIsIo());
  return static_cast<MessagePumpForIO*>(GetCurrentThreadMessagePump());
}

}  // namespace

bool RegisterIoHandlerOnCurrentThread(HANDLE file, IOHandler* handler) {
  return CurrentIoPump()->RegisterIOHandler(file, handler);
}

bool RegisterJobObjectOnCurrentThread(HANDLE job, IOHandler* handler) {
  return CurrentIoPump()->RegisterJobObject(job, handler);
}

}  // namespace base
