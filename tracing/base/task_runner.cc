/*
 * WeakRunner wraps each posted task with a shared flag that its destructor sets. Tasks that run
 * after that return without calling the wrapped work.
 */
#include "tracing/base/task_runner.h"

namespace lumetra {

WeakRunner::WeakRunner(TracingTaskRunner* task_runner)
    : task_runner_(task_runner), destroyed_(std::make_shared<bool>(false)) {}

WeakRunner::~WeakRunner() {
  *destroyed_ = true;
}

std::function<void()> WeakRunner::Guard(std::function<void()> task) const {
  // The wrapper holds its own reference to the flag, so the flag stays valid after the runner is
  // gone.
  return [destroyed = destroyed_, task = std::move(task)] {
    if (!*destroyed)
      task();
  };
}

void WeakRunner::PostTask(std::function<void()> task) {
  task_runner_->PostTask(Guard(std::move(task)));
}

void WeakRunner::PostDelayedTask(std::function<void()> task, uint32_t delay_ms) {
  task_runner_->PostDelayedTask(Guard(std::move(task)), delay_ms);
}

}  // namespace lumetra
