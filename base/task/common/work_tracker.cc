/*
 * Tracks, in one atomic word, whether the thread doing the work is idle and whether another thread
 * holds a permit to run a task synchronously. Any thread may try to take the single permit, and
 * SyncWorkPermit returns it on destruction or reassignment. The working thread calls OnWorkStarted
 * before it runs anything, and that call blocks on a condition variable until an outstanding
 * permit comes back.
 */
#include "base/task/common/work_tracker.h"

#include "base/check.h"
#include "base/task/common/deferred_posting_scope.h"
#include "base/threading/thread_restrictions.h"

namespace base::internal {

SyncWorkPermit& SyncWorkPermit::operator=(SyncWorkPermit&& other) noexcept {
  if (this != &other) {
    if (tracker_)
      tracker_->ReturnPermit();
    tracker_ = std::exchange(other.tracker_, nullptr);
  }
  return *this;
}

SyncWorkPermit::~SyncWorkPermit() {
  if (tracker_)
    tracker_->ReturnPermit();
}

WorkTracker::WorkTracker() = default;
WorkTracker::~WorkTracker() = default;

void WorkTracker::SetSyncWorkAllowed(bool allowed) {
  if (allowed) {
    state_.fetch_or(kSyncAllowed);
    return;
  }
  const uint32_t previous = state_.fetch_and(~kSyncAllowed);
  if (previous & kPermitOut)
    WaitNoSyncWork();
}

void WorkTracker::OnReloadRequested() {
  state_.fetch_or(kReloadNeeded);
}

void WorkTracker::OnReloadStarting() {
  state_.fetch_and(~(kReloadNeeded | kIdleAndEmpty));
}

void WorkTracker::OnWorkStarted() {
  // Clearing IdleAndEmpty first stops new grants, because TryGrantSyncWork needs the exact word
  // SyncAllowed|IdleAndEmpty; only then does it wait for a permit already out.
  const uint32_t previous = state_.fetch_and(~kIdleAndEmpty);
  if (previous & kPermitOut)
    WaitNoSyncWork();
}

void WorkTracker::OnIdle() {
  state_.fetch_or(kIdleAndEmpty);
}

SyncWorkPermit WorkTracker::TryGrantSyncWork() {
  // An exact match is required: state 10 (allowed, idle) grants, but 11 (reload also needed) or 14
  // (permit out) does not.
  uint32_t expected = kSyncAllowed | kIdleAndEmpty;
  if (state_.load() != expected)
    return SyncWorkPermit();
  if (!state_.compare_exchange_strong(expected, expected | kPermitOut))
    return SyncWorkPermit();
  return SyncWorkPermit(this);
}

void WorkTracker::AssertHasWork() {
  CHECK(!(state_.load() & kIdleAndEmpty));
}

void WorkTracker::ReturnPermit() {
  {
    // Clearing the bit under the lock stops WaitNoSyncWork from missing the signal between its
    // check and its wait.
    AutoLock hold(lock_);
    state_.fetch_and(~kPermitOut);
  }
  no_sync_work_.Signal();
}

void WorkTracker::WaitNoSyncWork() {
  // Postings made while waiting would need the thread that waits: hold them until it is done.
  DeferredPostingScope deferred_posting;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow_wait(FROM_HERE);
  AutoLock hold(lock_);
  while (state_.load() & kPermitOut)
    no_sync_work_.Wait(FROM_HERE);
}

}  // namespace base::internal
