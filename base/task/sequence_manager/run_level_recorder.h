// RunLevelRecorder: the thread controller's record of its nested runs (run levels), each idle,
// selecting a task or running work. From the transitions between idle and active it records
// how long the thread stayed idle and, for a sampled share of active intervals, how long it
// was active and on the CPU ("Scheduling.ThreadController." histograms), with a
// "ThreadController active" trace slice per active interval (its begin ends the wake-up flow
// of a cross-thread "ScheduleWork"). Its TimeKeeper splits the outermost level's time into
// phases and feeds an attached phase histogram, with a trace slice per phase on a child track
// of the thread keyed by the time keeper (none is attached in this program, so phase
// accounting and its slices are inert unless a client attaches one).
//
// Thread-safety: bound thread of the controller only.

#ifndef BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_RECORDER_H_
#define BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_RECORDER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/rand_util.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base::sequence_manager::internal {

class ThreadController;

enum class RunLevelState : int32_t { kIdle = 0, kSelectingTask = 1, kRunningWork = 2 };

// Phases of the outermost run level; kWorkItemEnded stands for NativeTask or ApplicationTask,
// whichever the ending work item was.
enum TimeKeeperPhase : int32_t {
  kScheduled = 1,
  kPumpOverhead = 2,
  kNativeTask = 3,
  kSelectingApplicationTask = 4,
  kApplicationTask = 5,
  kIdleWork = 6,
  kNested = 7,
  kWorkItemEnded = 8,
};
const char* TimeKeeperPhaseName(int32_t phase);

// Where the time keeper adds whole milliseconds per phase.
class PhaseHistogram {
 public:
  virtual ~PhaseHistogram() = default;
  virtual void AddCount(int32_t phase, int32_t count) = 0;
};

// Histogram helpers of the run levels; `thread_name` empty means "Other".
void RecordDurationWithAny(std::string_view name, std::string_view thread_name, TimeDelta value,
                           TimeDelta interval);
void RecordPercentageWithAny(std::string_view name, std::string_view thread_name, int32_t value,
                             TimeDelta interval);
void RecordPercentageWithSuffix(std::string_view name, std::string_view thread_name, int32_t value);

class RunLevelRecorder;

class TimeKeeper {
 public:
  explicit TimeKeeper(RunLevelRecorder* tracker) : tracker_(tracker) {}
  void RecordEndOfPhase(int32_t phase, CachedNow* lazy_now);
  void OnApplicationTaskSelected(TimeTicks queue_time, CachedNow* lazy_now);
  // Marks the wake-up of the outermost level (phase accounting restarts there).
  void RecordWakeUp(CachedNow* lazy_now);

  // Attaching a histogram switches phase accounting on.
  void set_phase_histogram(PhaseHistogram* histogram) { phase_histogram_ = histogram; }
  void set_thread_name(std::string name) { thread_name_ = std::move(name); }
  void set_wall_time_metrics(bool on) { wall_time_metrics_ = on; }
  const std::string& thread_name() const { return thread_name_; }
  bool wall_time_metrics() const { return wall_time_metrics_; }
  bool ShouldRecordNow(int32_t phase) const;
  TimeDelta phase_delta_for_testing(int32_t phase) const { return phase_deltas_[phase]; }
  TimeTicks last_phase_end() const { return last_phase_end_; }
  RunLevelRecorder* tracker() const { return tracker_; }

 private:
  std::string thread_name_;
  bool wall_time_metrics_ = false;
  std::array<TimeDelta, 8> phase_deltas_{};
  TimeTicks last_wakeup_;
  TimeTicks last_phase_end_;
  TimeTicks last_sleep_;
  bool current_work_is_native_ = true;
  PhaseHistogram* phase_histogram_ = nullptr;
  RunLevelRecorder* const tracker_;
};

class RunLevel {
 public:
  RunLevel(RunLevelState initial_state, bool is_nested, TimeKeeper* time_keeper,
           CachedNow* lazy_now);
  RunLevel(const RunLevel&) = delete;
  RunLevel& operator=(const RunLevel&) = delete;
  ~RunLevel();

  void UpdateState(RunLevelState new_state, CachedNow* lazy_now);
  RunLevelState state() const { return state_; }
  // Ends the level at `exit_lazy_now`: an active level goes idle (with its metrics) and a
  // nested one accounts its time as phase Nested. A level destroyed without Exit (no exit
  // time known) ends without metrics.
  void Exit(CachedNow* exit_lazy_now);

 private:
  void LogOnActiveMetrics(CachedNow* lazy_now);
  void LogOnIdleMetrics(CachedNow* lazy_now);

  TimeTicks last_active_end_;
  TimeTicks last_active_start_;
  ThreadTicks last_active_thread_start_;
  TimeDelta idle_total_;
  TimeDelta active_total_;
  TimeDelta on_cpu_total_;
  TimeDelta off_cpu_total_;
  FastRandomGenerator sampler_;
  RunLevelState state_ = RunLevelState::kIdle;
  const bool is_nested_;
  TimeKeeper* const time_keeper_;
  bool exited_ = false;
};

class RunLevelRecorder {
 public:
  explicit RunLevelRecorder(ThreadController* controller);
  RunLevelRecorder(const RunLevelRecorder&) = delete;
  RunLevelRecorder& operator=(const RunLevelRecorder&) = delete;
  ~RunLevelRecorder();

  void OnRunLoopStarted(RunLevelState initial_state, CachedNow* lazy_now);
  void OnRunLoopEnded();
  void OnWorkStarted(CachedNow* lazy_now);
  void OnApplicationTaskSelected(TimeTicks queue_time, CachedNow* lazy_now);
  void OnWorkEnded(CachedNow* lazy_now, int32_t run_level_depth);
  void OnIdle(CachedNow* lazy_now);
  // The "ScheduleWork" flow event of a wake-up request (any thread).
  void RecordScheduleWork(bool from_bound_thread);

  size_t num_run_levels() const { return run_levels_.size(); }
  // The controller's clock.
  const TickClock* time_source() const;
  RunLevelState innermost_state() const {
    return run_levels_.empty() ? RunLevelState::kIdle : run_levels_.back()->state();
  }
  TimeKeeper& time_keeper() { return time_keeper_; }

 private:
  void PopLevel(CachedNow* exit_lazy_now);

  TimeKeeper time_keeper_;
  ThreadController* const controller_;
  std::vector<std::unique_ptr<RunLevel>> run_levels_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_RECORDER_H_
