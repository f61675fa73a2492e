/*
 * Tests the task-runner layer through its observable behaviour: the thread-local current-default
 * handles and the process-wide main-thread handle, reference-counted destruction, the derived
 * posting forms (absolute time, cancelable, DeleteSoon), post-task-and-reply, and the ThreadPool
 * facade with and without an installed pool. Most tests use the hand-pumped test runners, so tasks
 * run only when the test calls RunUntilIdle, RunUntil or TakeNext, and each stage of a post can be
 * checked in between. Work sent to other threads goes through std::thread joined at once, so each
 * cross-thread step finishes before the next assertion. The clock override and the pool instance
 * are process-global; the tests restore them before returning.
 */
#include "base/task/task_runner.h"

#include <windows.h>

#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/test/test_sequenced_task_runner.h"
#include "base/task/test/test_single_thread_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/time/time_override.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

// Current-default handles ---------------------------------------------------------------------

TEST(CurrentDefaultHandleTest, SequencedHandlesNestAndRestore) {
  // Starting from no default makes the final check prove that both handles were undone, not merely
  // that one was installed.
  EXPECT_FALSE(SequencedTaskRunner::HasCurrentDefault());
  auto outer = MakeRefCounted<TestSequencedTaskRunner>();
  auto inner = MakeRefCounted<TestSequencedTaskRunner>();
  {
    SequencedTaskRunner::CurrentDefaultHandle outer_handle(outer);
    EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault().get(), outer.get());
    {
      // MayAlreadyExist permits shadowing an installed default; the death test below expects a
      // second handle without it to end the process.
      SequencedTaskRunner::CurrentDefaultHandle inner_handle(
          inner, SequencedTaskRunner::CurrentDefaultHandle::MayAlreadyExist{});
      EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault().get(), inner.get());
      bool other_thread_has_one = true;
      // The default is per thread: a fresh thread sees none even while two handles are live here.
      // Joining before the check guarantees the bool is written before it is read.
      std::thread([&] { other_thread_has_one = SequencedTaskRunner::HasCurrentDefault(); }).join();
      EXPECT_FALSE(other_thread_has_one);
    }
    // Destroying the inner handle restores the outer runner rather than clearing the default.
    EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault().get(), outer.get());
  }
  EXPECT_FALSE(SequencedTaskRunner::HasCurrentDefault());
}

TEST(CurrentDefaultHandleTest, SingleThreadHandleIsAlsoTheSequencedDefault) {
  auto outer = MakeRefCounted<TestSingleThreadTaskRunner>();
  auto inner = MakeRefCounted<TestSingleThreadTaskRunner>();
  // A single-thread handle also installs the sequenced default, so code that asks only for a
  // sequence finds the same runner.
  SingleThreadTaskRunner::CurrentDefaultHandle outer_handle(outer);
  EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault().get(), outer.get());
  {
    SingleThreadTaskRunner::CurrentDefaultHandle inner_handle(
        inner, SingleThreadTaskRunner::CurrentDefaultHandle::MayAlreadyExist{});
    EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault().get(), inner.get());
    EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault().get(), inner.get());
  }
  EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault().get(), outer.get());
  EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault().get(), outer.get());
}

TEST(CurrentDefaultHandleTest, NullRunnerHidesTheOuterDefault) {
  auto outer = MakeRefCounted<TestSingleThreadTaskRunner>();
  SingleThreadTaskRunner::CurrentDefaultHandle outer_handle(outer);
  {
    // A null runner under MayAlreadyExist hides the outer default from both kinds of query instead
    // of exposing it.
    SingleThreadTaskRunner::CurrentDefaultHandle hiding(
        nullptr, SingleThreadTaskRunner::CurrentDefaultHandle::MayAlreadyExist{});
    EXPECT_FALSE(SingleThreadTaskRunner::HasCurrentDefault());
    EXPECT_FALSE(SequencedTaskRunner::HasCurrentDefault());
    // A checking handle may go over an empty one.
    auto queue_runner = MakeRefCounted<TestSequencedTaskRunner>();
    SequencedTaskRunner::CurrentDefaultHandle sequenced(queue_runner);
    EXPECT_TRUE(SequencedTaskRunner::HasCurrentDefault());
    // The sequenced handle fills only the sequenced slot; the single-thread default stays hidden
    // by the null handle.
    EXPECT_FALSE(SingleThreadTaskRunner::HasCurrentDefault());
  }
  // Leaving the scope undoes both inner handles in reverse order, so the outer single-thread
  // runner is visible again.
  EXPECT_TRUE(SingleThreadTaskRunner::HasCurrentDefault());
}

TEST(CurrentDefaultHandleDeathTest, MisusesEndTheProcess) {
  // Reading an unset default is expected to end the process rather than return null; callers check
  // HasCurrentDefault first.
  EXPECT_IMMEDIATE_CRASH(SequencedTaskRunner::GetCurrentDefault());
  EXPECT_IMMEDIATE_CRASH(SingleThreadTaskRunner::GetCurrentDefault());
  EXPECT_IMMEDIATE_CRASH(GetMainThreadDefaultTaskRunner());
  // A second handle of the same kind without MayAlreadyExist is expected to end the process, even
  // when it holds the same runner.
  EXPECT_IMMEDIATE_CRASH({
    auto a = MakeRefCounted<TestSequencedTaskRunner>();
    SequencedTaskRunner::CurrentDefaultHandle first(a);
    SequencedTaskRunner::CurrentDefaultHandle second(a);
  });
  EXPECT_IMMEDIATE_CRASH({
    auto a = MakeRefCounted<TestSingleThreadTaskRunner>();
    SingleThreadTaskRunner::CurrentDefaultHandle first(a);
    SingleThreadTaskRunner::CurrentDefaultHandle second(a);
  });
  // A second main-thread handle is also expected to end the process; the first one here holds
  // null.
  EXPECT_IMMEDIATE_CRASH({
    MainThreadDefaultHandle first(nullptr);
    MainThreadDefaultHandle second(MakeRefCounted<TestSingleThreadTaskRunner>());
  });
}

TEST(MainThreadDefaultHandleTest, InstallsTheProcessWideRunnerForItsLife) {
  EXPECT_FALSE(HasMainThreadDefaultTaskRunner());
  auto runner = MakeRefCounted<TestSingleThreadTaskRunner>();
  {
    MainThreadDefaultHandle handle(runner);
    EXPECT_TRUE(HasMainThreadDefaultTaskRunner());
    ScopedRefPtr<SingleThreadTaskRunner> seen;
    // Unlike the current-default handles, the main-thread runner is process-wide: another thread
    // reads the same runner while the handle lives.
    std::thread([&] { seen = GetMainThreadDefaultTaskRunner(); }).join();
    EXPECT_EQ(seen.get(), runner.get());
  }
  // Destroying the handle uninstalls the runner for every thread.
  EXPECT_FALSE(HasMainThreadDefaultTaskRunner());
}

// Reference counting ---------------------------------------------------------------------------

class CountingDestructRunner : public TestSequencedTaskRunner {
 public:
  // Keeps the caller's counter by pointer, so the counter must outlive the runner.
  explicit CountingDestructRunner(int* destructs) : destructs_(destructs) {}

 private:
  // Counts before calling the base OnDestruct, so destructs_ is read while the object still
  // exists.
  void OnDestruct() const override {
    ++*destructs_;
    TestSequencedTaskRunner::OnDestruct();
  }
  int* destructs_;
};

TEST(TaskRunnerTest, LastReferenceDestroysThroughOnDestruct) {
  int destructs = 0;
  {
    auto runner = MakeRefCounted<CountingDestructRunner>(&destructs);
    ScopedRefPtr<SequencedTaskRunner> second = runner;
    // The copy into `second` added a reference, so the count is two.
    EXPECT_FALSE(runner->HasOneRef());
    second.reset();
    EXPECT_TRUE(runner->HasOneRef());
  }
  // OnDestruct ran exactly once: at scope end, when the last reference went, not when `second` was
  // reset.
  EXPECT_EQ(destructs, 1);
}

// Provided posting forms ----------------------------------------------------------------------

TimeTicks g_fake_now;
// The override takes plain function pointers, so the fake time lives in a global that this
// function returns.
TimeTicks RunnerFakeNow() {
  return g_fake_now;
}

TEST(TaskRunnerTest, PostDelayedTaskAtConvertsTheTimeToADelay) {
  g_fake_now = TimeTicks::FromInternalValue(1'000'000);
  // Only the TimeTicks source is replaced; the other two clocks stay real. The override ends with
  // this scope.
  subtle::ScopedTimeClockOverrides clocks(nullptr, &RunnerFakeNow, nullptr);
  auto runner = MakeRefCounted<TestSingleThreadTaskRunner>();
  // A null TimeTicks is expected to become a zero delay, not now subtracted from zero (-1 s here).
  EXPECT_TRUE(
      runner->PostDelayedTaskAt(FROM_HERE, DoNothing(), TimeTicks(), DelayPolicy::kPrecise));
  EXPECT_TRUE(runner->PostDelayedTaskAt(FROM_HERE, DoNothing(),
                                        g_fake_now + TimeDelta::FromMilliseconds(30),
                                        DelayPolicy::kFlexibleNoSooner));
  // A time already past yields a negative delay that is passed on unclamped.
  EXPECT_TRUE(runner->PostDelayedTaskAt(FROM_HERE, DoNothing(),
                                        g_fake_now - TimeDelta::FromMilliseconds(5),
                                        DelayPolicy::kFlexibleNoSooner));
  // With now at 1,000,000 us, the targets null, now + 30 ms and now - 5 ms give the delays 0, 30
  // ms and -5 ms, in posting order.
  const std::vector<TimeDelta> expected = {TimeDelta(), TimeDelta::FromMilliseconds(30),
                                           TimeDelta::FromMilliseconds(-5)};
  EXPECT_EQ(runner->delays(), expected);
}

TEST(TaskRunnerTest, CancelledTaskDoesNothingWhenItsTimeComes) {
  auto runner = MakeRefCounted<TestSingleThreadTaskRunner>();
  int runs = 0;
  DelayedTaskHandle handle = runner->PostCancelableDelayedTask(
      FROM_HERE, BindOnce([](int* r) { ++*r; }, &runs), TimeDelta::FromSeconds(1));
  EXPECT_TRUE(handle.IsValid());
  // Cancelling invalidates the handle at once, before the runner has taken the task.
  handle.CancelTask();
  EXPECT_FALSE(handle.IsValid());

  TestSingleThreadTaskRunner::Posted posted;
  ASSERT_TRUE(runner->TakeNext(&posted));
  EXPECT_TRUE(posted.task.IsCancelled());  // An executor may drop it early.
  // Running the cancelled wrapper does nothing; the bound lambda never increments `runs`.
  std::move(posted.task).Run();
  EXPECT_EQ(runs, 0);
}

TEST(TaskRunnerTest, CancelableTaskHandleIsInvalidWhileAndAfterItRuns) {
  auto runner = MakeRefCounted<TestSingleThreadTaskRunner>();
  DelayedTaskHandle handle;
  bool valid_during_run = true;
  // The task reads the handle through a pointer to this local, so the returned handle must be
  // assigned before the runner is pumped.
  handle = runner->PostCancelableDelayedTaskAt(
      FROM_HERE,
      BindOnce([](DelayedTaskHandle* h, bool* v) { *v = h->IsValid(); }, &handle,
               &valid_during_run),
      TimeTicks(), DelayPolicy::kPrecise);
  EXPECT_TRUE(handle.IsValid());
  // A null time with kPrecise makes the task ready at once, so a single pump runs it.
  EXPECT_EQ(runner->RunUntilIdle(), 1u);
  EXPECT_FALSE(valid_during_run);
  EXPECT_FALSE(handle.IsValid());
}

TEST(TaskRunnerTest, RefusedOrDroppedCancelableTaskLeavesAnInvalidHandle) {
  auto runner = MakeRefCounted<TestSingleThreadTaskRunner>();
  runner->set_refuse_posts(true);
  // A refused post returns a handle that is invalid from the start.
  EXPECT_FALSE(runner->PostCancelableDelayedTask(FROM_HERE, DoNothing(), TimeDelta()).IsValid());
  runner->set_refuse_posts(false);

  DelayedTaskHandle dropped =
      runner->PostCancelableDelayedTask(FROM_HERE, DoNothing(), TimeDelta());
  EXPECT_TRUE(dropped.IsValid());
  // Destroying the queued task without running it also invalidates its handle.
  runner->DropAll();
  EXPECT_FALSE(dropped.IsValid());
}

TEST(TaskRunnerTest, DeleteSoonDeletesOnTheSequenceOrNotAtAll) {
  struct Tracked {
    explicit Tracked(bool* deleted) : deleted(deleted) {}
    ~Tracked() { *deleted = true; }
    bool* deleted;
  };
  auto runner = MakeRefCounted<TestSingleThreadTaskRunner>();
  bool deleted = false;
  // DeleteSoon takes ownership and posts the deletion; nothing is deleted until that task runs.
  EXPECT_TRUE(runner->DeleteSoon(FROM_HERE, std::make_unique<Tracked>(&deleted)));
  EXPECT_FALSE(deleted);
  TestSingleThreadTaskRunner::Posted posted;
  ASSERT_TRUE(runner->TakeNext(&posted));
  // The deletion is posted non-nestable, so it is not run from inside a nested loop.
  EXPECT_FALSE(posted.nestable);
  std::move(posted.task).Run();
  EXPECT_TRUE(deleted);

  // A refused deletion leaves the object alone.
  runner->set_refuse_posts(true);
  bool kept_deleted = false;
  Tracked kept(&kept_deleted);
  // On refusal the call returns false without invoking the deleter; `kept` lives on the stack and
  // is destroyed normally at scope end.
  EXPECT_FALSE(runner->DeleteOrReleaseSoon(
      FROM_HERE, [](const void* p) { delete static_cast<const Tracked*>(p); }, &kept));
  EXPECT_FALSE(kept_deleted);
}

// Post-task-and-reply ---------------------------------------------------------------------------

TEST(PostTaskAndReplyTest, ReplyRunsOnThePostingSequenceAfterTheTask) {
  auto origin = MakeRefCounted<TestSequencedTaskRunner>();
  // The reply returns to the poster's current default sequence, so one is installed before
  // posting.
  SequencedTaskRunner::CurrentDefaultHandle handle(origin);
  auto target = MakeRefCounted<TestSingleThreadTaskRunner>();
  std::vector<int> order;
  EXPECT_TRUE(target->PostTaskAndReply(
      FROM_HERE, BindOnce([](std::vector<int>* o) { o->push_back(1); }, &order),
      BindOnce([](std::vector<int>* o) { o->push_back(2); }, &order)));
  // Nothing is on the origin yet: the reply is posted back only after the task has run.
  EXPECT_EQ(origin->RunUntilIdle(), 0u);
  EXPECT_EQ(target->RunUntilIdle(), 1u);
  EXPECT_EQ(order, std::vector<int>{1});
  // Running the task posted the reply to the origin; pumping the origin now runs the reply second.
  EXPECT_EQ(origin->RunUntilIdle(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(PostTaskAndReplyTest, ReplyOfADroppedTaskIsDestroyedOnTheReplySequence) {
  auto origin = MakeRefCounted<TestSequencedTaskRunner>();
  SequencedTaskRunner::CurrentDefaultHandle handle(origin);
  // The executor runs on another thread and drops the task there without running it.
  ScopedRefPtr<TestSingleThreadTaskRunner> target;
  // Creating the target on another thread gives it an owning thread that differs from the test
  // thread.
  std::thread([&] { target = MakeRefCounted<TestSingleThreadTaskRunner>(); }).join();

  // Records which thread destroys the bound reply. The move constructor nulls the source, so
  // temporaries left behind while binding record nothing and only the copy held by the callback
  // does.
  struct Watch {
    explicit Watch(DWORD* thread) : thread(thread) {}
    ~Watch() {
      if (thread)
        *thread = ::GetCurrentThreadId();
    }
    Watch(Watch&& other) noexcept : thread(std::exchange(other.thread, nullptr)) {}
    DWORD* thread;
  };
  DWORD reply_destroyed_on = 0;
  bool reply_ran = false;
  EXPECT_TRUE(target->PostTaskAndReply(
      FROM_HERE, DoNothing(),
      BindOnce([](Watch, bool* ran) { *ran = true; }, Watch(&reply_destroyed_on), &reply_ran)));
  // DropAll on another thread destroys the relay task there; the reply it carried must not be
  // destroyed with it.
  std::thread([&] { target->DropAll(); }).join();
  EXPECT_EQ(reply_destroyed_on, 0u);  // Not on the executor's thread...
  // Dropping the task sent the reply back to the origin; one pump destroys it there without
  // calling it.
  EXPECT_EQ(origin->RunUntilIdle(), 1u);
  EXPECT_EQ(reply_destroyed_on, ::GetCurrentThreadId());  // ...but here.
  EXPECT_FALSE(reply_ran);
}

TEST(PostTaskAndReplyTest, WithoutADefaultSequenceARefusedPostReturnsFalse) {
  ASSERT_FALSE(SequencedTaskRunner::HasCurrentDefault());
  auto target = MakeRefCounted<TestSingleThreadTaskRunner>();
  target->set_refuse_posts(true);
  // No default sequence is installed, but a refused post returns false before the missing sequence
  // matters.
  EXPECT_FALSE(target->PostTaskAndReply(FROM_HERE, DoNothing(), DoNothing()));
}

TEST(PostTaskAndReplyDeathTest, WithoutADefaultSequenceAnAcceptedPostEndsTheProcess) {
  auto target = MakeRefCounted<TestSingleThreadTaskRunner>();
  // An accepted post with no sequence to reply to is expected to end the process.
  EXPECT_IMMEDIATE_CRASH(target->PostTaskAndReply(FROM_HERE, DoNothing(), DoNothing()));
}

// The thread-pool facade ----------------------------------------------------------------------

// Runs each posted task on a new thread.
class ThreadPerTaskPool : public ThreadPoolInstance {
 public:
  // Joins every task thread, so no task outlives the pool or the test locals it captured.
  ~ThreadPerTaskPool() override {
    for (auto& t : threads_)
      t.join();
  }
  bool PostDelayedTask(const Location&, const TaskTraits& traits, OnceClosure task,
                       TimeDelta delay) override {
    last_traits = traits;
    last_delay = delay;
    // Each task gets its own thread, started at once; the delay is recorded but never waited out.
    threads_.emplace_back([task = std::move(task)]() mutable { std::move(task).Run(); });
    return true;
  }
  // Counts nested drop scopes so a test can check that Begin and End calls pair up.
  void BeginDroppingBlockShutdownTasks() override { ++drop_depth; }
  void EndDroppingBlockShutdownTasks() override { --drop_depth; }

  TaskTraits last_traits;
  TimeDelta last_delay;
  int drop_depth = 0;

 private:
  std::vector<std::thread> threads_;
};

TEST(ThreadPoolFacadeTest, WithoutAPoolEveryPostIsRefusedCleanly) {
  // The facade must see no installed pool; a test that left one installed would break every
  // expectation below.
  ASSERT_EQ(ThreadPool::GetInstance(), nullptr);
  auto destroyed = std::make_shared<int>(0);
  std::weak_ptr<int> watch = destroyed;
  // A refused post destroys both callbacks unrun: the shared_ptr bound into the task is released,
  // which the expired weak_ptr confirms.
  EXPECT_FALSE(ThreadPool::PostTaskAndReply(
      FROM_HERE, {}, BindOnce([](std::shared_ptr<int>) { FAIL(); }, std::move(destroyed)),
      BindOnce([] { FAIL(); })));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ThreadPool::PostTask(FROM_HERE, BindOnce([] { FAIL(); })));
  EXPECT_FALSE(ThreadPool::PostDelayedTask(FROM_HERE, DoNothing(), TimeDelta::FromSeconds(1)));
  EXPECT_EQ(ThreadPool::CreateTaskRunner({}), nullptr);
  // With no pool the scope records null and makes neither call.
  ScopedDropBlockShutdownTasks nothing_to_tell;
}

TEST(ThreadPoolFacadeTest, ReplyComesBackToThePostingSequence) {
  ThreadPerTaskPool pool;
  // Installs a stack-owned pool; it is uninstalled before its destructor runs at scope end.
  ThreadPoolInstance::Set(&pool);
  auto runner = MakeRefCounted<TestSequencedTaskRunner>();
  SequencedTaskRunner::CurrentDefaultHandle handle(runner);

  const DWORD test_thread = ::GetCurrentThreadId();
  DWORD task_thread = 0;
  DWORD reply_thread = 0;
  int result = 0;
  TaskTraits traits;
  traits.priority = TaskPriority::kBestEffort;
  traits.may_block = true;
  // The task runs on a pool thread and returns 42; the reply gets 42 as its last argument after
  // the two bound pointers.
  EXPECT_TRUE(ThreadPool::PostTaskAndReplyWithResult(FROM_HERE, traits,
                                                     BindOnce(
                                                         [](DWORD* t) {
                                                           *t = ::GetCurrentThreadId();
                                                           return 42;
                                                         },
                                                         &task_thread),
                                                     BindOnce(
                                                         [](DWORD* t, int* out, int value) {
                                                           *t = ::GetCurrentThreadId();
                                                           *out = value;
                                                         },
                                                         &reply_thread, &result)));
  // The reply is posted to `runner`, which only this thread pumps, so waiting until `result` is
  // set proves the reply ran here. The 10 s bound stops a lost reply from hanging the test.
  EXPECT_TRUE(runner->RunUntil([&] { return result != 0; }, TimeDelta::FromSeconds(10)));
  {
    // Construction calls Begin on the installed pool; destruction calls End.
    ScopedDropBlockShutdownTasks drop;
    EXPECT_EQ(pool.drop_depth, 1);
  }
  EXPECT_EQ(pool.drop_depth, 0);
  // The facade passes the delay through unchanged, although this pool starts the task at once.
  EXPECT_TRUE(ThreadPool::PostDelayedTask(FROM_HERE, DoNothing(), TimeDelta::FromSeconds(3)));
  EXPECT_EQ(pool.last_delay, TimeDelta::FromSeconds(3));
  // Uninstalled before `pool` goes out of scope, so Get never returns a dangling pointer.
  ThreadPoolInstance::Set(nullptr);

  EXPECT_EQ(result, 42);
  EXPECT_NE(task_thread, test_thread);
  EXPECT_EQ(reply_thread, test_thread);
}

}  // namespace
}  // namespace base
