/*
 * Tests Thread on Windows with real OS threads. It covers stopping a thread that never started,
 * task order and thread identity, the Init/Run/CleanUp hooks with single-threaded COM and an IO
 * pump, a loop that ends by itself, destruction observers, nested loops quit from another thread,
 * and a custom pump factory. HookedThread records what its hooks observed on the worker so the
 * owner can check it after Stop has joined.
 */
#include "base/message_loop/thread.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <vector>

#include "gtest/gtest.h"

#include "base/at_exit.h"
#include "base/bind.h"
#include "base/message_loop/current_thread.h"
#include "base/message_loop/message_pump_win.h"
#include "base/message_loop/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"

namespace base {
namespace {

TEST(ThreadTest, StoppingANeverStartedThreadDoesNothing) {
  Thread thread("Idle");
  // With state kNotStarted, StopSoon returns early and Stop finds no handle, so neither call
  // blocks.
  thread.StopSoon();
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(thread.WaitUntilThreadStarted());
}

TEST(ThreadTest, RunsPostedTasksOnItsOwnNamedThreadAndAllBeforeStopping) {
  Thread thread("Worker");
  ASSERT_TRUE(thread.Start());
  ScopedRefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
  ASSERT_TRUE(runner);
  std::vector<int> ran;
  DWORD task_thread = 0;
  for (int i = 0; i < 50; ++i) {
    runner->PostTask(
        FROM_HERE,
        BindOnce(
            [](std::vector<int>* ran, DWORD* t, int i) {
              ran->push_back(i);
              *t = ::GetCurrentThreadId();
              // The thread's own default is the queue's runner.
              EXPECT_TRUE(SingleThreadTaskRunner::GetCurrentDefault()->BelongsToCurrentThread());
            },
            &ran, &task_thread, i));
  }
  // Posted after the 50 tasks, and quit-when-idle lets those run first, which is why all 50 appear
  // in order.
  thread.StopSoon();
  thread.StopSoon();  // A second request posts nothing more.
  thread.Stop();
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(ran[i], i);
  // GetThreadId waits for the id the worker stored, and the tasks ran on that same thread.
  EXPECT_EQ(task_thread, thread.GetThreadId());
  EXPECT_NE(task_thread, ::GetCurrentThreadId());
  // The worker destroyed its delegate when its loop ended, before Stop returned from the join.
  EXPECT_FALSE(thread.has_delegate());
}

// A thread that records where its hooks ran and can end its loop by itself.
class HookedThread : public Thread {
 public:
  using Thread::Thread;
  // Stops here, so the worker has ended before the members its hooks write are destroyed.
  ~HookedThread() override { Stop(); }

  std::vector<std::string> hooks;
  bool ui_in_init = false;
  bool io_in_init = false;
  // Left as APTTYPE_CURRENT when CoGetApartmentType fails, so a failed query cannot pass the
  // single-threaded check.
  APTTYPE apartment_in_init = APTTYPE_CURRENT;
  APTTYPE apartment_in_cleanup = APTTYPE_CURRENT;
  RunLoop* run_loop = nullptr;

 protected:
  void Init() override {
    hooks.push_back("Init");
    ui_in_init = CurrentThreadIsUi();
    io_in_init = CurrentThreadIsIo();
    APTTYPEQUALIFIER qualifier;
    if (FAILED(::CoGetApartmentType(&apartment_in_init, &qualifier)))
      apartment_in_init = APTTYPE_CURRENT;
  }
  void Run(RunLoop* loop) override {
    run_loop = loop;
    hooks.push_back("Run");
    Thread::Run(loop);
  }
  void CleanUp() override {
    hooks.push_back("CleanUp");
    APTTYPEQUALIFIER qualifier;
    if (FAILED(::CoGetApartmentType(&apartment_in_cleanup, &qualifier)))
      apartment_in_cleanup = APTTYPE_CURRENT;
  }
};

TEST(ThreadTest, SingleThreadedComRunsAUiPumpInsideAnApartment) {
  AtExitManager exit_manager;  // The UI pump's window class.
  HookedThread thread("ComThread");
  // False selects a single-threaded apartment, which also makes Start choose a UI pump.
  thread.init_com_with_mta(false);
  ASSERT_TRUE(thread.Start());
  thread.Stop();
  EXPECT_EQ(thread.hooks, (std::vector<std::string>{"Init", "Run", "CleanUp"}));
  EXPECT_TRUE(thread.ui_in_init);
  // The first single-threaded apartment of a process is its main one.
  auto single_threaded = [](APTTYPE type) {
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA;
  };
  EXPECT_TRUE(single_threaded(thread.apartment_in_init)) << thread.apartment_in_init;
  EXPECT_TRUE(single_threaded(thread.apartment_in_cleanup)) << thread.apartment_in_cleanup;
}

TEST(ThreadTest, IoThreadRegistersHandlesWithItsPump) {
  HookedThread thread("IoThread");
  Thread::Options options;
  options.message_pump_type = MessagePumpType::kIo;
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
  bool registered = false;
  WaitableEvent done;
  thread.GetTaskRunner()->PostTask(
      FROM_HERE, BindOnce(
                     [](bool* registered, WaitableEvent* done) {
                       HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
                       struct NullHandler : IOHandler {
                         NullHandler() : IOHandler(FROM_HERE) {}
                         void OnIOCompleted(IOContext*, uint32_t, uint32_t) override {}
                       } handler;
                       *registered = RegisterJobObjectOnCurrentThread(job, &handler);
                       ::CloseHandle(job);
                       done->Signal();
                     },
                     &registered, &done));
  done.Wait();
  thread.Stop();
  EXPECT_TRUE(thread.io_in_init);
  EXPECT_TRUE(registered);
}

TEST(ThreadTest, StopAfterTheLoopEndedByItselfJustJoins) {
  HookedThread thread("SelfEnding");
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(thread.WaitUntilThreadStarted());
  // Ends the loop from inside the worker, with no StopSoon or Stop involved.
  thread.GetTaskRunner()->PostTask(
      FROM_HERE, BindOnce([](HookedThread* t) { t->run_loop->QuitWhenIdle(); }, &thread));
  // Wait for the loop's end: the delegate goes with it.
  while (thread.GetTaskRunner())
    ::Sleep(1);
  // StopSoon finds no delegate and posts nothing, so Stop only joins.
  thread.Stop();
  EXPECT_EQ(thread.hooks.back(), "CleanUp");
}

TEST(ThreadTest, DestructionObserverRemovedFromTheThreadIsNotTold) {
  struct Observer : sequence_manager::DestructionObserver {
    void WillDestroyCurrentMessageLoop() override { ++told; }
    std::atomic<int> told{0};
  } kept, removed;
  Thread thread("Observed");
  ASSERT_TRUE(thread.Start());
  WaitableEvent done;
  thread.GetTaskRunner()->PostTask(FROM_HERE,
                                   BindOnce(
                                       [](Observer* kept, Observer* removed, WaitableEvent* done) {
                                         auto* manager = GetCurrentThreadSequenceManager();
                                         manager->AddDestructionObserver(kept);
                                         manager->AddDestructionObserver(removed);
                                         // Only kept stays registered, so the teardown of the
                                         // sequence manager on the worker notifies it once and
                                         // removed not at all.
                                         RemoveCurrentThreadDestructionObserver(removed);
                                         done->Signal();
                                       },
                                       &kept, &removed, &done));
  done.Wait();
  thread.Stop();
  EXPECT_EQ(kept.told, 1);
  EXPECT_EQ(removed.told, 0);
}

// Run loops on a real thread: a task runs a nested loop that runs application tasks, and
// quits from another thread reach the right loop.
TEST(ThreadTest, NestedRunLoopRunsTasksAndQuitsFromAnotherThread) {
  Thread thread("Nesting");
  ASSERT_TRUE(thread.Start());
  std::vector<std::string> events;
  WaitableEvent done;
  RunLoop* nested_loop = nullptr;
  WaitableEvent nested_running;
  thread.GetTaskRunner()->PostTask(
      FROM_HERE, BindOnce(
                     [](std::vector<std::string>* events, RunLoop** loop, WaitableEvent* running,
                        WaitableEvent* done) {
                       // Allows application tasks, so the task posted below runs inside this
                       // nested loop.
                       RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
                       *loop = &nested;
                       SingleThreadTaskRunner::GetCurrentDefault()->PostTask(
                           FROM_HERE,
                           BindOnce(
                               [](std::vector<std::string>* events, WaitableEvent* running) {
                                 events->push_back("nested task");
                                 EXPECT_TRUE(IsNestedOnCurrentThread());
                                 running->Signal();
                               },
                               events, running));
                       nested.Run();
                       events->push_back("nested loop ended");
                       done->Signal();
                     },
                     &events, &nested_loop, &nested_running, &done));
  // Waits until the nested loop is running a task, so the quit below cannot arrive before the loop
  // exists.
  nested_running.Wait();
  nested_loop->Quit();  // From this thread: posted to the loop's thread.
  done.Wait();
  thread.Stop();
  EXPECT_EQ(events, (std::vector<std::string>{"nested task", "nested loop ended"}));
}

TEST(ThreadTest, CustomPumpFactoryIsUsed) {
  std::atomic<int> made{0};
  Thread thread("Custom");
  Thread::Options options;
  options.message_pump_factory = BindRepeating(
      [](std::atomic<int>* made) {
        ++*made;
        return MessagePump::Create(MessagePumpType::kDefault);
      },
      &made);
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
  thread.Stop();
  // The factory runs exactly once, when the worker binds its sequence manager.
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace base
