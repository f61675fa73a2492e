// DeferredPostingScope: marks a stretch of code on a thread during which postings routed
// through DeferredPostingScope::PostOrDefer are held back; the outermost scope posts them, in
// order, when it closes. Used where posting at once could deadlock (e.g. while the sequence
// manager's thread waits for a synchronous run to end).
//
// Thread-safety: scopes are per thread and nest strictly.

#ifndef BASE_TASK_COMMON_DEFERRED_POSTING_SCOPE_H_
#define BASE_TASK_COMMON_DEFERRED_POSTING_SCOPE_H_

#include <vector>

#include "base/callback.h"
#include "base/location.h"
#include "base/scoped_refptr.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base::internal {

class DeferredPostingScope {
 public:
  DeferredPostingScope();
  DeferredPostingScope(const DeferredPostingScope&) = delete;
  DeferredPostingScope& operator=(const DeferredPostingScope&) = delete;
  // The outermost scope posts what it holds, in the order it was deferred.
  ~DeferredPostingScope();

  // Holds the posting in the thread's open scope (true), or, with none open, posts it at once
  // and returns the post's result.
  static bool PostOrDefer(ScopedRefPtr<TaskRunner> task_runner, const Location& from_here,
                          OnceClosure task, TimeDelta delay);

 private:
  struct Deferred {
    ScopedRefPtr<TaskRunner> task_runner;
    Location from_here;
    OnceClosure task;
    TimeDelta delay;
  };

  std::vector<Deferred> deferred_;
  bool outermost_ = false;
};

}  // namespace base::internal

#endif  // BASE_TASK_COMMON_DEFERRED_POSTING_SCOPE_H_
