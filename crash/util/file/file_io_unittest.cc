/*
 * Exercises the Windows file layer against a fresh temporary directory per test: owned readers and
 * writers with seeks and gather writes, the logged failure paths, truncation, byte-range locks,
 * named-pipe reads and the directory helpers. Lock waits run on a fake clock installed by a scoped
 * seam, so their timings are exact and nothing sleeps, while one test uses the system clock. Log
 * captures check both that each failure writes its error line and that expected outcomes, such as
 * a zero-timeout try or a late unlock, write none.
 */
#include "crash/util/file/file_io.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "crash/test/fake_file_lock_wait.h"
#include "crash/util/file/directory_reader.h"
#include "crash/util/file/file_reader.h"
#include "crash/util/file/file_writer.h"
#include "crash/util/file/filesystem.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

class CrashFileTest : public testing::Test {
 protected:
  // Every test writes under temp_, so a directory that could not be made stops the test before any
  // path is used.
  void SetUp() override { ASSERT_TRUE(temp_.IsValid()); }
  base::FilePath Path(const wchar_t* name) { return temp_.path().Append(name); }
  // Truncates or creates, so calling it on an existing file replaces the whole content; the writer
  // closes when it leaves scope.
  void WriteBytes(const base::FilePath& path, const std::string& bytes) {
    FileWriter writer;
    ASSERT_TRUE(writer.Open(path, FileOpenMode::TruncateOrCreate));
    ASSERT_TRUE(writer.Write(bytes.data(), bytes.size()));
  }

  testing_support::ScopedTempDir temp_;
};

TEST_F(CrashFileTest, WriterAndReaderRoundTripWithSeeks) {
  const base::FilePath path = Path(L"data");
  {
    FileWriter writer;
    ASSERT_TRUE(writer.Open(path, FileOpenMode::CreateNew));
    // The three entries write "head-tail", nine bytes, leaving the position at 9; seeking to 4
    // then writes over the dash, giving "head+tail" without changing the length.
    std::vector<WritableIoVec> pieces = {{"head", 4}, {"-", 1}, {"tail", 4}};
    ASSERT_TRUE(writer.WriteIoVec(&pieces));
    EXPECT_EQ(9, writer.SeekGet());
    EXPECT_TRUE(writer.SeekSet(4));
    ASSERT_TRUE(writer.Write("+", 1));
  }
  FileWriter again;
  testing_support::ScopedLogCapture log;
  // CreateNew on a path that exists fails, and the open failure is logged with the CreateFile
  // prefix.
  EXPECT_FALSE(again.Open(path, FileOpenMode::CreateNew));  // Exists.
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "CreateFile "));

  FileReader reader;
  ASSERT_TRUE(reader.Open(path));
  char bytes[9];
  ASSERT_TRUE(reader.ReadExactly(bytes, sizeof(bytes)));
  EXPECT_EQ("head+tail", std::string(bytes, 9));
  // A read at end of file returns 0, not -1.
  EXPECT_EQ(0, reader.Read(bytes, 1));  // End of file.
}

TEST_F(CrashFileTest, FailuresAreLoggedOnce) {
  const base::FilePath path = Path(L"ten");
  WriteBytes(path, "0123456789");
  testing_support::ScopedLogCapture log;

  FileHandle file = LoggingOpenFileForRead(path);
  ASSERT_NE(kInvalidFileHandle, file);
  char buffer[16];
  // The file holds 10 bytes, so an exact read of 16 fails and the log names both counts.
  EXPECT_FALSE(LoggingReadFileExactly(file, buffer, 16));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "ReadExactly: expected 16, observed 10"));
  CheckedCloseFile(file);

  FileWriter writer;
  ASSERT_TRUE(writer.Open(path, FileOpenMode::OpenOrCreate));
  std::vector<WritableIoVec> none;
  // An empty list is refused even though writing nothing could succeed.
  EXPECT_FALSE(writer.WriteIoVec(&none));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "WriteIoVec(): no iovecs"));

  EXPECT_EQ(kInvalidFileHandle, LoggingOpenFileForRead(Path(L"missing")));
  // A missing path gives size 0 and logs the failed attribute query; the directory size of a
  // missing path is also 0.
  EXPECT_EQ(0u, GetFileSize(Path(L"missing")));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "GetFileAttributes "));
  EXPECT_EQ(0u, GetDirectorySize(Path(L"missing")));
}

TEST_F(CrashFileTest, TruncateEmptiesAndRewinds) {
  const base::FilePath path = Path(L"grow");
  WriteBytes(path, "some content");
  FileHandle file = LoggingOpenFileForReadAndWrite(path, FileOpenMode::OpenExisting);
  ASSERT_NE(kInvalidFileHandle, file);
  // Seeking to 5 first shows that truncation rewinds as well as empties: both the current position
  // and the end are 0 afterwards.
  ASSERT_EQ(5, LoggingSeekFile(file, 5, static_cast<int32_t>(FileWhence::kSet)));
  ASSERT_TRUE(LoggingTruncateFile(file));
  EXPECT_EQ(0, LoggingSeekFile(file, 0, static_cast<int32_t>(FileWhence::kCurrent)));
  EXPECT_EQ(0, LoggingSeekFile(file, 0, static_cast<int32_t>(FileWhence::kEnd)));
  CheckedCloseFile(file);
  EXPECT_EQ(0u, GetFileSize(path));
}

TEST_F(CrashFileTest, LocksExcludeOtherHandles) {
  const base::FilePath path = Path(L"lock");
  WriteBytes(path, "x");
  // Two handles of one process on one file: locks are kept per handle, so the second conflicts
  // with the first as another process would.
  FileHandle first = LoggingOpenFileForReadAndWrite(path, FileOpenMode::OpenExisting);
  FileHandle second = LoggingOpenFileForReadAndWrite(path, FileOpenMode::OpenExisting);
  const base::TimeDelta once;  // A single try.
  EXPECT_EQ(FileLockingResult::kSuccess,
            LoggingLockFile(first, path, FileLocking::kExclusive, once));
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(FileLockingResult::kTimedOut,
            LoggingLockFile(second, path, FileLocking::kShared, once));
  EXPECT_TRUE(log.captured().empty());  // A single try's answer is no error.
  EXPECT_TRUE(LoggingUnlockFile(first));
  // Once first lets go, second's shared lock succeeds and first can then take a shared lock beside
  // it.
  EXPECT_EQ(FileLockingResult::kSuccess, LoggingLockFile(second, path, FileLocking::kShared, once));
  EXPECT_EQ(FileLockingResult::kSuccess,
            LoggingLockFile(first, path, FileLocking::kShared, once));  // Shared with shared.
  EXPECT_TRUE(LoggingUnlockFile(first));
  EXPECT_TRUE(LoggingUnlockFile(second));
  CheckedCloseFile(first);
  CheckedCloseFile(second);
}

// A lock held by another handle (of this process: the system keeps file locks per handle,
// so a second handle waits as another process would) is waited for until the deadline and
// no longer; one let go at any moment up to the deadline itself is taken. The seam's clock
// moves only at the wait's pauses, so nothing here sleeps.
class CrashFileLockWaitTest : public CrashFileTest {
 protected:
  void SetUp() override {
    CrashFileTest::SetUp();
    path_ = Path(L"shared");
    WriteBytes(path_, "x");
    holder_ = LoggingOpenFileForReadAndWrite(path_, FileOpenMode::OpenExisting);
    waiter_ = LoggingOpenFileForReadAndWrite(path_, FileOpenMode::OpenExisting);
    ASSERT_EQ(FileLockingResult::kSuccess,
              LoggingLockFile(holder_, path_, FileLocking::kExclusive, base::TimeDelta()));
  }
  void TearDown() override {
    CheckedCloseFile(holder_);
    CheckedCloseFile(waiter_);
  }

  // With pauses of 1, 2, 4, 8 and 16 ms and then 20 ms, a wait of this length that never succeeds
  // takes 1004 pauses: 998 of 20 ms after the first five, and a last one cut to 9 ms.
  static constexpr base::TimeDelta kTimeout = base::TimeDelta::FromSeconds(20);
  base::FilePath path_;
  FileHandle holder_ = kInvalidFileHandle;
  FileHandle waiter_ = kInvalidFileHandle;
  testing_support::FakeFileLockWait wait_;
  // Declared after wait_, so the seam is installed once the fake exists and removed before it is
  // destroyed; the zero-timeout lock in SetUp already goes through the fake.
  ScopedFileLockWaitApiForTesting seam_{&wait_};
};

TEST_F(CrashFileLockWaitTest, AHolderThatNeverLetsGoEndsTheWaitAtTheDeadline) {
  // The holder's lock is exclusive, so both kinds are refused for the whole wait.
  for (const FileLocking kind : {FileLocking::kShared, FileLocking::kExclusive}) {
    wait_.Reset();
    testing_support::ScopedLogCapture log;
    EXPECT_EQ(FileLockingResult::kTimedOut, LoggingLockFile(waiter_, path_, kind, kTimeout));
    // Exactly the timeout, because the last pause is cut to the time left before the deadline.
    EXPECT_EQ(kTimeout, wait_.waited());
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "LockFileEx " + path_.AsUTF8Unsafe() +
                                                      ": locked by another handle, gave up "
                                                      "after 20000 ms"));
  }
  // Nothing was taken: the holder still holds the file alone.
  EXPECT_TRUE(LoggingUnlockFile(holder_));
  // A zero-timeout exclusive lock succeeding now shows the timed-out waits left no lock behind.
  EXPECT_EQ(FileLockingResult::kSuccess,
            LoggingLockFile(waiter_, path_, FileLocking::kExclusive, base::TimeDelta()));
  EXPECT_TRUE(LoggingUnlockFile(waiter_));
}

TEST_F(CrashFileLockWaitTest, AHolderThatLetsGoByTheDeadlineIsWaitedFor) {
  const struct {
    base::TimeDelta held;
    base::TimeDelta waited;  // The end of the first pause at or after `held`.
  } cases[] = {
      {base::TimeDelta::FromMilliseconds(1), base::TimeDelta::FromMilliseconds(1)},
      {base::TimeDelta::FromMilliseconds(100), base::TimeDelta::FromMilliseconds(111)},
      {kTimeout - base::TimeDelta::FromMilliseconds(10),
       kTimeout - base::TimeDelta::FromMilliseconds(9)},
      // Let go at the very deadline: the last try is made there.
      {kTimeout, kTimeout},
  };
  // Pause ends fall at 1, 3, 7, 15, 31 ms and then every 20 ms: a holder let go at 100 ms is seen
  // after the pause ending at 111, one let go at 19990 ms at 19991, and one let go at 20000 ms
  // after the last pause, cut to 9 ms, ends exactly at the deadline.
  for (const auto& c : cases) {
    wait_.Reset();
    bool held = true;
    // Called at each pause with the time waited so far; it lets go once, at the first pause
    // reaching c.held, and the next try takes the lock.
    wait_.set_at_pause([&](base::TimeDelta waited) {
      if (held && waited >= c.held) {
        EXPECT_TRUE(LoggingUnlockFile(holder_));
        held = false;
      }
    });
    testing_support::ScopedLogCapture log;
    EXPECT_EQ(FileLockingResult::kSuccess,
              LoggingLockFile(waiter_, path_, FileLocking::kExclusive, kTimeout))
        << c.held.InMilliseconds();
    EXPECT_EQ(c.waited, wait_.waited()) << c.held.InMilliseconds();
    // A wait that ends in success logs nothing, however long it took.
    EXPECT_TRUE(log.captured().empty()) << c.held.InMilliseconds();
    // The callback captures this iteration's locals by reference, so it is cleared before they go
    // out of scope.
    wait_.set_at_pause(nullptr);
    EXPECT_TRUE(LoggingUnlockFile(waiter_));
    // The holder locks again so the next case starts from the same state as SetUp.
    ASSERT_EQ(FileLockingResult::kSuccess,
              LoggingLockFile(holder_, path_, FileLocking::kExclusive, base::TimeDelta()));
  }
}

// The system's own clock and pause: a wait on a holder that never lets go ends.
TEST_F(CrashFileTest, AWaitWithTheSystemClockEnds) {
  const base::FilePath path = Path(L"held");
  WriteBytes(path, "x");
  FileHandle holder = LoggingOpenFileForReadAndWrite(path, FileOpenMode::OpenExisting);
  FileHandle waiter = LoggingOpenFileForReadAndWrite(path, FileOpenMode::OpenExisting);
  ASSERT_EQ(FileLockingResult::kSuccess,
            LoggingLockFile(holder, path, FileLocking::kShared, base::TimeDelta()));
  testing_support::ScopedLogCapture log;
  // With the real clock the wait sleeps through pauses of about 1, 2, 4 and 8 ms and then the rest
  // of the 30 ms, gives up and logs; the exact count of milliseconds is not checked.
  EXPECT_EQ(FileLockingResult::kTimedOut, LoggingLockFile(waiter, path, FileLocking::kExclusive,
                                                          base::TimeDelta::FromMilliseconds(30)));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "locked by another handle, gave up after "));
  CheckedCloseFile(holder);
  CheckedCloseFile(waiter);
}

TEST_F(CrashFileTest, ALockWaitWithoutADeadlineIsRefused) {
  const base::FilePath path = Path(L"unbounded");
  WriteBytes(path, "x");
  FileHandle file = LoggingOpenFileForReadAndWrite(path, FileOpenMode::OpenExisting);
  // An unbounded or a negative timeout is fatal, not a wait that could never end.
  EXPECT_DEATH(LoggingLockFile(file, path, FileLocking::kExclusive, base::TimeDelta::Max()),
               "LoggingLockFile: a lock wait needs a finite timeout");
  EXPECT_DEATH(
      LoggingLockFile(file, path, FileLocking::kExclusive, base::TimeDelta::FromMilliseconds(-1)),
      "LoggingLockFile: a lock wait needs a finite timeout");
  CheckedCloseFile(file);
}

TEST_F(CrashFileTest, EmptyPipeMessagesAreSkippedAndABrokenPipeIsTheEnd) {
  // The process id in the name keeps concurrent test processes from sharing one pipe.
  const std::wstring name =
      L"\\\\.\\pipe\\snagwell_file_io_" + std::to_wstring(::GetCurrentProcessId());
  // Message mode keeps the zero-length write below as an empty message that the reader receives.
  HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                     4096, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, server);
  HANDLE client = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, client);
  ::ConnectNamedPipe(server, nullptr);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(client, "", 0, &written, nullptr));
  ASSERT_TRUE(::WriteFile(client, "msg", 3, &written, nullptr));
  char buffer[8];
  // ReadFileOnce reads the empty message, skips it and returns the 3-byte message that follows.
  EXPECT_EQ(3, ReadFileOnce(server, buffer, sizeof(buffer)));
  EXPECT_EQ("msg", std::string(buffer, 3));
  ::CloseHandle(client);
  // With the client closed the read fails with a broken pipe, which ReadFileOnce reports as 0, the
  // end of data.
  EXPECT_EQ(0, ReadFileOnce(server, buffer, sizeof(buffer)));
  ::CloseHandle(server);
}

TEST_F(CrashFileTest, DirectoriesListCreateSizeAndRemove) {
  const base::FilePath dir = Path(L"dir");
  ASSERT_TRUE(LoggingCreateDirectory(dir, false));
  // With reuse allowed an existing directory counts as success; without it the same call fails.
  EXPECT_TRUE(LoggingCreateDirectory(dir, true));  // Reused.
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(LoggingCreateDirectory(dir, false));

  DirectoryReader empty;
  ASSERT_TRUE(empty.Open(dir));
  base::FilePath name;
  // A new directory yields kNoMoreFiles on the first call.
  EXPECT_EQ(DirectoryReader::Result::kNoMoreFiles, empty.NextFile(&name));

  WriteBytes(dir.Append(L"a"), "123");
  ASSERT_TRUE(LoggingCreateDirectory(dir.Append(L"sub"), false));
  WriteBytes(dir.Append(L"sub").Append(L"b"), "4567");
  EXPECT_TRUE(IsDirectory(dir, false));
  EXPECT_TRUE(IsRegularFile(dir.Append(L"a")));
  // 3 bytes in a plus 4 in sub/b: the size counts files in nested directories.
  EXPECT_EQ(7u, GetDirectorySize(dir));

  std::vector<std::wstring> names;
  DirectoryReader reader;
  ASSERT_TRUE(reader.Open(dir));
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess)
    names.push_back(name.value());
  // Listing order is not relied on, so the names are sorted; only direct entries appear, not
  // sub/b.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"sub"}), names);

  WriteBytes(Path(L"plain"), "x");
  // Reuse applies only to directories: a regular file at the path fails and is logged.
  EXPECT_FALSE(LoggingCreateDirectory(Path(L"plain"), true));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "plain not a directory"));

  Timespec mtime;
  ASSERT_TRUE(FileModificationTime(dir.Append(L"a"), &mtime));
  EXPECT_GT(mtime.tv_sec, 1600000000);

  // Removal of a non-empty directory fails; emptying sub first lets it be removed.
  EXPECT_FALSE(LoggingRemoveDirectory(dir));  // Not empty.
  EXPECT_TRUE(LoggingRemoveFile(dir.Append(L"sub").Append(L"b")));
  EXPECT_TRUE(LoggingRemoveDirectory(dir.Append(L"sub")));
  EXPECT_FALSE(IsDirectory(dir.Append(L"sub"), true));

  DirectoryReader unnamed;
  // An empty path is refused with a log line rather than opened.
  EXPECT_FALSE(unnamed.Open(base::FilePath()));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Empty directory path"));
}

}  // namespace
}  // namespace snagwell
