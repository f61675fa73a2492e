// Test helpers for the sequence manager: a tick clock the test sets by hand, and a harness
// that binds a manager to the test thread without a pump and drives selection directly
// (SelectNextTask, run, FinishTask), so every scheduling decision is deterministic.
//
//   SequenceManagerHarness h;
//   TaskQueueHandle queue = h.NewQueue();
//   queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, std::move(task));
//   h.RunUntilIdle();
//
// Test-only; the harness belongs to the thread that made it.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TEST_SEQUENCE_MANAGER_HARNESS_H_
#define BASE_TASK_SEQUENCE_MANAGER_TEST_SEQUENCE_MANAGER_HARNESS_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/time/tick_clock.h"

namespace base::sequence_manager {

class FakeTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now_; }
  void Advance(TimeDelta delta) { now_ = now_ + delta; }
  void SetNow(TimeTicks now) { now_ = now; }

 private:
  TimeTicks now_ = TimeTicks() + TimeDelta::FromMicroseconds(1000000);
};

inline TimeDelta Ms(int64_t ms) {
  return TimeDelta::FromMicroseconds(ms * 1000);
}

class SequenceManagerHarness {
 public:
  explicit SequenceManagerHarness(uint8_t priority_count = 1, bool stamp_queue_time = false) {
    SequenceManagerSettings settings;
    settings.clock = &clock;
    settings.priority_count = priority_count;
    settings.stamp_queue_time = stamp_queue_time;
    manager = internal::SequenceManagerImpl::CreateDetached(settings);
    manager->AttachToCurrentThread();
  }

  TaskQueueHandle NewQueue(TaskQueueOptions options = {}) { return manager->NewTaskQueue(options); }

  // Selects one task, runs it and finishes it, as the thread controller does; false when no
  // task was selected.
  bool RunOne(SelectionOption option = SelectionOption::kDefault) {
    manager->WorkStarted();
    CachedNow select_now(&clock);
    std::optional<internal::ChosenTask> chosen = manager->SelectNextTask(select_now, option);
    if (!chosen) {
      manager->OnThreadIdle();
      return false;
    }
    std::move(chosen->task->task).Run();
    CachedNow after(&clock);
    manager->FinishTask(after);
    return true;
  }

  // Runs tasks until none is selected; the number run.
  int RunUntilIdle(SelectionOption option = SelectionOption::kDefault) {
    int count = 0;
    while (RunOne(option))
      ++count;
    return count;
  }

  std::optional<WakeUp> NextWakeUp(SelectionOption option = SelectionOption::kDefault) {
    CachedNow now(&clock);
    return manager->NextWakeUp(&now, option);
  }

  FakeTickClock clock;
  std::unique_ptr<internal::SequenceManagerImpl> manager;
};

// A callback that appends `id` to `*log`.
inline OnceClosure Record(std::vector<int>* log, int id) {
  return BindOnce([](std::vector<int>* out, int value) { out->push_back(value); }, log, id);
}

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TEST_SEQUENCE_MANAGER_HARNESS_H_
