/*
 * Checks that a `SimpleThread` runs `Run` on its own thread, with the given name and thread type.
 * The hooks must run in order, `BeforeStart` then `BeforeJoin` on the owner and `BeforeRun` then
 * `Run` on the new thread. A delegate must run exactly once, and a non-joinable thread must run
 * too.
 */
#include "base/threading/simple_thread.h"

#include <atomic>
#include <string>

#include "gtest/gtest.h"

#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_name_registry.h"

namespace base {
namespace {

class RecordingThread : public SimpleThread {
 public:
  explicit RecordingThread(const Options& options = Options())
      : SimpleThread("RecordingThread", options) {}
  void Run() override {
    run_on = PlatformThread::CurrentId();
    name_seen = PlatformThread::GetNameForCurrentThread();
    type_seen = PlatformThread::GetCurrentThreadType();
    // `thread_order` is written only on the new thread and `owner_order` only on the owner. Join
    // orders these writes before the test reads them.
    thread_order += "R";
  }
  void BeforeStart() override { owner_order += "S"; }
  void BeforeRun() override { thread_order += "B"; }
  void BeforeJoin() override { owner_order += "J"; }

  PlatformThreadId run_on = 0;
  std::string name_seen;
  ThreadType type_seen = ThreadType::kDefault;
  // Hooks called on the owning thread, and on the new thread.
  std::string owner_order;
  std::string thread_order;
};

TEST(SimpleThreadTest, RunsNamedOnItsOwnThreadAndJoins) {
  RecordingThread thread;
  EXPECT_FALSE(thread.HasBeenStarted());
  thread.Start();
  EXPECT_TRUE(thread.HasBeenStarted());
  // Start returns once the thread runs, so its id is known.
  EXPECT_NE(0u, thread.tid());
  thread.Join();
  EXPECT_TRUE(thread.HasBeenJoined());
  EXPECT_EQ(thread.tid(), thread.run_on);
  EXPECT_NE(PlatformThread::CurrentId(), thread.run_on);
  EXPECT_EQ("RecordingThread", thread.name_seen);
  // `S` comes from `Start` and `J` from `Join`, each appended on the owning thread before the
  // platform call.
  EXPECT_EQ("SJ", thread.owner_order);
  EXPECT_EQ("BR", thread.thread_order);
}

TEST(SimpleThreadTest, OptionsSetTheThreadType) {
  SimpleThread::Options options;
  options.thread_type = ThreadType::kBelowNormal;
  RecordingThread thread(options);
  thread.Start();
  thread.Join();
  // The type is read inside `Run`, and the test looks at it only after `Join`, so the value is
  // complete.
  EXPECT_EQ(ThreadType::kBelowNormal, thread.type_seen);
}

TEST(SimpleThreadTest, DelegateIsTakenOutAndRun) {
  struct Counter : DelegateSimpleThread::Delegate {
    void Run() override { ++runs; }
    std::atomic<int> runs{0};
  } counter;
  DelegateSimpleThread thread(&counter, "Delegating");
  thread.Start();
  thread.Join();
  EXPECT_EQ(1, counter.runs.load());
}

TEST(SimpleThreadTest, NonJoinableThreadRuns) {
  WaitableEvent done;
  struct Signaller : DelegateSimpleThread::Delegate {
    explicit Signaller(WaitableEvent* e) : event(e) {}
    void Run() override { event->Signal(); }
    WaitableEvent* event;
  } signaller(&done);
  SimpleThread::Options options;
  options.joinable = false;
  auto* thread = new DelegateSimpleThread(&signaller, "Detached", options);
  thread->Start();
  // A non-joinable thread cannot be joined, so the delegate's signal is the only sign it ran. The
  // wait gives up after ten seconds.
  EXPECT_TRUE(done.TimedWait(TimeDelta::FromSeconds(10)));
  // The object of a non-joinable thread is left alive: the thread may still be finishing.
}

}  // namespace
}  // namespace base
