// StackSampler: takes the samples of one thread for a profile. Each sample suspends the
// thread, copies its stack and registers into a buffer (StackCopierSuspend), resumes it at
// once, walks the copy with the creator's unwinders and hands the frames to the profile
// builder. Once a thread-pool sequence has answered, the walk of each sample moves there (on
// a clone of the copy), so the sampling thread is free for the next sample.
//
//   auto sampler = StackSampler::Create(thread_id, std::move(unwinders_factory), &builder);
//   sampler->Initialize();                                       // sampling thread, once
//   sampler->RecordStackFrames(buffer, thread_id, DoNothing());  // each sample
//
// Thread-safety: every function is called on the sampling thread, which must have a current
// default sequence (replies of the unwinding sequence come back to it).

#ifndef BASE_PROFILER_STACK_SAMPLER_H_
#define BASE_PROFILER_STACK_SAMPLER_H_

#include <deque>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/profiler/module_cache.h"
#include "base/profiler/profile_builder.h"
#include "base/profiler/stack_copier.h"
#include "base/scoped_refptr.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/weak_ptr.h"

namespace base {

// What a walk on the unwinding sequence needs; shared with the walks in flight, so that the
// unwinders outlive them. The builder and its module cache are borrowed.
struct StackSamplerUnwindData {
  ProfileBuilder* profile_builder = nullptr;
  ModuleCache* module_cache = nullptr;
  std::deque<std::unique_ptr<Unwinder>> unwinders;
};

class StackSampler {
 public:
  using UnwindersFactory = OnceCallback<std::vector<std::unique_ptr<Unwinder>>()>;

  // Runs before each stack walk (tests).
  class TestDelegate {
   public:
    virtual ~TestDelegate() = default;
    virtual void OnPreStackWalk() = 0;
  };

  // A sampler of `thread_id` with the Windows suspending copier; null when the thread cannot
  // be opened for sampling.
  static std::unique_ptr<StackSampler> Create(PlatformThreadId thread_id,
                                              UnwindersFactory unwinders_factory,
                                              ProfileBuilder* profile_builder,
                                              RepeatingClosure record_sample_callback = {},
                                              TestDelegate* test_delegate = nullptr);

  StackSampler(std::unique_ptr<StackCopierSuspend> stack_copier, UnwindersFactory unwinders_factory,
               ProfileBuilder* profile_builder, RepeatingClosure record_sample_callback = {},
               TestDelegate* test_delegate = nullptr);
  StackSampler(const StackSampler&) = delete;
  StackSampler& operator=(const StackSampler&) = delete;
  ~StackSampler();

  // Makes the unwinders (the factory's last one is asked first), gives them the module cache
  // and asks the thread pool for the unwinding sequence. Once.
  void Initialize();

  // Takes one sample of `thread_id` through `stack_buffer`; `done` runs once the builder has
  // the sample, which may be after this returns.
  void RecordStackFrames(StackBuffer* stack_buffer, PlatformThreadId thread_id, OnceClosure done);

  // Runs `done` once every walk already posted has finished (at once when none can be).
  void Stop(OnceClosure done);

  ProfileBuilder* profile_builder() const { return unwind_data_->profile_builder; }
  bool is_initialized() const { return was_initialized_; }
  bool thread_pool_ready() const { return thread_pool_ready_; }

 private:
  void OnThreadPoolReady() { thread_pool_ready_ = true; }

  const std::unique_ptr<StackCopierSuspend> stack_copier_;
  UnwindersFactory unwinders_factory_;
  const RepeatingClosure record_sample_callback_;
  TestDelegate* const test_delegate_;
  ScopedRefPtr<SequencedTaskRunner> unwinding_task_runner_;
  const std::shared_ptr<StackSamplerUnwindData> unwind_data_;
  bool was_initialized_ = false;
  bool thread_pool_ready_ = false;
  WeakPtrFactory<StackSampler> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_SAMPLER_H_
