#include "base/task/task_runner.h"

#include <windows.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/task/test/test_sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SequencedTaskRunnerDefaultTest, HandlesSetAndRestoreTheThreadsDefault) {
  EXPECT_FALSE(SequencedTaskRunner::HasCurrentDefault());
  auto outer = MakeRefCounted<TestSequencedTaskRunner>();
  auto inner = MakeRefCounted<TestSequencedTaskRunner>();
  {
    SequencedTaskRunner::CurrentDefaultHandle outer_handle(outer);
    EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault().get(), outer.get());
    {
      SequencedTaskRunner::CurrentDefaultHandle inner_handle(inner);
      EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault().get(), inner.get());
      bool other_thread_has_one = true;
      std::thread([&] { other_thread_has_one = SequencedTaskRunner::HasCurrentDefault(); })
          .join();
      EXPECT_FALSE(other_thread_has_one);
    }
    EXPECT_EQ(SequencedTaskRunner::GetCurrentDefault().get(), outer.get());
  }
  EXPECT_FALSE(SequencedTaskRunner::HasCurrentDefault());
}

TEST(SequencedTaskRunnerDefaultTest, AskingWithoutADefaultEndsTheProcess) {
  EXPECT_DEATH(SequencedTaskRunner::GetCurrentDefault(), "");
}

TEST(SequencedTaskRunnerDefaultTest, HandleKeepsTheRunnerAlive) {
  TestSequencedTaskRunner* raw = nullptr;
  {
    auto runner = MakeRefCounted<TestSequencedTaskRunner>();
    raw = runner.get();
    SequencedTaskRunner::CurrentDefaultHandle handle(std::move(runner));
    EXPECT_TRUE(raw->PostTask(FROM_HERE, BindOnce([] {})));
    EXPECT_EQ(raw->RunUntilIdle(), 1u);
    EXPECT_EQ(raw->delays(), std::vector<TimeDelta>{TimeDelta()});
  }
}

// Runs each posted task on a new thread.
class ThreadPerTaskPool : public ThreadPoolInstance {
 public:
  ~ThreadPerTaskPool() override {
    for (auto& t : threads_)
      t.join();
  }
  bool PostTask(const Location&, const TaskTraits& traits, OnceClosure task) override {
    last_traits = traits;
    threads_.emplace_back([task = std::move(task)]() mutable { std::move(task).Run(); });
    return true;
  }
  TaskTraits last_traits;

 private:
  std::vector<std::thread> threads_;
};

TEST(ThreadPoolPostTaskAndReplyTest, WithoutAPoolNothingIsPosted) {
  ASSERT_EQ(ThreadPoolInstance::Get(), nullptr);
  auto destroyed = std::make_shared<int>(0);
  std::weak_ptr<int> watch = destroyed;
  EXPECT_FALSE(ThreadPool::PostTaskAndReply(
      FROM_HERE, {}, BindOnce([](std::shared_ptr<int>) { FAIL(); }, std::move(destroyed)),
      BindOnce([] { FAIL(); })));
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadPoolPostTaskAndReplyTest, ReplyComesBackToThePostingSequence) {
  ThreadPerTaskPool pool;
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
  EXPECT_TRUE(ThreadPool::PostTaskAndReplyWithResult(
      FROM_HERE, traits, BindOnce([](DWORD* t) { *t = ::GetCurrentThreadId(); return 42; },
                                  &task_thread),
      BindOnce(
          [](DWORD* t, int* out, int value) {
            *t = ::GetCurrentThreadId();
            *out = value;
          },
          &reply_thread, &result)));
  EXPECT_TRUE(runner->RunUntil([&] { return result != 0; }, TimeDelta::FromSeconds(10)));
  ThreadPoolInstance::Set(nullptr);

  EXPECT_EQ(result, 42);
  EXPECT_NE(task_thread, test_thread);
  EXPECT_EQ(reply_thread, test_thread);
  EXPECT_EQ(pool.last_traits.priority, TaskPriority::kBestEffort);
  EXPECT_TRUE(pool.last_traits.may_block);
}

}  // namespace
}  // namespace base
