/*
 * Profiles threads by handing each started profiler's sampler to one process-wide sampling thread,
 * which runs every sample as a delayed task. Start moves the sampler into a SamplingCollection and
 * posts it through SamplingThread::Add. Add starts a SamplingThreadLoop when none runs, and joins
 * an exiting one first. On that thread, RecordSampleTask reschedules itself on the interval grid
 * until the last sample or a removal leads to CompleteCollection. CompleteCollection frees the
 * collection, signals the profiler's event and, once no collection is left, schedules a shutdown
 * 60 seconds later. The shutdown goes ahead only if add_events_, guarded by lock_, is unchanged
 * since it was scheduled, and the destructor blocks on the event until its collection is gone.
 */
#include "base/profiler/stack_sampling_profiler.h"

#include <atomic>
#include <limits>
#include <map>
#include <utility>

#include "base/bind.h"
#include "base/check.h"
#include "base/profiler/internal/sampling_thread_loop.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread_restrictions.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"
#include "tracing/client/track_event_data_source.h"

namespace base {

namespace {

// Category of every trace event written here; TraceProfilerInstant checks its state before
// writing.
constexpr size_t kProfilerCategory = lumetra::kCategoryDisabledByDefaultCpuProfiler;
// An idle sampling thread ends after this long without a new collection.
constexpr TimeDelta kSamplingThreadIdleShutdownDelay = TimeDelta::FromSeconds(60);

// Source of profiler IDs; fetch_add gives each Start its own ID counting from 0, so -1 can mean
// that no collection was started.
std::atomic<int32_t> g_next_profiler_id{0};

// Writes an instant event carrying the profiler ID, or nothing when the category is off.
void TraceProfilerInstant(const char* name, int32_t profiler_id) {
  const uint8_t mask = lumetra::TrackEventCategoryRegistry::Get()
                           .GetCategoryState(kProfilerCategory)
                           .load(std::memory_order_relaxed);
  // A zero state means no tracing session has enabled the category.
  if (!mask)
    return;
  lumetra::TrackEventDataSource::TraceEvent(
      mask, kProfilerCategory, name, lumetra::TrackEventPhase::kInstant,
      {lumetra::TrackEventArg{"profiler_id", {}, profiler_id, false}});
}

// File and line are always this function's own; only the name tells posted tasks apart.
Location SamplingLocation(const char* name) {
  return Location(name, __FILE__, __LINE__);
}

}  // namespace

namespace profiler_internal {

// One started profiler's collection; owned by the sampling thread while it runs.
struct SamplingCollection {
  // Stays -1 until Start assigns an ID.
  int32_t profiler_id = -1;
  PlatformThreadId thread_id = 0;
  StackSamplingProfiler::SamplingParams params;
  // Points at the owning profiler's event; the profiler stays alive because its destructor waits
  // for this event to be signaled.
  WaitableEvent* profiling_inactive = nullptr;
  std::unique_ptr<StackSampler> sampler;
  // Grid time of the latest sample, used as the base for the next one.
  TimeTicks next_sample_time;
  TimeTicks profile_start_time;
  // Number of samples started so far.
  int32_t sample_count = 0;
  // Set by RemoveCollectionTask, so a sample task already posted stops while the sampler is
  // stopping.
  bool finished = false;
};

}  // namespace profiler_internal

using profiler_internal::SamplingCollection;

// The process's one sampling thread.
class StackSamplingProfiler::SamplingThread : public TickClock {
 public:
  // TestPeer::GetState returns these values as plain ints.
  enum class ThreadState : int { kNotStarted = 0, kRunning = 1, kExiting = 2 };

  static SamplingThread* GetInstance() {
    // Created on first use and never deleted, so the tasks bound to a raw this stay valid.
    static SamplingThread* const instance = new SamplingThread();
    return instance;
  }

  // TickClock: the clock every reading of this thread goes through.
  TimeTicks NowTicks() const override { return clock_.load()->NowTicks(); }

  // Takes the collection and returns its profiler ID.
  int32_t Add(std::unique_ptr<SamplingCollection> collection) {
    // The ID is read before the collection is moved into the task.
    const int32_t id = collection->profiler_id;
    // May start, or restart, the sampling thread.
    ScopedRefPtr<SingleThreadTaskRunner> runner = GetTaskRunnerForAdd();
    runner->PostTask(SamplingLocation("Add"),
                     BindOnce(&SamplingThread::AddCollectionTask, this, std::move(collection)));
    return id;
  }

  // When no thread is running, the removal is dropped.
  void Remove(int32_t profiler_id) {
    if (ScopedRefPtr<SingleThreadTaskRunner> runner = GetRunningTaskRunner()) {
      runner->PostTask(SamplingLocation("Remove"),
                       BindOnce(&SamplingThread::RemoveCollectionTask, this, profiler_id));
    }
  }

  // Dropped when no thread runs; otherwise delivered on the sampling thread.
  void AddProfileMetadata(const MetadataRecord& record) {
    if (ScopedRefPtr<SingleThreadTaskRunner> runner = GetRunningTaskRunner()) {
      runner->PostTask(SamplingLocation("AddProfileMetadata"),
                       BindOnce(&SamplingThread::AddProfileMetadataTask, this, record));
    }
  }

  void SetClock(const TickClock* clock) {
    // Null restores the default clock.
    clock_.store(clock ? clock : DefaultTickClock::GetInstance());
  }

  // Snapshots the counter and runs ShutdownTask with it on the sampling thread. With
  // simulate_intervening_add, the counter is bumped after the snapshot, so ShutdownTask sees a
  // mismatch and keeps the thread.
  bool ShutdownAssumingIdle(bool simulate_intervening_add) {
    ScopedRefPtr<SingleThreadTaskRunner> runner;
    int add_events = 0;
    {
      AutoLock hold(lock_);
      if (thread_state_ != ThreadState::kRunning)
        return false;
      runner = task_runner_;
      add_events = add_events_;
      if (simulate_intervening_add)
        ++add_events_;
    }
    WaitableEvent ran;
    runner->PostTask(SamplingLocation("ShutdownAssumingIdle"),
                     BindOnce(
                         [](SamplingThread* thread, int add_events, WaitableEvent* ran) {
                           thread->ShutdownTask(add_events);
                           ran->Signal();
                         },
                         this, add_events, &ran));
    // Blocking here keeps the stack event and the count valid until the task has run.
    ran.Wait();
    return true;
  }

  ThreadState state() {
    AutoLock hold(lock_);
    return thread_state_;
  }
  PlatformThreadId thread_id() {
    AutoLock hold(lock_);
    // Returns 0 unless the thread is running.
    return thread_state_ == ThreadState::kRunning ? thread_->tid() : 0;
  }
  const StackBuffer* stack_buffer() {
    AutoLock hold(lock_);
    return stack_buffer_.get();
  }
  TimeDelta last_shutdown_delay() {
    AutoLock hold(lock_);
    return last_shutdown_delay_;
  }

 private:
  SamplingThread() : clock_(DefaultTickClock::GetInstance()) {}

  ScopedRefPtr<SingleThreadTaskRunner> GetRunningTaskRunner() {
    AutoLock hold(lock_);
    return thread_state_ == ThreadState::kRunning ? task_runner_ : nullptr;
  }

  // Every Add bumps the counter, so an idle shutdown scheduled earlier finds it changed and does
  // nothing.
  ScopedRefPtr<SingleThreadTaskRunner> GetTaskRunnerForAdd() {
    AutoLock hold(lock_);
    ++add_events_;
    if (thread_state_ == ThreadState::kRunning)
      return task_runner_;
    if (thread_state_ == ThreadState::kExiting) {
      // The thread has left its loop or is about to: wait for it before starting another.
      ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
          SamplingLocation("ScopedAllowThreadRecallForStackSamplingProfiler"));
      // Stop blocks until the old loop has exited; only then is a new thread and buffer made.
      thread_->Stop();
      thread_.reset();
      thread_state_ = ThreadState::kNotStarted;
    }
    // Fresh buffer, since ShutdownTask released the previous one.
    stack_buffer_ = std::make_unique<StackBuffer>(StackBuffer::kDefaultSize);
    thread_ =
        std::make_unique<profiler_internal::SamplingThreadLoop>("StackSamplingProfiler", this);
    thread_->StartLoop();
    thread_state_ = ThreadState::kRunning;
    task_runner_ = thread_->task_runner();
    return task_runner_;
  }

  // Runs on the sampling thread. The sampler is initialized there, and the first sample waits
  // initial_delay.
  void AddCollectionTask(std::unique_ptr<SamplingCollection> collection) {
    const int32_t id = collection->profiler_id;
    const TimeDelta initial_delay = collection->params.initial_delay;
    collection->sampler->Initialize();
    active_collections_[id] = std::move(collection);
    SingleThreadTaskRunner::GetCurrentDefault()->PostDelayedTask(
        SamplingLocation("AddCollectionTask"),
        BindOnce(&SamplingThread::RecordSampleTask, this, id), initial_delay);
    // A shutdown scheduled before this point now finds the counter changed.
    AutoLock hold(lock_);
    ++add_events_;
  }

  // A missing ID or a finished collection ends the chain of self-posted sample tasks.
  void RecordSampleTask(int32_t profiler_id) {
    auto found = active_collections_.find(profiler_id);
    if (found == active_collections_.end())
      return;
    SamplingCollection* const collection = found->second.get();
    if (collection->finished)
      return;
    // The first sample sets both the profile start and the grid origin to now, so initial_delay
    // never counts toward the duration.
    if (collection->sample_count == 0) {
      collection->profile_start_time = NowTicks();
      collection->next_sample_time = NowTicks();
    }
    ++collection->sample_count;
    // The last sample passes CompleteCollection as its callback and posts no further task; a
    // samples_per_profile of 1 or less ends at the first sample.
    if (collection->sample_count >= collection->params.samples_per_profile) {
      collection->sampler->RecordStackFrames(
          stack_buffer_.get(), collection->thread_id,
          BindOnce(&SamplingThread::CompleteCollection, this, profiler_id));
      return;
    }
    collection->sampler->RecordStackFrames(stack_buffer_.get(), collection->thread_id, DoNothing());
    collection->next_sample_time = GetNextSampleTime(
        collection->next_sample_time, collection->params.sampling_interval, NowTicks());
    // The clock may have moved past the computed time since GetNextSampleTime read it, so a
    // negative delay becomes zero.
    TimeDelta delay = collection->next_sample_time - NowTicks();
    if (delay.is_negative())
      delay = TimeDelta();
    SingleThreadTaskRunner::GetCurrentDefault()->PostDelayedTask(
        SamplingLocation("RecordSampleTask"),
        BindOnce(&SamplingThread::RecordSampleTask, this, profiler_id), delay);
  }

  // Reached from the last sample or from Stop. An ID already completed is ignored.
  void CompleteCollection(int32_t profiler_id) {
    auto found = active_collections_.find(profiler_id);
    if (found == active_collections_.end())
      return;
    std::unique_ptr<SamplingCollection> collection = std::move(found->second);
    active_collections_.erase(found);
    const TimeDelta interval = collection->params.sampling_interval;
    // Elapsed time since the first sample plus one interval. For example, one sample taking 7 ms
    // at a 100 ms interval gives 107 ms.
    const TimeDelta duration = (NowTicks() - collection->profile_start_time) + interval;
    collection->sampler->profile_builder()->OnProfileCompleted(duration, interval);
    // The event pointer is read before the collection and its sampler are destroyed. Signaling
    // after that lets the profiler's destructor return only once the sampler is gone.
    WaitableEvent* const inactive = collection->profiling_inactive;
    collection.reset();
    inactive->Signal();
    ScheduleShutdownIfIdle();
  }

  // Completion comes through the sampler's Stop callback. An ID already completed is ignored, and
  // the profiler's event is already signaled then.
  void RemoveCollectionTask(int32_t profiler_id) {
    auto found = active_collections_.find(profiler_id);
    if (found == active_collections_.end())
      return;
    found->second->finished = true;
    found->second->sampler->Stop(BindOnce(&SamplingThread::CompleteCollection, this, profiler_id));
  }

  void AddProfileMetadataTask(const MetadataRecord& record) {
    for (const auto& [id, collection] : active_collections_) {
      // A record without a thread ID goes to every collection; one with an ID goes only to
      // collections sampling that thread.
      if (!record.thread_id || *record.thread_id == collection->thread_id)
        collection->sampler->profile_builder()->AddProfileMetadata(record);
    }
  }

  // Runs after each completion, but schedules a shutdown only when no collection remains. It
  // snapshots the counter for ShutdownTask to compare later.
  void ScheduleShutdownIfIdle() {
    if (!active_collections_.empty())
      return;
    lumetra::ScopedTraceEvent trace(
        kProfilerCategory, "StackSamplingProfiler::SamplingThread::ScheduleShutdownIfIdle");
    int add_events = 0;
    {
      AutoLock hold(lock_);
      add_events = add_events_;
      last_shutdown_delay_ = kSamplingThreadIdleShutdownDelay;
    }
    SingleThreadTaskRunner::GetCurrentDefault()->PostDelayedTask(
        SamplingLocation("ScheduleShutdownIfIdle"),
        BindOnce(&SamplingThread::ShutdownTask, this, add_events),
        kSamplingThreadIdleShutdownDelay);
  }

  // Dropping task_runner_ makes Remove and metadata drop their work. It also makes the next Add
  // join this thread in GetTaskRunnerForAdd before starting a new one.
  void ShutdownTask(int add_events) {
    AutoLock hold(lock_);
    if (add_events != add_events_)
      return;  // Something was added since the shutdown was scheduled.
    lumetra::ScopedTraceEvent trace(kProfilerCategory,
                                    "StackSamplingProfiler::SamplingThread::ShutdownTask");
    thread_->StopSoon();
    thread_state_ = ThreadState::kExiting;
    task_runner_ = nullptr;
    stack_buffer_.reset();
  }

  std::atomic<const TickClock*> clock_;
  // On the sampling thread only.
  std::map<int32_t, std::unique_ptr<SamplingCollection>> active_collections_;

  Lock lock_;
  ThreadState thread_state_ = ThreadState::kNotStarted;
  ScopedRefPtr<SingleThreadTaskRunner> task_runner_;
  // Bumped twice per Add: once by the caller and once on the sampling thread. A shutdown proceeds
  // only if it still holds the value seen when the shutdown was scheduled.
  int add_events_ = 0;
  TimeDelta last_shutdown_delay_;
  // Made and replaced under the lock before the thread starts; used on the thread.
  std::unique_ptr<profiler_internal::SamplingThreadLoop> thread_;
  // Shared by every collection's samples and released at shutdown.
  std::unique_ptr<StackBuffer> stack_buffer_;
};

StackSamplingProfiler::StackSamplingProfiler(PlatformThreadId thread_id,
                                             const SamplingParams& params,
                                             std::unique_ptr<StackSampler> sampler)
    : thread_id_(thread_id), params_(params), sampler_(std::move(sampler)) {
  // The next sample time divides by the interval.
  CHECK(params_.sampling_interval.is_positive());
}

// Logs Stop with profiler ID -1 for a profiler that never started. The event starts signaled, so
// such a profiler returns from the wait at once.
StackSamplingProfiler::~StackSamplingProfiler() {
  lumetra::ScopedTraceEvent trace(kProfilerCategory,
                                  "StackSamplingProfiler::~StackSamplingProfiler");
  TraceProfilerInstant("StackSamplingProfiler::Stop", profiler_id_);
  if (profiler_id_ != -1)
    SamplingThread::GetInstance()->Remove(profiler_id_);
  profiler_id_ = -1;
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
        SamplingLocation("~StackSamplingProfiler"));
    profiling_inactive_.Wait();
  }
  // Still holds a sampler only if Start never ran.
  sampler_.reset();
}

void StackSamplingProfiler::Start() {
  lumetra::ScopedTraceEvent trace(kProfilerCategory, "StackSamplingProfiler::Start");
  // sampler_ is null when none was given or after an earlier Start moved it away, so a second
  // Start returns here.
  if (!sampler_)
    return;
  if (!profiling_inactive_.IsSignaled()) {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(SamplingLocation("Start"));
    profiling_inactive_.Wait();
  }
  // Unsignaled from here until CompleteCollection signals it, which is what the destructor waits
  // for.
  profiling_inactive_.Reset();

  auto collection = std::make_unique<SamplingCollection>();
  collection->profiler_id = g_next_profiler_id.fetch_add(1);
  collection->thread_id = thread_id_;
  collection->params = params_;
  collection->profiling_inactive = &profiling_inactive_;
  // Ownership passes to the collection, which the sampling thread frees on completion.
  collection->sampler = std::move(sampler_);
  profiler_id_ = SamplingThread::GetInstance()->Add(std::move(collection));
  TraceProfilerInstant("StackSamplingProfiler::Started", profiler_id_);
}

// static
void StackSamplingProfiler::AddProfileMetadata(const MetadataRecord& record) {
  SamplingThread::GetInstance()->AddProfileMetadata(record);
}

// static
TimeTicks StackSamplingProfiler::GetNextSampleTime(TimeTicks scheduled, TimeDelta interval,
                                                   TimeTicks now) {
  // Interval 10 ms on time gives needed = 5 ms, which rounds up to 1 interval. 6 ms late gives 11
  // ms, which is 1 interval remainder 1 ms, so 2 intervals. 3 ms early gives 2 ms, so 1 interval.
  const TimeDelta needed = (now + interval / 2) - scheduled;
  const int64_t step = interval.InMicroseconds();
  const int64_t span = needed.InMicroseconds();
  // Whole intervals, rounded up; saturating where the span is infinite.
  int64_t intervals = 0;
  // Infinite spans saturate instead of dividing.
  if (needed.is_max()) {
    intervals = std::numeric_limits<int64_t>::max();
  } else if (needed.is_min()) {
    intervals = std::numeric_limits<int64_t>::min();
  } else {
    intervals = span / step;
    // Division truncates toward zero, so a negative span is already rounded up. For example, 6 ms
    // early gives -1 ms, hence 0 intervals and `scheduled` itself.
    if (span % step > 0)
      ++intervals;
  }
  return scheduled + interval * intervals;
}

// static
void StackSamplingProfiler::TestPeer::SetClock(const TickClock* clock) {
  // Each TestPeer call forwards to the singleton, creating it if needed but not its thread.
  SamplingThread::GetInstance()->SetClock(clock);
}

// static
bool StackSamplingProfiler::TestPeer::ShutdownAssumingIdle(bool simulate_intervening_add) {
  return SamplingThread::GetInstance()->ShutdownAssumingIdle(simulate_intervening_add);
}

// static
int StackSamplingProfiler::TestPeer::GetState() {
  // The int matches the ThreadState values 0, 1 and 2.
  return static_cast<int>(SamplingThread::GetInstance()->state());
}

// static
PlatformThreadId StackSamplingProfiler::TestPeer::GetSamplingThreadId() {
  return SamplingThread::GetInstance()->thread_id();
}

// static
const StackBuffer* StackSamplingProfiler::TestPeer::GetStackBuffer() {
  return SamplingThread::GetInstance()->stack_buffer();
}

// static
TimeDelta StackSamplingProfiler::TestPeer::GetLastShutdownDelay() {
  return SamplingThread::GetInstance()->last_shutdown_delay();
}

}  // namespace base
