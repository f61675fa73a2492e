/*
 * Implements blocking-call scopes and the I/O jank monitor. Each thread keeps its observer and its
 * innermost scope in thread-locals. A scope's constructor pushes itself onto that chain, notifies
 * the observer when the outermost scope opens or a scope upgrades it to will-block, and, for an
 * outermost regular may-block call, starts timing against the current jank window. The destructor
 * reports the end, records the duration into that window and pops the scope. The monitor is a
 * process-wide singleton whose lock guards the window chain. MonitorNextJankWindowIfNecessary
 * extends the chain and reposts itself once per window, and a window that is not cancelled reports
 * its counts when its last reference goes.
 */
#include "base/task/scoped_blocking_call_internal.h"

#include <windows.h>
#include <errno.h>

#include <algorithm>

#include "base/bind.h"
#include "base/task/thread_pool.h"

namespace base {

namespace {

thread_local BlockingCallObserver* g_observer = nullptr;
// Head of the thread's scope stack; each scope links to the one below it through previous_.
thread_local BlockingCallScope* g_innermost_scope = nullptr;

// When the next window would start this far or more before now, the chain restarts at now instead
// of back-filling windows.
constexpr TimeDelta kChainRestartLateness = TimeDelta::FromSeconds(10);

// enabled is atomic so scope constructors can test it without taking the lock.
struct JankMonitor {
  Lock lock;
  ScopedRefPtr<IoJankWindow> current_window;  // Under `lock`.
  JankReportCallback report;                  // Set once; never changes after.
  std::atomic<bool> enabled{false};
  bool only_observed_threads = false;
};

JankMonitor& Monitor() {
  // Never freed, so window destructors can still read report at any time.
  static JankMonitor* const monitor = new JankMonitor;
  return *monitor;
}

void MonitorNextWindowTask() {
  MonitorNextJankWindowIfNecessary(TimeTicks::Now());
}

}  // namespace

void SetBlockingCallObserverForCurrentThread(BlockingCallObserver* observer) {
  g_observer = observer;
}

BlockingCallObserver* GetBlockingCallObserverForCurrentThread() {
  return g_observer;
}

void EnableIoJankMonitoring(JankReportCallback report, bool only_observed_threads) {
  JankMonitor& monitor = Monitor();
  AutoLock hold(monitor.lock);
  // Only the first call installs the callback and the thread filter.
  if (monitor.enabled.load())
    return;
  monitor.report = std::move(report);
  monitor.only_observed_threads = only_observed_threads;
  monitor.enabled = true;
}

ScopedRefPtr<IoJankWindow> MonitorNextJankWindowIfNecessary(TimeTicks recent_now) {
  JankMonitor& monitor = Monitor();
  ScopedRefPtr<IoJankWindow> window;
  {
    AutoLock hold(monitor.lock);
    if (!monitor.enabled.load())
      return nullptr;
    // Example: current window at 0 s, now 61 s: next_start is 60 s, the lateness of 1 s is under
    // the limit, and a new window at 60 s is linked. At now 75 s, the lateness of 15 s cancels the
    // old chain and starts a window at 75 s.
    TimeTicks next_start = monitor.current_window
                               ? monitor.current_window->start_time_ + IoJankWindow::kWindow
                               : recent_now;
    // The current window still covers now.
    if (next_start > recent_now)
      return monitor.current_window;
    if (recent_now - next_start >= kChainRestartLateness) {
      // The old chain ends here; its windows report nothing.
      if (monitor.current_window)
        monitor.current_window->canceled_ = true;
      next_start = recent_now;
    }
    window = MakeRefCounted<IoJankWindow>(next_start);
    // Cancelled windows get no successor, so a call spilling out of them stops there.
    if (monitor.current_window && !monitor.current_window->canceled_)
      monitor.current_window->next_ = window;
    monitor.current_window = window;
  }
  // Windows keep following each other while monitoring runs; without a pool the post is
  // refused and the next blocking call asks instead.
  ThreadPool::PostDelayedTask(FROM_HERE, BindOnce(&MonitorNextWindowTask),
                              IoJankWindow::kWindow - (recent_now - window->start_time()));
  return window;
}

void IoJankWindow::RecordBlockingCall(TimeTicks call_start, TimeTicks call_end) {
  const TimeDelta duration = call_end - call_start;
  // Calls shorter than one interval leave no count.
  if (duration < kInterval)
    return;
  // Makes sure following windows exist before a long call spills into them.
  if (call_end >= start_time_ + kWindow)
    MonitorNextJankWindowIfNecessary(call_end);

  // The interval the call started in; for example, 2.5 s after the window start gives index 2.
  uint64_t first = static_cast<uint64_t>((call_start - start_time_).InMicroseconds() /
                                         kInterval.InMicroseconds());
  // Rounded to the nearest second, halves away from zero; an unbounded call counts everything.
  uint64_t count =
      duration.is_max()
          ? ~uint64_t{0} / 2
          : static_cast<uint64_t>((duration.InMicroseconds() + kInterval.InMicroseconds() / 2) /
                                  kInterval.InMicroseconds());
  // Example: first 58 and count 5 give end 63, so intervals 58 and 59 are counted here and the
  // remaining 3 go to the next window from index 0.
  IoJankWindow* window = this;
  ScopedRefPtr<IoJankWindow> keep_alive;
  while (window) {
    const uint64_t end = first + count;
    const uint64_t last = std::min<uint64_t>(end, kIntervals);
    {
      AutoLock hold(window->intervals_lock_);
      for (uint64_t i = first; i < last; ++i)
        ++window->intervals_[i];
    }
    if (end <= kIntervals)
      break;
    count = end - kIntervals;
    first = 0;
    {
      // The chain's next links are written under the monitor's lock.
      AutoLock hold(Monitor().lock);
      keep_alive = window->next_;
    }
    // keep_alive holds the next window while it is counted; a null successor ends the loop.
    window = keep_alive.get();
  }
}

IoJankWindow::~IoJankWindow() {
  // A janky interval is one with any count; total_janks sums all counts.
  if (!canceled_) {
    int32_t janky_intervals = 0;
    int32_t total_janks = 0;
    for (uint64_t count : intervals_) {
      if (count)
        ++janky_intervals;
      total_janks += static_cast<int32_t>(count);
    }
    // Installed once before any window exists; read without the monitor's lock.
    JankReportCallback report = Monitor().report;
    if (!report.is_null())
      report.Run(janky_intervals, total_janks);
  }
  // Releasing `next_` (a member) may report the following window in turn.
}

BlockingCallScope::BlockingCallScope(BlockingType type, BlockingCallKind kind)
    : observer_(g_observer), previous_(g_innermost_scope) {
  g_innermost_scope = this;
  // Will-block status is inherited from any enclosing scope.
  is_will_block_ = type == BlockingType::kWillBlock || (previous_ && previous_->is_will_block_);

  // Best-effort work on a thread that can use a background thread type is not monitored.
  const bool skip_for_priority =
      CurrentThreadTaskPriority() == TaskPriority::kBestEffort && BackgroundThreadTypeAvailable();
  JankMonitor& monitor = Monitor();
  if (!skip_for_priority && monitor.enabled.load(std::memory_order_relaxed) &&
      !(monitor.only_observed_threads && !observer_)) {
    // A wait nested in a timed call drops the outer call's window, so the destructor records
    // nothing for it. Only an outermost regular may-block call starts timing.
    if (kind == BlockingCallKind::kBaseSyncPrimitives || is_will_block_) {
      // The enclosing call is not counted: it waits rather than does I/O.
      if (previous_ && previous_->monitored_)
        previous_->monitored_->window = nullptr;
    } else if (!previous_) {
      const TimeTicks now = TimeTicks::Now();
      monitored_.emplace(MonitoredCall{now, MonitorNextJankWindowIfNecessary(now)});
      // Clamps the start so the first interval index is not before the window.
      if (monitored_->window && monitored_->call_start < monitored_->window->start_time())
        monitored_->call_start = monitored_->window->start_time();
    }
  }

  if (observer_) {
    if (!previous_) {
      observer_->OnBlockingStarted(type);
    } else if (type == BlockingType::kWillBlock && !previous_->is_will_block_) {
      observer_->OnBlockingUpgraded();
    }
  }
}

BlockingCallScope::~BlockingCallScope() {
  // Only the outermost scope reports the end, matching OnBlockingStarted.
  if (observer_ && !previous_) {
    // The observer's bookkeeping must not disturb the error the blocking call left behind.
    const DWORD last_error = ::GetLastError();
    const int saved_errno = errno;
    ::SetLastError(ERROR_SUCCESS);
    observer_->OnBlockingEnded();
    errno = saved_errno;
    ::SetLastError(last_error);
  }
  if (monitored_ && monitored_->window) {
    monitored_->window->RecordBlockingCall(monitored_->call_start, TimeTicks::Now());
    // Dropping the reference may destroy the window and trigger its report.
    monitored_->window = nullptr;
  }
  g_innermost_scope = previous_;
}

// static
const BlockingCallScope* BlockingCallScope::CurrentScope() {
  return g_innermost_scope;
}

}  // namespace base
