// StackSamplingProfiler: records a profile of one thread by sampling its stack at a fixed
// interval for a fixed number of samples. All sampling of the process runs on one shared
// thread ("StackSamplingProfiler"), which holds every running collection, schedules each
// collection's samples as delayed tasks on the interval grid, and ends itself after a minute
// without work. Samples, metadata and the profile's end go to the profile builder of the
// profiler's StackSampler.
//
//   StackSamplingProfiler profiler(thread_id, {TimeDelta(), 300,
//                                              TimeDelta::FromMilliseconds(100)},
//                                  StackSampler::Create(thread_id, unwinders, &builder));
//   profiler.Start();
//   ...  // the destructor stops the collection and waits until it has finished
//
// Thread-safety: Start, the destructor and AddProfileMetadata may be called from any thread;
// a profiler's Start and destruction belong to one thread.

#ifndef BASE_PROFILER_STACK_SAMPLING_PROFILER_H_
#define BASE_PROFILER_STACK_SAMPLING_PROFILER_H_

#include <stdint.h>

#include <memory>

#include "base/profiler/metadata_recorder.h"
#include "base/profiler/stack_sampler.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base {

class StackSamplingProfiler {
 public:
  struct SamplingParams {
    TimeDelta initial_delay;
    int32_t samples_per_profile = 300;
    // Must be positive.
    TimeDelta sampling_interval = TimeDelta::FromMilliseconds(100);
  };

  // Profiles `thread_id` with `sampler` (null: Start does nothing). A non-positive interval
  // ends the process.
  StackSamplingProfiler(PlatformThreadId thread_id, const SamplingParams& params,
                        std::unique_ptr<StackSampler> sampler);
  StackSamplingProfiler(const StackSamplingProfiler&) = delete;
  StackSamplingProfiler& operator=(const StackSamplingProfiler&) = delete;
  // Stops a running collection and waits until it has finished.
  ~StackSamplingProfiler();

  // Starts the collection on the sampling thread; later calls do nothing.
  void Start();

  // Hands `record` to the builders of the running collections: all of them, or only those
  // sampling `record.thread_id` when it is set.
  static void AddProfileMetadata(const MetadataRecord& record);

  // The time of the sample after the one scheduled at `scheduled`, taken at `now`: the first
  // grid time (scheduled + k × interval) at least half an interval after `now`.
  static TimeTicks GetNextSampleTime(TimeTicks scheduled, TimeDelta interval, TimeTicks now);

  // Test access to the sampling thread.
  class TestPeer {
   public:
    // The clock the sampling thread reads (null: the default clock).
    static void SetClock(const TickClock* clock);
    // Runs the idle shutdown on the sampling thread now, as if its 60-second wait had ended;
    // with `simulate_intervening_add`, as if a collection had been added meanwhile. Returns
    // once it has run; false when no thread runs.
    static bool ShutdownAssumingIdle(bool simulate_intervening_add);
    // The sampling thread's state: 0 not started, 1 running, 2 exiting.
    static int GetState();
    // The running sampling thread's id (0 when none) and its stack buffer.
    static PlatformThreadId GetSamplingThreadId();
    static const StackBuffer* GetStackBuffer();
    // The delay of the last idle shutdown the sampling thread scheduled.
    static TimeDelta GetLastShutdownDelay();
  };

 private:
  class SamplingThread;

  const PlatformThreadId thread_id_;
  const SamplingParams params_;
  std::unique_ptr<StackSampler> sampler_;
  // Signaled while no collection of this profiler runs.
  WaitableEvent profiling_inactive_{WaitableEvent::ResetPolicy::kManual,
                                    WaitableEvent::InitialState::kSignaled};
  int32_t profiler_id_ = -1;
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_SAMPLING_PROFILER_H_
