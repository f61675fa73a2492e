/*
 * Implements the profiler for one thread group: worker notifications from any thread become tasks
 * posted to the profiler's sequence through weak pointers, and there the workers_ map records each
 * worker's thread id and idle flag. While a window is open, an activated worker gets a sampling
 * profiler built by the window's factory from the client's parameters, builder and unwinders, with
 * samples sized to the time left. The window ends when the last profile completes, or, once exits
 * have removed every profiler, by a cancelable delayed task at its end time that any new profiler
 * cancels. Exiting workers block until the sequence has removed them or shutdown is signaled.
 */
#include "base/profiler/thread_group_profiler.h"

#include <atomic>
#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/check.h"
#include "base/metrics/metrics_hashes.h"
#include "base/threading/thread_restrictions.h"

namespace base {

namespace {

// Atomic so that a client set on one thread is seen when the sequence reads it.
std::atomic<ThreadGroupProfilerClient*> g_thread_group_profiler_client{nullptr};

// A worker is profiled only while the window has more than this left.
constexpr TimeDelta kMinimumProfilingTime = TimeDelta::FromMicroseconds(999'999);

// File and line are this helper's own, so posted tasks differ only by the name passed.
Location GroupProfilerLocation(const char* name) {
  return Location(name, __FILE__, __LINE__);
}

}  // namespace

// static
void ThreadGroupProfiler::SetClient(ThreadGroupProfilerClient* client) {
  g_thread_group_profiler_client.store(client);
}

// static
ThreadGroupProfilerClient* ThreadGroupProfiler::GetClient() {
  return g_thread_group_profiler_client.load();
}

// The profiler holds a raw pointer to the builder, so it is stopped and destroyed before the
// builder goes.
ThreadGroupProfiler::ProfilerHolder::~ProfilerHolder() {
  profiler.reset();
}

// A null clock means the default tick clock.
ThreadGroupProfiler::ThreadGroupProfiler(ScopedRefPtr<SequencedTaskRunner> task_runner,
                                         const TickClock* clock)
    : task_runner_(std::move(task_runner)),
      clock_(clock ? clock : DefaultTickClock::GetInstance()) {}

ThreadGroupProfiler::~ThreadGroupProfiler() = default;

bool ThreadGroupProfiler::OpenProfilingWindow(int64_t thread_group_type, TimeTicks end_time,
                                              OnceClosure on_window_done, ProfilerFactory factory) {
  // Refusing leaves the open window untouched.
  if (window_)
    return false;
  window_.emplace();
  window_->thread_group_type = thread_group_type;
  window_->end_time = end_time;
  window_->on_window_done = std::move(on_window_done);
  window_->factory = std::move(factory);
  return true;
}

bool ThreadGroupProfiler::IsIdle(const void* worker) const {
  auto found = workers_.find(worker);
  // An unregistered worker counts as not idle.
  return found != workers_.end() && found->second.idle;
}

bool ThreadGroupProfiler::HasProfiler(const void* worker) const {
  return window_ && window_->profilers.count(worker) != 0;
}

void ThreadGroupProfiler::OnWorkerThreadStarted(const void* worker) {
  // The thread id is taken here, on the worker's thread; read on the sequence it would be the
  // sequence's own.
  task_runner_->PostTask(GroupProfilerLocation("OnWorkerThreadStarted"),
                         BindOnce(&ThreadGroupProfiler::RegisterWorker, weak_factory_.GetWeakPtr(),
                                  worker, PlatformThread::CurrentId()));
}

void ThreadGroupProfiler::OnWorkerThreadActive(const void* worker) {
  task_runner_->PostTask(
      GroupProfilerLocation("OnWorkerThreadActive"),
      BindOnce(&ThreadGroupProfiler::MarkWorkerActive, weak_factory_.GetWeakPtr(), worker));
}

void ThreadGroupProfiler::OnWorkerThreadIdle(const void* worker) {
  task_runner_->PostTask(
      GroupProfilerLocation("OnWorkerThreadIdle"),
      BindOnce(&ThreadGroupProfiler::MarkWorkerIdle, weak_factory_.GetWeakPtr(), worker));
}

void ThreadGroupProfiler::OnWorkerThreadExiting(const void* worker) {
  WaitableEvent removed;
  const bool posted =
      task_runner_->PostTask(GroupProfilerLocation("OnWorkerThreadExiting"),
                             BindOnce(&ThreadGroupProfiler::RemoveExitingWorker,
                                      weak_factory_.GetWeakPtr(), worker, &removed));
  // Without a posted task nothing would signal `removed`, so waiting would never end.
  if (!posted)
    return;  // The sequence runs no more tasks: nothing to wait for.
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
      GroupProfilerLocation("OnWorkerThreadExiting"));
  // Whichever fires first releases the worker.
  WaitableEvent* events[] = {&removed, &shutdown_event_};
  WaitableEvent::WaitMany(events, 2);
}

void ThreadGroupProfiler::RegisterWorker(const void* worker, PlatformThreadId thread_id) {
  // A new worker starts idle; a repeated start keeps the first entry and thread id.
  workers_.emplace(worker, WorkerEntry{thread_id, true});
}

void ThreadGroupProfiler::MarkWorkerActive(const void* worker) {
  auto found = workers_.find(worker);
  if (found == workers_.end())
    return;  // Never registered: nothing known of its thread.
  found->second.idle = false;
  // Without a window only the flag changes; profiling starts at the next activation inside one.
  if (window_)
    ProfileActiveWorker(worker);
}

void ThreadGroupProfiler::MarkWorkerIdle(const void* worker) {
  auto found = workers_.find(worker);
  if (found != workers_.end())
    found->second.idle = true;
}

void ThreadGroupProfiler::RemoveExitingWorker(const void* worker, WaitableEvent* removed) {
  // The profiler goes before the entry, so the end-of-window task is scheduled if it was the last.
  if (window_)
    RemoveWorkerThread(worker);
  workers_.erase(worker);
  removed->Signal();
}

void ThreadGroupProfiler::ProfileActiveWorker(const void* worker) {
  // 1 s left is 1,000,000 µs, above 999,999, so it is profiled; 0.9 s left is refused.
  if (window_->end_time - clock_->NowTicks() <= kMinimumProfilingTime)
    return;
  // One profiler per worker per window; later activations keep the first.
  if (window_->profilers.count(worker))
    return;
  // The entry exists: MarkWorkerActive found it.
  CreateSamplingProfilerForThread(worker, workers_[worker].thread_id);
}

void ThreadGroupProfiler::CreateSamplingProfilerForThread(const void* worker,
                                                          PlatformThreadId thread_id) {
  ThreadGroupProfilerClient* const client = GetClient();
  // With no client the window stays open and the worker unprofiled.
  if (!client)
    return;
  StackSamplingProfiler::SamplingParams params = client->GetSamplingParams();
  // The sample count divides by the interval.
  CHECK(params.sampling_interval.is_positive());
  const TimeDelta remaining = window_->end_time - clock_->NowTicks();
  // Integer division floors: 1.5 s at 100 ms gives 15 samples.
  const int64_t samples = remaining.InMicroseconds() / params.sampling_interval.InMicroseconds();
  params.samples_per_profile = static_cast<int32_t>(
      std::min<int64_t>(std::max<int64_t>(samples, std::numeric_limits<int32_t>::min()),
                        std::numeric_limits<int32_t>::max()));

  StackSampler::UnwindersFactory unwinders = client->GetUnwindersFactory(worker, thread_id);
  ScopedRefPtr<SequencedTaskRunner> runner = task_runner_;
  WeakPtr<ThreadGroupProfiler> weak = weak_factory_.GetWeakPtr();
  // The builder may run this off the sequence, so it reposts; the weak pointer drops it once the
  // profiler is gone.
  OnceClosure on_profile_done = BindOnce(
      [](ScopedRefPtr<SequencedTaskRunner> runner, WeakPtr<ThreadGroupProfiler> weak,
         const void* worker) {
        runner->PostTask(GroupProfilerLocation("CreateSamplingProfilerForThread"),
                         BindOnce(&ThreadGroupProfiler::OnProfileCompleted, weak, worker));
      },
      runner, weak, worker);
  auto holder = std::make_unique<ProfilerHolder>();
  holder->builder = client->CreateProfileBuilder(std::move(on_profile_done));
  holder->profiler =
      window_->factory.Run(thread_id, params, holder->builder.get(), std::move(unwinders));
  // A null profiler discards the holder and its builder; nothing is recorded for the worker.
  if (!holder->profiler)
    return;
  holder->profiler->Start();
  // Added after Start, so the running collection receives it, keyed to the worker's thread.
  StackSamplingProfiler::AddProfileMetadata(MetadataRecord{
      HashMetricName("ThreadGroupType"), std::nullopt, window_->thread_group_type, thread_id});
  window_->profilers[worker] = std::move(holder);
  // A live profiler holds the window open, so any pending end from RemoveWorkerThread is dropped.
  window_->end_task.CancelTask();
}

void ThreadGroupProfiler::RemoveWorkerThread(const void* worker) {
  auto found = window_->profilers.find(worker);
  if (found == window_->profilers.end())
    return;
  // Destroying the profiler stops its collection and waits for it.
  std::unique_ptr<ProfilerHolder> holder = std::move(found->second);
  window_->profilers.erase(found);
  holder.reset();
  // Remaining profilers end the window through their completions.
  if (!window_->profilers.empty())
    return;
  window_->end_task.CancelTask();
  // 10 s before the end gives a 10 s delay; past the end it runs at once.
  TimeDelta delay = window_->end_time - clock_->NowTicks();
  if (delay.is_negative())
    delay = TimeDelta();
  window_->end_task = task_runner_->PostCancelableDelayedTask(
      GroupProfilerLocation("RemoveWorkerThread"),
      BindOnce(&ThreadGroupProfiler::EndWindow, weak_factory_.GetWeakPtr()), delay);
}

void ThreadGroupProfiler::OnProfileCompleted(const void* worker) {
  // Completions arriving after the window ended are ignored.
  if (!window_)
    return;
  // Erasing destroys the holder; an unknown worker erases nothing but can still end an empty
  // window.
  window_->profilers.erase(worker);
  if (window_->profilers.empty())
    EndWindow();
}

void ThreadGroupProfiler::EndWindow() {
  if (!window_)
    return;
  window_->end_task.CancelTask();
  // Moved out and the window reset before running, so the callback may open a new window.
  OnceClosure done = std::move(window_->on_window_done);
  window_.reset();
  if (done)
    std::move(done).Run();
}

}  // namespace base
