// Thread: a named operating-system thread with its own sequence manager (one default task
// queue) that runs a RunLoop until it is stopped. Other threads post work to it through its
// task runner; StopSoon posts a quit-when-idle task, so the work already queued runs first,
// and Stop also joins the thread. The pump is chosen at start: default, UI (also when the
// thread initialises COM as a single-threaded apartment), IO, or a creator's factory.
//
//   Thread thread("Worker");
//   thread.Start();
//   thread.GetTaskRunner()->PostTask(FROM_HERE, std::move(task));
//   thread.Stop();
//
// Thread-safety: start, stop and destruction on the creating thread; the task runner from any.

#ifndef BASE_MESSAGE_LOOP_THREAD_H_
#define BASE_MESSAGE_LOOP_THREAD_H_

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/message_loop/message_pump.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"

namespace base {

class RunLoop;

namespace internal {
class ThreadSequenceManagerDelegate;
}  // namespace internal

class Thread : public PlatformThread::Delegate {
 public:
  enum class ComMode : int32_t { kNone = 0, kSingleThreaded = 1, kMultiThreaded = 2 };

  struct Options {
    Options();
    Options(Options&&) noexcept;
    Options& operator=(Options&&) noexcept;
    ~Options();

    MessagePumpType message_pump_type = MessagePumpType::kDefault;
    // When set, the thread runs the pump it makes (type kCustom).
    RepeatingCallback<std::unique_ptr<MessagePump>()> message_pump_factory;
    size_t stack_size = 0;
    ThreadType thread_type = ThreadType::kDefault;
    bool joinable = true;
    std::unique_ptr<sequence_manager::SequenceManagerSettings> sequence_manager_settings;
  };

  explicit Thread(const std::string& name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Stops the thread (see Stop).
  ~Thread() override;

  // Initialises COM on the thread when it starts; set before Start.
  void init_com_with_mta(bool use_mta) {
    com_mode_ = use_mta ? ComMode::kMultiThreaded : ComMode::kSingleThreaded;
  }

  // Starts with the default options (a UI pump when COM is single-threaded).
  bool Start();
  // False when the operating system thread could not be created.
  bool StartWithOptions(Options options);
  // Asks the thread to quit when idle; returns at once. Only the first call posts.
  void StopSoon();
  // StopSoon, then waits until the thread has ended (a joinable thread).
  void Stop();

  // The runner of the thread's default queue; valid while the thread has its delegate
  // (from start until its loop has ended).
  ScopedRefPtr<SingleThreadTaskRunner> GetTaskRunner() const;
  bool has_delegate() const { return delegate_ != nullptr; }

  // Waits until the thread has started its loop; false when it was never started.
  bool WaitUntilThreadStarted() const;
  // The thread's id, once it runs (waits for it).
  PlatformThreadId GetThreadId() const;
  const std::string& thread_name() const { return name_; }
  bool IsRunning() const;

 protected:
  // On the thread, before its loop runs.
  virtual void Init() {}
  // On the thread: runs the loop.
  virtual void Run(RunLoop* run_loop);
  // On the thread, after its loop ended.
  virtual void CleanUp() {}

 private:
  enum class State : int32_t { kNotStarted = 0, kStarted = 1, kStopping = 2, kStopped = 3 };

  void ThreadMain() override;

  ComMode com_mode_ = ComMode::kNone;
  bool joinable_ = true;
  State state_ = State::kNotStarted;
  HANDLE handle_ = nullptr;
  Lock lock_;
  PlatformThreadId thread_id_ = 0;
  mutable WaitableEvent id_event_;
  // Guards delegate_, which the thread deletes when its loop ends while the owner may read it.
  mutable Lock delegate_lock_;
  std::unique_ptr<internal::ThreadSequenceManagerDelegate> delegate_;
  RunLoop* run_loop_ = nullptr;
  const std::string name_;
  mutable WaitableEvent start_event_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_THREAD_H_
