/*
 * Tests the single-thread task runners made by the pool's manager, using a real pool that SetUp
 * starts fresh for each test. A plain runner must run its tasks in posting order on one thread
 * that is not the test's thread, and it must refuse posts once its pool is gone. COM runners are
 * checked through a message-only window made on the worker thread. That window's procedure writes
 * into the shared g_log, and the test thread polls g_entries instead of reading the vector. The
 * worker-side globals are cleared only after a final flush.
 */
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"

#include <windows.h>
#include <objbase.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/thread_pool_core.h"

namespace base {
namespace internal {
namespace {

class SingleThreadRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<ThreadPoolCore>("Test");
    pool_->Start(ThreadPoolCore::InitParams());
  }
  // Held by pointer so a test can destroy the pool before the fixture ends.
  std::unique_ptr<ThreadPoolCore> pool_;
};

TEST_F(SingleThreadRunnerTest, AllTasksRunOnTheRunnersOwnThreadInOrder) {
  auto runner = pool_->single_thread_manager()->CreateSingleThreadTaskRunner(TaskTraits());
  // Asked from the test thread, which is never the runner's own thread.
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  std::vector<int> order;
  std::vector<DWORD> threads;
  int in_sequence = 0;
  WaitableEvent done;
  for (int i = 0; i < 20; ++i) {
    // Each task appends its index and thread id, and adds 1 to in_sequence when the runner says
    // the call is on its sequence; all 20 should add 1.
    runner->PostTask(FROM_HERE, BindOnce(
                                    [](std::vector<int>* o, std::vector<DWORD>* t, int* in,
                                       SingleThreadTaskRunner* r, int i) {
                                      o->push_back(i);
                                      t->push_back(::GetCurrentThreadId());
                                      *in += r->RunsTasksInCurrentSequence();
                                    },
                                    &order, &threads, &in_sequence, runner.get(), i));
  }
  // This task's run time is 10 ms after every earlier queue time, so it runs after all 20 tasks,
  // and waiting on it means they have run.
  runner->PostDelayedTask(FROM_HERE, BindOnce([](WaitableEvent* e) { e->Signal(); }, &done),
                          TimeDelta::FromMilliseconds(10));
  done.Wait();
  // Waits until the pool has no work left before the vectors are read here.
  pool_->FlushForTesting();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(order[i], i);
  for (DWORD t : threads)
    EXPECT_EQ(t, threads.front());
  // Shows the tasks ran on the runner's thread and not on the test's thread.
  EXPECT_NE(threads.front(), ::GetCurrentThreadId());
  EXPECT_EQ(in_sequence, 20);
}

TEST_F(SingleThreadRunnerTest, RunnerOutlivingItsPoolRefusesPosts) {
  auto runner = pool_->single_thread_manager()->CreateSingleThreadTaskRunner(TaskTraits());
  // The runner is still referenced here but its pool is gone, so the post must report failure and
  // the bound ADD_FAILURE must never run.
  pool_.reset();
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([] { ADD_FAILURE(); })));
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
}

// What the COM worker's thread saw, in order: "M<n>" for a dispatched message, "T<n>" for a
// posted task.
std::vector<std::string>* g_log = nullptr;
// Entries written to `g_log`; the test thread polls this, never the vector.
std::atomic<size_t> g_entries{0};

// Called only on the COM worker thread. The release increment publishes the push_back to the test
// thread, which reads the count with acquire.
void RecordSingleThreadRun(const char* text) {
  g_log->push_back(text);
  g_entries.fetch_add(1, std::memory_order_release);
}
// When set, the first message posts task "T3" here from inside its dispatch.
SingleThreadTaskRunner* g_runner = nullptr;

// Window procedure for both test windows. WM_APP is logged as M plus its wparam; every other
// message goes to the default procedure.
LRESULT CALLBACK RecordingWndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_APP) {
    // 24 bytes hold M, up to ten digits of an unsigned and the terminator.
    char text[24];
    snprintf(text, sizeof(text), "M%u", static_cast<unsigned>(wparam));
    RecordSingleThreadRun(text);
    // Only message 1 posts T3, and only while g_runner is set, so the idle test's message 7 never
    // posts a task.
    if (wparam == 1 && g_runner) {
      g_runner->PostTask(FROM_HERE, BindOnce([] { RecordSingleThreadRun("T3"); }));
    }
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

TEST_F(SingleThreadRunnerTest, ComWorkerIsInAnStaAndAlternatesMessagesWithTasks) {
  std::vector<std::string> log;
  g_log = &log;
  g_entries = 0;
  auto runner = pool_->single_thread_manager()->CreateCOMSTATaskRunner(TaskTraits());
  // Set so that the first message can post T3 back through this runner.
  g_runner = runner.get();
  HWND window = nullptr;
  // Starts as MTA, so the check below can pass only if the worker's task overwrote it with an STA
  // type.
  APTTYPE apartment = APTTYPE_MTA;
  // The task runs on the worker. It reads the apartment type and creates a message-only window
  // there, so that thread dispatches the window's messages. It then queues two messages and two
  // tasks, all from inside this one task.
  runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](HWND* window, APTTYPE* apartment, SingleThreadTaskRunner* runner,
             std::vector<std::string>* log) {
            APTTYPEQUALIFIER qualifier;
            ::CoGetApartmentType(apartment, &qualifier);
            WNDCLASSEXW wc = {sizeof(wc)};
            wc.lpfnWndProc = RecordingWndProc;
            wc.hInstance = ::GetModuleHandleW(nullptr);
            wc.lpszClassName = L"BreltoComWorkerTestWindow";
            ::RegisterClassExW(&wc);
            *window = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, wc.hInstance, nullptr);
            ::PostMessageW(*window, WM_APP, 1, 0);
            ::PostMessageW(*window, WM_APP, 2, 0);
            runner->PostTask(
                FROM_HERE,
                BindOnce([](std::vector<std::string>*) { RecordSingleThreadRun("T1"); }, log));
            runner->PostTask(
                FROM_HERE,
                BindOnce([](std::vector<std::string>*) { RecordSingleThreadRun("T2"); }, log));
          },
          &window, &apartment, runner.get(), &log));
  // Polls every 10 ms, at most 500 times (about 5 s), until five entries exist; the acquire load
  // pairs with the release in RecordSingleThreadRun.
  for (int i = 0; i < 500 && g_entries.load(std::memory_order_acquire) < 5; ++i)
    ::Sleep(10);
  pool_->FlushForTesting();
  EXPECT_TRUE(apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA);
  ASSERT_NE(window, nullptr);
  // The sequence's queued tasks run back to back; then the worker turns to its messages, and
  // the task the first message posted runs before the second message.
  EXPECT_EQ(log, (std::vector<std::string>{"T1", "T2", "M1", "T3", "M2"}));
  // Cleared before cleanup so that no later message can post through the runner.
  g_runner = nullptr;
  // The window is destroyed on the worker thread that created it, as Win32 requires. The flush
  // waits for that before the log pointer is dropped.
  runner->PostTask(FROM_HERE, BindOnce([](HWND w) { ::DestroyWindow(w); }, window));
  pool_->FlushForTesting();
  g_log = nullptr;
}

TEST_F(SingleThreadRunnerTest, ComWorkerServesMessagesWhileIdle) {
  std::vector<std::string> log;
  g_log = &log;
  g_entries = 0;
  auto runner = pool_->single_thread_manager()->CreateCOMSTATaskRunner(TaskTraits());
  HWND window = nullptr;
  WaitableEvent created;
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](HWND* window, WaitableEvent* created) {
                                    WNDCLASSEXW wc = {sizeof(wc)};
                                    wc.lpfnWndProc = RecordingWndProc;
                                    wc.hInstance = ::GetModuleHandleW(nullptr);
                                    wc.lpszClassName = L"BreltoComWorkerIdleWindow";
                                    ::RegisterClassExW(&wc);
                                    *window = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0,
                                                                0, 0, HWND_MESSAGE, nullptr,
                                                                wc.hInstance, nullptr);
                                    created->Signal();
                                  },
                                  &window, &created));
  // The signal and the flush together leave the worker with no queued task, so the message below
  // reaches an idle worker.
  created.Wait();
  pool_->FlushForTesting();
  // Posted from this thread to the idle worker's window: its message wait wakes for it.
  ::PostMessageW(window, WM_APP, 7, 0);
  // Polls the same way as the test above, for one entry.
  for (int i = 0; i < 500 && g_entries.load(std::memory_order_acquire) < 1; ++i)
    ::Sleep(10);
  pool_->FlushForTesting();
  // Message 7 is not 1, so nothing is posted back and the log holds only its own entry.
  EXPECT_EQ(log, (std::vector<std::string>{"M7"}));
  runner->PostTask(FROM_HERE, BindOnce([](HWND w) { ::DestroyWindow(w); }, window));
  pool_->FlushForTesting();
  g_log = nullptr;
}

}  // namespace
}  // namespace internal
}  // namespace base
