/*
 * Exercises Sequence, ParallelJobSource and PriorityQueue through their public calls: a sequence's
 * readiness and task-runner reference cycle, posting order through its immediate queue, the choice
 * between a delayed and an immediate task, and Clear; a job's admission cap and cancellation; and
 * the queue's ordering, re-keying, heap handles and flush on destroy. `Probe` turns each closure
 * into a witness: running it bumps a counter, and destroying its bound state records its id. Tests
 * can thus tell run tasks from tasks destroyed unrun, and see the order in which they were
 * destroyed.
 */
#include "base/task/thread_pool/sequence.h"

#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/task/thread_pool/job_task_source.h"
#include "base/task/thread_pool/priority_queue.h"
#include "base/task/thread_pool/task_tracker.h"

namespace base {
namespace internal {
namespace {

// Builds ticks from a raw internal value so that expected times compare exactly, with no clock
// involved.
constexpr TimeTicks SequenceTicks(int64_t us) {
  return TimeTicks::FromInternalValue(us);
}

// Counts runs and destructions of its closures; destruction order goes to `log`.
struct Probe {
  std::atomic<int> ran{0};
  // Ids in the order their closures' bound state was destroyed, whether or not the closure ran.
  std::vector<int> destroyed;
  OnceClosure Closure(int id) {
    struct Marker {
      Probe* probe;
      int id;
      Marker(Probe* p, int i) : probe(p), id(i) {}
      // Moving nulls the source's probe, so only the last Marker, the one held in the closure's
      // bound state, records the id; moved-from temporaries made while binding record nothing.
      Marker(Marker&& other) noexcept : probe(std::exchange(other.probe, nullptr)), id(other.id) {}
      ~Marker() {
        if (probe)
          probe->destroyed.push_back(id);
      }
    };
    // The Marker is an unused bound argument, so it lives exactly as long as the closure's state
    // and is destroyed both after a run and when the closure is dropped unrun.
    return BindOnce([](Probe* probe, Marker) { probe->ran++; }, this, Marker(this, id));
  }
};

// Refuses every post; the test only looks at its reference count, where one reference means only
// the test's own pointer is left.
class CountingRunner : public TaskRunner {
 public:
  bool PostDelayedTask(const Location&, OnceClosure, TimeDelta) override { return false; }
  bool HasOneRefForTest() const { return HasOneRef(); }
};

// Default traits, sequenced mode and posting priority 2; the runner defaults to null.
ScopedRefPtr<Sequence> MakeSequence(TaskRunner* runner = nullptr) {
  return MakeRefCounted<Sequence>(TaskTraits(), runner, TaskSourceExecutionMode::kSequenced, 2);
}

TEST(SequenceTest, FirstPushMakesSequenceReadyOnceAndHoldsRunnerUntilProcessed) {
  auto runner = MakeRefCounted<CountingRunner>();
  auto sequence = MakeSequence(runner.get());
  Probe probe;
  {
    TaskSource::Transaction transaction(sequence.get());
    sequence->PushImmediateTask(&transaction,
                                Task(FROM_HERE, probe.Closure(1), SequenceTicks(10), TimeDelta()));
    EXPECT_TRUE(sequence->OnBecomeReady());
    EXPECT_FALSE(runner->HasOneRefForTest());
    sequence->PushImmediateTask(&transaction,
                                Task(FROM_HERE, probe.Closure(2), SequenceTicks(11), TimeDelta()));
    EXPECT_FALSE(sequence->OnBecomeReady());
  }
  // The sequence admits one worker at a time, so each admission is saturated; DidProcessTask
  // reports a task still queued after the first run and none after the second.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sequence->WillRunTask(), RunStatus::kAllowedSaturated);
    // A null transaction makes TakeTask take the source's lock itself.
    Task task = sequence->TakeTask(nullptr);
    std::move(task.task).Run();
    EXPECT_EQ(sequence->DidProcessTask(nullptr), i == 0);
  }
  EXPECT_EQ(probe.ran.load(), 2);
  EXPECT_TRUE(runner->HasOneRefForTest());  // Released exactly once.
  EXPECT_TRUE(sequence->OnBecomeReady());   // The cycle can start again.
}

TEST(SequenceTest, InterleavedPushesAndTakesKeepPostingOrderAndTheFrontsReadyTime) {
  // P pushes the next task (queued at its id), T takes one; the queue is emptied, refilled
  // and grown past its first buffer on the way.
  const std::string script = "PTPPTPTTPPPPPPTPTTTTTTPTPPTT";
  auto sequence = MakeSequence();
  Probe probe;
  int next_push = 0, next_take = 0;
  for (const char op : script) {
    if (op == 'P') {
      TaskSource::Transaction transaction(sequence.get());
      sequence->PushImmediateTask(&transaction, Task(FROM_HERE, probe.Closure(next_push),
                                                     SequenceTicks(next_push), TimeDelta()));
      ++next_push;
    } else {
      // Every take is preceded by more pushes than takes, so the queue is never read empty; at
      // most six tasks wait at once, right after the run of six pushes.
      Task task = sequence->TakeTask(nullptr);
      // Each task was queued at its own id, so the n-th take must see queue time n.
      EXPECT_EQ(task.queue_time, SequenceTicks(next_take)) << "take " << next_take;
      std::move(task.task).Run();
      ++next_take;
    }
    // Only checked while a task remains; an empty sequence has no front task to report.
    if (next_take < next_push) {
      // The sort key follows the task now at the front.
      EXPECT_EQ(sequence->GetSortKey().ready_time, SequenceTicks(next_take));
    }
  }
  EXPECT_EQ(next_take, next_push);
  EXPECT_TRUE(sequence->IsEmptyForTesting());
  EXPECT_EQ(probe.ran.load(), next_push);
}

TEST(SequenceTest, DelayedTaskWinsOnlyWhenStrictlyEarlierThanFrontTask) {
  // The immediate task is queued at 10. A delayed latest run time of 10 ties and the immediate
  // task goes first; 9 is strictly earlier and the delayed task goes first, although its queue
  // time of 1 is earlier in both rounds.
  for (int64_t delayed_latest : {10, 9}) {
    auto sequence = MakeSequence();
    Probe probe;
    {
      TaskSource::Transaction transaction(sequence.get());
      sequence->PushImmediateTask(
          &transaction, Task(FROM_HERE, probe.Closure(1), SequenceTicks(10), TimeDelta()));
      sequence->PushDelayedTask(
          &transaction, Task(FROM_HERE, probe.Closure(2), SequenceTicks(1),
                             SequenceTicks(delayed_latest), TimeDelta(), DelayPolicy::kPrecise));
    }
    Task first = sequence->TakeTask(nullptr);
    // A null delayed run time means the immediate task was taken.
    EXPECT_EQ(first.delayed_run_time.is_null(), delayed_latest == 10);
  }
}

TEST(SequenceTest, ClearReturnsOneTaskThatDestroysEverythingUnrunImmediateFirst) {
  auto sequence = MakeSequence();
  Probe probe;
  {
    TaskSource::Transaction transaction(sequence.get());
    for (int i = 1; i <= 3; ++i)
      sequence->PushImmediateTask(&transaction,
                                  Task(FROM_HERE, probe.Closure(i), SequenceTicks(i), TimeDelta()));
    sequence->PushDelayedTask(&transaction,
                              Task(FROM_HERE, probe.Closure(5), SequenceTicks(1), SequenceTicks(50),
                                   TimeDelta(), DelayPolicy::kPrecise));
    sequence->PushDelayedTask(&transaction,
                              Task(FROM_HERE, probe.Closure(4), SequenceTicks(1), SequenceTicks(40),
                                   TimeDelta(), DelayPolicy::kPrecise));
  }
  // Clear empties the sequence at once, but the removed closures are destroyed only when the
  // returned task's closure is run.
  std::optional<Task> clearing = sequence->Clear(nullptr);
  ASSERT_TRUE(clearing);
  EXPECT_TRUE(sequence->IsEmptyForTesting());
  EXPECT_EQ(clearing->posted_from.line_number(), 318);
  EXPECT_STREQ(clearing->posted_from.function_name(), "Clear");
  std::move(clearing->task).Run();
  EXPECT_EQ(probe.ran.load(), 0);
  // Immediate tasks go in posting order, then delayed ones by latest run time: 4 (at 40) before 5
  // (at 50), although 5 was pushed first.
  EXPECT_EQ(probe.destroyed, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(ParallelJobSourceTest, AdmitsAtMostThirtyTwoWorkersAndNoneOnceCanceled) {
  // The callback bound here returns 40, but the admission loop below sees only 32 runs allowed.
  auto job = MakeRefCounted<ParallelJobSource>(FROM_HERE, TaskTraits(),
                                               BindRepeating([](size_t) -> size_t { return 40; }),
                                               BindRepeating([] {}), 2);
  for (size_t i = 1; i <= 32; ++i) {
    EXPECT_EQ(job->WillRunTask(),
              i == 32 ? RunStatus::kAllowedSaturated : RunStatus::kAllowedNotSaturated);
  }
  EXPECT_EQ(job->WillRunTask(), RunStatus::kDisallowed);
  EXPECT_EQ(job->GetRemainingConcurrency(), 0u);
  // After one run finishes, one slot frees up again.
  EXPECT_TRUE(job->DidProcessTask(nullptr));  // Still wants its 32.
  EXPECT_EQ(job->GetRemainingConcurrency(), 1u);
  // Clearing a job yields no task; afterwards it admits nobody, reports no remaining concurrency,
  // and no longer asks to be re-enqueued.
  EXPECT_FALSE(job->Clear(nullptr));
  EXPECT_EQ(job->WillRunTask(), RunStatus::kDisallowed);
  EXPECT_EQ(job->GetRemainingConcurrency(), 0u);
  EXPECT_FALSE(job->DidProcessTask(nullptr));
}

// Priority queue.

struct QueueFixture {
  TaskTracker tracker;
  PriorityQueue queue;
  // Registers a fresh, empty sequence and queues it under an explicit key, so the key need not
  // match the sequence's own state; the returned reference keeps the source alive for the test.
  ScopedRefPtr<Sequence> Push(int32_t priority, uint8_t workers, int64_t ready) {
    auto source = MakeSequence();
    queue.Push(tracker.RegisterTaskSource(source), {priority, workers, SequenceTicks(ready)});
    return source;
  }
};

TEST(PriorityQueueTest, TopIsHighestPriorityThenFewestWorkersThenEarliestReady) {
  QueueFixture f;
  // Busy has the earliest ready time, but its 3 workers rank it below both idle sources of the
  // same priority.
  auto busy = f.Push(2, 3, 1);
  auto idle = f.Push(2, 0, 5);
  auto later = f.Push(2, 0, 9);
  // Priority 1 ranks last despite its zero workers and ready time 0; all four priorities here
  // count as foreground.
  auto low = f.Push(1, 0, 0);
  EXPECT_EQ(f.queue.PeekTaskSource().get(), idle.get());
  EXPECT_EQ(f.queue.foreground_count(), 4u);
  std::vector<TaskSource*> order;
  while (!f.queue.IsEmpty()) {
    AdmittedTaskSource top = f.queue.PopTaskSource();
    // A popped source no longer holds a slot in the queue.
    EXPECT_EQ(top->immediate_heap_handle(), kInvalidHeapHandle);
    order.push_back(top.get());
  }
  EXPECT_EQ(order, (std::vector<TaskSource*>{idle.get(), later.get(), busy.get(), low.get()}));
}

TEST(PriorityQueueTest, UpdateSortKeyMovesSourceBetweenClassesAndIgnoresForeignSources) {
  QueueFixture f;
  auto a = f.Push(0, 0, 1);
  auto b = f.Push(1, 0, 1);
  auto c = f.Push(0, 0, 2);
  auto outsider = MakeSequence();
  // The outsider is in no queue, so re-keying it changes nothing: the counts still cover only a, b
  // and c.
  f.queue.UpdateSortKey(outsider.get(), {5, 0, SequenceTicks(0)});
  EXPECT_EQ(f.queue.best_effort_count(), 2u);
  EXPECT_EQ(f.queue.foreground_count(), 1u);
  // Raising c from priority 0 to 2 moves it from the best-effort count to the foreground count and
  // to the top.
  f.queue.UpdateSortKey(c.get(), {2, 0, SequenceTicks(2)});
  EXPECT_EQ(f.queue.best_effort_count(), 1u);
  EXPECT_EQ(f.queue.foreground_count(), 2u);
  EXPECT_EQ(f.queue.PeekTaskSource().get(), c.get());
  // Every queued source's handle names its own slot.
  for (TaskSource* s : {a.get(), b.get(), c.get()})
    EXPECT_LT(s->immediate_heap_handle(), 3u);
  // Back at priority 0, c drops below b, the only foreground source left.
  f.queue.UpdateSortKey(c.get(), {0, 0, SequenceTicks(9)});
  EXPECT_EQ(f.queue.PeekTaskSource().get(), b.get());
}

TEST(PriorityQueueTest, HandlesStayConsistentThroughRandomOperations) {
  QueueFixture f;
  std::vector<ScopedRefPtr<Sequence>> sources;
  uint32_t rng = 12345;
  // A fixed-seed linear congruential generator, so every run replays the same operations.
  auto next = [&rng] { return rng = rng * 1103515245u + 12345u, (rng >> 16) & 0x7fff; };
  for (int step = 0; step < 400; ++step) {
    const uint32_t op = next() % 3;
    // Two operations in three push; a pop happens only when the queue has something to pop.
    if (op < 2 || f.queue.IsEmpty()) {
      sources.push_back(f.Push(next() % 4, next() % 3, next() % 100));
    } else {
      f.queue.PopTaskSource();
    }
    if (!sources.empty()) {
      // The picked source may already have been popped, which exercises re-keying a source that is
      // in no queue.
      TaskSource* s = sources[next() % sources.size()].get();
      f.queue.UpdateSortKey(s, {static_cast<int32_t>(next() % 4), 0, SequenceTicks(next() % 100)});
    }
    for (auto& s : sources) {
      if (s->immediate_heap_handle() != kInvalidHeapHandle) {
        ASSERT_LT(s->immediate_heap_handle(), f.queue.Size());
      }
    }
  }
  size_t queued = 0;
  for (auto& s : sources)
    queued += s->immediate_heap_handle() != kInvalidHeapHandle;
  EXPECT_EQ(queued, f.queue.Size());
  EXPECT_EQ(f.queue.foreground_count() + f.queue.best_effort_count(), f.queue.Size());
  // No real key ranks above INT32_MAX priority, zero workers and null ready time, so the first pop
  // always passes the check below.
  TaskSourceSortKey previous{INT32_MAX, 0, TimeTicks()};
  while (!f.queue.IsEmpty()) {
    const TaskSourceSortKey key = f.queue.PeekSortKey();
    // Each popped key must not rank above the one popped before it.
    EXPECT_FALSE(previous.RanksBelow(key));
    previous = key;
    f.queue.PopTaskSource();
  }
}

TEST(PriorityQueueTest, FlushOnDestroyDestroysQueuedTasksUnrunAndUnregisters) {
  TaskTracker tracker;
  Probe probe;
  {
    PriorityQueue queue;
    // Destroying the queue then destroys each queued source's tasks unrun and unregisters the
    // source from the tracker.
    queue.EnableFlushOnDestroy();
    for (int i = 0; i < 2; ++i) {
      auto sequence = MakeSequence();
      {
        TaskSource::Transaction transaction(sequence.get());
        sequence->PushImmediateTask(
            &transaction, Task(FROM_HERE, probe.Closure(i), SequenceTicks(1), TimeDelta()));
      }
      queue.Push(tracker.RegisterTaskSource(sequence), sequence->GetSortKey());
    }
  }
  EXPECT_EQ(probe.ran.load(), 0);
  EXPECT_EQ(probe.destroyed.size(), 2u);
  // Would block if a source were still registered.
  tracker.FlushForTesting();  // Returns: both sources were unregistered.
}

}  // namespace
}  // namespace internal
}  // namespace base
