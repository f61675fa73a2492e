// The Windows message pumps. MessagePumpForUI serves a thread that owns windows: it
// interleaves the thread's Windows messages with its delegate's work, sleeps in
// MsgWaitForMultipleObjectsEx, wakes itself with one private message to a message-only window,
// and keeps application tasks running inside native nested loops (modal dialogs, menus) with
// a Windows timer. MessagePumpForIO serves a thread that waits for I/O: it sleeps on an I/O
// completion port, wakes itself with a packet of its own and hands completions to the
// registered IOHandlers.
//
//   auto pump = std::make_unique<MessagePumpForIO>();
//   pump->RegisterIOHandler(file, &handler);  // Completions of `file` reach `handler`.
//
// Thread-safety: ScheduleWork may be called from any thread; everything else runs on the
// pump's thread.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_

#include <windows.h>
#include <stdint.h>

#include <atomic>
#include <optional>

#include "base/location.h"
#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "base/win/message_window.h"
#include "base/win/owned_handle.h"

namespace base {

// The run/quit mechanics shared by the Windows pumps: each Run brackets DoRunLoop with a fresh
// run state, and Quit ends only the innermost run.
class MessagePumpWin : public MessagePump {
 public:
  // The state of one Run; lives on that call's stack.
  struct RunState {
    MessagePumpDelegate* delegate = nullptr;  // Not owned.
    bool should_quit = false;
    bool is_nested = false;  // Another Run of the same pump was active when this one began.
  };

  MessagePumpWin();
  ~MessagePumpWin() override;

  void Run(MessagePumpDelegate* delegate) override;
  void Quit() override;

  // The innermost Run in progress, or null while the pump is not running.
  RunState* run_state() const { return run_state_; }

 protected:
  // The pump's loop; it reaches the delegate and the quit flag through run_state().
  virtual void DoRunLoop() = 0;

  // Set by whoever posted the wake-up that has not been consumed yet.
  std::atomic<bool> work_scheduled_{false};
  RunState* run_state_ = nullptr;
};

// The milliseconds to wait for `run_time`: INFINITE for TimeTicks::Max(), else the time left
// from `recent_now` (or now, when null), rounded up and clamped to [0, 0xFFFFFFFF].
DWORD SleepTimeoutMs(TimeTicks run_time, TimeTicks recent_now);

namespace internal {
// The period of the UI pump's native timer for a wait of `sleep_ms` (> 0): clamped to
// USER_TIMER_MINIMUM (10 ms) and USER_TIMER_MAXIMUM.
DWORD NativeTimerPeriodMs(DWORD sleep_ms);
}  // namespace internal

class MessagePumpForUI : public MessagePumpWin {
 public:
  // The private wake-up message.
  static constexpr UINT kHaveWorkMessage = WM_USER + 1;

  // Creating the message-only window failing ends the process.
  MessagePumpForUI();
  ~MessagePumpForUI() override;

  void ScheduleWork() override;
  void ScheduleDelayedWork(const NextWorkReport& next_work) override;
  bool HandleNestedNativeLoop(bool application_tasks_desired) override;

  // The event wake-up mode (process-wide, off; nothing in the program turns it on): the pump
  // is woken through an event instead of its private message, except inside native loops.
  static void SetUseEventWakeUpForTesting(bool use_event);

  HWND message_window_for_testing() const { return message_window_.hwnd(); }
  std::optional<TimeTicks> installed_native_timer_for_testing() const {
    return installed_native_timer_;
  }
  // The native timer's identifier (the pump's address).
  UINT_PTR timer_id() const { return reinterpret_cast<UINT_PTR>(this); }

 private:
  enum class WakeupState : int32_t {
    kApplicationTask = 0,  // Woken by the event.
    kNative = 1,           // Woken by a Windows message.
    kRunning = 2,
    kInactive = 3,  // Initial state, or woken by a time-out or for another reason.
  };

  void DoRunLoop() override;
  void WaitForWork(NextWorkReport next);
  bool ProcessNextWindowsMessage();
  bool DispatchWindowsMessage(const MSG& msg);
  bool ProcessPumpReplacementMessage();
  void HandleTimerMessage();
  void ScheduleNativeTimer(NextWorkReport next);
  void KillNativeTimer();
  bool MessageCallback(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  // After DoWork from a native loop: another turn at once, or a timer for the next time.
  void ContinueFromNativeLoop(const NextWorkReport& next);

  win::MessageWindow message_window_;
  std::optional<TimeTicks> installed_native_timer_;
  WaitableEvent event_;
  // Read by ScheduleWork on other threads.
  std::atomic<bool> in_native_loop_{false};
  WakeupState wakeup_state_ = WakeupState::kInactive;
};

// The record an overlapped operation is issued with; callers embed it in their own records.
struct IOContext {
  OVERLAPPED overlapped = {};
};

// Receives the completions of the handles registered with it.
class IOHandler {
 public:
  explicit IOHandler(const Location& io_handler_location)
      : io_handler_location_(io_handler_location) {}
  virtual ~IOHandler() = default;
  // `error` is 0 or the Windows error of a failed operation.
  virtual void OnIOCompleted(IOContext* context, uint32_t bytes_transferred, uint32_t error) = 0;
  const Location& io_handler_location() const { return io_handler_location_; }

 private:
  const Location io_handler_location_;
};

class MessagePumpForIO : public MessagePumpWin {
 public:
  // Failing to create the completion port ends the process.
  MessagePumpForIO();
  ~MessagePumpForIO() override;

  void ScheduleWork() override;
  // Nothing to do: the loop waits with the right timeout.
  void ScheduleDelayedWork(const NextWorkReport& next_work) override;

  // Associates `file` (opened for overlapped I/O) with the port, `handler` as its key. On
  // failure records the error in the crash key "RegisterIOHandlerError" and returns false.
  bool RegisterIOHandler(HANDLE file, IOHandler* handler);
  // Routes the job object's notifications to `handler`.
  bool RegisterJobObject(HANDLE job, IOHandler* handler);

  // Waits up to `timeout_ms` for one completion and handles it; true when something was
  // handled (the pump's own wake-up included).
  bool WaitForIOCompletionForTesting(DWORD timeout_ms) { return WaitForIOCompletion(timeout_ms); }
  HANDLE port_for_testing() const { return port_.Get(); }

 private:
  struct IOItem {
    IOHandler* handler = nullptr;
    IOContext* context = nullptr;
    uint32_t bytes_transferred = 0;
    uint32_t error = 0;
  };

  void DoRunLoop() override;
  void WaitForWork(const NextWorkReport& next);
  bool WaitForIOCompletion(DWORD timeout_ms);
  bool GetIOItem(DWORD timeout_ms, IOItem* item);

  OwnedHandle port_;
};

// Registers handles with the IO pump of the calling thread, which must run one.
class IoWatcher {
 public:
  IoWatcher() = default;
  IoWatcher(const IoWatcher&) = delete;
  IoWatcher& operator=(const IoWatcher&) = delete;
  virtual ~IoWatcher() = default;
  virtual bool RegisterIOHandler(HANDLE file, IOHandler* handler);
  virtual bool RegisterJobObject(HANDLE job, IOHandler* handler);
};

// As MessagePumpForIO::RegisterIOHandler / RegisterJobObject on the calling thread's pump; the
// thread must run a MessagePumpForIO (anything else ends the process).
bool RegisterIoHandlerOnCurrentThread(HANDLE file, IOHandler* handler);
bool RegisterJobObjectOnCurrentThread(HANDLE job, IOHandler* handler);

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
