// DeferredSequencedTaskRunner: a sequenced runner that accepts tasks before the runner that
// will execute them exists or may be used. Until Start it keeps the posted tasks in order with
// their delays and nestability; from then on it forwards every posting to its target.
//
//   auto runner = MakeRefCounted<DeferredSequencedTaskRunner>();
//   runner->PostTask(FROM_HERE, std::move(task));  // Held.
//   runner->StartWithTaskRunner(target);           // Forwarded now, in order.
//
// Thread-safety: posting from any thread; postings are serialised by the runner's lock.

#ifndef BASE_TASK_COMMON_DEFERRED_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_COMMON_DEFERRED_SEQUENCED_TASK_RUNNER_H_

#include <windows.h>

#include <atomic>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"

namespace base {

class DeferredSequencedTaskRunner : public SequencedTaskRunner {
 public:
  // A runner whose target comes with StartWithTaskRunner.
  DeferredSequencedTaskRunner();
  // A runner whose target is known now but may not be used before Start.
  explicit DeferredSequencedTaskRunner(ScopedRefPtr<SequencedTaskRunner> target);

  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override;
  // Before the start: whether the caller is the creating thread.
  bool RunsTasksInCurrentSequence() const override;

  // Forwards the held tasks to the target given at construction, each with its recorded
  // delay (counting from now). Starting twice, or without a target, ends the process.
  void Start();
  // As Start, with `target` as the target.
  void StartWithTaskRunner(ScopedRefPtr<SequencedTaskRunner> target);
  bool Started() const;

 private:
  struct DeferredTask {
    Location posted_from;
    OnceClosure task;
    TimeDelta delay;
    bool is_non_nestable = false;
  };

  ~DeferredSequencedTaskRunner() override;

  void QueueDeferredTask(const Location& posted_from, OnceClosure task, TimeDelta delay,
                         bool is_non_nestable);
  void StartLocked();

  mutable Lock lock_;
  const DWORD created_thread_id_;
  std::atomic<SequencedTaskRunner*> published_target_{nullptr};
  bool started_ = false;
  ScopedRefPtr<SequencedTaskRunner> target_task_runner_;
  std::vector<DeferredTask> deferred_tasks_queue_;
};

}  // namespace base

#endif  // BASE_TASK_COMMON_DEFERRED_SEQUENCED_TASK_RUNNER_H_
