// File: tracing/base/task_runner.h
//
// The task runner the tracing library posts all its work to. The library starts no thread of
// its own; the embedding program supplies the runner. Also the library's weak pointers, which
// keep posted tasks from touching objects that are gone, and `WeakRunner`, whose posted tasks
// turn into no-ops once it is destroyed.
//
//   WeakRunner runner(task_runner);
//   runner.PostTask([this] { Flush(); });  // dropped if |runner| is destroyed first
//
// Thread-safety: weak cells and flags are shared through atomically counted references; their
// contents are read and written on the runner's thread only.

#ifndef TRACING_BASE_TASK_RUNNER_H_
#define TRACING_BASE_TASK_RUNNER_H_

#include <stdint.h>

#include <functional>
#include <memory>

namespace lumetra {

class TracingTaskRunner {
 public:
  virtual ~TracingTaskRunner() = default;
  virtual void PostTask(std::function<void()> task) = 0;
  virtual void PostDelayedTask(std::function<void()> task, uint32_t delay_ms) = 0;
  // Runs |task| whenever |handle| is signalled.
  virtual void AddHandleWatch(void* handle, std::function<void()> task) = 0;
  virtual void RemoveHandleWatch(void* handle) = 0;
  virtual bool RunsTasksOnCurrentThread() const = 0;
};

// A reference to an object that reads null once the object is gone.
template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  explicit WeakPtr(std::shared_ptr<T*> cell) : cell_(std::move(cell)) {}
  T* get() const { return cell_ ? *cell_ : nullptr; }
  T* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::shared_ptr<T*> cell_;
};

// Member of T that hands out weak pointers to it; clears them when T is destroyed.
template <typename T>
class WeakPtrOwner {
 public:
  explicit WeakPtrOwner(T* object) : cell_(std::make_shared<T*>(object)) {}
  ~WeakPtrOwner() { *cell_ = nullptr; }
  WeakPtrOwner(const WeakPtrOwner&) = delete;
  WeakPtrOwner& operator=(const WeakPtrOwner&) = delete;

  WeakPtr<T> GetWeakPtr() const { return WeakPtr<T>(cell_); }

 private:
  std::shared_ptr<T*> cell_;
};

// Posts through a runner it does not own; tasks posted through it that have not run when it
// is destroyed do nothing.
class WeakRunner {
 public:
  explicit WeakRunner(TracingTaskRunner* task_runner);
  ~WeakRunner();
  WeakRunner(const WeakRunner&) = delete;
  WeakRunner& operator=(const WeakRunner&) = delete;

  void PostTask(std::function<void()> task);
  void PostDelayedTask(std::function<void()> task, uint32_t delay_ms);
  TracingTaskRunner* task_runner() const { return task_runner_; }

 private:
  std::function<void()> Guard(std::function<void()> task) const;

  TracingTaskRunner* task_runner_;
  std::shared_ptr<bool> destroyed_;
};

}  // namespace lumetra

#endif  // TRACING_BASE_TASK_RUNNER_H_
