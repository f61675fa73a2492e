/*
 * Tests of the metatrace ring: the append at which one drain is posted, the scratch record of a
 * full ring, a drain request made with no runner, and distinct slots under concurrent appends. The
 * ring is a process-wide singleton, so each test resets it before and after, and clears the drain
 * target.
 */
#include "tracing/base/metatrace.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace lumetra {
namespace metatrace {
namespace {

class CountingRunner : public TracingTaskRunner {
 public:
  // Tasks are only queued here; the test runs them by hand.
  void PostTask(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void PostDelayedTask(std::function<void()> task, uint32_t) override {
    tasks.push_back(std::move(task));
  }
  void AddHandleWatch(void*, std::function<void()>) override {}
  void RemoveHandleWatch(void*) override {}
  bool RunsTasksOnCurrentThread() const override { return true; }
  std::deque<std::function<void()>> tasks;
};

class MetatraceTest : public ::testing::Test {
 protected:
  void SetUp() override { RingBuffer::Get().ResetForTesting(); }
  void TearDown() override {
    // Clearing the target keeps the ring from pointing at a runner that lived on the finished
    // test's stack.
    SetDrainTarget(nullptr, nullptr);
    RingBuffer::Get().ResetForTesting();
  }
};

TEST_F(MetatraceTest, HalfFullRingPostsOneDrainAndAFullRingLosesRecords) {
  CountingRunner runner;
  int drains = 0;
  SetDrainTarget(&runner, [&drains] { ++drains; });
  RingBuffer& ring = RingBuffer::Get();
  // Calls 1 to 2048 see 0 to 2047 records pending, below the 2048 that posts a drain.
  for (uint64_t i = 0; i < 2048; ++i)
    ASSERT_EQ(ring.At(i), ring.AppendNewRecord());
  EXPECT_TRUE(runner.tasks.empty());
  ring.AppendNewRecord();  // call 2049: pending 2048
  EXPECT_EQ(1u, runner.tasks.size());
  for (int i = 0; i < 2047; ++i)
    ring.AppendNewRecord();
  EXPECT_EQ(1u, runner.tasks.size());  // still the one outstanding drain
  EXPECT_EQ(4096u, ring.write_index());
  EXPECT_FALSE(ring.has_overruns());
  // The old index 4096 makes 4096 pending, a full ring: the record handed out is the scratch, and
  // the write index is taken back to 4096.
  Record* lost = ring.AppendNewRecord();  // call 4097: full
  EXPECT_TRUE(ring.has_overruns());
  EXPECT_EQ(4096u, ring.write_index());
  for (uint64_t i = 0; i < 4096; ++i)
    EXPECT_NE(ring.At(i), lost);
  // Running the posted drain calls the callback and clears the request.
  runner.tasks.front()();
  EXPECT_EQ(1, drains);
  EXPECT_FALSE(ring.drain_requested());
}

TEST_F(MetatraceTest, WithoutARunnerTheRequestStaysAndNothingIsPosted) {
  RingBuffer& ring = RingBuffer::Get();
  for (int i = 0; i < 3000; ++i)
    ring.AppendNewRecord();
  // The append that saw 2048 pending set the request, but with no runner nothing was posted, so no
  // DrainTask will clear it.
  EXPECT_TRUE(ring.drain_requested());
}

// 4 threads of 500 appends stay under 2048 pending, so neither a drain nor the scratch record is
// involved and every pointer must be a ring slot. Sorting places any duplicate next to its twin.
TEST_F(MetatraceTest, ConcurrentWritersGetDistinctSlots) {
  RingBuffer& ring = RingBuffer::Get();
  std::vector<std::thread> threads;
  std::vector<std::vector<Record*>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        got[t].push_back(ring.AppendNewRecord());
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::vector<Record*> all;
  for (auto& records : got)
    all.insert(all.end(), records.begin(), records.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
  EXPECT_EQ(2000u, ring.write_index());
}

}  // namespace
}  // namespace metatrace
}  // namespace lumetra
