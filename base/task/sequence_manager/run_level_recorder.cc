/*
 * Records thread-controller timing metrics and trace slices for a stack of run levels.
 * RunLevelRecorder keeps one RunLevel per nested run loop and a single TimeKeeper shared by all of
 * them. The controller's callbacks push and pop levels and move the top level between idle,
 * selecting-task and running-work states. Each idle/active switch of a level records idle or
 * active durations (split into on-CPU and off-CPU time when sampled) and begins or ends a
 * "ThreadController active" slice. TimeKeeper sums the time between phase ends per phase into a
 * histogram and draws the phases on their own track.
 */
#include "base/task/sequence_manager/run_level_recorder.h"

#include <limits>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/strcat.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "tracing/client/trace_event_sites.h"
#include "tracing/client/track.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::sequence_manager::internal {

namespace {

// Phase gaps of 30 s or more are not accounted (the thread was suspended or the like).
constexpr int64_t kMaxPhaseGapUs = 29999999;
// Phase time is handed to the histogram in whole milliseconds once this much has gathered.
constexpr int64_t kPhaseFlushUs = 100000;
// Intervals up to 999 µs also go to a ".Short" histogram in microseconds (high-resolution ticks
// only), up to 99999 µs to ".Medium" in milliseconds, longer ones only to ".Any".
constexpr int64_t kShortIntervalUs = 999;
constexpr int64_t kMediumIntervalUs = 99999;
// With wall_time_metrics every active interval is sampled; otherwise about one in a thousand.
constexpr double kActiveSamplingProbability = 0.001;

// An unnamed thread is reported under "Other".
std::string_view ThreadSuffix(std::string_view thread_name) {
  return thread_name.empty() ? std::string_view("Other") : thread_name;
}

int32_t ClampToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The exclusive maximum 101 gives one bucket for each value 0..100.
void RecordPercentage(std::string_view name, int32_t value) {
  RecordHistogramExactLinear(name, value, 101);
}

// "ThreadController active" begins at the run level's cached time; its begin ends the
// wake-up flow that a "ScheduleWork" from another thread started on |recorder|.
void TraceActiveBegin(const RunLevelRecorder* recorder, CachedNow* lazy_now) {
  // The category is checked before the timestamp is read, so a disabled category costs no clock
  // read.
  const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryBase);
  if (!mask)
    return;
  const lumetra::TraceTimestamp at =
      lumetra::MicrosecondsToTraceTimestamp(lazy_now->Now().ToInternalValue());
  // The flow end is written only when the wake-up flow category is also on.
  auto fields = [recorder](lumetra::EventContext& context) {
    if (lumetra::CategoryMask(lumetra::kCategoryWakeupFlow))
      lumetra::WriteFlowEnd(context, lumetra::ObjectFlowId(recorder));
  };
  lumetra::TrackEventDataSource::TraceEventWithFields(
      mask, lumetra::kCategoryBase, "ThreadController active", lumetra::kSliceBegin,
      lumetra::Track::Default(), &at, lumetra::MakeEventFields(fields));
}

void TraceActiveEnd(CachedNow* lazy_now) {
  const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryBase);
  if (!mask)
    return;
  const lumetra::TraceTimestamp at =
      lumetra::MicrosecondsToTraceTimestamp(lazy_now->Now().ToInternalValue());
  // The end event carries no name or fields; it closes the slice begun on the default track.
  auto no_fields = [](lumetra::EventContext&) {};
  lumetra::TrackEventDataSource::TraceEventWithFields(mask, lumetra::kCategoryBase, nullptr,
                                                      lumetra::kSliceEnd, lumetra::Track::Default(),
                                                      &at, lumetra::MakeEventFields(no_fields));
}

// A phase slice's event on the time keeper's track: a child of the thread's track keyed by the
// time keeper, so that the phases lie beside the thread's own slices.
void TracePhaseEvent(const TimeKeeper* keeper, const char* name, int32_t type, TimeTicks at) {
  // The phase track exists only under the disabled-by-default category.
  if (!lumetra::IsCategoryEnabled(lumetra::kCategoryDisabledByDefaultBase))
    return;
  const lumetra::Track track =
      lumetra::TrackChildUuid(reinterpret_cast<uintptr_t>(keeper), lumetra::Track::Default());
  lumetra::TraceTimedOnTrack(lumetra::kCategoryDisabledByDefaultBase, name, type, track,
                             at.ToInternalValue());
}

}  // namespace

// kWorkItemEnded has no name of its own: RecordEndOfPhase maps it to a task phase before naming.
const char* TimeKeeperPhaseName(int32_t phase) {
  switch (phase) {
    case kScheduled:
      return "Scheduled";
    case kPumpOverhead:
      return "PumpOverhead";
    case kNativeTask:
      return "NativeTask";
    case kSelectingApplicationTask:
      return "SelectingApplicationTask";
    case kApplicationTask:
      return "ApplicationTask";
    case kIdleWork:
      return "IdleWork";
    case kNested:
      return "Nested";
    default:
      return "";
  }
}

// E.g. an interval of 500 µs records to Any and Short, 50 ms to Any and Medium, and 2 s only to
// Any.
void RecordDurationWithAny(std::string_view name, std::string_view thread_name, TimeDelta value,
                           TimeDelta interval) {
  const std::string_view suffix = ThreadSuffix(thread_name);
  RecordHistogramTimes(StrCat({name, ".Any.", suffix}), value);
  const int64_t interval_us = interval.InMicroseconds();
  if (interval_us <= kShortIntervalUs) {
    if (IsHighResolutionTicks()) {
      Histogram::FactoryGet(StrCat({name, ".Short.", suffix}), 1, 1000, 100,
                            HistogramBase::kUmaTargetedHistogramFlag)
          ->Add(ClampToInt32(value.InMicroseconds()));
    }
  } else if (interval_us <= kMediumIntervalUs) {
    Histogram::FactoryGet(StrCat({name, ".Medium.", suffix}), 1, 100, 100,
                          HistogramBase::kUmaTargetedHistogramFlag)
        ->Add(ClampToInt32(value.InMilliseconds()));
  }
}

// The second histogram uses the same thresholds, with a middle segment of Short, Medium or empty.
void RecordPercentageWithAny(std::string_view name, std::string_view thread_name, int32_t value,
                             TimeDelta interval) {
  const std::string_view suffix = ThreadSuffix(thread_name);
  RecordPercentage(StrCat({name, ".Any.", suffix}), value);
  const int64_t interval_us = interval.InMicroseconds();
  std::string_view x = interval_us <= kShortIntervalUs    ? "Short"
                       : interval_us <= kMediumIntervalUs ? "Medium"
                                                          : "";
  RecordPercentage(StrCat({name, ".", x, ".", suffix}), value);
}

void RecordPercentageWithSuffix(std::string_view name, std::string_view thread_name,
                                int32_t value) {
  RecordPercentage(StrCat({name, ".", ThreadSuffix(thread_name)}), value);
}

// TimeKeeper --------------------------------------------------------------------------------

bool TimeKeeper::ShouldRecordNow(int32_t phase) const {
  // Nothing is recorded without a histogram or before a wake-up has set the first phase start.
  if (!phase_histogram_ || last_phase_end_.is_null())
    return false;
  const size_t levels = tracker_->num_run_levels();
  // At one level every phase counts; kNested also counts while two levels remain.
  return levels == 1 || (phase == kNested && levels < 3);
}

void TimeKeeper::RecordWakeUp(CachedNow* lazy_now) {
  // Only a wake-up at the outermost level restarts phase timing.
  if (!phase_histogram_ || tracker_->num_run_levels() != 1)
    return;
  last_wakeup_ = lazy_now->Now();
  last_phase_end_ = last_wakeup_;
  // Ends the "Scheduled" slice that the first task selected after the wake-up begins at its
  // queue time.
  TracePhaseEvent(this, nullptr, lumetra::kSliceEnd, last_wakeup_);
}

void TimeKeeper::RecordEndOfPhase(int32_t phase, CachedNow* lazy_now) {
  if (!ShouldRecordNow(phase))
    return;
  // A work item's end is charged to native or application work depending on what ran.
  if (phase == kWorkItemEnded) {
    phase = current_work_is_native_ ? kNativeTask : kApplicationTask;
  } else if (phase == kNativeTask && !current_work_is_native_) {
    phase = kApplicationTask;
    current_work_is_native_ = true;
  }
  const TimeTicks now = lazy_now->Now();
  const TimeDelta delta = now - last_phase_end_;
  // Longer gaps are left out of the histogram but still traced, and the phase start still moves
  // on.
  if (delta.InMicroseconds() <= kMaxPhaseGapUs) {
    TimeDelta& sum = phase_deltas_[phase];
    sum = sum + delta;
    // E.g. 60 ms then 40.4 ms sum to 100400 µs: 100 ms is added to the histogram and 400 µs is
    // kept for the next flush.
    if (sum.InMicroseconds() >= kPhaseFlushUs) {
      const int32_t ms = ClampToInt32(static_cast<int64_t>(sum.InMicroseconds() / 1000.0));
      phase_histogram_->AddCount(phase, ms);
      sum = sum - TimeDelta::FromMicroseconds(int64_t{ms} * 1000);
    }
    // The end of idle work marks when the thread went to sleep, which bounds the scheduled time of
    // tasks queued earlier.
    if (phase == kIdleWork)
      last_sleep_ = now;
  }
  // The slice spans from the previous phase end to now.
  TracePhaseEvent(this, TimeKeeperPhaseName(phase), lumetra::kSliceBegin, last_phase_end_);
  TracePhaseEvent(this, nullptr, lumetra::kSliceEnd, now);
  last_phase_end_ = now;
}

// Scheduled time is counted only for the first task selected after a wake-up, since last_wakeup_
// is cleared below.
void TimeKeeper::OnApplicationTaskSelected(TimeTicks queue_time, CachedNow* lazy_now) {
  if (!phase_histogram_ || last_phase_end_.is_null() || tracker_->num_run_levels() != 1)
    return;
  if (!last_wakeup_.is_null()) {
    if (!queue_time.is_null() && queue_time < last_wakeup_) {
      // E.g. queued at 10 ms, asleep from 30 ms, woken at 50 ms: 20 ms is scheduled time, not 40
      // ms.
      if (!last_sleep_.is_null() && last_sleep_ > queue_time)
        queue_time = last_sleep_;
      const TimeDelta scheduled = last_wakeup_ - queue_time;
      if (scheduled.InMicroseconds() <= kMaxPhaseGapUs) {
        TimeDelta& sum = phase_deltas_[kScheduled];
        sum = sum + scheduled;
        if (sum.InMicroseconds() >= kPhaseFlushUs) {
          const int32_t ms = ClampToInt32(static_cast<int64_t>(sum.InMicroseconds() / 1000.0));
          phase_histogram_->AddCount(kScheduled, ms);
          sum = sum - TimeDelta::FromMicroseconds(int64_t{ms} * 1000);
        }
      }
      TracePhaseEvent(this, TimeKeeperPhaseName(kScheduled), lumetra::kSliceBegin, queue_time);
    }
    last_wakeup_ = TimeTicks();
  }
  // Time since the previous phase end counts as task selection, and the selected work is taken as
  // application work until told otherwise.
  RecordEndOfPhase(kSelectingApplicationTask, lazy_now);
  current_work_is_native_ = false;
}

// RunLevel ----------------------------------------------------------------------------------

RunLevel::RunLevel(RunLevelState initial_state, bool is_nested, TimeKeeper* time_keeper,
                   CachedNow* lazy_now)
    : is_nested_(is_nested), time_keeper_(time_keeper) {
  // A nested level first closes the work item of the enclosing level it runs inside.
  if (is_nested_)
    time_keeper_->RecordEndOfPhase(kWorkItemEnded, lazy_now);
  UpdateState(initial_state, lazy_now);
}

// A level that never exited while active ends its slice at a fresh clock reading.
RunLevel::~RunLevel() {
  // Without an exit time the slice ends at the clock's current time.
  if (!exited_ && state_ != RunLevelState::kIdle) {
    CachedNow now(time_keeper_->tracker()->time_source());
    TraceActiveEnd(&now);
  }
}

void RunLevel::Exit(CachedNow* exit_lazy_now) {
  // Exit takes effect once; later calls, and the destructor, do nothing more.
  if (exited_)
    return;
  exited_ = true;
  if (state_ != RunLevelState::kIdle) {
    state_ = RunLevelState::kIdle;
    LogOnIdleMetrics(exit_lazy_now);
    TraceActiveEnd(exit_lazy_now);
  }
  // A nested level's whole run is charged to the kNested phase of the shared TimeKeeper.
  if (is_nested_)
    time_keeper_->RecordEndOfPhase(kNested, exit_lazy_now);
}

void RunLevel::UpdateState(RunLevelState new_state, CachedNow* lazy_now) {
  const RunLevelState old_state = state_;
  state_ = new_state;
  const bool was_idle = old_state == RunLevelState::kIdle;
  const bool is_idle = new_state == RunLevelState::kIdle;
  // Moving between selecting and running work records nothing; only idle/active switches do.
  if (was_idle == is_idle)
    return;
  if (was_idle) {
    LogOnActiveMetrics(lazy_now);
    TraceActiveBegin(time_keeper_->tracker(), lazy_now);
  } else {
    LogOnIdleMetrics(lazy_now);
    TraceActiveEnd(lazy_now);
  }
}

void RunLevel::LogOnActiveMetrics(CachedNow* lazy_now) {
  // The previous active interval must have been closed by LogOnIdleMetrics.
  CHECK(last_active_start_.is_null() && last_active_thread_start_.is_null());
  // The idle duration is measured only when an earlier active interval ended.
  if (!last_active_end_.is_null()) {
    const TimeDelta idle = lazy_now->Now() - last_active_end_;
    RecordDurationWithAny("Scheduling.ThreadController.IdleDuration", time_keeper_->thread_name(),
                          idle, idle);
    last_active_end_ = TimeTicks();
    idle_total_ = idle_total_ + idle;
  }
  // Active intervals are sampled only with an invariant TSC, which the thread CPU clock needs.
  if (!CpuHasInvariantTsc())
    return;
  const double probability = time_keeper_->wall_time_metrics() ? 1.0 : kActiveSamplingProbability;
  if (ShouldSampleWithProbability(sampler_, probability)) {
    last_active_start_ = lazy_now->Now();
    last_active_thread_start_ = ThreadTicks::Now();
  }
}

void RunLevel::LogOnIdleMetrics(CachedNow* lazy_now) {
  // Unsampled active intervals record nothing and leave last_active_end_ unset.
  if (last_active_start_.is_null())
    return;
  const TimeTicks now = lazy_now->Now();
  const TimeDelta active = now - last_active_start_;
  const TimeDelta cpu = ThreadTicks::Now() - last_active_thread_start_;
  // CPU time is capped at the wall interval, e.g. 10 ms active with 4 ms of CPU gives 4 ms on and
  // 6 ms off CPU, and 40 percent.
  const TimeDelta on_cpu = cpu < active ? cpu : active;
  const TimeDelta off_cpu = active - on_cpu;
  const std::string& thread = time_keeper_->thread_name();
  RecordDurationWithAny("Scheduling.ThreadController.ActiveIntervalDuration", thread, active,
                        active);
  RecordDurationWithAny("Scheduling.ThreadController.ActiveIntervalOffCpuDuration", thread, off_cpu,
                        active);
  RecordDurationWithAny("Scheduling.ThreadController.ActiveIntervalOnCpuDuration", thread, on_cpu,
                        active);
  // A zero-length interval counts as fully on CPU, avoiding a division by zero.
  const int32_t on_cpu_percentage =
      now == last_active_start_
          ? 100
          : ClampToInt32(on_cpu.InMicroseconds() * 100 / active.InMicroseconds());
  RecordPercentageWithAny("Scheduling.ThreadController.ActiveIntervalOnCpuPercentage", thread,
                          on_cpu_percentage, active);
  if (time_keeper_->wall_time_metrics()) {
    active_total_ = active_total_ + active;
    on_cpu_total_ = on_cpu_total_ + on_cpu;
    off_cpu_total_ = off_cpu_total_ + off_cpu;
    const TimeDelta wall = idle_total_ + active_total_;
    // Wall-time shares are recorded once more than a second has gathered; all totals then restart
    // from zero.
    if (wall.InMicroseconds() > 1000000) {
      auto share = [&](TimeDelta total) {
        const int64_t value = total.InMicroseconds() * 100 / wall.InMicroseconds();
        // A share outside the int32_t range is recorded as 0.
        return value > INT32_MAX || value < INT32_MIN ? 0 : static_cast<int32_t>(value);
      };
      RecordPercentageWithSuffix("Scheduling.ThreadController.ActiveVsWallTimePercentage", thread,
                                 share(active_total_));
      RecordPercentageWithSuffix("Scheduling.ThreadController.ActiveOnCpuVsWallTimePercentage",
                                 thread, share(on_cpu_total_));
      RecordPercentageWithSuffix("Scheduling.ThreadController.ActiveOffCpuVsWallTimePercentage",
                                 thread, share(off_cpu_total_));
      idle_total_ = active_total_ = on_cpu_total_ = off_cpu_total_ = TimeDelta();
    }
  }
  last_active_start_ = TimeTicks();
  last_active_thread_start_ = ThreadTicks();
  // The next active switch measures its idle time from here.
  last_active_end_ = now;
}

// RunLevelRecorder --------------------------------------------------------------------------

RunLevelRecorder::RunLevelRecorder(ThreadController* controller)
    : time_keeper_(this), controller_(controller) {}

const TickClock* RunLevelRecorder::time_source() const {
  return controller_->time_source();
}

// Remaining levels are destroyed without Exit, so each only closes its trace slice.
RunLevelRecorder::~RunLevelRecorder() {
  // Levels left over have no exit time; they end without idle metrics.
  while (!run_levels_.empty())
    run_levels_.pop_back();
}

void RunLevelRecorder::OnRunLoopStarted(RunLevelState initial_state, CachedNow* lazy_now) {
  const bool was_nested = !run_levels_.empty();
  run_levels_.push_back(
      std::make_unique<RunLevel>(initial_state, was_nested, &time_keeper_, lazy_now));
  // A first level that starts active counts as a wake-up.
  if (!was_nested && initial_state != RunLevelState::kIdle)
    time_keeper_.RecordWakeUp(lazy_now);
}

// Ending with no level is ignored; the exit time is read from the controller's clock.
void RunLevelRecorder::OnRunLoopEnded() {
  if (run_levels_.empty())
    return;
  CachedNow exit_now(controller_->time_source());
  PopLevel(&exit_now);
}

void RunLevelRecorder::PopLevel(CachedNow* exit_lazy_now) {
  // The level leaves the stack before it ends, so its end sees the remaining depth.
  std::unique_ptr<RunLevel> level = std::move(run_levels_.back());
  run_levels_.pop_back();
  level->Exit(exit_lazy_now);
}

void RunLevelRecorder::OnWorkStarted(CachedNow* lazy_now) {
  if (run_levels_.empty())
    return;
  RunLevel& level = *run_levels_.back();
  switch (level.state()) {
    // Work starting while the top level already runs work comes from a nested loop, which gets its
    // own running level.
    case RunLevelState::kRunningWork:
      run_levels_.push_back(std::make_unique<RunLevel>(RunLevelState::kRunningWork,
                                                       /*is_nested=*/true, &time_keeper_,
                                                       lazy_now));
      return;
    case RunLevelState::kSelectingTask:
      // Time since the last phase end while selecting a task is pump overhead.
      time_keeper_.RecordEndOfPhase(kPumpOverhead, lazy_now);
      break;
    case RunLevelState::kIdle:
      time_keeper_.RecordWakeUp(lazy_now);
      break;
  }
  level.UpdateState(RunLevelState::kRunningWork, lazy_now);
}

void RunLevelRecorder::OnApplicationTaskSelected(TimeTicks queue_time, CachedNow* lazy_now) {
  if (run_levels_.empty())
    return;
  time_keeper_.OnApplicationTaskSelected(queue_time, lazy_now);
}

void RunLevelRecorder::OnWorkEnded(CachedNow* lazy_now, int32_t run_level_depth) {
  if (run_levels_.empty())
    return;
  // A depth matching the stack ends an ordinary work item; a smaller one means a nested level
  // ended without OnRunLoopEnded, and it is popped.
  if (static_cast<size_t>(run_level_depth) == run_levels_.size()) {
    time_keeper_.RecordEndOfPhase(kWorkItemEnded, lazy_now);
  } else {
    PopLevel(lazy_now);
  }
  // Either way the level now on top goes back to selecting a task.
  run_levels_.back()->UpdateState(RunLevelState::kSelectingTask, lazy_now);
}

void RunLevelRecorder::OnIdle(CachedNow* lazy_now) {
  if (run_levels_.empty())
    return;
  // The time since the last phase end counts as idle work before the level turns idle.
  time_keeper_.RecordEndOfPhase(kIdleWork, lazy_now);
  run_levels_.back()->UpdateState(RunLevelState::kIdle, lazy_now);
}

void RunLevelRecorder::RecordScheduleWork(bool from_bound_thread) {
  // A wake-up from the bound thread is only marked and starts no flow.
  if (from_bound_thread) {
    lumetra::TraceInstantEvent(lumetra::kCategoryWakeupFlow, "ScheduleWorkToSelf");
    return;
  }
  // A wake-up from another thread starts the controller's wake-up flow.
  lumetra::TraceInstantWithFlow(lumetra::kCategoryWakeupFlow, "ScheduleWork",
                                lumetra::ObjectFlowId(this), lumetra::FlowDirection::kStep);
}

}  // namespace base::sequence_manager::internal
