// The task-scheduling side of a blocking-call scope. The platform's ScopedBlockingCall and
// ScopedBlockingCallWithBaseSyncPrimitives each embed one BlockingCallScope: it links itself
// into the thread's chain of scopes, tells the thread's BlockingCallObserver (a thread-pool
// worker's delegate) when the thread starts, upgrades and stops blocking, and times outermost
// may-block calls for the I/O jank monitor. The monitor divides time into one-minute windows
// of sixty one-second intervals, counts the blocking calls of a second or more that covered
// each interval, and hands each window's totals to a report callback when the window is
// released. Without a report callback (as in this program) the monitor is inert.
//
// Thread-safety: scopes and observers are per thread; the monitor's window chain is guarded
// by its lock, each window's counters by the window's own.

#ifndef BASE_TASK_SCOPED_BLOCKING_CALL_INTERNAL_H_
#define BASE_TASK_SCOPED_BLOCKING_CALL_INTERNAL_H_

#include <stdint.h>

#include <array>
#include <optional>

#include "base/callback.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/threading/blocking_type.h"
#include "base/time/time.h"

namespace base {

enum class BlockingCallKind : int32_t {
  kRegular = 0,             // ScopedBlockingCall.
  kBaseSyncPrimitives = 1,  // ScopedBlockingCallWithBaseSyncPrimitives.
};

// Told about the blocking stretches of the thread it is installed on.
class BlockingCallObserver {
 public:
  virtual ~BlockingCallObserver() = default;
  // The outermost scope of the thread opened.
  virtual void OnBlockingStarted(BlockingType type) = 0;
  // A will-block scope opened inside scopes that were all may-block.
  virtual void OnBlockingUpgraded() = 0;
  // The outermost scope closed.
  virtual void OnBlockingEnded() = 0;
};

// Installs `observer` for the calling thread (null removes it). It must outlive every scope
// opened on the thread while it is installed.
void SetBlockingCallObserverForCurrentThread(BlockingCallObserver* observer);
BlockingCallObserver* GetBlockingCallObserverForCurrentThread();

// One minute of jank counts. Reports (when not cancelled) as its last reference goes.
class IoJankWindow : public RefCountedThreadSafe<IoJankWindow> {
 public:
  static constexpr int kIntervals = 60;
  static constexpr TimeDelta kInterval = TimeDelta::FromSeconds(1);
  static constexpr TimeDelta kWindow = TimeDelta::FromSeconds(60);

  explicit IoJankWindow(TimeTicks start_time) : start_time_(start_time) {}
  IoJankWindow(const IoJankWindow&) = delete;
  IoJankWindow& operator=(const IoJankWindow&) = delete;

  // Adds one completed blocking call: a call of a second or more counts in each interval it
  // covered (its length rounded to whole seconds), spilling into the following windows.
  void RecordBlockingCall(TimeTicks call_start, TimeTicks call_end);

  TimeTicks start_time() const { return start_time_; }

 private:
  friend class RefCountedThreadSafe<IoJankWindow>;
  friend ScopedRefPtr<IoJankWindow> MonitorNextJankWindowIfNecessary(TimeTicks recent_now);
  ~IoJankWindow();

  Lock intervals_lock_;
  std::array<uint64_t, kIntervals> intervals_ = {};
  const TimeTicks start_time_;
  ScopedRefPtr<IoJankWindow> next_;  // Set once, under the monitor's lock.
  bool canceled_ = false;            // Under the monitor's lock.
};

// The window covering `recent_now`, created when needed; null while no report callback is
// installed.
ScopedRefPtr<IoJankWindow> MonitorNextJankWindowIfNecessary(TimeTicks recent_now);

using JankReportCallback = RepeatingCallback<void(int32_t janky_intervals, int32_t total_janks)>;
// Turns jank monitoring on for the process (once; later calls are ignored). With
// `only_observed_threads`, threads without a BlockingCallObserver are not monitored.
void EnableIoJankMonitoring(JankReportCallback report, bool only_observed_threads);

class BlockingCallScope {
 public:
  BlockingCallScope(BlockingType type, BlockingCallKind kind);
  BlockingCallScope(const BlockingCallScope&) = delete;
  BlockingCallScope& operator=(const BlockingCallScope&) = delete;
  // Keeps the thread's last error across the observer call.
  ~BlockingCallScope();

  // True when this scope or an enclosing one is will-block.
  bool is_will_block() const { return is_will_block_; }
  const BlockingCallScope* previous_scope() const { return previous_; }
  // Whether this call is being timed for the jank monitor.
  bool is_monitored() const { return monitored_ && monitored_->window; }

  // The innermost scope open on the calling thread, or null.
  static const BlockingCallScope* CurrentScope();

 private:
  struct MonitoredCall {
    TimeTicks call_start;
    ScopedRefPtr<IoJankWindow> window;
  };

  BlockingCallObserver* const observer_;
  BlockingCallScope* const previous_;
  bool is_will_block_;
  std::optional<MonitoredCall> monitored_;
};

}  // namespace base

#endif  // BASE_TASK_SCOPED_BLOCKING_CALL_INTERNAL_H_
