#include "base/task/thread_pool.h"

#include <atomic>

#include "base/immediate_crash.h"
#include "base/task/task_runner.h"

namespace base {
namespace {

std::atomic<ThreadPoolInstance*> g_pool{nullptr};

}  // namespace

// static
ThreadPoolInstance* ThreadPoolInstance::Get() {
  return g_pool.load(std::memory_order_acquire);
}

// static
void ThreadPoolInstance::Set(ThreadPoolInstance* pool) {
  g_pool.store(pool, std::memory_order_release);
}

// static
bool ThreadPool::PostTaskAndReply(const Location& from_here, const TaskTraits& traits,
                                  OnceClosure task, OnceClosure reply) {
  ThreadPoolInstance* pool = ThreadPoolInstance::Get();
  if (!pool)
    return false;
  if (!SequencedTaskRunner::HasCurrentDefault())
    ImmediateCrash();  // The reply would have nowhere to go.
  ScopedRefPtr<SequencedTaskRunner> origin = SequencedTaskRunner::GetCurrentDefault();
  return pool->PostTask(
      from_here, traits,
      BindOnce(
          [](OnceClosure task, OnceClosure reply, ScopedRefPtr<SequencedTaskRunner> origin,
             Location from_here) {
            std::move(task).Run();
            origin->PostTask(from_here, std::move(reply));
          },
          std::move(task), std::move(reply), std::move(origin), from_here));
}

}  // namespace base
