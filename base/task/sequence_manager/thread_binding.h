// ThreadBinding: the record of the thread a sequence manager and its task queues are bound to.
// The thread controller creates it; the manager, its wake-up queues, its work deduplicator and
// every task-queue runner hold counted references to it.
//
// A task of the sequence may also run synchronously on a posting thread (a queue runner's
// RunOrPostTask); while it does, the binding records that thread, and any main-thread access
// from another thread ends the process.
//
// Thread-safety: IsBoundToCurrentThread, CheckValidSequence and the synchronous-run bracket
// may be called from any thread; BindToCurrentThread once, on the thread being bound.

#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_BINDING_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_BINDING_H_

#include <stdint.h>

#include <atomic>

#include "base/scoped_refptr.h"
#include "base/sequence_token.h"

namespace base::sequence_manager::internal {

class ThreadBinding : public RefCountedThreadSafe<ThreadBinding> {
 public:
  ThreadBinding() = default;
  ThreadBinding(const ThreadBinding&) = delete;
  ThreadBinding& operator=(const ThreadBinding&) = delete;

  // Records the calling thread and its current sequence token.
  void BindToCurrentThread();

  // Whether the calling thread is the bound thread. Ends the process when it is while another
  // thread runs one of the sequence's tasks synchronously.
  bool IsBoundToCurrentThread() const;
  // Ends the process when another thread than the caller runs a task synchronously.
  void CheckValidSequence() const;

  // Brackets a synchronous run on the calling thread; nesting or a mismatched end ends the
  // process.
  void BeginSynchronousRun();
  void EndSynchronousRun();

  // 0 while unbound.
  int32_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }
  // The bound thread's sequence token; invalid while unbound.
  SequenceToken sequence_token() const { return sequence_token_; }

 private:
  friend class RefCountedThreadSafe<ThreadBinding>;
  ~ThreadBinding() = default;

  std::atomic<int32_t> thread_id_{0};
  std::atomic<int32_t> sync_runner_thread_id_{0};
  SequenceToken sequence_token_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_BINDING_H_
