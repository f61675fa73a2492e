/*
 * Runs the default pump's loop. It calls DoWork until no immediate work is reported, then
 * DoIdleWork, then either spins polling the event or waits on it until the next delayed run time.
 * work_scheduled_ and waiting_ are shared with ScheduleWork on other threads, so a wake-up is
 * neither missed nor signalled needlessly. When busy waiting is enabled, each wait updates the
 * last wait time and its moving average, which decide whether the next wait spins; a sampled share
 * of waits reports histograms.
 */
#include "base/message_loop/message_pump_default.h"

#include <limits>
#include <optional>
#include <string_view>

#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/rand_util.h"
#include "base/time/elapsed_timer.h"
#include "tracing/client/trace_event_sites.h"

namespace base {

namespace {

constexpr double kSampleProbability = 0.001;
// Tests raise it to 1 so that every wait records its metrics.
std::atomic<double> g_metrics_sample_probability{kSampleProbability};

bool ShouldSampleBusyLoopMetrics() {
  return ShouldSampleOnThisThread(g_metrics_sample_probability.load(std::memory_order_relaxed));
}

// Microsecond times of the busy loop, recorded only with high-resolution ticks.
void RecordBusyLoopMicroseconds(std::string_view name, TimeDelta sample, int32_t maximum) {
  // Fifty buckets from 1 us up to `maximum`.
  RecordHistogramCustomMicrosecondsTimes(name, sample, 1, maximum, 50);
}

// Truncates `us` to whole microseconds, saturating at the limits of TimeDelta.
TimeDelta SaturatedMicroseconds(double us) {
  if (us >= static_cast<double>(std::numeric_limits<int64_t>::max()))
    return TimeDelta::Max();
  if (us <= static_cast<double>(std::numeric_limits<int64_t>::min()))
    return TimeDelta::Min();
  return TimeDelta::FromMicroseconds(static_cast<int64_t>(us));
}

// The time left until `next` wants DoWork, measured from `now`.
TimeDelta RemainingUntil(const NextWorkReport& next, TimeTicks now) {
  // Max stays Max instead of being reduced by `now`, so having no delayed work yields the largest
  // timeout.
  if (next.delayed_run_time.is_max())
    return TimeDelta::Max();
  // Negative once the run time has passed; the wait then only polls.
  return next.delayed_run_time - now;
}

}  // namespace

MessagePumpDefault::MessagePumpDefault()
    : event_(WaitableEvent::ResetPolicy::kAutomatic, WaitableEvent::InitialState::kNotSignaled) {
  event_.declare_only_used_while_idle();
}

MessagePumpDefault::~MessagePumpDefault() = default;

void MessagePumpDefault::Run(MessagePumpDelegate* delegate) {
  // Saved and restored so that Quit in a nested Run ends only that Run; the outer Run gets back
  // the value it had when the inner began.
  const bool saved_keep_running = keep_running_;
  keep_running_ = true;
  for (;;) {
    // Work scheduled from here on is seen by this DoWork or wakes the next wait.
    work_scheduled_.store(false, std::memory_order_relaxed);
    NextWorkReport next = delegate->DoWork();
    // Checked after every DoWork, even with immediate work pending, so a Quit from inside DoWork
    // takes effect at once.
    if (!keep_running_)
      break;
    if (next.is_immediate())
      continue;

    delegate->DoIdleWork();
    if (!keep_running_)
      break;

    const TimeDelta max = max_busy_wait();
    TimeTicks start;
    // The start time is needed only for spinning and for the statistics.
    if (max >= TimeDelta::FromMicroseconds(1))
      start = TimeTicks::Now();
    // The delegate's recent reading saves a clock read.
    const TimeTicks recent_now = next.recent_now.is_null() ? TimeTicks::Now() : next.recent_now;
    bool spun = false;
    bool arrived = false;
    // Spins when either the last wait or the average is below the limit; with a 1 ms limit, a last
    // wait of 600 us allows a spin whatever the average is.
    if (max.is_positive() && (last_wait_time_ < max || wait_time_moving_average_ < max)) {
      spun = true;
      arrived = BusyWaitOnEvent(start, RemainingUntil(next, recent_now));
      if (!arrived) {
        // Time passed while spinning, so the remaining time is measured again.
        next.recent_now = TimeTicks::Now();
        WaitForWork(RemainingUntil(next, next.recent_now));
      }
    } else {
      WaitForWork(RemainingUntil(next, recent_now));
    }
    // With busy waiting off, the statistics stay zero.
    if (max.is_positive())
      UpdateWaitStatistics(start, spun, arrived);
  }
  keep_running_ = saved_keep_running;
}

void MessagePumpDefault::UpdateWaitStatistics(TimeTicks start, bool spun, bool arrived) {
  const TimeDelta wait_time = TimeTicks::Now() - start;
  last_wait_time_ = wait_time;
  // An exponential moving average with the single-precision factor 0.9.
  constexpr float kAlpha = 0.9f;
  // The kept part is computed in float and the added part in double with 0.9f widened, so the
  // added share is 1 - 0.9f; average 0 and a 600 us wait give 0 + 60 (600 * 0.10000002, truncated)
  // = 60 us.
  const float kept = static_cast<float>(wait_time_moving_average_.InMicroseconds()) * kAlpha;
  const double added =
      static_cast<double>(wait_time.InMicroseconds()) * (1.0 - static_cast<double>(kAlpha));
  wait_time_moving_average_ = SaturatedMicroseconds(kept) + SaturatedMicroseconds(added);
  if (!ShouldSampleBusyLoopMetrics())
    return;
  int accuracy;
  // 1: spun and work arrived; 0: spun, then had to sleep; 2: no spin and the wait was at most
  // max_busy_wait; 3: no spin and a longer wait.
  if (spun) {
    accuracy = arrived ? 1 : 0;
  } else {
    accuracy = wait_time > max_busy_wait() ? 3 : 2;
  }
  RecordHistogramExactLinear("Scheduling.MessagePumpDefault.BusyLoop.PredictionAccuracy", accuracy,
                             4);
}

void MessagePumpDefault::WaitForWork(TimeDelta remaining) {
  // With ScheduleWork's store-then-load, either this load sees its work or its load sees this
  // store and it signals the event.
  waiting_.store(true, std::memory_order_seq_cst);
  if (!work_scheduled_.load(std::memory_order_seq_cst))
    event_.TimedWait(remaining, FROM_HERE);
  waiting_.store(false, std::memory_order_relaxed);
}

bool MessagePumpDefault::BusyWaitOnEvent(TimeTicks start, TimeDelta max_wait) {
  // Example: work due in 500 us under a 1 ms limit spins for at most 500 us.
  const TimeDelta target = max_wait < max_busy_wait() ? max_wait : max_busy_wait();
  // Decided once, so the timer and every histogram of this spin agree.
  const bool sampled = ShouldSampleBusyLoopMetrics();
  std::optional<ElapsedTimer> timer;
  if (sampled)
    timer.emplace();
  bool arrived = false;
  // The statistics that decided to spin, in milliseconds (the infinities as infinities). The
  // end goes to the instances that received the begin.
  const uint8_t busy_wait_mask = lumetra::CategoryMask(lumetra::kCategoryDisabledByDefaultBase);
  // The same mask also guards the end below, so a begin written here always gets its end even if
  // the category changes mid-spin.
  if (busy_wait_mask) {
    lumetra::internal::WriteWithTwoDoubles(
        busy_wait_mask, lumetra::kCategoryDisabledByDefaultBase, "BusyWait", lumetra::kSliceBegin,
        "wait_time_exponential_moving_average_ms", wait_time_moving_average_.InMillisecondsF(),
        "last_wait_time_ms", last_wait_time_.InMillisecondsF());
  }
  for (;;) {
    if (work_scheduled_.load(std::memory_order_seq_cst) ||
        event_.TimedWait(TimeDelta(), FROM_HERE)) {
      arrived = true;
      break;
    }
    // Measured from the `start` that Run read just before the spin; each pass reads the clock
    // again.
    if (!(TimeTicks::Now() - start < target))
      break;
  }
  if (busy_wait_mask) {
    lumetra::TrackEventDataSource::TraceEvent(
        busy_wait_mask, lumetra::kCategoryDisabledByDefaultBase, nullptr, lumetra::kSliceEnd);
  }
  if (sampled) {
    RecordBusyLoopMicroseconds(arrived
                                   ? "Scheduling.MessagePumpDefault.BusyLoop.Duration.TaskArrived"
                                   : "Scheduling.MessagePumpDefault.BusyLoop.Duration.TimedOut",
                               timer->Elapsed(), 100000);
    // Built on first use and cached for the life of the process.
    static HistogramBase* const task_arrived =
        BooleanHistogram::FactoryGet("Scheduling.MessagePumpDefault.BusyLoop.TaskArrived",
                                     HistogramBase::kUmaTargetedHistogramFlag);
    task_arrived->AddBoolean(arrived);
    RecordBusyLoopMicroseconds("Scheduling.MessagePumpDefault.BusyLoop.TargetDuration", target,
                               10000);
  }
  return arrived;
}

// static
double MessagePumpDefault::SetMetricsSampleProbabilityForTesting(double probability) {
  return g_metrics_sample_probability.exchange(probability);
}

void MessagePumpDefault::Quit() {
  keep_running_ = false;
}

void MessagePumpDefault::ScheduleWork() {
  // Set even when no signal follows, so a pump that is spinning or inside DoWork finds the work
  // without a system call.
  work_scheduled_.store(true, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst))
    event_.Signal();
}

void MessagePumpDefault::ScheduleDelayedWork(const NextWorkReport&) {}

}  // namespace base
