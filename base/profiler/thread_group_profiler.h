// ThreadGroupProfiler: profiles the worker threads of one thread group of the thread pool
// during a profiling window. Every worker that becomes active while the window has at least a
// second left gets its own StackSamplingProfiler, with as many samples as fit before the
// window's end, and its profile is tagged with the metadata "ThreadGroupType". The thread
// group tells the profiler when a worker starts, becomes active or idle and exits; the
// profiler keeps its state on its own sequence and does all its work there. The embedder
// supplies the sampling parameters, profile builders and unwinders through the process-wide
// ThreadGroupProfilerClient (never installed in this program).
//
//   profiler.OpenProfilingWindow(type, end_time, std::move(on_done), std::move(factory));
//   profiler.OnWorkerThreadActive(worker);  // on the worker's thread
//
// Thread-safety: the worker notifications may come from any thread (each posts to the
// profiler's sequence); everything else runs on that sequence.

#ifndef BASE_PROFILER_THREAD_GROUP_PROFILER_H_
#define BASE_PROFILER_THREAD_GROUP_PROFILER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>

#include "base/callback.h"
#include "base/profiler/profile_builder.h"
#include "base/profiler/stack_sampler.h"
#include "base/profiler/stack_sampling_profiler.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/time/tick_clock.h"
#include "base/weak_ptr.h"

namespace base {

// The embedder's side of worker profiling.
class ThreadGroupProfilerClient {
 public:
  virtual ~ThreadGroupProfilerClient() = default;
  virtual StackSamplingProfiler::SamplingParams GetSamplingParams() = 0;
  // A builder for one worker's profile; it runs `on_profile_done` when the profile completed.
  virtual std::unique_ptr<ProfileBuilder> CreateProfileBuilder(OnceClosure on_profile_done) = 0;
  // The unwinders for sampling `worker`.
  virtual StackSampler::UnwindersFactory GetUnwindersFactory(const void* worker,
                                                             PlatformThreadId thread_id) = 0;
};

class ThreadGroupProfiler {
 public:
  // Makes the profiler of one worker: thread, parameters, the builder (owned by the caller
  // and outliving the profiler) and the unwinders.
  using ProfilerFactory = RepeatingCallback<std::unique_ptr<StackSamplingProfiler>(
      PlatformThreadId, const StackSamplingProfiler::SamplingParams&, ProfileBuilder*,
      StackSampler::UnwindersFactory)>;

  // The process-wide client (null: no worker is ever profiled).
  static void SetClient(ThreadGroupProfilerClient* client);
  static ThreadGroupProfilerClient* GetClient();

  // A profiler whose state lives on `task_runner`, reading time from `clock`.
  explicit ThreadGroupProfiler(ScopedRefPtr<SequencedTaskRunner> task_runner,
                               const TickClock* clock = nullptr);
  ThreadGroupProfiler(const ThreadGroupProfiler&) = delete;
  ThreadGroupProfiler& operator=(const ThreadGroupProfiler&) = delete;
  // On the sequence.
  ~ThreadGroupProfiler();

  // On the sequence: opens a window ending at `end_time`; `on_window_done` runs when it ends.
  // Active workers are profiled from their next activation. Refused while a window is open.
  bool OpenProfilingWindow(int64_t thread_group_type, TimeTicks end_time,
                           OnceClosure on_window_done, ProfilerFactory factory);
  bool has_profiling_window() const { return window_.has_value(); }

  // Worker notifications, on the worker's own thread.
  void OnWorkerThreadStarted(const void* worker);
  void OnWorkerThreadActive(const void* worker);
  void OnWorkerThreadIdle(const void* worker);
  // Blocks until the sequence has removed the worker, or the shutdown event is signaled.
  void OnWorkerThreadExiting(const void* worker);

  // Releases exiting workers for good once the sequence runs no more tasks.
  void SignalShutdown() { shutdown_event_.Signal(); }

  // On the sequence: whether `worker` is registered, idle, or has a profiler.
  bool IsRegistered(const void* worker) const { return workers_.count(worker) != 0; }
  bool IsIdle(const void* worker) const;
  bool HasProfiler(const void* worker) const;
  size_t profiler_count() const { return window_ ? window_->profilers.size() : 0; }

 private:
  struct WorkerEntry {
    PlatformThreadId thread_id = 0;
    bool idle = true;
  };
  // A worker's profiler with its builder; the profiler goes first.
  struct ProfilerHolder {
    ~ProfilerHolder();
    std::unique_ptr<ProfileBuilder> builder;
    std::unique_ptr<StackSamplingProfiler> profiler;
  };
  struct ProfilingWindow {
    int64_t thread_group_type = 0;
    std::map<const void*, std::unique_ptr<ProfilerHolder>> profilers;
    ProfilerFactory factory;
    OnceClosure on_window_done;
    TimeTicks end_time;
    DelayedTaskHandle end_task;
  };

  void RegisterWorker(const void* worker, PlatformThreadId thread_id);
  void MarkWorkerActive(const void* worker);
  void MarkWorkerIdle(const void* worker);
  void RemoveExitingWorker(const void* worker, WaitableEvent* removed);
  void ProfileActiveWorker(const void* worker);
  void CreateSamplingProfilerForThread(const void* worker, PlatformThreadId thread_id);
  void RemoveWorkerThread(const void* worker);
  void OnProfileCompleted(const void* worker);
  void EndWindow();

  const ScopedRefPtr<SequencedTaskRunner> task_runner_;
  const TickClock* const clock_;
  std::map<const void*, WorkerEntry> workers_;
  std::optional<ProfilingWindow> window_;
  WaitableEvent shutdown_event_;
  WeakPtrFactory<ThreadGroupProfiler> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_PROFILER_THREAD_GROUP_PROFILER_H_
