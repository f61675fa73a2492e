// WorkTracker: whether a sequence manager's thread has work queued or running, and whether
// another thread may run a task synchronously in its place. It hands out at most one
// SyncWorkPermit at a time, and makes the manager's thread wait before it starts work while a
// permit is out. One atomic word holds the state.
//
//   if (SyncWorkPermit permit = tracker.TryGrantSyncWork()) { ...run the task here... }
//
// Thread-safety: TryGrantSyncWork, OnReloadRequested and permit destruction from any thread;
// the rest from the manager's thread.

#ifndef BASE_TASK_COMMON_WORK_TRACKER_H_
#define BASE_TASK_COMMON_WORK_TRACKER_H_

#include <stdint.h>

#include <atomic>
#include <utility>

#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"

namespace base::internal {

class WorkTracker;

// The right to run one task synchronously; returned when destroyed. Null when not granted.
class SyncWorkPermit {
 public:
  SyncWorkPermit() = default;
  SyncWorkPermit(SyncWorkPermit&& other) noexcept
      : tracker_(std::exchange(other.tracker_, nullptr)) {}
  SyncWorkPermit& operator=(SyncWorkPermit&& other) noexcept;
  ~SyncWorkPermit();
  explicit operator bool() const { return tracker_ != nullptr; }

 private:
  friend class WorkTracker;
  explicit SyncWorkPermit(WorkTracker* tracker) : tracker_(tracker) {}
  WorkTracker* tracker_ = nullptr;
};

class WorkTracker {
 public:
  static constexpr uint32_t kReloadNeeded = 1;
  static constexpr uint32_t kIdleAndEmpty = 2;
  static constexpr uint32_t kPermitOut = 4;
  static constexpr uint32_t kSyncAllowed = 8;

  WorkTracker();
  WorkTracker(const WorkTracker&) = delete;
  WorkTracker& operator=(const WorkTracker&) = delete;
  ~WorkTracker();

  // Disallowing waits for a permit that is out to come back.
  void SetSyncWorkAllowed(bool allowed);
  // A queue asked for a reload (any thread).
  void OnReloadRequested();
  // The manager is about to run the raised reload flags: clears ReloadNeeded and IdleAndEmpty.
  void OnReloadStarting();
  // Work begins; waits while a permit is out.
  void OnWorkStarted();
  // The thread ran out of work.
  void OnIdle();
  // A permit when synchronous work is allowed, the thread is idle and empty, no reload is
  // needed and no permit is out; else a null permit. Any thread.
  SyncWorkPermit TryGrantSyncWork();
  // Ends the process when the tracker believes the thread idle.
  void AssertHasWork();

  uint32_t state_for_testing() const { return state_.load(); }

 private:
  friend class SyncWorkPermit;
  void ReturnPermit();
  void WaitNoSyncWork();

  std::atomic<uint32_t> state_{kIdleAndEmpty};
  Lock lock_;
  ConditionVariable no_sync_work_{&lock_};
};

}  // namespace base::internal

#endif  // BASE_TASK_COMMON_WORK_TRACKER_H_
