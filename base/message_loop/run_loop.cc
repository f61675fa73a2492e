/*
 * Implements RunLoop's run and quit logic on top of the calling thread's RunLoopDelegate, found
 * through a thread_local pointer. Run calls BeforeRun, which pushes the loop onto the delegate's
 * stack of active loops and tells nesting observers when the run is nested; it then hands control
 * to the delegate's Run, and AfterRun pops the loop again. Quit and QuitWhenIdle set flags on the
 * loop, and when called from another thread they repost themselves to the loop's origin runner.
 * ScopedRunLoopTimeout objects form a per-thread stack that lets each run post a delayed quit.
 */
#include "base/message_loop/run_loop.h"

#include "base/bind.h"
#include "base/check.h"
#include "tracing/client/track_event.h"

namespace base {

namespace {

// Set by RegisterDelegateForCurrentThread; a RunLoop copies it at construction, so the delegate
// must be registered before any RunLoop is made.
thread_local RunLoopDelegate* g_delegate = nullptr;
// The innermost live timeout; each one restores `previous_` when destroyed, so nested scopes
// unwind as a stack.
thread_local ScopedRunLoopTimeout* g_timeout = nullptr;

// A zero-length "toplevel.flow" slice on the run loop's flow: Quit and QuitWhenIdle step it,
// the exits end it.
void TraceFlow(const char* name, const RunLoop* loop, lumetra::FlowDirection direction) {
  lumetra::TraceZeroSliceWithFlow(lumetra::kCategoryToplevelFlow, name, lumetra::ObjectFlowId(loop),
                                  direction);
}

}  // namespace

RunLoopDelegate::RunLoopDelegate() = default;

RunLoopDelegate::~RunLoopDelegate() {
  // The identity check keeps a delegate that was replaced by a later registration from clearing
  // the newer one.
  if (bound_ && g_delegate == this)
    g_delegate = nullptr;
}

bool RunLoopDelegate::ShouldQuitWhenIdle() {
  CHECK(!active_run_loops_.empty());
  RunLoop* const top = active_run_loops_.back();
  if (top->quit_when_idle_)
    TraceFlow("RunLoop_ExitedOnIdle", top, lumetra::FlowDirection::kEnd);
  return top->quit_when_idle_;
}

void RegisterDelegateForCurrentThread(RunLoopDelegate* delegate) {
  g_delegate = delegate;
  delegate->bound_ = true;
}

RunLoopDelegate* GetRunLoopDelegateForCurrentThread() {
  return g_delegate;
}

bool IsNestedOnCurrentThread() {
  return g_delegate && g_delegate->active_run_loops_.size() > 1;
}

void AddNestingObserverOnCurrentThread(NestingObserver* observer) {
  CHECK(g_delegate);
  g_delegate->nesting_observers_.AddObserver(observer);
}

void RemoveNestingObserverOnCurrentThread(NestingObserver* observer) {
  CHECK(g_delegate);
  g_delegate->nesting_observers_.RemoveObserver(observer);
}

RunLoop::RunLoop(Type type)
    : delegate_(g_delegate),
      type_(type),
      origin_task_runner_(SingleThreadTaskRunner::GetCurrentDefault()) {}

RunLoop::~RunLoop() {
  weak_factory_.InvalidateWeakPtrs();
}

void RunLoop::Run(const Location& location) {
  // A slice of the dynamic category "test" around the run, with the caller's location.
  static constexpr char kRunCategory[] = "test";
  lumetra::TraceDynamicSliceBegin(
      kRunCategory, "RunLoop::Run",
      {location.function_name(), location.file_name(), location.line_number()});
  // Its destructor ends the slice on every exit, including the early return when BeforeRun fails.
  struct EndSlice {
    ~EndSlice() { lumetra::TraceDynamicSliceEnd(kRunCategory); }
  } end_slice;
  if (!BeforeRun())
    return;

  // A timeout quits the loop and reports where it ran; it is cancelled when the run ends.
  WeakPtrFactory<RunLoop> timeout_factory(this);
  // The delayed task holds a weak pointer from the local factory, which is invalidated after the
  // run; a timeout firing after Run returned therefore quits nothing.
  if (ScopedRunLoopTimeout* timeout = g_timeout) {
    origin_task_runner_->PostDelayedTask(
        FROM_HERE,
        BindOnce(
            [](WeakPtr<RunLoop> loop, RepeatingCallback<void(const Location&)> on_timeout,
               Location location) {
              if (!loop)
                return;
              loop->Quit();
              on_timeout.Run(location);
            },
            timeout_factory.GetWeakPtr(), timeout->on_timeout(), location),
        timeout->timeout());
  }

  // The outermost loop always runs application tasks; a nested one does only when it is
  // kNestableTasksAllowed. For example, two active loops with kDefault give false.
  const bool application_tasks_allowed =
      delegate_->active_run_loops_.size() == 1 || type_ == Type::kNestableTasksAllowed;
  delegate_->Run(application_tasks_allowed, TimeDelta::Max());

  AfterRun();
  timeout_factory.InvalidateWeakPtrs();
}

bool RunLoop::BeforeRun() {
  CHECK(delegate_);
  // Quit before Run makes Run return at once without touching the loop stack.
  if (quit_called_) {
    TraceFlow("RunLoop_ExitedEarly", this, lumetra::FlowDirection::kEnd);
    return false;
  }
  delegate_->active_run_loops_.push_back(this);
  if (delegate_->active_run_loops_.size() > 1) {
    for (NestingObserver& observer : delegate_->nesting_observers_)
      observer.OnBeginNestedRunLoop();
    // Asks the delegate to look for work so tasks already queued can run in the nested loop.
    if (type_ == Type::kNestableTasksAllowed)
      delegate_->EnsureWorkScheduled();
  }
  running_ = true;
  return true;
}

void RunLoop::AfterRun() {
  running_ = false;
  TraceFlow("RunLoop_Exited", this, lumetra::FlowDirection::kEnd);
  std::vector<RunLoop*>& loops = delegate_->active_run_loops_;
  CHECK(!loops.empty());
  loops.pop_back();
  // After a nested loop ends, the outer loop takes effect of any Quit it received while not
  // innermost.
  if (!loops.empty()) {
    for (NestingObserver& observer : delegate_->nesting_observers_)
      observer.OnExitNestedRunLoop();
    // A quit asked of the outer loop while this one ran takes effect now.
    if (loops.back()->quit_called_)
      delegate_->Quit();
  }
}

void RunLoop::Quit() {
  if (!origin_task_runner_->RunsTasksInCurrentSequence()) {
    // The loop may be gone when the task runs: it then quits nothing.
    origin_task_runner_->PostTask(FROM_HERE, BindOnce(&RunLoop::Quit, weak_factory_.GetWeakPtr()));
    return;
  }
  TraceFlow("RunLoop::Quit", this, lumetra::FlowDirection::kStep);
  quit_called_ = true;
  // Only the innermost running loop stops the delegate now; for an outer loop the flag is acted on
  // in AfterRun, and before Run it makes BeforeRun fail.
  if (running_ && delegate_->active_run_loops_.back() == this)
    delegate_->Quit();
}

void RunLoop::QuitWhenIdle() {
  if (!origin_task_runner_->RunsTasksInCurrentSequence()) {
    origin_task_runner_->PostTask(FROM_HERE,
                                  BindOnce(&RunLoop::QuitWhenIdle, weak_factory_.GetWeakPtr()));
    return;
  }
  TraceFlow("RunLoop::QuitWhenIdle", this, lumetra::FlowDirection::kStep);
  quit_when_idle_called_ = true;
  quit_when_idle_ = true;
}

ScopedRunLoopTimeout::ScopedRunLoopTimeout(TimeDelta timeout,
                                           RepeatingCallback<void(const Location&)> on_timeout)
    : timeout_(timeout), on_timeout_(std::move(on_timeout)), previous_(g_timeout) {
  g_timeout = this;
}

ScopedRunLoopTimeout::~ScopedRunLoopTimeout() {
  g_timeout = previous_;
}

}  // namespace base
