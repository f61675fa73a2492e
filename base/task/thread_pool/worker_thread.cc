/*
 * Runs the thread of one thread-pool worker: ThreadMain enters RunWorker through one of ten named
 * run functions, chosen by the delegate's label and the background hint. RunWorker loops until
 * ShouldExit holds: it sleeps in the delegate's WaitForWork, asks the delegate for a task source,
 * and has the task tracker run tasks while the delegate swaps in the next source. WakeUp, Cleanup
 * and JoinForTesting all wake the loop through the delegate's event, with Cleanup and
 * JoinForTesting first setting their exit flags. Start stores the worker in self_, and RunWorker
 * releases it last.
 */
#include "base/task/thread_pool/worker_thread.h"

#include <optional>
#include <utility>

#include "allocator/thread_cache.h"
#include "base/check.h"
#include "base/closure_runner_scope.h"
#include "base/task/common/internal/trace_helpers.h"
#include "base/task/hang_watch.h"
#include "base/task/thread_pool/task_tracker.h"
#include "tracing/client/trace_event_sites.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {
namespace internal {
namespace {

// Each wake-up and each task of a watched worker must end within this.
constexpr TimeDelta kHangWatchDeadline = TimeDelta::FromSeconds(10);

// Time of the first sleep of any worker in the process. The flag lets readers skip the lock once
// the time is set.
std::atomic<int64_t> g_first_sleep_time{0};
std::atomic<bool> g_first_sleep_time_set{false};
Lock g_first_sleep_lock;

// Double-checked: only the first caller stores its `now`, and every later caller gets that stored
// time back whatever `now` it passes. The acquire load pairs with the release store, so the time
// is visible once the flag is.
TimeTicks FirstSleepTime(TimeTicks now) {
  if (!g_first_sleep_time_set.load(std::memory_order_acquire)) {
    AutoLock lock(g_first_sleep_lock);
    if (!g_first_sleep_time_set.load()) {
      g_first_sleep_time.store(now.ToInternalValue());
      g_first_sleep_time_set.store(true, std::memory_order_release);
    }
  }
  return TimeTicks::FromInternalValue(g_first_sleep_time.load());
}

// The ten run functions differ only in identity, so a crash stack names the kind of worker.
__attribute__((noinline)) void Mark() {
  // The empty asm stops the call to Mark from being dropped. Because Mark runs after `run`, the
  // call to `run` is not a tail call, and the named frame stays on the stack.
  __asm__ volatile("");
}
#define BRELTO_WORKER_RUN_FUNCTION(name)                                                   \
  __attribute__((noinline)) void name(WorkerThread* worker, void (WorkerThread::*run)()) { \
    (worker->*run)();                                                                      \
    Mark();                                                                                \
  }
BRELTO_WORKER_RUN_FUNCTION(RunPooledWorker)
BRELTO_WORKER_RUN_FUNCTION(RunBackgroundPooledWorker)
BRELTO_WORKER_RUN_FUNCTION(RunSharedWorker)
BRELTO_WORKER_RUN_FUNCTION(RunBackgroundSharedWorker)
BRELTO_WORKER_RUN_FUNCTION(RunDedicatedWorker)
BRELTO_WORKER_RUN_FUNCTION(RunBackgroundDedicatedWorker)
BRELTO_WORKER_RUN_FUNCTION(RunSharedComWorker)
BRELTO_WORKER_RUN_FUNCTION(RunBackgroundSharedComWorker)
BRELTO_WORKER_RUN_FUNCTION(RunDedicatedComWorker)
BRELTO_WORKER_RUN_FUNCTION(RunBackgroundDedicatedComWorker)
#undef BRELTO_WORKER_RUN_FUNCTION

// The start of an active period after a wait: a slice begin that ends the wake-up flow of
// `worker` (WorkerThread::WakeUp starts it).
void TraceActiveAfterWakeUp(const WorkerThread* worker) {
  // The mask is nonzero only while the category is enabled, so nothing is written otherwise.
  if (const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryBase)) {
    lumetra::internal::WriteInstantWithFlow(mask, lumetra::kCategoryBase, "WorkerThread active",
                                            lumetra::ObjectFlowId(worker),
                                            lumetra::FlowDirection::kEnd, lumetra::kSliceBegin);
  }
}

}  // namespace

WorkerThread::Delegate::Delegate() {
  wake_up_event_.declare_only_used_while_idle();
}

WorkerThread::Delegate::~Delegate() = default;

// True only when the event was signaled before the timeout. Only a consumed wake-up calls
// OnWakeUpConsumed.
bool WorkerThread::Delegate::TimedWait(TimeDelta timeout) {
  const bool signaled = wake_up_event_.TimedWait(
      timeout, Location("TimedWait", "../../base/task/thread_pool/worker_thread", 54));
  if (signaled)
    OnWakeUpConsumed();
  return signaled;
}

void WorkerThread::Delegate::SignalWakeUp() {
  // The flag is set before the signal so that ResetWakeUpEvent sees that the event may need a
  // reset.
  wake_up_signaled_.store(true, std::memory_order_relaxed);
  wake_up_event_.Signal();
}

void WorkerThread::Delegate::ResetWakeUpEvent() {
  // The exchange clears the flag, and the event is reset only if a signal was recorded since the
  // last reset.
  if (wake_up_signaled_.exchange(false, std::memory_order_relaxed))
    wake_up_event_.Reset();
}

void WorkerThread::Delegate::WaitForWork() {
  const TimeDelta timeout = GetSleepTimeout();
  const TimeDelta purge_delay = GetSleepDurationBeforePurge(TimeTicks::Now());
  // Sleeps for the shorter of the two. A signal returns at once.
  if (TimedWait(std::min(timeout, purge_delay)))
    return;
  // A sleep that ended at its own, earlier timeout purges nothing. Otherwise the worker woke
  // for the purge: it gives its allocator thread caches back (a thread with none has nothing
  // to give; the aligned delay makes idle workers purge together) and sleeps on.
  if (timeout > purge_delay) {
    slabwick::ThreadCache::PurgeCallingThread();
    // Sleeps for the rest of the timeout. With a timeout of 300s and a purge delay of 45s, it
    // purges and then waits 255s. A max timeout stays max.
    TimedWait(timeout.is_max() ? TimeDelta::Max() : timeout - purge_delay);
  }
}

TimeDelta WorkerThread::Delegate::GetSleepDurationBeforePurge(TimeTicks now) {
  const TimeTicks first =
      first_sleep_override_.is_null() ? FirstSleepTime(now) : first_sleep_override_;
  const TimeDelta step = now <= first + TimeDelta::FromSeconds(60) ? TimeDelta::FromSeconds(60)
                                                                   : TimeDelta::FromSeconds(1);
  int64_t target = (now + step).ToInternalValue();
  constexpr int64_t kSecond = 1000000;
  if (target > 0 && target % kSecond != 0 && target < INT64_MAX - kSecond)
    target += kSecond - target % kSecond;
  else if (target < 0)
    target -= target % kSecond;  // Toward zero.
  return TimeTicks::FromInternalValue(target) - now;
}

WorkerThread::WorkerThread(ThreadType thread_type_hint, std::unique_ptr<Delegate> delegate,
                           TrackedReference<TaskTracker> tracker, size_t sequence_num,
                           const TickClock* clock)
    : task_tracker_(std::move(tracker)),
      thread_type_hint_(thread_type_hint),
      current_thread_type_(tracker && tracker->IsShutdownStarted() ? ThreadType::kDefault
                                                                   : thread_type_hint),
      sequence_num_(sequence_num),
      clock_(clock ? clock : DefaultTickClock::GetInstance()),
      delegate_(std::move(delegate)) {
  // Both a tracker and a delegate are required. A null clock was replaced above by the default
  // one.
  CHECK(task_tracker_);
  CHECK(delegate_);
}

WorkerThread::~WorkerThread() {
  {
    AutoLock lock(thread_lock_);
    if (thread_handle_)
      ::CloseHandle(thread_handle_);
  }
  // The delegate goes first: it may hold a tracked reference of its owner, which the owner's
  // teardown waits for; the tracker's reference goes with the members.
  delegate_.reset();
}

bool WorkerThread::Start(WorkerThreadObserver* observer) {
  AutoLock lock(thread_lock_);
  // Returns true without creating a thread once exit or join was requested, or when a thread
  // already exists. Only a failed create returns false.
  if (should_exit_.load() || join_called_.load() || thread_handle_)
    return true;
  observer_ = observer;
  // Set before the thread exists so the running thread keeps its worker alive, and cleared again
  // if creation fails.
  self_ = this;
  if (!PlatformThread::Create(0, this, &thread_handle_, current_thread_type_)) {
    thread_handle_ = nullptr;
    self_ = nullptr;
    return false;
  }
  return true;
}

void WorkerThread::WakeUp() {
  if (const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryWakeupFlow)) {
    lumetra::internal::WriteInstantWithFlow(mask, lumetra::kCategoryWakeupFlow,
                                            "WorkerThread::WakeUp", lumetra::ObjectFlowId(this),
                                            lumetra::FlowDirection::kStep, lumetra::kInstant);
  }
  delegate_->SignalWakeUp();
}

void WorkerThread::Cleanup() {
  // Set before the signal so the woken loop sees it at its ShouldExit check after WaitForWork.
  should_exit_.store(true);
  delegate_->SignalWakeUp();
}

void WorkerThread::JoinForTesting() {
  join_called_.store(true);
  delegate_->SignalWakeUp();
  HANDLE handle;
  {
    AutoLock lock(thread_lock_);
    // The handle is read under the lock but waited on outside it. When no thread was started, this
    // returns at once.
    handle = thread_handle_;
  }
  if (handle)
    ::WaitForSingleObject(handle, INFINITE);
}

bool WorkerThread::ShouldExit() const {
  // Any one of the three reasons ends the loop.
  return should_exit_.load() || join_called_.load() || task_tracker_->IsShutdownComplete();
}

void WorkerThread::BeginSparePeriod() {
  AutoLock lock(thread_lock_);
  // Stamped while the worker is spare. EndSparePeriod resets it to null.
  last_used_time_ = clock_->NowTicks();
}

void WorkerThread::EndSparePeriod() {
  AutoLock lock(thread_lock_);
  last_used_time_ = TimeTicks();
}

TimeTicks WorkerThread::GetLastUsedTime() {
  AutoLock lock(thread_lock_);
  return last_used_time_;
}

void WorkerThread::UpdateThreadType() {
  // After shutdown starts, every worker runs at the default type. The platform is called only when
  // the type changes.
  const ThreadType desired =
      task_tracker_->IsShutdownStarted() ? ThreadType::kDefault : thread_type_hint_;
  if (desired == current_thread_type_)
    return;
  PlatformThread::SetCurrentThreadType(desired);
  current_thread_type_ = desired;
}

void WorkerThread::ThreadMain() {
  using RunFunction = void (*)(WorkerThread*, void(WorkerThread::*)());
  static constexpr RunFunction kForeground[] = {RunPooledWorker, RunSharedWorker,
                                                RunDedicatedWorker, RunSharedComWorker,
                                                RunDedicatedComWorker};
  static constexpr RunFunction kBackground[] = {
      RunBackgroundPooledWorker, RunBackgroundSharedWorker, RunBackgroundDedicatedWorker,
      RunBackgroundSharedComWorker, RunBackgroundDedicatedComWorker};
  const size_t label = static_cast<size_t>(delegate_->GetThreadLabel());
  // The label indexes both five-entry tables, so anything from 5 up would read past them.
  CHECK(label < 5);
  if (thread_type_hint_ == ThreadType::kBackground)
    kBackground[label](this, &WorkerThread::RunWorker);
  else
    kForeground[label](this, &WorkerThread::RunWorker);
}

bool WorkerThread::ShouldWatchForHangs() const {
  if (!HangWatchRegistry::Get() || !ThreadPoolHangWatchingEnabled())
    return false;
  // Background workers are watched only once shutdown has started.
  return task_tracker_->IsShutdownStarted() || thread_type_hint_ != ThreadType::kBackground;
}

void WorkerThread::RunWorker() {
  TraceInstant(lumetra::kCategoryBase, "WorkerThread born");
  // "WorkerThread active" covers the worker's time outside its waits: a legacy slice up to
  // the first wait, then one slice per wake-up that ends the wake-up's flow.
  lumetra::TraceLegacyBegin(lumetra::kCategoryBase, "WorkerThread active");
  bool first_active = true;
  auto end_active = [&first_active] {
    if (first_active)
      lumetra::TraceLegacyEnd(lumetra::kCategoryBase);
    else
      lumetra::TraceSliceEnd(lumetra::kCategoryBase);
    first_active = false;
  };
  if (observer_)
    observer_->OnWorkerMainEntry();
  delegate_->OnMainEntry(this);

  // Undone when the loop is over (the runner's destructor unregisters the thread).
  const bool watch_hangs = ShouldWatchForHangs();
  ClosureRunnerScope hang_registration;
  if (watch_hangs)
    hang_registration = RegisterThreadForHangWatching(HangThreadType::kThreadPoolThread);

  while (!ShouldExit()) {
    // Closes the current active slice before each wait, and the first call closes the legacy
    // slice.
    end_active();
    delegate_->WaitForWork();
    TraceActiveAfterWakeUp(this);
    // Exit requested during the wait: no work is taken.
    if (ShouldExit())
      break;
    std::optional<HangWatchScope> hang_scope;
    if (watch_hangs)
      hang_scope.emplace(kHangWatchDeadline);
    UpdateThreadType();
    AdmittedTaskSource source = delegate_->GetWork(this);
    // A wake-up that found no work is counted as unnecessary, unless the worker is exiting.
    if (!source) {
      if (!ShouldExit())
        delegate_->RecordUnnecessaryWakeup();
      continue;
    }
    // The tracker returns the source for possible re-queuing, and the delegate decides what runs
    // next. The hang scope restarts after each task, so the deadline applies to each task, not to
    // the whole run.
    while (source) {
      source = task_tracker_->RunAndPopNextTask(std::move(source));
      if (watch_hangs) {
        hang_scope.reset();
        hang_scope.emplace(kHangWatchDeadline);
      }
      source = delegate_->SwapProcessedTask(std::move(source), this);
      UpdateThreadType();
    }
  }

  delegate_->OnMainExit(this);
  if (observer_)
    observer_->OnWorkerMainExit();
  end_active();
  TraceInstant(lumetra::kCategoryBase, "WorkerThread dead");
  // Unregisters hang watching before the worker's own reference is released below.
  hang_registration.RunAndReset();
  // May destroy this worker when its owner let go of it.
  ScopedRefPtr<WorkerThread> self = std::move(self_);
}

}  // namespace internal
}  // namespace base
