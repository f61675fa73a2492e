// MessagePump: the loop a thread with a sequence manager sits in. It calls its delegate (the
// thread controller) to run work and, between bursts of work, sleeps until work is scheduled,
// a delayed task falls due or native work (a Windows message, an I/O completion) arrives. The
// pump knows nothing of tasks.
//
//   std::unique_ptr<MessagePump> pump = MessagePump::Create(MessagePumpType::kDefault);
//   pump->Run(&delegate);  // Returns after pump->Quit() from inside DoWork.
//
// Thread-safety: ScheduleWork may be called from any thread; everything else runs on the
// pump's thread.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_

#include <stdint.h>

#include <memory>

#include "base/message_loop/message_pump_type.h"
#include "base/time/time.h"

namespace base {

class IoWatcher;

// When the delegate wants DoWork again.
struct NextWorkReport {
  // Null: immediate work is pending. TimeTicks::Max(): no delayed work. Otherwise the time at
  // which DoWork is wanted next.
  TimeTicks delayed_run_time;
  // How late the wake-up may be.
  TimeDelta leeway;
  // A recent clock reading of the delegate, or null; pumps use it instead of reading again.
  TimeTicks recent_now;

  bool is_immediate() const { return delayed_run_time.is_null(); }
};

// What a pump drives. Implemented by the thread controller.
class MessagePumpDelegate {
 public:
  virtual ~MessagePumpDelegate() = default;
  // Runs some ready work and says when to be called again.
  virtual NextWorkReport DoWork() = 0;
  // Called when DoWork reported no immediate work and the pump is about to wait.
  virtual void DoIdleWork() = 0;
  // The pump starts waiting for work (once per wait, not again after a spurious wake-up).
  virtual void BeforeWait() = 0;
  // Native work is about to run; DoWork is called before the next BeforeWait.
  virtual void BeginNativeWork() = 0;
  // The nesting depth at which the delegate runs now.
  virtual int32_t RunDepth() = 0;
  // A unit of native work begins / the one that began at `run_depth` ends.
  virtual void OnBeginWorkItem() = 0;
  virtual void OnEndWorkItem(int32_t run_depth) = 0;
};

class MessagePump {
 public:
  MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump();

  // A new pump of `type`: the UI pump (or the factory override's), the IO pump or the default
  // pump. kCustom ends the process (custom pumps come from the creator's factory).
  static std::unique_ptr<MessagePump> Create(MessagePumpType type);
  // Replaces the UI pump the factory makes (null restores MessagePumpForUI).
  using UiPumpFactory = std::unique_ptr<MessagePump> (*)();
  static void OverrideUiPumpFactoryForTesting(UiPumpFactory factory);

  // Runs the loop until Quit. Runs may nest; Quit ends the innermost.
  virtual void Run(MessagePumpDelegate* delegate) = 0;
  // Makes the innermost Run return after the current step.
  virtual void Quit() = 0;
  // Any thread: makes the pump call DoWork soon.
  virtual void ScheduleWork() = 0;
  // Pump thread: the next delayed wake-up changed.
  virtual void ScheduleDelayedWork(const NextWorkReport& next_work) = 0;
  // The time to wake for a delayed wake-up between `earliest_time` and `latest_time`: with
  // wake-up alignment on and a leeway above 16 ms, the next multiple of the leeway at or after
  // earliest_time (never past latest_time); otherwise earliest_time.
  virtual TimeTicks AdjustDelayedRunTime(TimeTicks earliest_time, TimeTicks run_time,
                                         TimeTicks latest_time);
  // A native nested loop in which application tasks should (or should no longer) run starts
  // or ends; returns whether the pump handles it. Only the UI pump does.
  virtual bool HandleNestedNativeLoop(bool application_tasks_desired);
  // The pump's I/O watcher on an IO thread (created on first use), else null.
  virtual IoWatcher* CreateIoWatcher();

  // The longest the default pump may spin before sleeping; 0 or less turns spinning off.
  TimeDelta max_busy_wait() const { return max_busy_wait_; }
  void set_max_busy_wait_for_testing(TimeDelta max) { max_busy_wait_ = max; }

 private:
  TimeDelta max_busy_wait_;
  std::unique_ptr<IoWatcher> io_watcher_;
};

// Brackets one unit of native work: OnBeginWorkItem, then the run depth is recorded, and
// OnEndWorkItem(depth) at the end.
class ScopedWorkItem {
 public:
  explicit ScopedWorkItem(MessagePumpDelegate* delegate);
  ScopedWorkItem(const ScopedWorkItem&) = delete;
  ScopedWorkItem& operator=(const ScopedWorkItem&) = delete;
  ~ScopedWorkItem();

 private:
  MessagePumpDelegate* const delegate_;
  int32_t run_depth_ = 0;
};

// The process's timer leeway for delayed tasks: 16 ms unless changed (nothing in the program
// changes it). The thread pool's posting paths use it.
TimeDelta GetTaskLeeway();
// The same value: there is no per-thread leeway.
TimeDelta GetTaskLeewayForCurrentThread();

namespace internal {
// Sets the process-wide leeway word for tests: wake-up alignment and the leeway in whole
// milliseconds. Returns the previous word.
uint64_t SetTaskLeewayWordForTesting(bool align_wake_ups, uint64_t leeway_ms);
void RestoreTaskLeewayWordForTesting(uint64_t word);
}  // namespace internal

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
