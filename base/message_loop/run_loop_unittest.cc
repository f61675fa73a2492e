/*
 * Tests RunLoop against a scripted thread delegate that runs a single-threaded test task runner.
 * Each test posts tasks and quits to that runner, runs one or more RunLoops, and checks what the
 * delegate recorded: its run count, whether each run allowed application tasks, and its
 * work-scheduling calls. The tests also check the runner's leftover tasks and delays, nesting
 * observers, trace slices, and what happens when no delegate or default runner exists. The fixture
 * sets up the runner, the current-thread default handle and the delegate, in that order, before
 * any RunLoop is built.
 */
#include "base/message_loop/run_loop.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/task/test/test_single_thread_task_runner.h"
#include "testing/base_trace_recorder.h"
#include "testing/immediate_crash_death_test.h"
#include "tracing/client/trace_site_fields.h"

namespace base {
namespace {

// The thread's run-loop delegate: runs the tasks of a test runner, only nestable ones when
// application tasks are not allowed, and waits for posts when there is nothing to run.
class TestRunLoopDelegate : public RunLoopDelegate {
 public:
  // Registers itself as the current thread's run-loop delegate as soon as it is built, so the
  // fixture's delegate_ or a local one made later in a test is what RunLoop calls.
  explicit TestRunLoopDelegate(ScopedRefPtr<TestSingleThreadTaskRunner> runner)
      : runner_(std::move(runner)) {
    RegisterDelegateForCurrentThread(this);
  }

  // Each call pushes its own quit flag, so a nested Run has a separate flag and Quit only ends the
  // innermost run. Ready tasks are taken before idle is checked, and the run blocks on the runner
  // only when neither applies.
  void Run(bool application_tasks_allowed, TimeDelta) override {
    ++runs;
    allowed_by_run.push_back(application_tasks_allowed);
    quit_stack_.push_back(false);
    while (!quit_stack_.back()) {
      TestSingleThreadTaskRunner::Posted next;
      // A run deeper than the first asks only for nestable tasks; the nested-loop tests show that
      // tasks from PostTask still qualify.
      if (runner_->TakeNext(&next, /*nestable_only=*/quit_stack_.size() > 1)) {
        // A task may call Run again, re-entering this method and pushing another flag before it
        // returns.
        std::move(next.task).Run();
        continue;
      }
      // Checked only after TakeNext found nothing, which is why a quit-when-idle lets every ready
      // task run first.
      if (ShouldQuitWhenIdle())
        break;
      // Blocks until something is posted, which is how a quit posted from another thread wakes
      // this run.
      runner_->WaitForTask();
    }
    quit_stack_.pop_back();
  }
  // Marks only the top of the stack; a quit of an outer loop made while a nested one runs lands on
  // the flag that is current at the time of the call.
  void Quit() override { quit_stack_.back() = true; }
  // Counted so tests can check that a nested loop allowing application tasks schedules work
  // exactly once.
  void EnsureWorkScheduled() override { ++ensure_work_scheduled; }

  int runs = 0;
  int ensure_work_scheduled = 0;
  // One entry per Run call, in call order: the outer run first, then each nested one.
  std::vector<bool> allowed_by_run;

 private:
  ScopedRefPtr<TestSingleThreadTaskRunner> runner_;
  // One flag per active Run, innermost last; empty outside any run.
  std::vector<bool> quit_stack_;
};

// Members start in declaration order, so the runner exists before the handle makes it the thread's
// default and before the delegate registers.
class RunLoopTest : public testing::Test {
 protected:
  ScopedRefPtr<TestSingleThreadTaskRunner> runner_ = MakeRefCounted<TestSingleThreadTaskRunner>();
  SingleThreadTaskRunner::CurrentDefaultHandle handle_{runner_};
  TestRunLoopDelegate delegate_{runner_};
};

TEST_F(RunLoopTest, QuitBeforeRunReturnsWithoutRunning) {
  RunLoop loop;
  // A quit made before Run makes Run return without entering the delegate, so runs stays 0.
  loop.Quit();
  loop.Run();
  EXPECT_EQ(delegate_.runs, 0);
  loop.Run();  // A quit is never cleared.
  EXPECT_EQ(delegate_.runs, 0);
}

TEST_F(RunLoopTest, QuitFromATaskEndsTheRun) {
  RunLoop loop;
  int ran = 0;
  runner_->PostTask(FROM_HERE, BindOnce([](int* r) { ++*r; }, &ran));
  runner_->PostTask(FROM_HERE, BindOnce(&RunLoop::Quit, &loop));
  loop.Run();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(delegate_.allowed_by_run, std::vector<bool>{true});
}

TEST_F(RunLoopTest, QuitWhenIdleRunsAllReadyWorkFirst) {
  RunLoop loop;
  int ran = 0;
  // Posted first and so run first, yet the three later tasks still run before the loop ends.
  runner_->PostTask(FROM_HERE, BindOnce(&RunLoop::QuitWhenIdle, &loop));
  for (int i = 0; i < 3; ++i)
    runner_->PostTask(FROM_HERE, BindOnce([](int* r) { ++*r; }, &ran));
  loop.Run();
  EXPECT_EQ(ran, 3);
}

TEST_F(RunLoopTest, NestedLoopsAllowApplicationTasksOnlyWhenNestable) {
  struct Case {
    RunLoop::Type type;
    bool allowed;
    int ensure_work_scheduled;
  } cases[] = {{RunLoop::Type::kDefault, false, 0},
               {RunLoop::Type::kNestableTasksAllowed, true, 1}};
  for (const Case& c : cases) {
    // Registered after the fixture's delegate, so the expectations below read this one's counts.
    TestRunLoopDelegate delegate(runner_);
    RunLoop outer;
    bool nested_seen = false;
    runner_->PostTask(FROM_HERE, BindOnce(
                                     [](RunLoop::Type type, RunLoop* outer, bool* nested) {
                                       RunLoop inner(type);
                                       SingleThreadTaskRunner::GetCurrentDefault()->PostTask(
                                           FROM_HERE, BindOnce(
                                                          [](RunLoop* inner, bool* nested) {
                                                            *nested = IsNestedOnCurrentThread();
                                                            inner->Quit();
                                                          },
                                                          &inner, nested));
                                       inner.Run();
                                       outer->Quit();
                                     },
                                     c.type, &outer, &nested_seen));
    outer.Run();
    EXPECT_TRUE(nested_seen);
    EXPECT_EQ(delegate.allowed_by_run, (std::vector<bool>{true, c.allowed}));
    EXPECT_EQ(delegate.ensure_work_scheduled, c.ensure_work_scheduled);
    EXPECT_FALSE(IsNestedOnCurrentThread());
  }
}

TEST_F(RunLoopTest, QuitOfTheOuterLoopWaitsForTheNestedOne) {
  RunLoop outer;
  std::vector<std::string> events;
  auto record = [](std::vector<std::string>* events, const char* what) {
    return BindOnce([](std::vector<std::string>* e, const char* w) { e->push_back(w); }, events,
                    what);
  };
  runner_->PostTask(
      FROM_HERE, BindOnce(
                     [](RunLoop* outer, std::vector<std::string>* events, OnceClosure after) {
                       RunLoop inner;
                       // Made while only the outer run is active, so it sets the outer flag; the
                       // inner loop started afterwards has its own flag and keeps running.
                       outer->Quit();  // The inner loop keeps running.
                       SingleThreadTaskRunner::GetCurrentDefault()->PostTask(
                           FROM_HERE, BindOnce(
                                          [](RunLoop* inner, std::vector<std::string>* events,
                                             OnceClosure after) {
                                            events->push_back("inner task");
                                            // Queued behind nothing else, yet it never runs: once
                                            // the inner loop returns, the outer run sees its flag
                                            // and stops before taking another task.
                                            SingleThreadTaskRunner::GetCurrentDefault()->PostTask(
                                                FROM_HERE, std::move(after));
                                            inner->Quit();
                                          },
                                          &inner, events, std::move(after)));
                       inner.Run();
                       events->push_back("inner ended");
                     },
                     &outer, &events, record(&events, "after")));
  outer.Run();
  // The outer loop quit as soon as the nested one ended: the last task never ran.
  EXPECT_EQ(events, (std::vector<std::string>{"inner task", "inner ended"}));
  // The "after" task is still queued, which shows the outer loop ended without draining.
  EXPECT_EQ(runner_->pending(), 1u);
}

class RecordingNestingObserver : public NestingObserver {
 public:
  void OnBeginNestedRunLoop() override { events.push_back("begin"); }
  void OnExitNestedRunLoop() override { events.push_back("exit"); }
  std::vector<std::string> events;
};

TEST_F(RunLoopTest, NestingObserversSeeNestedRunsOnly) {
  RecordingNestingObserver observer;
  AddNestingObserverOnCurrentThread(&observer);
  RunLoop outer;
  runner_->PostTask(FROM_HERE, BindOnce(
                                   [](RunLoop* outer) {
                                     RunLoop inner;
                                     // Quits as soon as the inner run is idle; with nothing queued
                                     // it returns at once, giving exactly one begin/exit pair.
                                     inner.QuitWhenIdle();
                                     inner.Run();
                                     outer->Quit();
                                   },
                                   &outer));
  outer.Run();
  RemoveNestingObserverOnCurrentThread(&observer);
  // The outer run, being top level, produces no observer events.
  EXPECT_EQ(observer.events, (std::vector<std::string>{"begin", "exit"}));
}

TEST_F(RunLoopTest, QuitFromAnotherThreadTakesEffectOnTheLoopsThread) {
  RunLoop loop;
  // A quit from a thread that is not the loop's is posted to the loop's runner rather than applied
  // directly.
  std::thread quitter([&] { loop.Quit(); });
  loop.Run();  // Returns once the posted quit ran here.
  quitter.join();
  // Zero pending tasks shows the posted quit was taken and run by the loop itself.
  EXPECT_EQ(runner_->pending(), 0u);
}

TEST_F(RunLoopTest, QuitPostedForADestroyedLoopDoesNothing) {
  {
    RunLoop loop;
    // Posts a quit task for the loop, which is destroyed before that task runs.
    std::thread([&] { loop.QuitWhenIdle(); }).join();
  }
  // The one orphaned task runs without touching the destroyed loop.
  EXPECT_EQ(runner_->RunUntilIdle(), 1u);  // Runs the orphaned quit harmlessly.
}

TEST_F(RunLoopTest, TimeoutQuitsTheLoopAndReportsItsLocation) {
  int timeouts = 0;
  ScopedRunLoopTimeout timeout(TimeDelta::FromSeconds(5), BindRepeating(
                                                              [](int* t, const Location& where) {
                                                                // The callback receives the location passed to
                                                                // Run(FROM_HERE), so its line number is a real one.
                                                                EXPECT_NE(where.line_number(), -1);
                                                                ++*t;
                                                              },
                                                              &timeouts));
  RunLoop loop;
  loop.Run(FROM_HERE);  // The test runner ignores delays: the timeout task runs at once.
  EXPECT_EQ(timeouts, 1);
  // The timeout shows up as a single delayed post of 5 seconds.
  EXPECT_EQ(runner_->delays(), std::vector<TimeDelta>{TimeDelta::FromSeconds(5)});
}

// The run loop's "toplevel.flow" zero slices: quits step the loop's flow, the exits end it.
TEST_F(RunLoopTest, QuitsAndExitsAreZeroSlicesOnTheLoopsFlow) {
  struct Case {
    const char* what;
    std::function<void(RunLoop&)> drive;
    std::vector<std::string> names;
    // Indexed per slice: names holds a begin name then an empty end name, so entry i pairs with
    // events 2*i and 2*i+1.
    std::vector<bool> ends_flow;  // per begin: a flow end (else a flow step)
  };
  auto post_quit = [this](RunLoop& loop) {
    runner_->PostTask(FROM_HERE, BindOnce(&RunLoop::Quit, &loop));
    loop.Run();
  };
  auto post_quit_when_idle = [this](RunLoop& loop) {
    runner_->PostTask(FROM_HERE, BindOnce(&RunLoop::QuitWhenIdle, &loop));
    loop.Run();
  };
  const Case cases[] = {
      {"quit before run",
       [](RunLoop& loop) {
         loop.Quit();
         loop.Run();
       },
       {"RunLoop::Quit", "", "RunLoop_ExitedEarly", ""},
       {false, true}},
      {"quit from a task", post_quit, {"RunLoop::Quit", "", "RunLoop_Exited", ""}, {false, true}},
      {"quit when idle",
       post_quit_when_idle,
       {"RunLoop::QuitWhenIdle", "", "RunLoop_ExitedOnIdle", "", "RunLoop_Exited", ""},
       {false, true, true}},
  };
  for (const Case& c : cases) {
    testing_support::TrackEventRecorder recorder({"toplevel.flow"});
    RunLoop loop;
    c.drive(loop);
    ASSERT_EQ(c.names, recorder.Names()) << c.what;
    // The expected flow id is derived from the loop's address, so every slice of one loop shares
    // it.
    const uint64_t flow = lumetra::ObjectFlowId(&loop);
    const auto& events = recorder.Events();
    for (size_t i = 0; i < c.ends_flow.size(); ++i) {
      const lumetra::test::DecodedEvent& begin = events[2 * i];
      EXPECT_EQ(lumetra::kSliceBegin, begin.type) << c.what;
      EXPECT_EQ(lumetra::kSliceEnd, events[2 * i + 1].type) << c.what;
      EXPECT_EQ(std::vector<uint64_t>{flow}, c.ends_flow[i] ? begin.flow_ends : begin.flow_steps)
          << c.what << " " << begin.name;
      // Each begin carries its flow id in exactly one of the two lists, never in both.
      EXPECT_TRUE((c.ends_flow[i] ? begin.flow_steps : begin.flow_ends).empty()) << c.what;
    }
  }
}

// Runs without the fixture, so the test thread has no delegate registered and no run loop.
TEST(RunLoopWithoutDelegateTest, NotNestedAndNoDelegate) {
  EXPECT_FALSE(IsNestedOnCurrentThread());
  EXPECT_EQ(GetRunLoopDelegateForCurrentThread(), nullptr);
}

TEST(RunLoopDeathTest, NeedsTheThreadsDefaultRunner) {
  // Building a RunLoop with no current default runner on the thread crashes at once.
  EXPECT_IMMEDIATE_CRASH({ RunLoop loop; });
}

}  // namespace
}  // namespace base
