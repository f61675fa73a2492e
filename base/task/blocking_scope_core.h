// The task-scheduling side of a blocking-call scope: each thread keeps a chain of the blocking
// scopes open on it, and a thread-pool worker (or thread controller) can install a
// `BlockingObserver` to learn when its thread starts and stops blocking, so that the pool can
// compensate. Threads without an observer only keep the chain.
//
// Thread-safety: everything here is per thread; scopes nest strictly on their own thread.

#ifndef BASE_TASK_BLOCKING_SCOPE_CORE_H_
#define BASE_TASK_BLOCKING_SCOPE_CORE_H_

#include "base/threading/blocking_type.h"

namespace base {

// Told about the blocking stretches of the thread it is installed on.
class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;
  // The outermost blocking scope of the thread opened with `type`.
  virtual void BlockingStarted(BlockingType type) = 0;
  // A may-block stretch became a will-block one (a will-block scope nested inside it).
  virtual void BlockingTypeUpgraded() = 0;
  // The outermost blocking scope closed.
  virtual void BlockingEnded() = 0;
};

// Installs `observer` for the calling thread (null removes it). The observer must outlive
// every blocking scope opened on the thread while it is installed.
void SetBlockingObserverForCurrentThread(BlockingObserver* observer);
BlockingObserver* GetBlockingObserverForCurrentThread();

class BlockingScopeCore {
 public:
  // Links the scope as the thread's innermost one and tells the observer, if any.
  BlockingScopeCore(BlockingType type, bool waits_on_base_sync_primitives);
  BlockingScopeCore(const BlockingScopeCore&) = delete;
  BlockingScopeCore& operator=(const BlockingScopeCore&) = delete;
  // Restores the enclosing scope; the thread's last error is kept across the observer call.
  ~BlockingScopeCore();

  // True when this scope or an enclosing one is will-block.
  bool is_will_block() const { return is_will_block_; }
  bool waits_on_base_sync_primitives() const { return waits_on_base_sync_primitives_; }
  const BlockingScopeCore* previous_scope() const { return previous_scope_; }

  // The innermost blocking scope open on the calling thread, or null.
  static const BlockingScopeCore* CurrentScope();

 private:
  BlockingObserver* observer_;
  BlockingScopeCore* previous_scope_;
  bool is_will_block_;
  const bool waits_on_base_sync_primitives_;
};

}  // namespace base

#endif  // BASE_TASK_BLOCKING_SCOPE_CORE_H_
