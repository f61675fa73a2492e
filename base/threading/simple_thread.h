// SimpleThread: a thread object that runs one `Run` call on a new platform thread, named and
// typed as asked. `Start` returns once the thread is running; a joinable thread must be
// `Join`ed before the object is destroyed. `DelegateSimpleThread` runs a delegate's `Run`
// instead of a subclass's.
//
//   class Writer : public base::SimpleThread {
//    public:
//     Writer() : SimpleThread("Writer") {}
//     void Run() override { ... }
//   };
//   Writer writer;
//   writer.Start();
//   writer.Join();
//
// Thread-safety: Start and Join are called by the owning thread.

#ifndef BASE_THREADING_SIMPLE_THREAD_H_
#define BASE_THREADING_SIMPLE_THREAD_H_

#include <windows.h>
#include <stddef.h>

#include <string>

#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"

namespace base {

class SimpleThread : public PlatformThread::Delegate {
 public:
  struct Options {
    ThreadType thread_type = ThreadType::kDefault;
    // 0: the default stack size.
    size_t stack_size = 0;
    bool joinable = true;
  };

  explicit SimpleThread(const std::string& name);
  SimpleThread(const std::string& name, const Options& options);
  SimpleThread(const SimpleThread&) = delete;
  SimpleThread& operator=(const SimpleThread&) = delete;
  ~SimpleThread() override;

  // Starts the thread and waits until it runs. Failing to start a thread ends the process.
  void Start();
  // Waits for a joinable thread to end.
  void Join();

  // The code of the thread.
  virtual void Run() = 0;

  // The thread's id once it runs; 0 before.
  PlatformThreadId tid() const { return tid_; }
  const std::string& name() const { return name_; }
  bool HasBeenStarted() const { return started_; }
  bool HasBeenJoined() const { return joined_; }

  // PlatformThread::Delegate: names the thread, reports it started, then runs `Run`.
  void ThreadMain() override;

 protected:
  // Hooks for subclasses, called on the owning thread before starting and before joining, and
  // on the new thread before `Run`.
  virtual void BeforeStart() {}
  virtual void BeforeJoin() {}
  virtual void BeforeRun() {}

 private:
  const std::string name_;
  const Options options_;
  WaitableEvent event_;
  PlatformThreadId tid_ = 0;
  HANDLE thread_ = nullptr;
  bool started_ = false;
  bool joined_ = false;
};

class DelegateSimpleThread : public SimpleThread {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void Run() = 0;
  };

  DelegateSimpleThread(Delegate* delegate, const std::string& name);
  DelegateSimpleThread(Delegate* delegate, const std::string& name, const Options& options);
  ~DelegateSimpleThread() override;

  // Takes the delegate out of the object (it becomes null) and runs it.
  void Run() override;

 private:
  Delegate* delegate_;
};

}  // namespace base

#endif  // BASE_THREADING_SIMPLE_THREAD_H_
