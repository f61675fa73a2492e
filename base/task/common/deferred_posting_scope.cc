/*
 * Tracks each thread's outermost open scope in a thread-local pointer. PostOrDefer appends to that
 * scope when there is one, and the scope's destructor posts the held tasks in order. Nested scopes
 * never become the thread's scope, so their lists stay empty.
 */
#include "base/task/common/deferred_posting_scope.h"

namespace base::internal {

namespace {
thread_local DeferredPostingScope* g_outermost_scope = nullptr;
}  // namespace

DeferredPostingScope::DeferredPostingScope() {
  if (!g_outermost_scope) {
    g_outermost_scope = this;
    outermost_ = true;
  }
}

DeferredPostingScope::~DeferredPostingScope() {
  if (outermost_) {
    // Cleared before posting, so the thread has no open scope by the time the held postings go
    // out.
    g_outermost_scope = nullptr;
    for (Deferred& posting : deferred_)
      posting.task_runner->PostDelayedTask(posting.from_here, std::move(posting.task),
                                           posting.delay);
  }
  while (!deferred_.empty())
    deferred_.pop_back();
}

// static
bool DeferredPostingScope::PostOrDefer(ScopedRefPtr<TaskRunner> task_runner,
                                       const Location& from_here, OnceClosure task,
                                       TimeDelta delay) {
  if (DeferredPostingScope* scope = g_outermost_scope) {
    scope->deferred_.push_back(Deferred{std::move(task_runner), from_here, std::move(task), delay});
    return true;
  }
  return task_runner->PostDelayedTask(from_here, std::move(task), delay);
}

}  // namespace base::internal
