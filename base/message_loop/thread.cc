/*
 * Runs a named OS thread around a sequence manager with one default task queue. StartWithOptions
 * builds the manager on the calling thread through ThreadSequenceManagerDelegate and then creates
 * the platform thread. ThreadMain publishes the thread id, binds the manager to a new pump, sets
 * up COM if requested, runs Init, signals the start, and runs a RunLoop until a posted
 * quit-when-idle ends it. After CleanUp, the thread takes the delegate out under delegate_lock_
 * and destroys it, so GetTaskRunner then returns null. Stop joins the thread under lock_.
 */
#include "base/message_loop/thread.h"

#include <optional>

#include "base/bind.h"
#include "base/check.h"
#include "base/message_loop/run_loop.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_handle.h"
#include "base/win/com_initializer.h"

namespace base {

namespace internal {

// The thread's sequence manager with its default queue, made on the creating thread and
// bound to (and destroyed on) the new thread.
class ThreadSequenceManagerDelegate {
 public:
  using PumpFactory = OnceCallback<std::unique_ptr<MessagePump>()>;

  ThreadSequenceManagerDelegate(MessagePumpType type, PumpFactory factory,
                                std::unique_ptr<sequence_manager::SequenceManagerSettings> settings)
      : message_pump_factory_(std::move(factory)) {
    // Settings given by the caller replace the defaults entirely, including the pump type, so the
    // type passed in (kCustom for a factory) is used only when no settings come with the options.
    sequence_manager::SequenceManagerSettings chosen;
    if (settings) {
      chosen = *settings;
    } else {
      chosen.pump_type = type;
    }
    // Created unbound, because it is built on the starting thread and must only be attached on the
    // new thread.
    sequence_manager_ = sequence_manager::internal::SequenceManagerImpl::CreateDetached(chosen);
    sequence_manager::TaskQueueOptions options;
    options.name = 1;  // "DEFAULT_TQ"
    options.notifies_task_observers = true;
    options.spare_flag = true;
    default_task_queue_ = sequence_manager_->NewTaskQueue(options);
    sequence_manager_->SetDefaultRunnerFromQueue(default_task_queue_.get());
  }
  ThreadSequenceManagerDelegate(const ThreadSequenceManagerDelegate&) = delete;
  ThreadSequenceManagerDelegate& operator=(const ThreadSequenceManagerDelegate&) = delete;
  virtual ~ThreadSequenceManagerDelegate() = default;

  virtual ScopedRefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() {
    return sequence_manager_->DefaultTaskRunner();
  }

  // Makes the pump and binds the manager to it and the calling thread, whose current default
  // runner becomes the default queue's.
  virtual void BindToCurrentThread() {
    // The factory is a once callback and is moved out here, so a delegate can be bound only once;
    // the custom-factory test checks it runs exactly once.
    sequence_manager_->AttachToMessagePump(std::move(message_pump_factory_).Run());
  }

 private:
  std::unique_ptr<sequence_manager::internal::SequenceManagerImpl> sequence_manager_;
  sequence_manager::TaskQueueHandle default_task_queue_;
  PumpFactory message_pump_factory_;
};

}  // namespace internal

Thread::Options::Options() = default;
Thread::Options::Options(Options&&) noexcept = default;
Thread::Options& Thread::Options::operator=(Options&&) noexcept = default;
Thread::Options::~Options() = default;

// Both events reset manually, so once signalled they stay set for every later waiter.
Thread::Thread(const std::string& name)
    : id_event_(WaitableEvent::ResetPolicy::kManual, WaitableEvent::InitialState::kNotSignaled),
      name_(name),
      start_event_(WaitableEvent::ResetPolicy::kManual, WaitableEvent::InitialState::kNotSignaled) {
}

Thread::~Thread() {
  Stop();
}

// A single-threaded COM thread gets a UI pump; every other thread gets the default one.
bool Thread::Start() {
  Options options;
  if (com_mode_ == ComMode::kSingleThreaded)
    options.message_pump_type = MessagePumpType::kUi;
  return StartWithOptions(std::move(options));
}

bool Thread::StartWithOptions(Options options) {
  // Cleared so GetThreadId blocks until the new thread stores its own id.
  id_event_.Reset();
  thread_id_ = 0;
  // A delegate left from a failed start is reused, and the pump choices in these options are then
  // ignored.
  if (!delegate_) {
    std::unique_ptr<internal::ThreadSequenceManagerDelegate> delegate;
    if (!options.message_pump_factory.is_null()) {
      delegate = std::make_unique<internal::ThreadSequenceManagerDelegate>(
          MessagePumpType::kCustom,
          OnceCallback<std::unique_ptr<MessagePump>()>(options.message_pump_factory),
          std::move(options.sequence_manager_settings));
    } else {
      const MessagePumpType type = options.message_pump_type;
      delegate = std::make_unique<internal::ThreadSequenceManagerDelegate>(
          type, BindOnce([](MessagePumpType type) { return MessagePump::Create(type); }, type),
          std::move(options.sequence_manager_settings));
    }
    // GetTaskRunner may read delegate_ from another thread, so it is published under the lock.
    AutoLock hold(delegate_lock_);
    delegate_ = std::move(delegate);
  }
  options.sequence_manager_settings.reset();
  start_event_.Reset();
  // Set before the thread exists, so StopSoon calls made right after Start already post a quit.
  state_ = State::kStarted;

  bool created;
  {
    // Held so Stop, which takes the same lock, cannot see a handle that is only half-written.
    AutoLock hold(lock_);
    if (options.joinable) {
      created = PlatformThread::Create(options.stack_size, this, &handle_, options.thread_type);
    } else {
      created =
          PlatformThread::CreateNonJoinableWithType(options.stack_size, this, options.thread_type);
      // With no handle, Stop neither joins nor marks this thread stopped.
      handle_ = nullptr;
    }
  }
  if (!created)
    return false;  // The delegate stays for a later start.
  joinable_ = options.joinable;
  return true;
}

void Thread::StopSoon() {
  // Only the move from kStarted posts, so repeated calls and calls on a never-started thread do
  // nothing.
  if (state_ != State::kStarted)
    return;
  state_ = State::kStopping;
  // The thread may have ended its loop by itself and be deleting its delegate.
  AutoLock hold(delegate_lock_);
  if (!delegate_)
    return;
  // Goes to the back of the default queue, and quit-when-idle lets everything ready run first, so
  // work posted before the stop still runs.
  delegate_->GetDefaultTaskRunner()->PostTask(FROM_HERE, BindOnce(
                                                             [](Thread* thread) {
                                                               if (thread->run_loop_)
                                                                 thread->run_loop_->QuitWhenIdle();
                                                             },
                                                             this));
}

void Thread::Stop() {
  AutoLock hold(lock_);
  StopSoon();
  // No handle means never started, non-joinable, or already joined; the state then keeps its last
  // value.
  if (!handle_)
    return;
  PlatformThread::Join(handle_);
  handle_ = nullptr;
  state_ = State::kStopped;
}

ScopedRefPtr<SingleThreadTaskRunner> Thread::GetTaskRunner() const {
  AutoLock hold(delegate_lock_);
  return delegate_ ? delegate_->GetDefaultTaskRunner() : nullptr;
}

bool Thread::WaitUntilThreadStarted() const {
  // Returns instead of waiting on an event that a never-started thread would never signal.
  if (state_ == State::kNotStarted)
    return false;
  start_event_.Wait(FROM_HERE);
  return true;
}

PlatformThreadId Thread::GetThreadId() const {
  id_event_.Wait(FROM_HERE);
  return thread_id_;
}

bool Thread::IsRunning() const {
  // A thread asked to stop still counts as running until Stop has joined it.
  return state_ == State::kStarted || state_ == State::kStopping;
}

void Thread::Run(RunLoop* run_loop) {
  run_loop->Run(FROM_HERE);
}

void Thread::ThreadMain() {
  PlatformThread::SetName(name_);
  // Published before binding and Init, so GetThreadId waiters are not held up by them.
  thread_id_ = PlatformThread::CurrentId();
  id_event_.Signal();

  // Done before COM setup and Init, so Init already runs on the thread's pump with its queue as
  // the current default.
  delegate_->BindToCurrentThread();

  std::optional<ComInitializer> com;
  if (com_mode_ == ComMode::kSingleThreaded) {
    com.emplace(/*block_premature_uninit=*/false);
  } else if (com_mode_ == ComMode::kMultiThreaded) {
    com.emplace(ComInitializer::kMTA, /*block_premature_uninit=*/false);
  }

  Init();
  // Signalled after Init, so WaitUntilThreadStarted returns only once Init has finished.
  start_event_.Signal();
  {
    RunLoop run_loop;
    run_loop_ = &run_loop;
    Run(&run_loop);
    CleanUp();
    // COM is torn down after CleanUp but before the sequence manager and pump are destroyed.
    com.reset();

    std::unique_ptr<internal::ThreadSequenceManagerDelegate> delegate;
    {
      AutoLock hold(delegate_lock_);
      // Taken out under the lock but destroyed after it is released, so GetTaskRunner and StopSoon
      // see null and do not wait on the teardown.
      delegate = std::move(delegate_);
    }
    // Destroys the sequence manager, its default queue and the pump, on this thread.
    delegate.reset();
    run_loop_ = nullptr;
  }
}

}  // namespace base
