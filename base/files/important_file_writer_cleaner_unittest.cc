/*
 * Tests the cleaner's time bound, that AddDirectory without a task runner neither starts nor runs
 * anything, and which files CleanInBackground deletes, when it stops and how it passes over a
 * missing directory. The last test starts the process-wide cleaner on a test sequence, with a pool
 * that runs each task on its own thread. The tests share the singleton: the earlier ones rely on
 * no runner being set, which is why the started test comes last.
 */
#include "base/files/important_file_writer_cleaner.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/process.h"
#include "base/task/test/test_sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// Creates `path` with some bytes and sets its last-write time.
void MakeFileWrittenAt(const FilePath& path, Time when) {
  ASSERT_TRUE(WriteFileFromView(path, "x"));
  // FILE_WRITE_ATTRIBUTES is the access SetFileTime needs.
  HANDLE file = ::CreateFileW(path.value().c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const FILETIME ft = when.ToFileTime();
  // Only the last-write time is set, because that is the time the cleaner compares.
  ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &ft));
  ::CloseHandle(file);
}

TEST(ImportantFileWriterCleanerTest, BoundIsTwoSecondsBeforeTheProcessStarted) {
  const Time bound = ImportantFileWriterCleaner::GetInstance().upper_bound_time();
  // The bound is fixed when GetInstance first runs, so this equality holds whichever test creates
  // the cleaner.
  EXPECT_EQ(bound, Process::Current().CreationTime() - TimeDelta::FromSeconds(2));
  EXPECT_LT(bound, Time::Now());
}

TEST(ImportantFileWriterCleanerTest, WithoutATaskRunnerAddingDoesNothingElse) {
  testing_support::ScopedTempDir dir;
  ASSERT_TRUE(dir.IsValid());
  const FilePath stale = dir.path().Append(L"stale.tmp");
  // Dated a day back, the file is stale against any bound. It survives only because no runner was
  // set when the directory was added.
  MakeFileWrittenAt(stale, Time::Now() - TimeDelta::FromSeconds(3600 * 24));
  ImportantFileWriterCleaner::AddDirectory(dir.path());
  ImportantFileWriterCleaner::AddDirectory(dir.path());
  EXPECT_FALSE(ImportantFileWriterCleaner::GetInstance().is_started());
  EXPECT_FALSE(ImportantFileWriterCleaner::GetInstance().is_running());
  EXPECT_TRUE(PathExists(stale));
}

TEST(ImportantFileWriterCleanerTest, PassDeletesOnlyStaleTmpFilesDirectlyInTheDirectories) {
  testing_support::ScopedTempDir dir;
  testing_support::ScopedTempDir other;
  ASSERT_TRUE(dir.IsValid() && other.IsValid());
  const Time bound = ImportantFileWriterCleaner::GetInstance().upper_bound_time();
  const Time stale_time = bound - TimeDelta::FromSeconds(3600);

  struct Entry {
    const wchar_t* name;
    Time written;
    bool survives;
  };
  // just-before.tmp lies 20 µs under the bound, far above FILETIME's 100 ns step, so it is
  // strictly earlier and deleted. at-bound.tmp is kept because the comparison skips files at or
  // after the bound.
  const Entry kEntries[] = {
      {L"stale.tmp", stale_time, false},
      {L"just-before.tmp", bound - TimeDelta::FromMicroseconds(20), false},
      {L"at-bound.tmp", bound, true},                              // Not earlier than the bound.
      {L"in-slack.tmp", bound + TimeDelta::FromSeconds(1), true},  // Within the 2 seconds.
      {L"fresh.tmp", Time::Now(), true},
      {L"stale.txt", stale_time, true},
      {L"stale.tmp.bak", stale_time, true},
  };
  for (const Entry& e : kEntries)
    MakeFileWrittenAt(dir.path().Append(e.name), e.written);
  // A stale *.tmp directory and a stale *.tmp file in a subdirectory are not touched.
  ASSERT_TRUE(::CreateDirectoryW(dir.path().Append(L"dir.tmp").value().c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(dir.path().Append(L"sub").value().c_str(), nullptr));
  MakeFileWrittenAt(dir.path().Append(L"sub").Append(L"deep.tmp"), stale_time);
  MakeFileWrittenAt(other.path().Append(L"other.tmp"), stale_time);

  std::atomic<bool> stop{false};
  // Both directories are cleaned in one pass.
  EXPECT_TRUE(
      ImportantFileWriterCleaner::CleanInBackground(bound, {dir.path(), other.path()}, &stop));

  for (const Entry& e : kEntries)
    EXPECT_EQ(PathExists(dir.path().Append(e.name)), e.survives) << e.name;
  EXPECT_TRUE(PathExists(dir.path().Append(L"dir.tmp")));
  EXPECT_TRUE(PathExists(dir.path().Append(L"sub").Append(L"deep.tmp")));
  EXPECT_FALSE(PathExists(other.path().Append(L"other.tmp")));
}

TEST(ImportantFileWriterCleanerTest, StopFlagEndsThePassAfterTheCurrentDeletion) {
  testing_support::ScopedTempDir dir;
  testing_support::ScopedTempDir later;
  ASSERT_TRUE(dir.IsValid() && later.IsValid());
  const Time stale_time =
      ImportantFileWriterCleaner::GetInstance().upper_bound_time() - TimeDelta::FromSeconds(60);
  for (const wchar_t* name : {L"a.tmp", L"b.tmp", L"c.tmp"})
    MakeFileWrittenAt(dir.path().Append(name), stale_time);
  MakeFileWrittenAt(later.path().Append(L"d.tmp"), stale_time);

  // Starting with the flag set, the pass deletes one file and returns false. The file removed
  // depends on enumeration order, so the test counts survivors instead of naming one.
  std::atomic<bool> stop{true};
  EXPECT_FALSE(ImportantFileWriterCleaner::CleanInBackground(
      ImportantFileWriterCleaner::GetInstance().upper_bound_time(), {dir.path(), later.path()},
      &stop));
  int remaining = 0;
  for (const wchar_t* name : {L"a.tmp", L"b.tmp", L"c.tmp"})
    remaining += PathExists(dir.path().Append(name)) ? 1 : 0;
  EXPECT_EQ(remaining, 2);  // Exactly one deletion happened.
  EXPECT_TRUE(PathExists(later.path().Append(L"d.tmp")));
}

TEST(ImportantFileWriterCleanerTest, MissingDirectoryIsPassedOver) {
  testing_support::ScopedTempDir dir;
  ASSERT_TRUE(dir.IsValid());
  MakeFileWrittenAt(
      dir.path().Append(L"old.tmp"),
      ImportantFileWriterCleaner::GetInstance().upper_bound_time() - TimeDelta::FromSeconds(60));
  std::atomic<bool> stop{false};
  // The missing first directory yields nothing, and the pass goes on to the second.
  EXPECT_TRUE(ImportantFileWriterCleaner::CleanInBackground(
      ImportantFileWriterCleaner::GetInstance().upper_bound_time(),
      {dir.path().Append(L"gone"), dir.path()}, &stop));
  EXPECT_FALSE(PathExists(dir.path().Append(L"old.tmp")));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Runs each posted task on a new thread.
class CleanerThreadPerTaskPool : public ThreadPoolInstance {
 public:
  ~CleanerThreadPerTaskPool() override {
    // Joining here makes every posted task finish before the pool goes away.
    for (auto& t : threads_)
      t.join();
  }
  bool PostDelayedTask(const Location&, const TaskTraits&, OnceClosure task, TimeDelta) override {
    // The test uses the post count to show exactly one background pass per new directory.
    ++posts;
    threads_.emplace_back([task = std::move(task)]() mutable { std::move(task).Run(); });
    return true;
  }
  int posts = 0;

 private:
  std::vector<std::thread> threads_;
};

// Runs last in this file: it starts the process's cleaner on this test's sequence.
TEST(ImportantFileWriterCleanerStartedTest, CleansEachNewDirectoryOnceInTheBackground) {
  CleanerThreadPerTaskPool pool;
  ThreadPoolInstance::Set(&pool);
  auto runner = MakeRefCounted<TestSequencedTaskRunner>();
  // The handle makes the runner this thread's default, which Start adopts.
  SequencedTaskRunner::CurrentDefaultHandle handle(runner);
  ImportantFileWriterCleaner& cleaner = ImportantFileWriterCleaner::GetInstance();

  testing_support::ScopedTempDir dir;
  ASSERT_TRUE(dir.IsValid());
  const Time stale_time = cleaner.upper_bound_time() - TimeDelta::FromSeconds(60);
  MakeFileWrittenAt(dir.path().Append(L"left-behind.tmp"), stale_time);
  MakeFileWrittenAt(dir.path().Append(L"fresh.tmp"), Time::Now());

  cleaner.Start();
  EXPECT_TRUE(cleaner.is_started());
  // Directories the writer handed over before the start are cleaned first.
  ASSERT_TRUE(runner->RunUntil([&] { return !cleaner.is_running(); }, TimeDelta::FromSeconds(10)));
  // Passes posted before this point are excluded from the counts below.
  const int posts_before = pool.posts;

  ImportantFileWriterCleaner::AddDirectory(dir.path());
  // The check expects the pass to be posted before the runner runs any task, so AddDirectoryImpl
  // must have run inline on this sequence.
  EXPECT_TRUE(cleaner.is_running());
  // Pumping the runner lets the reply run, and the reply clears running_.
  ASSERT_TRUE(runner->RunUntil([&] { return !cleaner.is_running(); }, TimeDelta::FromSeconds(10)));
  EXPECT_FALSE(PathExists(dir.path().Append(L"left-behind.tmp")));
  EXPECT_TRUE(PathExists(dir.path().Append(L"fresh.tmp")));
  EXPECT_EQ(pool.posts, posts_before + 1);

  // The same directory again schedules nothing.
  MakeFileWrittenAt(dir.path().Append(L"later.tmp"), stale_time);
  // A repeat directory hits the lower_bound match and returns, so later.tmp stays even though it
  // is stale.
  ImportantFileWriterCleaner::AddDirectory(dir.path());
  EXPECT_FALSE(cleaner.is_running());
  EXPECT_EQ(pool.posts, posts_before + 1);
  EXPECT_TRUE(PathExists(dir.path().Append(L"later.tmp")));

  // No pass is running, so Stop resets the cleaner at once.
  cleaner.Stop();
  EXPECT_FALSE(cleaner.is_started());
  // The pool is unset before it is destroyed at the end of the scope.
  ThreadPoolInstance::Set(nullptr);
}

}  // namespace
}  // namespace base
