/*
 * Tests ImportantFileWriter's atomic write: each write must leave the target holding exactly the
 * old bytes or the new bytes, with no ".tmp" file left in its directory. It must also record
 * histograms under the given suffix and under ".All". HistogramDelta snapshots a histogram when it
 * is built, so each check counts only the samples added after that point. A scripted replace
 * callback, or a second handle holding the target open, drives the retry path.
 * DeleteTmpFileWithRetry is checked with and without a current sequenced task runner. A kill test
 * runs this same executable as a child writer and terminates it mid-write.
 */
#include "base/files/important_file_writer.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/task/test/test_sequenced_task_runner.h"
#include "testing/histogram_snapshot.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// Copies the characters byte for byte; an empty string gives an empty vector, which the writer
// must still turn into an empty file.
std::vector<uint8_t> TextBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string ReadAll(const FilePath& path) {
  std::string content;
  // The failure message is the path's length in characters, not the path itself.
  EXPECT_TRUE(ReadFileToString(path, &content)) << path.value().size();
  return content;
}

// A failed ASSERT here returns from this helper only; the calling test carries on and fails at its
// own later checks.
void WriteRaw(const FilePath& path, const std::string& content) {
  ASSERT_TRUE(WriteFileFromView(path, content));
}

// The files directly in `dir` whose names end in ".tmp".
int CountTmpFiles(const FilePath& dir) {
  WIN32_FIND_DATAW data;
  // Only names directly in `dir` are matched; when the system finds nothing it returns an invalid
  // handle, which counts as 0.
  HANDLE find = ::FindFirstFileW(dir.Append(L"*.tmp").value().c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return 0;
  int count = 0;
  // The do-while counts the entry FindFirstFileW already returned before asking for the next one.
  do {
    ++count;
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return count;
}

// How many samples of `sample` a histogram gained since the snapshot was taken.
class HistogramDelta {
 public:
  // The baseline is read once, here, so later counts exclude every sample recorded before the
  // object was made, including those of earlier tests in the same process.
  HistogramDelta(std::string name) : name_(std::move(name)) { baseline_ = Read(); }
  // Returns the bucket's gain since construction: a bucket that held 2 samples at the baseline and
  // holds 3 now gives 1. A bucket missing from a snapshot counts as 0, and a current snapshot that
  // cannot be read gives 0.
  int32_t Count(int32_t sample) const {
    testing_support::HistogramSnapshot now;
    if (!testing_support::GetHistogramSnapshot(name_, &now))
      return 0;
    auto base_it = baseline_.counts.find(sample);
    const int32_t before = base_it == baseline_.counts.end() ? 0 : base_it->second;
    auto it = now.counts.find(sample);
    return (it == now.counts.end() ? 0 : it->second) - before;
  }
  // Unlike Count, this does not check whether the snapshot was read; it subtracts the baseline's
  // total from whatever Read returns.
  int32_t Total() const { return Read().total_count - baseline_.total_count; }

 private:
  // The result of GetHistogramSnapshot is dropped, so a histogram that cannot be read comes back
  // as a default-constructed snapshot.
  testing_support::HistogramSnapshot Read() const {
    testing_support::HistogramSnapshot snapshot;
    testing_support::GetHistogramSnapshot(name_, &snapshot);
    return snapshot;
  }
  std::string name_;
  testing_support::HistogramSnapshot baseline_;
};

class ImportantFileWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.IsValid());
    target_ = temp_dir_.path().Append(L"target.pma");
  }
  // Each test gets its own directory, so CountTmpFiles sees only what this test's writes left
  // behind.
  testing_support::ScopedTempDir temp_dir_;
  FilePath target_;
};

TEST_F(ImportantFileWriterTest, ReplacesTheWholeContent) {
  // The varied bytes make a piece that is written at the wrong place, or left out, fail the
  // comparison.
  std::string big(20 * 1024 * 1024 + 3, '\0');  // Three pieces: 8 MiB, 8 MiB and the rest.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 131) >> 7);
  // Each content replaces an old content that is longer than "hello" and the empty string, so
  // leftover old bytes at the end would show. The empty string checks that a zero-byte write still
  // succeeds.
  for (const std::string& content : {std::string("hello"), std::string(), big}) {
    WriteRaw(target_, "old content that is longer than some new ones");
    EXPECT_TRUE(ImportantFileWriter::WriteFileAtomicallyWithReplace(target_, TextBytes(content)));
    EXPECT_EQ(ReadAll(target_), content) << content.size();
    EXPECT_EQ(CountTmpFiles(temp_dir_.path()), 0);
  }
}

TEST_F(ImportantFileWriterTest, CreatesAMissingTarget) {
  EXPECT_TRUE(ImportantFileWriter::WriteFileAtomicallyWithReplace(target_, TextBytes("new")));
  EXPECT_EQ(ReadAll(target_), "new");
}

// A target in a directory that does not exist fails before any replace is attempted, so neither
// the result histogram nor the duration histogram gains a sample.
TEST_F(ImportantFileWriterTest, MissingDirectoryFailsAndRecordsNothing) {
  HistogramDelta result("ImportantFile.FileReplaceResult.All");
  HistogramDelta duration("ImportantFile.WriteDuration.All");
  const FilePath missing = temp_dir_.path().Append(L"no such dir").Append(L"f.pma");
  EXPECT_FALSE(ImportantFileWriter::WriteFileAtomicallyWithReplace(missing, TextBytes("x")));
  EXPECT_FALSE(PathExists(missing));
  EXPECT_EQ(result.Total(), 0);
  EXPECT_EQ(duration.Total(), 0);
}

// A replace step that fails a given number of times before it does the real replace.
struct ScriptedReplace {
  // Counts down, one per failing call; once it reaches 0, every further call does the real
  // replace.
  int failures_left = 0;
  // Counts every call, failed or real, so the test can check how many attempts the writer made.
  int calls = 0;
  // Each failure leaves this value plus the call number as the last error: with the default, call
  // 1 leaves ERROR_SHARING_VIOLATION + 1, call 2 leaves + 2, and so on.
  DWORD error_on_failure = ERROR_SHARING_VIOLATION;

  bool Run(const FilePath& from, const FilePath& to, File::Error* error) {
    ++calls;
    if (failures_left > 0) {
      --failures_left;
      *error = File::FILE_ERROR_IN_USE;
      ::SetLastError(error_on_failure + calls);  // Tells the attempts apart.
      return false;
    }
    return ReplaceFileW(from, to, error);
  }
};

TEST_F(ImportantFileWriterTest, RetriesAndRecordsTheReplaceOutcome) {
  struct Case {
    int failures;
    bool result;
    int calls;
    int32_t outcome;
    int32_t retry_count2;  // -1: not recorded.
    int32_t retry_count;
  };
  // Each row gives the scripted failures, the writer's result, the replace calls made, and the
  // expected FileReplaceResult, FileReplaceRetryCount2 and FileReplaceRetryCount samples. With 6
  // failures every attempt fails: the writer stops after its sixth call, records outcome 2, and
  // the target keeps "old". With 0 failures nothing is recorded under RetryCount2.
  const Case kCases[] = {
      {0, true, 1, 0, -1, 0},
      {2, true, 3, 1, 2, 2},
      {5, true, 6, 1, 5, 5},
      {6, false, 6, 2, 5, 10},
  };
  for (const Case& c : kCases) {
    // Labels any failure with the row's failure count.
    SCOPED_TRACE(c.failures);
    // Restores the old content each round, so the "old" expected on failure refers to this round.
    WriteRaw(target_, "old");
    // The deltas are built before the write, so they count only this round's samples.
    HistogramDelta result_x("ImportantFile.FileReplaceResult.X");
    HistogramDelta result_all("ImportantFile.FileReplaceResult.All");
    HistogramDelta retries2_x("ImportantFile.FileReplaceRetryCount2.X");
    HistogramDelta retries2_all("ImportantFile.FileReplaceRetryCount2.All");
    HistogramDelta retries("ImportantFile.FileReplaceRetryCount");
    HistogramDelta retries_x("ImportantFile.FileReplaceRetryCount.X");
    HistogramDelta duration_x("ImportantFile.WriteDuration.X");
    HistogramDelta duration_all("ImportantFile.WriteDuration.All");

    // Aggregate initialisation sets only failures_left; calls starts at 0.
    ScriptedReplace script{c.failures};
    const bool ok = ImportantFileWriter::WriteFileAtomically(
        target_, TextBytes("new"), "X", /*from_instance=*/true,
        BindRepeating(&ScriptedReplace::Run, &script));
    // Read straight after the call, before any other API call can overwrite the thread's last
    // error.
    const DWORD last_error = ::GetLastError();

    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(script.calls, c.calls);
    // On failure the target must still hold the round's old content, never part of "new".
    EXPECT_EQ(ReadAll(target_), c.result ? "new" : "old");
    EXPECT_EQ(CountTmpFiles(temp_dir_.path()), 0);
    if (!c.result) {
      // The last error is the one the last replace attempt left.
      EXPECT_EQ(last_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION + c.calls));
    }

    EXPECT_EQ(result_x.Count(c.outcome), 1);
    EXPECT_EQ(result_all.Count(c.outcome), 1);
    if (c.retry_count2 < 0) {
      EXPECT_EQ(retries2_x.Total(), 0);
      EXPECT_EQ(retries2_all.Total(), 0);
    } else {
      EXPECT_EQ(retries2_x.Count(c.retry_count2), 1);
      EXPECT_EQ(retries2_all.Count(c.retry_count2), 1);
    }
    // RetryCount is expected in every row, even in the first row, where its sample is 0.
    EXPECT_EQ(retries.Count(c.retry_count), 1);
    EXPECT_EQ(retries_x.Total(), 0);  // Only ever recorded under the bare name.
    // One duration sample per write, under ".X" and under ".All", whether the replace succeeded or
    // not.
    EXPECT_EQ(duration_x.Total(), 1);
    EXPECT_EQ(duration_all.Total(), 1);
  }
}

TEST_F(ImportantFileWriterTest, EmptySuffixRecordsUnderTheBareName) {
  HistogramDelta bare("ImportantFile.WriteDuration");
  HistogramDelta all("ImportantFile.WriteDuration.All");
  HistogramDelta result("ImportantFile.FileReplaceResult");
  // This entry point takes no suffix: its samples go to the bare names and to ".All", and a
  // replace that succeeds on the first try records outcome 0.
  EXPECT_TRUE(ImportantFileWriter::WriteFileAtomicallyWithReplace(target_, TextBytes("x")));
  EXPECT_EQ(bare.Total(), 1);
  EXPECT_EQ(all.Total(), 1);
  EXPECT_EQ(result.Count(0), 1);
}

TEST_F(ImportantFileWriterTest, TargetHeldOpenKeepsItsOldContent) {
  WriteRaw(target_, "old");
  // Held open without delete sharing: the target can be neither replaced nor renamed.
  HANDLE holder =
      ::CreateFileW(target_.value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  HistogramDelta result("ImportantFile.FileReplaceResult.All");
  HistogramDelta retries2("ImportantFile.FileReplaceRetryCount2.All");

  const DWORD start = ::GetTickCount();
  EXPECT_FALSE(
      ImportantFileWriter::WriteFileAtomicallyWithReplace(target_, TextBytes("new content")));
  // GetTickCount wraps around, but the unsigned subtraction still gives the right span across a
  // wrap.
  const DWORD elapsed = ::GetTickCount() - start;
  ::CloseHandle(holder);

  EXPECT_GE(elapsed, 450u);  // Five pauses of 100 ms between six attempts.
  EXPECT_EQ(ReadAll(target_), "old");
  EXPECT_EQ(CountTmpFiles(temp_dir_.path()), 0);
  // Outcome 2 and a RetryCount2 of 5 match the last row of the scripted test, here caused by a
  // real sharing failure.
  EXPECT_EQ(result.Count(2), 1);
  EXPECT_EQ(retries2.Count(5), 1);
}

TEST_F(ImportantFileWriterTest, DeleteTmpFileRemovesAnOpenFileThroughDeleteOnClose) {
  FilePath tmp_path;
  File tmp = CreateAndOpenTemporaryFileInDir(temp_dir_.path(), &tmp_path);
  ASSERT_TRUE(tmp.IsValid());
  // The temporary file is handed over still open; the path must be gone once the call returns,
  // with no retry run.
  DeleteTmpFileWithRetry(std::move(tmp), tmp_path, 0);
  EXPECT_FALSE(PathExists(tmp_path));
}

TEST_F(ImportantFileWriterTest, DeleteTmpFileWithoutATaskRunnerTriesOnce) {
  const FilePath tmp_path = temp_dir_.path().Append(L"stuck.tmp");
  WriteRaw(tmp_path, "x");
  // Opened with read sharing only, so deleting the path fails while this handle stays open.
  HANDLE holder = ::CreateFileW(tmp_path.value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  DeleteTmpFileWithRetry(File(), tmp_path, 0);
  ::CloseHandle(holder);
  EXPECT_TRUE(PathExists(tmp_path));  // No runner: no later retry either.

  // With the handle closed, a fresh call deletes the file, which shows the earlier failure came
  // from the lock.
  DeleteTmpFileWithRetry(File(), tmp_path, 0);
  EXPECT_FALSE(PathExists(tmp_path));
}

TEST_F(ImportantFileWriterTest, DeleteTmpFileRetriesLaterOnTheThreadsSequence) {
  auto runner = MakeRefCounted<TestSequencedTaskRunner>();
  // Makes `runner` the current default for this thread; a failed delete posts its retry there.
  SequencedTaskRunner::CurrentDefaultHandle handle(runner);
  const FilePath tmp_path = temp_dir_.path().Append(L"locked.tmp");
  WriteRaw(tmp_path, "x");
  HANDLE holder = ::CreateFileW(tmp_path.value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  DeleteTmpFileWithRetry(File(), tmp_path, 0);
  EXPECT_TRUE(PathExists(tmp_path));
  ASSERT_EQ(runner->pending(), 1u);
  // The retry is posted 250 ms after the failed attempt.
  EXPECT_EQ(runner->delays().back(), TimeDelta::FromMilliseconds(250));
  EXPECT_EQ(runner->posted_from().back(), "DeleteTmpFileWithRetry");

  // Still locked: the retry posts the next one.
  ASSERT_TRUE(
      runner->RunUntil([&] { return runner->delays().size() == 2; }, TimeDelta::FromSeconds(5)));
  ::CloseHandle(holder);
  // Once the holder is closed, the next retry succeeds and posts nothing further.
  ASSERT_TRUE(runner->RunUntil([&] { return !PathExists(tmp_path); }, TimeDelta::FromSeconds(5)));
  EXPECT_EQ(runner->pending(), 0u);
}

TEST_F(ImportantFileWriterTest, DeleteTmpFileGivesUpAfterSevenRetries) {
  auto runner = MakeRefCounted<TestSequencedTaskRunner>();
  SequencedTaskRunner::CurrentDefaultHandle handle(runner);
  // Deleting a directory that is not empty fails every time.
  const FilePath dir = temp_dir_.path().Append(L"busy.tmp");
  ASSERT_TRUE(::CreateDirectoryW(dir.value().c_str(), nullptr));
  WriteRaw(dir.Append(L"inside"), "x");

  DeleteTmpFileWithRetry(File(), dir, 6);  // The sixth retry fails and posts the seventh.
  EXPECT_EQ(runner->pending(), 1u);
  ASSERT_TRUE(runner->RunUntil([&] { return runner->pending() == 0; }, TimeDelta::FromSeconds(5)));
  EXPECT_EQ(runner->delays().size(), 1u);  // The seventh retry failed and posted nothing.
  // The directory survives, because no further attempt follows.
  EXPECT_TRUE(PathExists(dir));
}

// Kill safety: a child process rewrites the target in a loop with whole, self-describing
// contents; it is killed at arbitrary points. The target must always hold one complete
// content.

constexpr char kChildTargetVariable[] = "BRELTO_IMPORTANT_FILE_CHILD_TARGET";
// The name of an event the child sets after each completed replace.
constexpr char kChildReplacedVariable[] = "BRELTO_IMPORTANT_FILE_CHILD_REPLACED";

// Content number `n`: an 8-byte header (length, fill byte) and a body of one repeated byte.
std::string MakeSelfDescribingContent(uint32_t n) {
  // For n = 1: 8 + 2 * 3 MiB + 1 = 6291465 bytes, filled with 'b'. The trailing + n gives contents
  // whose n % 5 is the same different lengths.
  const uint32_t length = 8 + (1 + n % 5) * 3 * 1024 * 1024 + n;  // 3 to 15 MiB, varied.
  std::string content(length, static_cast<char>('a' + n % 26));
  // The header is copied in native byte order, and IsWholeContent reads it back the same way in
  // the same executable.
  memcpy(&content[0], &length, 4);
  // The fill byte is widened to four bytes, so bytes 4 to 7 hold it as a 32-bit value.
  const uint32_t fill = static_cast<uint8_t>('a' + n % 26);
  memcpy(&content[4], &fill, 4);
  return content;
}

// Whether `content` is one complete self-describing content.
bool IsWholeContent(const std::string& content) {
  // Fewer than 8 bytes cannot hold the header, as with an empty or truncated file.
  if (content.size() < 8)
    return false;
  uint32_t length = 0;
  uint32_t fill = 0;
  memcpy(&length, content.data(), 4);
  memcpy(&fill, content.data() + 4, 4);
  // A file cut short, or one carrying another content's tail, fails here because its size differs
  // from the length it declares.
  if (length != content.size())
    return false;
  for (size_t i = 8; i < content.size(); ++i) {
    // Each body byte is compared with the fill, which was written from an 8-bit value and so fits
    // in a byte.
    if (static_cast<uint8_t>(content[i]) != fill)
      return false;
  }
  return true;
}

// Runs only in the child started by KilledWriterLeavesOldOrNewContent.
TEST(ImportantFileWriterKillChild, RewriteForever) {
  // In a normal test run the variable is unset and this test skips.
  const char* target = getenv(kChildTargetVariable);
  if (!target)
    GTEST_SKIP() << "runs only as the child of the kill test";
  // Widens the narrowed path char by char, the inverse of how the parent narrowed it.
  const FilePath path(std::wstring(target, target + strlen(target)));
  const char* replaced_name = getenv(kChildReplacedVariable);
  HANDLE replaced =
      replaced_name ? ::OpenEventA(EVENT_MODIFY_STATE, FALSE, replaced_name) : nullptr;
  // The event is opened with only the right to set it, which is all the child needs.
  ASSERT_NE(nullptr, replaced);
  // Writes without end, a new content number each time, and signals after each successful replace;
  // the loop stops only when the parent terminates the process. Starting at 1 keeps the child from
  // ever writing the parent's content 0.
  for (uint32_t n = 1;; ++n) {
    if (ImportantFileWriter::WriteFileAtomicallyWithReplace(
            path, TextBytes(MakeSelfDescribingContent(n)))) {
      ::SetEvent(replaced);
    }
  }
}

TEST_F(ImportantFileWriterTest, KilledWriterLeavesOldOrNewContent) {
  // Content 0 fills the target before the first child starts.
  const std::string initial = MakeSelfDescribingContent(0);
  WriteRaw(target_, initial);
  ASSERT_TRUE(IsWholeContent(initial));

  wchar_t exe[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  // Runs this same executable, filtered down to the child test.
  std::wstring command =
      L"\"" + std::wstring(exe) + L"\" --gtest_filter=ImportantFileWriterKillChild.RewriteForever";
  // The variables are cleared on every way out: left set, they would turn this process's own
  // run of the child test into an endless writer.
  struct ClearChildVariables {
    ~ClearChildVariables() {
      ::SetEnvironmentVariableA(kChildTargetVariable, nullptr);
      ::SetEnvironmentVariableA(kChildReplacedVariable, nullptr);
    }
  } clear_child_variables;
  // Each wide char is narrowed by value; the child widens it back the same way.
  const std::string target_narrow(target_.value().begin(), target_.value().end());
  ASSERT_TRUE(::SetEnvironmentVariableA(kChildTargetVariable, target_narrow.c_str()));

  // The child sets this event after each replace it completed.
  const std::string replaced_name = "brelto_important_file_replaced_" +
                                    std::to_string(::GetCurrentProcessId()) + "_" +
                                    std::to_string(::GetTickCount64());
  // An auto-reset event, so a satisfied wait consumes the signal. The process id and tick count
  // keep the name unique.
  HANDLE replaced = ::CreateEventA(nullptr, FALSE, FALSE, replaced_name.c_str());
  ASSERT_NE(nullptr, replaced);
  ASSERT_TRUE(::SetEnvironmentVariableA(kChildReplacedVariable, replaced_name.c_str()));

  // The seed goes into the trace so that a failing run's sleep pattern can be repeated.
  const unsigned seed = ::GetTickCount();
  srand(seed);
  SCOPED_TRACE("kill delays seeded with " + std::to_string(seed));
  // Eight kills, each at an arbitrary point of a later write once the child has replaced the
  // target at least once: every round must find some whole content other than the first.
  for (int round = 0; round < 8; ++round) {
    ::ResetEvent(replaced);
    // The structure's first member, its size, is set; everything else is zero.
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(base::CreateProcessRetryingStartupFailure([&] {
      return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &startup, &process);
    }));
    HANDLE waits[] = {replaced, process.hProcess};
    // Waits up to 300 seconds for the first replace signal or for the child's exit; because
    // bWaitAll is FALSE, WAIT_OBJECT_0 means the event came first.
    const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, 300000);
    // The sleep of 0 to 199 ms happens only after a replace has landed, so the kill falls
    // somewhere in a later write.
    if (waited == WAIT_OBJECT_0)
      ::Sleep(rand() % 200);
    ::TerminateProcess(process.hProcess, 9);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Checked only after the child is terminated and its handles are closed, so a failed round
    // leaves no child running.
    ASSERT_EQ(WAIT_OBJECT_0, waited) << "round " << round << ": the child replaced nothing";

    const std::string content = ReadAll(target_);
    ASSERT_TRUE(IsWholeContent(content))
        << "round " << round << ": torn file of " << content.size() << " bytes";
    // From round 1 on, the target starts from the previous round's content, but content 0 is never
    // written again, so the check holds in every round.
    EXPECT_NE(initial, content) << "round " << round;
  }
  ::CloseHandle(replaced);
}

}  // namespace
}  // namespace base
