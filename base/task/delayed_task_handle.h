// DelayedTaskHandle: the owner's grip on a cancelable delayed task. It owns the delegate that
// knows how to cancel the task (the task runner's or the task queue's own). Destroying the
// handle destroys its delegate; for the task runner's own delegate that cancels the task.
//
//   DelayedTaskHandle handle = runner->PostCancelableDelayedTask(FROM_HERE, std::move(t), d);
//   ...
//   handle.CancelTask();  // The task will not run (if it has not run yet).
//
// Thread-safety: a handle and its delegate belong to the sequence the task was posted to.

#ifndef BASE_TASK_DELAYED_TASK_HANDLE_H_
#define BASE_TASK_DELAYED_TASK_HANDLE_H_

#include <memory>
#include <utility>

namespace base {

class DelayedTaskHandleDelegate {
 public:
  virtual ~DelayedTaskHandleDelegate() = default;
  // Whether the task can still be cancelled (it has neither run nor been destroyed nor been
  // cancelled).
  virtual bool IsValid() const = 0;
  // Makes sure the task will not run.
  virtual void CancelTask() = 0;
};

class DelayedTaskHandle {
 public:
  DelayedTaskHandle() = default;
  explicit DelayedTaskHandle(std::unique_ptr<DelayedTaskHandleDelegate> delegate)
      : delegate_(std::move(delegate)) {}
  DelayedTaskHandle(DelayedTaskHandle&&) noexcept = default;
  DelayedTaskHandle& operator=(DelayedTaskHandle&&) noexcept = default;
  ~DelayedTaskHandle() = default;

  // False for an empty handle.
  bool IsValid() const { return delegate_ && delegate_->IsValid(); }
  // Cancels the task when the handle is valid; does nothing otherwise.
  void CancelTask() {
    if (delegate_)
      delegate_->CancelTask();
  }

 private:
  std::unique_ptr<DelayedTaskHandleDelegate> delegate_;
};

}  // namespace base

#endif  // BASE_TASK_DELAYED_TASK_HANDLE_H_
