// ObjectWatcher: runs a callback once when a kernel object (an event, a process) becomes
// signaled, using a wait of the system thread pool. `StopWatching` cancels the wait and, when
// the callback is already running on the pool, blocks until it has finished, so that after it
// returns the callback never runs. The destructor stops watching.
//
//   base::ObjectWatcher watcher;
//   watcher.StartWatchingOnce(event, base::BindOnce(&OnChanged));
//
// Thread-safety: start, stop and destroy on one thread; the callback runs on a pool thread.

#ifndef BASE_WIN_OBJECT_WATCHER_H_
#define BASE_WIN_OBJECT_WATCHER_H_

#include <windows.h>

#include "base/callback.h"
#include "base/location.h"

namespace base {

class ObjectWatcher {
 public:
  ObjectWatcher();
  ObjectWatcher(const ObjectWatcher&) = delete;
  ObjectWatcher& operator=(const ObjectWatcher&) = delete;
  ~ObjectWatcher();

  // Starts a wait on `object` that runs `callback` once, on a thread-pool thread, when the
  // object is signaled. False when a watch is already running or the wait failed to start.
  bool StartWatchingOnce(HANDLE object, OnceClosure callback,
                         const Location& from_here = Location::Current());
  // Cancels the watch, waiting for a callback that is running. True when a watch was stopped;
  // false when none was running or the wait could not be cancelled (the state is then kept).
  bool StopWatching();
  bool IsWatching() const { return wait_object_ != nullptr; }
  HANDLE GetWatchedObject() const { return object_; }

 private:
  static void CALLBACK DoneWaiting(void* context, BOOLEAN timed_out);

  Location location_;
  OnceClosure callback_;
  HANDLE object_ = nullptr;
  HANDLE wait_object_ = nullptr;
  bool run_once_ = true;
};

}  // namespace base

#endif  // BASE_WIN_OBJECT_WATCHER_H_
