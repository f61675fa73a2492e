// MessagePumpDefault: the pump of threads that run tasks only. It sleeps on an automatic-reset
// event between bursts of work (ScheduleWork signals it) and can spin for up to
// max_busy_wait() before sleeping when recent waits were short. ScheduleWork signals the event
// only while the pump waits (or is about to): a signal is a system call, and a busy pump
// looks for work anyway.
//
// Thread-safety: ScheduleWork from any thread; the rest on the pump's thread.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_

#include <atomic>

#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"

namespace base {

class MessagePumpDefault : public MessagePump {
 public:
  MessagePumpDefault();
  ~MessagePumpDefault() override;

  void Run(MessagePumpDelegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;
  // Nothing to do: the running loop already waits with the right timeout.
  void ScheduleDelayedWork(const NextWorkReport& next_work) override;

  // The wait statistics that decide whether to spin.
  TimeDelta last_wait_time() const { return last_wait_time_; }
  TimeDelta wait_time_moving_average() const { return wait_time_moving_average_; }

  // The share of waits that record the busy-loop histograms (0.001 by default); returns the
  // previous share.
  static double SetMetricsSampleProbabilityForTesting(double probability);

 private:
  // Polls the event until it is signaled (true) or min(max_wait, max_busy_wait) has passed
  // since `start` (false). Neither sleeps nor yields.
  bool BusyWaitOnEvent(TimeTicks start, TimeDelta max_wait);
  // Waits on the event for `remaining` unless work was scheduled since the last DoWork.
  void WaitForWork(TimeDelta remaining);
  void UpdateWaitStatistics(TimeTicks start, bool spun, bool arrived);

  bool keep_running_ = true;
  WaitableEvent event_;
  // ScheduleWork was called since the pump last looked for work.
  std::atomic<bool> work_scheduled_{false};
  // The pump is waiting, or about to: ScheduleWork must signal the event.
  std::atomic<bool> waiting_{false};
  TimeDelta last_wait_time_;
  TimeDelta wait_time_moving_average_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
