// The work queue: at most its bound of threads, however much work waits; work taken in the
// order posted; nothing queued is dropped when the queue goes.

#include "crash/util/thread/work_queue.h"

#include <windows.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/synchronization/lock.h"
#include "crash/util/win/scoped_handle.h"
#include "testing/process_threads.h"

namespace snagwell {
namespace {

// Work that waits until the gate opens (at most 60 s), counting how many wait at once.
class Gate {
 public:
  void Pass() {
    const int now = ++inside_;
    int most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
    ::WaitForSingleObject(open_.get(), 60000);
    --inside_;
    ++passed_;
  }
  void Open() { ::SetEvent(open_.get()); }
  int inside() const { return inside_.load(); }
  int most() const { return most_.load(); }
  int passed() const { return passed_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
  std::atomic<int> passed_{0};
  ScopedKernelHANDLE open_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// Polls `condition` for at most 60 s.
template <typename Condition>
bool WaitFor(Condition condition) {
  for (int i = 0; i < 6000 && !condition(); ++i)
    ::Sleep(10);
  return condition();
}

TEST(WorkQueueTest, WorkBeyondTheBoundWaitsWithoutAThread) {
  for (const int bound : {1, 8}) {
    SCOPED_TRACE(bound);
    constexpr int kWork = 300;
    Gate gate;
    {
      WorkQueue queue(bound);
      for (int i = 0; i < kWork; ++i)
        queue.Post([&gate] { gate.Pass(); });
      ASSERT_TRUE(WaitFor([&] { return gate.inside() == bound; }));
      EXPECT_EQ(bound, queue.threads());
      EXPECT_EQ(bound, queue.running());
      EXPECT_EQ(kWork - bound, queue.queued());
      gate.Open();
      queue.WaitUntilIdle();
      EXPECT_EQ(kWork, gate.passed());
      EXPECT_EQ(0, queue.queued());
      EXPECT_EQ(0, queue.running());
      EXPECT_EQ(bound, queue.threads());
    }
    EXPECT_EQ(bound, gate.most());
  }
}

TEST(WorkQueueTest, OneThreadRunsTheWorkInTheOrderPosted) {
  base::Lock lock;
  std::vector<int> order;
  {
    WorkQueue queue(1);
    for (int i = 0; i < 100; ++i) {
      queue.Post([&, i] {
        base::AutoLock hold(lock);
        order.push_back(i);
      });
    }
  }
  ASSERT_EQ(100u, order.size());
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(i, order[i]);
}

// Destruction runs what is still queued, also work that the queued work posts, before the
// threads end.
TEST(WorkQueueTest, DestructionRunsEveryQueuedItem) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    WorkQueue queue(2);
    WorkQueue* self = &queue;
    queue.Post([&gate] { gate.Pass(); });
    queue.Post([&gate] { gate.Pass(); });
    for (int i = 0; i < 10; ++i) {
      queue.Post([&ran, self] {
        ++ran;
        self->Post([&ran] { ++ran; });
      });
    }
    ASSERT_TRUE(WaitFor([&] { return gate.inside() == 2; }));
    EXPECT_EQ(10, queue.queued());
    gate.Open();
  }
  EXPECT_EQ(20, ran.load());
}

// Work posted while the queue is being destroyed runs on the queue's own threads, which the
// destructor waits for: no more threads than the bound ever run its work, and once the
// destructor returns none of them is left (a thread outliving the queue runs on freed memory).
// The gate opens only after the destructor began, so all the posting happens during it.
TEST(WorkQueueTest, WorkPostedDuringDestructionRunsOnThreadsTheDestructorEnds) {
  constexpr int kThreads = 2;
  const std::set<uint64_t> before = testing_support::ThreadIdsOf(::GetCurrentProcessId());
  ASSERT_FALSE(before.empty());
  Gate gate;
  base::Lock lock;
  std::set<DWORD> ran_on;
  const auto note_thread = [&] {
    base::AutoLock hold(lock);
    ran_on.insert(::GetCurrentThreadId());
  };
  std::thread opener;
  {
    WorkQueue queue(kThreads);
    WorkQueue* self = &queue;
    for (int i = 0; i < kThreads; ++i) {
      queue.Post([&] {
        note_thread();
        gate.Pass();
      });
    }
    for (int i = 0; i < 10; ++i) {
      queue.Post([&, self] {
        self->Post([&] {
          note_thread();
          ::Sleep(20);  // Still running when a destructor that did not wait for it returns.
        });
      });
    }
    ASSERT_TRUE(WaitFor([&] { return gate.inside() == kThreads; }));
    opener = std::thread([&gate] {
      ::Sleep(100);
      gate.Open();
    });
  }
  opener.join();
  EXPECT_EQ(static_cast<size_t>(kThreads), ran_on.size());
  for (const DWORD id : ran_on) {
    ScopedKernelHANDLE thread(::OpenThread(SYNCHRONIZE, FALSE, id));
    if (thread.is_valid()) {
      EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 0)) << "thread " << id;
    }
  }
  for (const uint64_t id : testing_support::ThreadIdsOf(::GetCurrentProcessId()))
    EXPECT_EQ(1u, before.count(id)) << "thread " << id << " outlived the queue";
}

}  // namespace
}  // namespace snagwell
