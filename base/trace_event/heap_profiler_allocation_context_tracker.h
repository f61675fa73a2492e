// AllocationContextTracker: per thread, the names heap profiling attaches to allocation
// samples: the thread's name and a stack of the task contexts being run (the bottom entry is
// always "UntrackedTask"). Thread naming and the task annotator feed it while the process-wide
// capture mode is on; it is off unless memory profiling switches it on, and then no tracker is
// ever made.
//
//   if (AllocationContextTracker::capture_mode() != 0)
//     AllocationContextTracker::GetInstanceForCurrentThread()->PushCurrentTaskContext(name);
//
// Thread-safety: a tracker belongs to its thread; the capture mode is atomic.

#ifndef BASE_TRACE_EVENT_HEAP_PROFILER_ALLOCATION_CONTEXT_TRACKER_H_
#define BASE_TRACE_EVENT_HEAP_PROFILER_ALLOCATION_CONTEXT_TRACKER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace base {

class AllocationContextTracker {
 public:
  static constexpr int32_t kCaptureModeDisabled = 0;
  static constexpr size_t kMaxTaskDepth = 16;
  static constexpr char kUntrackedTask[] = "UntrackedTask";

  AllocationContextTracker(const AllocationContextTracker&) = delete;
  AllocationContextTracker& operator=(const AllocationContextTracker&) = delete;
  ~AllocationContextTracker();

  // The process-wide capture mode; kCaptureModeDisabled (0) is off.
  static void SetCaptureMode(int32_t mode);
  static int32_t capture_mode();

  // The calling thread's tracker, made on first use; null while it is being made on this
  // thread (a request from inside its own construction).
  static AllocationContextTracker* GetInstanceForCurrentThread();

  // While capture is on, records `name` (a permanent string; null is ignored) as the calling
  // thread's name.
  static void SetCurrentThreadName(const char* name);

  // Pushes a task context (a permanent string). The stack holds at most kMaxTaskDepth names:
  // a push beyond that is counted and its matching pop removes nothing, so pushes and pops
  // stay paired.
  void PushCurrentTaskContext(const char* context);
  // Pops the top context; "UntrackedTask" at the bottom is never removed.
  void PopCurrentTaskContext();

  const char* thread_name() const { return thread_name_; }
  const std::vector<const char*>& task_contexts() const { return task_contexts_; }

 private:
  AllocationContextTracker();

  const char* thread_name_ = nullptr;
  std::vector<const char*> task_contexts_;
  // Pushes refused because the stack was full, not yet popped.
  size_t dropped_pushes_ = 0;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_HEAP_PROFILER_ALLOCATION_CONTEXT_TRACKER_H_
