#include "base/task/task_runner.h"

#include <memory>

#include "base/bind.h"
#include "base/check.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/weak_ptr.h"

namespace base {

namespace {

// The innermost live handles of the calling thread.
thread_local SequencedTaskRunner::CurrentDefaultHandle* g_sequenced_handle = nullptr;
thread_local SingleThreadTaskRunner::CurrentDefaultHandle* g_single_thread_handle = nullptr;

// The installed main-thread handle (not synchronised: written by the thread that binds the
// main thread's sequence manager before other threads read it).
MainThreadDefaultHandle* g_main_thread_handle = nullptr;

// The delegate of the runner's own cancelable posts: the task stays cancelable while a weak
// pointer of the core exists, that is until the wrapped task runs or is destroyed.
class CancelableTaskCore : public DelayedTaskHandleDelegate {
 public:
  CancelableTaskCore() = default;

  bool IsValid() const override { return weak_factory_.HasWeakPtrs(); }
  void CancelTask() override { weak_factory_.InvalidateWeakPtrs(); }

  // A task that runs `task` while the core's weak pointer is valid and does nothing (reporting
  // itself cancelled) once it is not.
  OnceClosure WrapTask(OnceClosure task) {
    return BindOnce(&CancelableTaskCore::RunWrappedTask, weak_factory_.GetWeakPtr(),
                    std::move(task));
  }

 private:
  void RunWrappedTask(OnceClosure task) {
    // The handle reads as invalid while (and after) the task runs.
    weak_factory_.InvalidateWeakPtrs();
    std::move(task).Run();
  }

  WeakPtrFactory<CancelableTaskCore> weak_factory_{this};
};

// Carries a task and its reply between the posting sequence, the executor and back.
class ReplyRelay {
 public:
  ReplyRelay(const Location& from_here, OnceClosure task, OnceClosure reply,
             ScopedRefPtr<SequencedTaskRunner> reply_runner)
      : from_here_(from_here),
        task_(std::move(task)),
        reply_(std::move(reply)),
        reply_runner_(std::move(reply_runner)) {}
  ReplyRelay(ReplyRelay&&) noexcept = default;
  ReplyRelay& operator=(ReplyRelay&&) = delete;

  // The reply is always destroyed on the sequence that asked for it: away from it, the relay
  // moves into a heap object that is deleted there.
  ~ReplyRelay() {
    if (reply_runner_ && reply_ && !reply_runner_->RunsTasksInCurrentSequence()) {
      ScopedDropBlockShutdownTasks drop_block_shutdown_tasks;
      ScopedRefPtr<SequencedTaskRunner> runner = reply_runner_;
      auto* moved = new ReplyRelay(std::move(*this));
      runner->DeleteOrReleaseSoon(
          from_here_, [](const void* relay) { delete static_cast<const ReplyRelay*>(relay); },
          moved);
      // A refused post leaves the moved relay undeleted rather than destroying the reply on
      // the wrong sequence.
    }
    reply_runner_.reset();
    reply_.Reset();
    task_.Reset();
  }

  static void RunTaskAndPostReply(std::unique_ptr<ReplyRelay> relay) {
    CHECK(relay->task_);
    std::move(relay->task_).Run();
    ScopedRefPtr<SequencedTaskRunner> reply_runner = relay->reply_runner_;
    CHECK(reply_runner);  // Posted from a thread without a sequence: the poster ends too.
    const Location from_here = relay->from_here_;
    reply_runner->PostTask(from_here, BindOnce(&ReplyRelay::RunReply, std::move(relay)));
  }

  static void RunReply(std::unique_ptr<ReplyRelay> relay) {
    CHECK(relay->reply_);
    std::move(relay->reply_).Run();
  }

 private:
  Location from_here_;
  OnceClosure task_;
  OnceClosure reply_;
  ScopedRefPtr<SequencedTaskRunner> reply_runner_;
};

}  // namespace

namespace internal {

OnceClosure BindTaskAndReply(const Location& from_here, OnceClosure task, OnceClosure reply,
                             bool* has_sequence) {
  *has_sequence = SequencedTaskRunner::HasCurrentDefault();
  auto relay = std::make_unique<ReplyRelay>(from_here, std::move(task), std::move(reply),
                                            *has_sequence ? SequencedTaskRunner::GetCurrentDefault()
                                                          : ScopedRefPtr<SequencedTaskRunner>());
  return BindOnce(&ReplyRelay::RunTaskAndPostReply, std::move(relay));
}

}  // namespace internal

bool TaskRunner::PostTaskAndReply(const Location& from_here, OnceClosure task, OnceClosure reply) {
  bool has_sequence = false;
  OnceClosure relay_task =
      internal::BindTaskAndReply(from_here, std::move(task), std::move(reply), &has_sequence);
  const bool posted = PostDelayedTask(from_here, std::move(relay_task), TimeDelta());
  CHECK(!posted || has_sequence);
  return posted;
}

DelayedTaskHandle SequencedTaskRunner::PostCancelableDelayedTask(const Location& from_here,
                                                                 OnceClosure task,
                                                                 TimeDelta delay) {
  auto core = std::make_unique<CancelableTaskCore>();
  OnceClosure wrapper = core->WrapTask(std::move(task));
  DelayedTaskHandle handle(std::move(core));
  PostDelayedTask(from_here, std::move(wrapper), delay);
  return handle;
}

DelayedTaskHandle SequencedTaskRunner::PostCancelableDelayedTaskAt(const Location& from_here,
                                                                   OnceClosure task,
                                                                   TimeTicks delayed_run_time,
                                                                   DelayPolicy delay_policy) {
  auto core = std::make_unique<CancelableTaskCore>();
  OnceClosure wrapper = core->WrapTask(std::move(task));
  DelayedTaskHandle handle(std::move(core));
  PostDelayedTaskAt(from_here, std::move(wrapper), delayed_run_time, delay_policy);
  return handle;
}

bool SequencedTaskRunner::PostDelayedTaskAt(const Location& from_here, OnceClosure task,
                                            TimeTicks delayed_run_time, DelayPolicy) {
  const TimeDelta delay =
      delayed_run_time.is_null() ? TimeDelta() : delayed_run_time - TimeTicks::Now();
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool SequencedTaskRunner::RunOrPostTask(const Location& from_here, OnceClosure task) {
  return PostTask(from_here, std::move(task));
}

bool SequencedTaskRunner::DeleteOrReleaseSoon(const Location& from_here,
                                              void (*deleter)(const void*), const void* object) {
  ScopedDropBlockShutdownTasks drop_block_shutdown_tasks;
  return PostNonNestableDelayedTask(
      from_here,
      BindOnce([](void (*deleter)(const void*), const void* object) { deleter(object); }, deleter,
               object),
      TimeDelta());
}

// static
bool SequencedTaskRunner::HasCurrentDefault() {
  return g_sequenced_handle && g_sequenced_handle->task_runner_;
}

// static
ScopedRefPtr<SequencedTaskRunner> SequencedTaskRunner::GetCurrentDefault() {
  CHECK(g_sequenced_handle);
  CHECK(g_sequenced_handle->task_runner_);
  return g_sequenced_handle->task_runner_;
}

SequencedTaskRunner::CurrentDefaultHandle::CurrentDefaultHandle(
    ScopedRefPtr<SequencedTaskRunner> runner)
    : CurrentDefaultHandle(std::move(runner), MayAlreadyExist{}) {
  CHECK(!previous_ || !previous_->task_runner_);
}

SequencedTaskRunner::CurrentDefaultHandle::CurrentDefaultHandle(
    ScopedRefPtr<SequencedTaskRunner> runner, MayAlreadyExist)
    : task_runner_(std::move(runner)), previous_(g_sequenced_handle) {
  g_sequenced_handle = this;
}

SequencedTaskRunner::CurrentDefaultHandle::~CurrentDefaultHandle() {
  g_sequenced_handle = previous_;
}

// static
bool SingleThreadTaskRunner::HasCurrentDefault() {
  return g_single_thread_handle && g_single_thread_handle->task_runner_;
}

// static
ScopedRefPtr<SingleThreadTaskRunner> SingleThreadTaskRunner::GetCurrentDefault() {
  CHECK(g_single_thread_handle);
  CHECK(g_single_thread_handle->task_runner_);
  return g_single_thread_handle->task_runner_;
}

SingleThreadTaskRunner::CurrentDefaultHandle::CurrentDefaultHandle(
    ScopedRefPtr<SingleThreadTaskRunner> runner)
    : CurrentDefaultHandle(std::move(runner), MayAlreadyExist{}) {
  CHECK(!previous_ || !previous_->task_runner_);
}

SingleThreadTaskRunner::CurrentDefaultHandle::CurrentDefaultHandle(
    ScopedRefPtr<SingleThreadTaskRunner> runner, MayAlreadyExist)
    : task_runner_(std::move(runner)),
      previous_(g_single_thread_handle),
      sequenced_handle_(task_runner_,
                        SequencedTaskRunner::CurrentDefaultHandle::MayAlreadyExist{}) {
  g_single_thread_handle = this;
}

SingleThreadTaskRunner::CurrentDefaultHandle::~CurrentDefaultHandle() {
  g_single_thread_handle = previous_;
  // The embedded sequenced handle restores the sequenced slot as it is destroyed next.
}

MainThreadDefaultHandle::MainThreadDefaultHandle(ScopedRefPtr<SingleThreadTaskRunner> runner)
    : task_runner_(std::move(runner)), previous_(g_main_thread_handle) {
  g_main_thread_handle = this;
  CHECK(!previous_);
}

MainThreadDefaultHandle::~MainThreadDefaultHandle() {
  g_main_thread_handle = previous_;
}

ScopedRefPtr<SingleThreadTaskRunner> GetMainThreadDefaultTaskRunner() {
  CHECK(g_main_thread_handle);
  CHECK(g_main_thread_handle->task_runner_);
  return g_main_thread_handle->task_runner_;
}

bool HasMainThreadDefaultTaskRunner() {
  return g_main_thread_handle && g_main_thread_handle->task_runner_;
}

}  // namespace base
