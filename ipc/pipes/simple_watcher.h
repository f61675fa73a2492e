// File: ipc/pipes/simple_watcher.h
// SimpleWatcher watches one portal with one trap and turns the trap's events into tasks on
// its sequence: the ready callback runs there with the event's result and the portal's
// signals. With the automatic arming policy the watcher re-arms after every notification, so
// a condition that still holds is reported again; with the manual policy the client calls
// ArmOrNotify itself. A failed-precondition notification (the signals can never be met)
// never re-arms by itself, and a cancellation (the portal was closed) ends the watch.
//
//   SimpleWatcher watcher("MyReader", SimpleWatcher::ArmingPolicy::kAutomatic);
//   watcher.Watch(portal, kDoviSignalReadable, base::BindRepeating(&OnReadable));
//
// WatcherNestingObserver re-arms the watchers of connectors that are dispatching when a
// nested run loop starts, so that a message waiting for them is not stuck behind the outer
// dispatch.
//
// Thread-safety: a watcher is used on its own sequence only; trap events reach it by posted
// tasks. Needs the layer's entry points (dovi::core::Init).
#ifndef IPC_PIPES_SIMPLE_WATCHER_H_
#define IPC_PIPES_SIMPLE_WATCHER_H_

#include <cstdint>

#include "base/callback.h"
#include "base/message_loop/run_loop.h"
#include "base/scoped_refptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/weak_ptr.h"
#include "ipc/node/driver.h"
#include "ipc/pipes/trap.h"

namespace dovi {

struct DoviSignalsState {
  uint32_t satisfied_signals = 0;
  uint32_t satisfiable_signals = 0;
};

class SimpleWatcher {
 public:
  enum class ArmingPolicy : uint32_t { kAutomatic = 0, kManual = 1 };
  using ReadyCallback = base::RepeatingCallback<void(uint32_t result, const DoviSignalsState&)>;

  // `handler_tag` (a permanent string) names the code that uses the watcher; posted
  // notifications carry it as their IPC context. `runner` defaults to the current sequence's.
  SimpleWatcher(const char* handler_tag, ArmingPolicy policy,
                base::ScopedRefPtr<base::SequencedTaskRunner> runner = nullptr);
  SimpleWatcher(const SimpleWatcher&) = delete;
  SimpleWatcher& operator=(const SimpleWatcher&) = delete;
  // Cancels the watch.
  ~SimpleWatcher();

  // Starts watching `portal` for `signals`; with the automatic policy the trap is armed at
  // once. The trap's creation or trigger errors are returned; 9 when already watching.
  pexa::Result Watch(uint64_t portal, uint32_t signals, ReadyCallback callback);
  // Stops watching; no notification of the old watch runs afterwards.
  void Cancel();
  // Arms the trap, or posts a ready notification when the condition is already met.
  void ArmOrNotify();

  bool IsWatching() const { return static_cast<bool>(context_); }
  base::WeakPtr<SimpleWatcher> AsWeakPtr() { return weak_factory_.GetWeakPtr(); }
  uint64_t portal() const { return portal_; }
  int32_t watch_id_for_testing() const { return watch_id_; }

 private:
  class Context;

  void OnHandleReady(int32_t watch_id, uint32_t result, DoviSignalsState state);

  const ArmingPolicy arming_policy_;
  base::ScopedRefPtr<base::SequencedTaskRunner> task_runner_;
  uint64_t trap_ = 0;
  base::ScopedRefPtr<Context> context_;
  uint64_t portal_ = 0;
  int32_t watch_id_ = 0;
  ReadyCallback callback_;
  const char* const handler_tag_;
  base::WeakPtrFactory<SimpleWatcher> weak_factory_{this};
};

// A connector's record of one dispatch in progress; trackers of nested dispatches form a
// chain from the innermost outward.
class WatcherDispatchTracker {
 public:
  // Makes this tracker the innermost one of the thread while it lives.
  explicit WatcherDispatchTracker(base::WeakPtr<SimpleWatcher> watcher);
  WatcherDispatchTracker(const WatcherDispatchTracker&) = delete;
  WatcherDispatchTracker& operator=(const WatcherDispatchTracker&) = delete;
  ~WatcherDispatchTracker();

  static WatcherDispatchTracker* Innermost();
  WatcherDispatchTracker* outer() const { return outer_; }
  SimpleWatcher* watcher() const { return watcher_.get(); }

 private:
  base::WeakPtr<SimpleWatcher> watcher_;
  WatcherDispatchTracker* const outer_;
};

// Registered on a thread's run loop while dispatch trackers exist there.
class WatcherNestingObserver : public base::NestingObserver {
 public:
  // Registers with the calling thread's run loop.
  WatcherNestingObserver();
  WatcherNestingObserver(const WatcherNestingObserver&) = delete;
  WatcherNestingObserver& operator=(const WatcherNestingObserver&) = delete;
  // Leaves the thread's list of nesting observers.
  ~WatcherNestingObserver() override;

  // Re-arms the watcher of every active dispatch tracker, innermost first.
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override {}
};

}  // namespace dovi

#endif  // IPC_PIPES_SIMPLE_WATCHER_H_
