// Scheduling costs of the sequence manager, with plain containers as the yardstick:
//   - select-and-run cost per task with 1, 10 and 100 busy queues (each task reposts itself
//     to its queue, so every queue always has work and the selector chooses among all of
//     them), against a single std::deque FIFO;
//   - inserting and cancelling one delayed task with 10, 1,000 and 10,000 delayed tasks
//     pending, against std::multiset insert and erase.

#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "benchmark/benchmark.h"

#include "base/bind.h"
#include "base/rand_util.h"
#include "base/task/sequence_manager/test/sequence_manager_harness.h"

namespace base::sequence_manager {
namespace {

void Repost(ScopedRefPtr<SingleThreadTaskRunner>* runner) {
  (*runner)->PostTask(FROM_HERE, BindOnce(&Repost, runner));
}

void BM_SelectAndRunTask(benchmark::State& state) {
  SequenceManagerHarness h;
  const int queue_count = static_cast<int>(state.range(0));
  std::vector<TaskQueueHandle> queues;
  std::vector<ScopedRefPtr<SingleThreadTaskRunner>> runners(queue_count);
  for (int i = 0; i < queue_count; ++i) {
    queues.push_back(h.NewQueue());
    runners[i] = queues.back()->GetDefaultTaskRunner();
  }
  for (int i = 0; i < queue_count; ++i)
    runners[i]->PostTask(FROM_HERE, BindOnce(&Repost, &runners[i]));
  for (auto _ : state)
    h.RunOne();
  state.SetItemsProcessed(state.iterations());
  queues.clear();
}
BENCHMARK(BM_SelectAndRunTask)->Arg(1)->Arg(10)->Arg(100);

void BM_ReferenceDequeRunTask(benchmark::State& state) {
  std::deque<OnceClosure> fifo;
  int counter = 0;
  fifo.push_back(BindOnce([](int* c) { ++*c; }, &counter));
  for (auto _ : state) {
    OnceClosure task = std::move(fifo.front());
    fifo.pop_front();
    std::move(task).Run();
    fifo.push_back(BindOnce([](int* c) { ++*c; }, &counter));
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceDequeRunTask);

void BM_DelayedInsertAndCancel(benchmark::State& state) {
  SequenceManagerHarness h;
  TaskQueueHandle queue = h.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  FastRandomGenerator random(1, 2);
  std::vector<DelayedTaskHandle> pending;
  for (int64_t i = 0; i < state.range(0); ++i) {
    pending.push_back(runner->PostCancelableDelayedTask(
        FROM_HERE, BindOnce([] {}), Ms(1000 + static_cast<int64_t>(random.Next() % 100000))));
  }
  for (auto _ : state) {
    DelayedTaskHandle handle = runner->PostCancelableDelayedTask(
        FROM_HERE, BindOnce([] {}), Ms(1000 + static_cast<int64_t>(random.Next() % 100000)));
    handle.CancelTask();
  }
  state.SetItemsProcessed(state.iterations());
  for (DelayedTaskHandle& handle : pending)
    handle.CancelTask();
}
BENCHMARK(BM_DelayedInsertAndCancel)->Arg(10)->Arg(1000)->Arg(10000);

void BM_ReferenceMultisetInsertAndErase(benchmark::State& state) {
  FastRandomGenerator random(1, 2);
  std::multiset<int64_t> pending;
  for (int64_t i = 0; i < state.range(0); ++i)
    pending.insert(static_cast<int64_t>(random.Next() % 100000));
  for (auto _ : state) {
    auto it = pending.insert(static_cast<int64_t>(random.Next() % 100000));
    pending.erase(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceMultisetInsertAndErase)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace base::sequence_manager
