// ObjectWatcher: runs a callback once when a kernel object (an event, a process) becomes
// signaled, using a wait of the system thread pool. Started on a thread that runs a sequenced
// task runner, the callback is posted back to that sequence; otherwise it runs on the pool
// thread that saw the signal. `StopWatching` cancels the wait and, when the pool is already
// handling the signal, blocks until it has finished; a callback posted to the sequence but not
// yet run is dropped. So once `StopWatching` returns, the callback never runs. The destructor
// stops watching.
//
//   base::ObjectWatcher watcher;
//   watcher.StartWatchingOnce(event, base::BindOnce(&OnChanged));
//
// Thread-safety: start, stop and destroy on one thread (the watching sequence).

#ifndef BASE_WIN_OBJECT_WATCHER_H_
#define BASE_WIN_OBJECT_WATCHER_H_

#include <windows.h>

#include "base/callback.h"
#include "base/location.h"
#include "base/scoped_refptr.h"
#include "base/task/task_runner.h"
#include "base/weak_ptr.h"

namespace base {

class ObjectWatcher {
 public:
  ObjectWatcher();
  ObjectWatcher(const ObjectWatcher&) = delete;
  ObjectWatcher& operator=(const ObjectWatcher&) = delete;
  ~ObjectWatcher();

  // Starts a wait on `object` that runs `callback` once when the object is signaled. False
  // when a watch is already running or the wait failed to start.
  bool StartWatchingOnce(HANDLE object, OnceClosure callback,
                         const Location& from_here = Location::Current());
  // Cancels the watch, waiting for the pool's handling of a signal that is under way. True
  // when a watch was stopped; false when none was running or the wait could not be cancelled
  // (the state is then kept).
  bool StopWatching();
  bool IsWatching() const { return wait_object_ != nullptr; }
  HANDLE GetWatchedObject() const { return object_; }

 private:
  // Runs on the pool thread that saw the signal.
  static void CALLBACK DoneWaiting(void* context, BOOLEAN timed_out);
  // Runs the callback, once.
  void Signal();

  Location location_;
  OnceClosure callback_;
  HANDLE object_ = nullptr;
  HANDLE wait_object_ = nullptr;
  // The sequence to run the callback on; null: the pool thread runs it.
  ScopedRefPtr<SequencedTaskRunner> task_runner_;
  // The task posted to `task_runner_` on a signal: `Signal` through a weak pointer, made on
  // the watching sequence when the watch starts.
  OnceClosure signal_task_;
  bool run_once_ = true;
  WeakPtrFactory<ObjectWatcher> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_WIN_OBJECT_WATCHER_H_
