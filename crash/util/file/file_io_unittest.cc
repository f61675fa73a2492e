#include "crash/util/file/file_io.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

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
  void SetUp() override { ASSERT_TRUE(temp_.IsValid()); }
  base::FilePath Path(const wchar_t* name) { return temp_.path().Append(name); }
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
    std::vector<WritableIoVec> pieces = {{"head", 4}, {"-", 1}, {"tail", 4}};
    ASSERT_TRUE(writer.WriteIoVec(&pieces));
    EXPECT_EQ(9, writer.SeekGet());
    EXPECT_TRUE(writer.SeekSet(4));
    ASSERT_TRUE(writer.Write("+", 1));
  }
  FileWriter again;
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(again.Open(path, FileOpenMode::CreateNew));  // Exists.
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "CreateFile "));

  FileReader reader;
  ASSERT_TRUE(reader.Open(path));
  char bytes[9];
  ASSERT_TRUE(reader.ReadExactly(bytes, sizeof(bytes)));
  EXPECT_EQ("head+tail", std::string(bytes, 9));
  EXPECT_EQ(0, reader.Read(bytes, 1));  // End of file.
}

TEST_F(CrashFileTest, FailuresAreLoggedOnce) {
  const base::FilePath path = Path(L"ten");
  WriteBytes(path, "0123456789");
  testing_support::ScopedLogCapture log;

  FileHandle file = LoggingOpenFileForRead(path);
  ASSERT_NE(kInvalidFileHandle, file);
  char buffer[16];
  EXPECT_FALSE(LoggingReadFileExactly(file, buffer, 16));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "ReadExactly: expected 16, observed 10"));
  CheckedCloseFile(file);

  FileWriter writer;
  ASSERT_TRUE(writer.Open(path, FileOpenMode::OpenOrCreate));
  std::vector<WritableIoVec> none;
  EXPECT_FALSE(writer.WriteIoVec(&none));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "WriteIoVec(): no iovecs"));

  EXPECT_EQ(kInvalidFileHandle, LoggingOpenFileForRead(Path(L"missing")));
  EXPECT_EQ(0u, GetFileSize(Path(L"missing")));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "GetFileAttributes "));
  EXPECT_EQ(0u, GetDirectorySize(Path(L"missing")));
}

TEST_F(CrashFileTest, TruncateEmptiesAndRewinds) {
  const base::FilePath path = Path(L"grow");
  WriteBytes(path, "some content");
  FileHandle file = LoggingOpenFileForReadAndWrite(path, FileOpenMode::OpenExisting);
  ASSERT_NE(kInvalidFileHandle, file);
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
  FileHandle first = LoggingOpenFileForReadAndWrite(path, FileOpenMode::OpenExisting);
  FileHandle second = LoggingOpenFileForReadAndWrite(path, FileOpenMode::OpenExisting);
  EXPECT_EQ(FileLockingResult::kSuccess,
            LoggingLockFile(first, FileLocking::kExclusive, FileLockingBlocking::kNonBlocking));
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(FileLockingResult::kWouldBlock,
            LoggingLockFile(second, FileLocking::kShared, FileLockingBlocking::kNonBlocking));
  EXPECT_TRUE(log.captured().empty());  // Would-block is an answer, not an error.
  EXPECT_TRUE(LoggingUnlockFile(first));
  EXPECT_EQ(FileLockingResult::kSuccess,
            LoggingLockFile(second, FileLocking::kShared, FileLockingBlocking::kNonBlocking));
  EXPECT_TRUE(LoggingUnlockFile(second));
  CheckedCloseFile(first);
  CheckedCloseFile(second);
}

TEST_F(CrashFileTest, EmptyPipeMessagesAreSkippedAndABrokenPipeIsTheEnd) {
  const std::wstring name =
      L"\\\\.\\pipe\\snagwell_file_io_" + std::to_wstring(::GetCurrentProcessId());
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
  EXPECT_EQ(3, ReadFileOnce(server, buffer, sizeof(buffer)));
  EXPECT_EQ("msg", std::string(buffer, 3));
  ::CloseHandle(client);
  EXPECT_EQ(0, ReadFileOnce(server, buffer, sizeof(buffer)));
  ::CloseHandle(server);
}

TEST_F(CrashFileTest, DirectoriesListCreateSizeAndRemove) {
  const base::FilePath dir = Path(L"dir");
  ASSERT_TRUE(LoggingCreateDirectory(dir, false));
  EXPECT_TRUE(LoggingCreateDirectory(dir, true));  // Reused.
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(LoggingCreateDirectory(dir, false));

  DirectoryReader empty;
  ASSERT_TRUE(empty.Open(dir));
  base::FilePath name;
  EXPECT_EQ(DirectoryReader::Result::kNoMoreFiles, empty.NextFile(&name));

  WriteBytes(dir.Append(L"a"), "123");
  ASSERT_TRUE(LoggingCreateDirectory(dir.Append(L"sub"), false));
  WriteBytes(dir.Append(L"sub").Append(L"b"), "4567");
  EXPECT_TRUE(IsDirectory(dir, false));
  EXPECT_TRUE(IsRegularFile(dir.Append(L"a")));
  EXPECT_EQ(7u, GetDirectorySize(dir));

  std::vector<std::wstring> names;
  DirectoryReader reader;
  ASSERT_TRUE(reader.Open(dir));
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess)
    names.push_back(name.value());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"sub"}), names);

  WriteBytes(Path(L"plain"), "x");
  EXPECT_FALSE(LoggingCreateDirectory(Path(L"plain"), true));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "plain not a directory"));

  Timespec mtime;
  ASSERT_TRUE(FileModificationTime(dir.Append(L"a"), &mtime));
  EXPECT_GT(mtime.tv_sec, 1600000000);

  EXPECT_FALSE(LoggingRemoveDirectory(dir));  // Not empty.
  EXPECT_TRUE(LoggingRemoveFile(dir.Append(L"sub").Append(L"b")));
  EXPECT_TRUE(LoggingRemoveDirectory(dir.Append(L"sub")));
  EXPECT_FALSE(IsDirectory(dir.Append(L"sub"), true));

  DirectoryReader unnamed;
  EXPECT_FALSE(unnamed.Open(base::FilePath()));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Empty directory path"));
}

}  // namespace
}  // namespace snagwell
