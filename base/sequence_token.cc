/*
 * Hands out sequence and task tokens from two process-wide atomic counters, and keeps the thread's
 * current tokens and flags in thread-local variables, with -1 meaning none. TaskScope's
 * constructor saves the current values and installs a fresh task token together with the given
 * sequence; its destructor writes the saved values back, so nested scopes restore each other's
 * state as they close.
 */
#include "base/sequence_token.h"

#include <atomic>

namespace base {

namespace {

// Relaxed fetch_add still gives each caller a distinct value, starting from 0.
std::atomic<int32_t> g_sequence_token_generator{0};
std::atomic<int32_t> g_task_token_generator{0};

thread_local int32_t g_current_sequence_token = -1;
thread_local int32_t g_current_task_token = -1;
thread_local bool g_current_is_thread_bound = false;
thread_local bool g_current_is_single_threaded = false;

int32_t NextSequenceToken() {
  return g_sequence_token_generator.fetch_add(1, std::memory_order_relaxed);
}

int32_t SavedSequenceToken() {
  // A thread that had no sequence keeps a valid one after the scope.
  if (g_current_sequence_token == -1)
    g_current_sequence_token = NextSequenceToken();
  return g_current_sequence_token;
}

}  // namespace

SequenceToken SequenceToken::Create() {
  return SequenceToken(NextSequenceToken());
}

// The token is assigned lazily, so repeated calls on a thread outside any scope return the same
// value.
SequenceToken SequenceToken::GetForCurrentThread() {
  if (g_current_sequence_token == -1)
    g_current_sequence_token = NextSequenceToken();
  return SequenceToken(g_current_sequence_token);
}

TaskToken TaskToken::Create() {
  return TaskToken(g_task_token_generator.fetch_add(1, std::memory_order_relaxed));
}

TaskToken TaskToken::GetForCurrentThread() {
  return TaskToken(g_current_task_token);
}

TaskScope::TaskScope(SequenceToken sequence_token, bool is_thread_bound, bool is_single_threaded)
    : previous_task_token_(g_current_task_token),
      previous_sequence_token_(SavedSequenceToken()),
      previous_is_thread_bound_(g_current_is_thread_bound),
      previous_is_single_threaded_(g_current_is_single_threaded) {
  // Every scope gets a new task token, even when the same sequence token is passed again.
  g_current_task_token = TaskToken::Create().ToInternalValue();
  g_current_sequence_token = sequence_token.ToInternalValue();
  g_current_is_thread_bound = is_thread_bound;
  g_current_is_single_threaded = is_single_threaded;
}

TaskScope::~TaskScope() {
  g_current_task_token = previous_task_token_;
  g_current_sequence_token = previous_sequence_token_;
  g_current_is_thread_bound = previous_is_thread_bound_;
  g_current_is_single_threaded = previous_is_single_threaded_;
}

bool TaskScope::CurrentIsThreadBound() {
  return g_current_is_thread_bound;
}

bool TaskScope::CurrentIsSingleThreaded() {
  return g_current_is_single_threaded;
}

}  // namespace base
