#include "base/message_loop/run_loop.h"

#include "base/bind.h"
#include "base/check.h"
#include "base/task/common/internal/trace_helpers.h"

namespace base {

namespace {

thread_local RunLoopDelegate* g_delegate = nullptr;
thread_local ScopedRunLoopTimeout* g_timeout = nullptr;

void TraceFlow(const char* name) {
  internal::TraceInstant(lumetra::kCategoryToplevelFlow, name);
}

}  // namespace

RunLoopDelegate::RunLoopDelegate() = default;

RunLoopDelegate::~RunLoopDelegate() {
  if (bound_ && g_delegate == this)
    g_delegate = nullptr;
}

bool RunLoopDelegate::ShouldQuitWhenIdle() {
  CHECK(!active_run_loops_.empty());
  RunLoop* const top = active_run_loops_.back();
  if (top->quit_when_idle_)
    TraceFlow("RunLoop_ExitedOnIdle");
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
  if (!BeforeRun())
    return;

  // A timeout quits the loop and reports where it ran; it is cancelled when the run ends.
  WeakPtrFactory<RunLoop> timeout_factory(this);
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

  const bool application_tasks_allowed =
      delegate_->active_run_loops_.size() == 1 || type_ == Type::kNestableTasksAllowed;
  delegate_->Run(application_tasks_allowed, TimeDelta::Max());

  AfterRun();
  timeout_factory.InvalidateWeakPtrs();
}

bool RunLoop::BeforeRun() {
  CHECK(delegate_);
  if (quit_called_) {
    TraceFlow("RunLoop_ExitedEarly");
    return false;
  }
  delegate_->active_run_loops_.push_back(this);
  if (delegate_->active_run_loops_.size() > 1) {
    for (NestingObserver& observer : delegate_->nesting_observers_)
      observer.OnBeginNestedRunLoop();
    if (type_ == Type::kNestableTasksAllowed)
      delegate_->EnsureWorkScheduled();
  }
  running_ = true;
  return true;
}

void RunLoop::AfterRun() {
  running_ = false;
  TraceFlow("RunLoop_Exited");
  std::vector<RunLoop*>& loops = delegate_->active_run_loops_;
  CHECK(!loops.empty());
  loops.pop_back();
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
  TraceFlow("RunLoop::Quit");
  quit_called_ = true;
  if (running_ && delegate_->active_run_loops_.back() == this)
    delegate_->Quit();
}

void RunLoop::QuitWhenIdle() {
  if (!origin_task_runner_->RunsTasksInCurrentSequence()) {
    origin_task_runner_->PostTask(FROM_HERE,
                                  BindOnce(&RunLoop::QuitWhenIdle, weak_factory_.GetWeakPtr()));
    return;
  }
  TraceFlow("RunLoop::QuitWhenIdle");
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
