#include "base/win/object_watcher.h"

#include <utility>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_restrictions.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {

ObjectWatcher::ObjectWatcher() = default;

ObjectWatcher::~ObjectWatcher() {
  StopWatching();
}

bool ObjectWatcher::StartWatchingOnce(HANDLE object, OnceClosure callback,
                                      const Location& from_here) {
  if (wait_object_ || callback.is_null())
    return false;
  location_ = from_here;
  callback_ = std::move(callback);
  object_ = object;
  run_once_ = true;
  if (SequencedTaskRunner::HasCurrentDefault()) {
    task_runner_ = SequencedTaskRunner::GetCurrentDefault();
    signal_task_ = BindOnce(&ObjectWatcher::Signal, weak_factory_.GetWeakPtr());
  }
  if (!::RegisterWaitForSingleObject(&wait_object_, object, &ObjectWatcher::DoneWaiting, this,
                                     INFINITE, WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
    wait_object_ = nullptr;
    object_ = nullptr;
    callback_ = OnceClosure();
    signal_task_ = OnceClosure();
    task_runner_.reset();
    location_ = Location();
    return false;
  }
  return true;
}

bool ObjectWatcher::StopWatching() {
  if (!wait_object_)
    return false;

  bool stopped;
  {
    // Waiting here for the pool's handling of a signal is expected, not a hang.
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow_wait(
        Location("StopWatching", __FILE__, __LINE__));
    lumetra::ScopedTraceEvent trace(lumetra::kCategoryBase, "UnregisterWaitEx");
    WaitableEvent done(WaitableEvent::ResetPolicy::kManual,
                       WaitableEvent::InitialState::kNotSignaled);
    stopped =
        ::UnregisterWaitEx(wait_object_, done.handle()) || ::GetLastError() == ERROR_IO_PENDING;
    if (stopped)
      done.Wait();
  }
  if (!stopped)
    return false;

  callback_ = OnceClosure();
  signal_task_ = OnceClosure();
  location_ = Location();
  object_ = nullptr;
  wait_object_ = nullptr;
  task_runner_.reset();
  run_once_ = true;
  // A signal already posted to the sequence finds its weak pointer invalid and does nothing.
  weak_factory_.InvalidateWeakPtrs();
  return true;
}

// static
void CALLBACK ObjectWatcher::DoneWaiting(void* context, BOOLEAN) {
  ObjectWatcher* self = static_cast<ObjectWatcher*>(context);
  // StopWatching waits for this call to return before it clears the watcher, and the wait
  // fires once, so the fields read here are not changed meanwhile.
  if (self->task_runner_) {
    self->task_runner_->PostTask(self->location_, std::move(self->signal_task_));
  } else {
    self->Signal();
  }
}

void ObjectWatcher::Signal() {
  OnceClosure callback = std::move(callback_);
  if (!callback.is_null())
    std::move(callback).Run();
}

}  // namespace base
