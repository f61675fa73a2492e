/*
 * Runs one platform thread per object. `Start` calls `BeforeStart`, creates the thread with this
 * object as its delegate, and then blocks on a manual-reset event. The new thread's `ThreadMain`
 * records its id, sets its name and signals that event before running `BeforeRun` and `Run`. So
 * `tid` and the name are set by the time `Start` returns, while `Run` may still be pending. `Join`
 * works only for a started joinable thread and only once. `DelegateSimpleThread` forwards `Run` to
 * its delegate.
 */
#include "base/threading/simple_thread.h"

#include <utility>

#include "base/immediate_crash.h"

namespace base {

SimpleThread::SimpleThread(const std::string& name) : SimpleThread(name, Options()) {}

SimpleThread::SimpleThread(const std::string& name, const Options& options)
    : name_(name),
      options_(options),
      event_(WaitableEvent::ResetPolicy::kManual, WaitableEvent::InitialState::kNotSignaled) {}

SimpleThread::~SimpleThread() {
  // A joinable thread still running would use this object after its destruction.
  if (started_ && options_.joinable && !joined_)
    ImmediateCrash();
}

void SimpleThread::Start() {
  if (started_)
    ImmediateCrash();
  BeforeStart();
  // A non-joinable thread stores no handle, so `thread_` stays null and a later `Join` crashes at
  // its first check.
  const bool success = options_.joinable ? PlatformThread::Create(options_.stack_size, this,
                                                                  &thread_, options_.thread_type)
                                         : PlatformThread::CreateNonJoinableWithType(
                                               options_.stack_size, this, options_.thread_type);
  if (!success)
    ImmediateCrash();
  // `started_` is set only once creation has succeeded, so a failed start crashes without ever
  // marking the object started.
  started_ = true;
  // The wait returns only after `ThreadMain` has signalled, and that comes after `tid_` is
  // written, so `Start`'s caller can read the id.
  event_.Wait();
}

void SimpleThread::Join() {
  if (!options_.joinable || !started_ || joined_)
    ImmediateCrash();
  BeforeJoin();
  // Exchanging the handle for null leaves the object holding no handle after the join.
  PlatformThread::Join(std::exchange(thread_, nullptr));
  joined_ = true;
}

void SimpleThread::ThreadMain() {
  tid_ = PlatformThread::CurrentId();
  PlatformThread::SetName(name_);
  // The signal comes after the id and name are set but before `BeforeRun` and `Run`, so `Start`
  // never waits for `Run` itself.
  event_.Signal();
  BeforeRun();
  Run();
}

DelegateSimpleThread::DelegateSimpleThread(Delegate* delegate, const std::string& name)
    : SimpleThread(name), delegate_(delegate) {}

DelegateSimpleThread::DelegateSimpleThread(Delegate* delegate, const std::string& name,
                                           const Options& options)
    : SimpleThread(name, options), delegate_(delegate) {}

DelegateSimpleThread::~DelegateSimpleThread() = default;

void DelegateSimpleThread::Run() {
  Delegate* delegate = std::exchange(delegate_, nullptr);
  delegate->Run();
}

}  // namespace base
