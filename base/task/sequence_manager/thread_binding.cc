/*
 * Keeps two atomic thread ids, where 0 means none: the thread the sequence is bound to and the
 * thread running one of its tasks synchronously. The checks compare the caller's id against these
 * and end the process on any access that breaks that split.
 */
#include "base/task/sequence_manager/thread_binding.h"

#include "base/immediate_crash.h"
#include "base/threading/platform_thread.h"

namespace base::sequence_manager::internal {

namespace {
int32_t CurrentThreadId() {
  return static_cast<int32_t>(PlatformThread::CurrentId());
}
}  // namespace

void ThreadBinding::BindToCurrentThread() {
  sequence_token_ = SequenceToken::GetForCurrentThread();
  thread_id_.store(CurrentThreadId(), std::memory_order_release);
}

// Any other thread just gets false; only the bound thread crashes during another thread's
// synchronous run.
bool ThreadBinding::IsBoundToCurrentThread() const {
  if (CurrentThreadId() != thread_id_.load(std::memory_order_acquire))
    return false;
  if (sync_runner_thread_id_.load(std::memory_order_acquire) != 0)
    ImmediateCrash();
  return true;
}

void ThreadBinding::CheckValidSequence() const {
  const int32_t runner = sync_runner_thread_id_.load(std::memory_order_acquire);
  if (runner != 0 && runner != CurrentThreadId())
    ImmediateCrash();
}

void ThreadBinding::BeginSynchronousRun() {
  int32_t expected = 0;
  // The exchange succeeds only from 0, so a second Begin from any thread crashes.
  if (!sync_runner_thread_id_.compare_exchange_strong(expected, CurrentThreadId()))
    ImmediateCrash();
}

void ThreadBinding::EndSynchronousRun() {
  int32_t expected = CurrentThreadId();
  if (!sync_runner_thread_id_.compare_exchange_strong(expected, 0))
    ImmediateCrash();
}

}  // namespace base::sequence_manager::internal
