/*
 * Holds the process-wide pool pointer and routes the ThreadPool facade through it: each entry
 * loads the instance and returns false or null when none is installed. Also keeps a per-thread
 * task priority that scopes set and restore, and reports which thread types are available.
 */
#include "base/task/thread_pool.h"

#include <atomic>

#include "base/check.h"

namespace base {
namespace {

std::atomic<ThreadPoolInstance*> g_pool{nullptr};

}  // namespace

// static
ThreadPoolInstance* ThreadPoolInstance::Get() {
  // The acquire load pairs with the release store in Set, so a thread that sees the pointer also
  // sees the pool fully constructed.
  return g_pool.load(std::memory_order_acquire);
}

// static
void ThreadPoolInstance::Set(ThreadPoolInstance* pool) {
  g_pool.store(pool, std::memory_order_release);
}

// Every facade entry tests for the instance: without a pool a post is refused cleanly.

// static
bool ThreadPool::PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) {
  ThreadPoolInstance* pool = GetInstance();
  if (!pool)
    return false;
  return pool->PostDelayedTask(from_here, TaskTraits(), std::move(task), delay);
}

// static
bool ThreadPool::PostTaskAndReply(const Location& from_here, const TaskTraits& traits,
                                  OnceClosure task, OnceClosure reply) {
  ThreadPoolInstance* pool = GetInstance();
  if (!pool)
    return false;
  bool has_sequence = false;
  OnceClosure relay_task =
      internal::BindTaskAndReply(from_here, std::move(task), std::move(reply), &has_sequence);
  const bool posted = pool->PostDelayedTask(from_here, traits, std::move(relay_task), TimeDelta());
  // BindTaskAndReply sets has_sequence. An accepted post without it fails the CHECK and ends the
  // process, while a refused post returns false first.
  CHECK(!posted || has_sequence);
  return posted;
}

// static
ScopedRefPtr<SequencedTaskRunner> ThreadPool::CreateTaskRunner(const TaskTraits& traits) {
  ThreadPoolInstance* pool = GetInstance();
  if (!pool)
    return nullptr;
  return pool->CreateTaskRunner(traits);
}

ScopedDropBlockShutdownTasks::ScopedDropBlockShutdownTasks() : pool_(ThreadPoolInstance::Get()) {
  if (pool_)
    pool_->BeginDroppingBlockShutdownTasks();
}

ScopedDropBlockShutdownTasks::~ScopedDropBlockShutdownTasks() {
  if (pool_)
    pool_->EndDroppingBlockShutdownTasks();
}

namespace {
thread_local TaskPriority g_task_priority = TaskPriority::kUserBlocking;
}  // namespace

// Saves the thread's previous priority so that nested scopes unwind in order.
TaskPriorityScope::TaskPriorityScope(TaskPriority priority) : previous_(g_task_priority) {
  g_task_priority = priority;
}

TaskPriorityScope::~TaskPriorityScope() {
  g_task_priority = previous_;
}

TaskPriority CurrentThreadTaskPriority() {
  return g_task_priority;
}

// Windows can switch every thread between the background, utility and default types.
bool BackgroundThreadTypeAvailable() {
  static const bool available = true;
  return available;
}

bool UtilityThreadTypeAvailable() {
  static const bool available = true;
  return available;
}

}  // namespace base
