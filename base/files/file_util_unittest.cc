/*
 * Tests the file_util free functions on Windows, mostly inside a fresh temporary directory per
 * test. The tests cover existence, access and size queries; absolute, long and current-directory
 * paths; directory creation and its failures; temporary names; and whole-file reading with size
 * limits and caller-grown buffers. They also cover stream opening, writing and its size limit,
 * execute-mapping denial, and volume storage queries. The fixture mirrors the one in the File
 * tests: PathOf builds names under the directory and WriteNew seeds files. One test changes the
 * process-wide current directory and sets it back before it ends.
 */
#include "base/files/file_util.h"

#include <windows.h>
#include <io.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// SetUp asserts that the temporary directory exists, so a failure there skips the test body.
class FileUtilTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_dir_.IsValid()); }

  FilePath PathOf(const wchar_t* name) const { return temp_dir_.path().Append(name); }

  // Uses EXPECT, so a failed write is reported but the path is still returned.
  FilePath WriteNew(const wchar_t* name, std::string_view contents) {
    FilePath path = PathOf(name);
    EXPECT_TRUE(WriteFileFromView(path, contents));
    return path;
  }

  testing_support::ScopedTempDir temp_dir_;
};

TEST_F(FileUtilTest, ExistenceQueries) {
  const FilePath file = WriteNew(L"f", "abc");
  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(PathExists(temp_dir_.path()));
  EXPECT_TRUE(DirectoryExists(temp_dir_.path()));
  EXPECT_FALSE(PathExists(PathOf(L"missing")));
  EXPECT_FALSE(DirectoryExists(PathOf(L"missing")));
}

TEST_F(FileUtilTest, AccessQueries) {
  const FilePath file = WriteNew(L"f", "abc");
  EXPECT_TRUE(PathIsReadable(file));
  EXPECT_TRUE(PathIsWritable(file));
  EXPECT_TRUE(PathIsReadable(temp_dir_.path()));
  EXPECT_TRUE(PathIsWritable(temp_dir_.path()));
  EXPECT_FALSE(PathIsReadable(PathOf(L"missing")));
  EXPECT_FALSE(PathIsWritable(PathOf(L"missing")));
  // A file held open without sharing cannot be opened for either.
  File exclusive(file, File::FLAG_OPEN_EXISTING | File::FLAG_READ | File::FLAG_EXCLUSIVE_READ |
                           File::FLAG_EXCLUSIVE_WRITE);
  ASSERT_TRUE(exclusive.IsValid());
  // The exclusive handle denies sharing, so both queries fail to open the file even though its
  // permissions allow access.
  EXPECT_FALSE(PathIsReadable(file));
  EXPECT_FALSE(PathIsWritable(file));
}

TEST_F(FileUtilTest, FileInfoOfFilesAndDirectories) {
  const FilePath file = WriteNew(L"f", "hello");
  FileInfo info;
  ASSERT_TRUE(GetFileInfo(file, &info));
  EXPECT_EQ(5, info.size);
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.last_modified.is_null());
  EXPECT_FALSE(info.creation_time.is_null());
  // The time must be within 10 minutes on either side of now, which allows for clock granularity.
  const TimeDelta age = Time::Now() - info.last_modified;
  EXPECT_LT(age.InMicroseconds(), TimeDelta::FromMinutes(10).InMicroseconds());
  EXPECT_GT(age.InMicroseconds(), -TimeDelta::FromMinutes(10).InMicroseconds());
  EXPECT_EQ(std::optional<int64_t>(5), GetFileSizeOf(file));

  FileInfo dir_info;
  ASSERT_TRUE(GetFileInfo(temp_dir_.path(), &dir_info));
  EXPECT_TRUE(dir_info.is_directory);
  EXPECT_EQ(0, dir_info.size);

  // A failed query must leave the caller's struct as it was, shown by the marker value 42.
  FileInfo untouched;
  untouched.size = 42;
  EXPECT_FALSE(GetFileInfo(PathOf(L"missing"), &untouched));
  EXPECT_EQ(42, untouched.size);
  EXPECT_EQ(std::nullopt, GetFileSizeOf(PathOf(L"missing")));
}

TEST_F(FileUtilTest, ComputeDirectorySizeSumsTheTree) {
  WriteNew(L"a", "12345");
  ASSERT_TRUE(CreateDirectoryTree(PathOf(L"sub").Append(L"deeper")));
  ASSERT_TRUE(WriteFileFromView(PathOf(L"sub").Append(L"b"), "123"));
  ASSERT_TRUE(WriteFileFromView(PathOf(L"sub").Append(L"deeper").Append(L"c"), "12"));
  // Adds files on three levels: 5 + 3 + 2 = 10 bytes.
  EXPECT_EQ(10, ComputeDirectorySize(temp_dir_.path()));
  EXPECT_EQ(0, ComputeDirectorySize(PathOf(L"missing")));
}

TEST_F(FileUtilTest, AbsoluteAndLongPaths) {
  const FilePath file = WriteNew(L"long_file_name.txt", "x");
  const FilePath absolute = MakeAbsoluteFilePath(file);
  EXPECT_TRUE(absolute.IsAbsolute());
  // `sub\.\..` resolves back to the temporary directory, so both spellings give the same absolute
  // path even though `sub` does not exist.
  EXPECT_EQ(absolute, MakeAbsoluteFilePath(
                          PathOf(L"sub").Append(L".").Append(L"..").Append(L"long_file_name.txt")));
  EXPECT_FALSE(MakeLongFilePath(file).empty());
  EXPECT_TRUE(MakeLongFilePath(PathOf(L"missing")).empty());
  // A result that would not fit 260 units is refused.
  EXPECT_TRUE(MakeAbsoluteFilePath(FilePath(L"C:\\" + std::wstring(300, L'a'))).empty());
}

// The current directory is process-wide, so the original is restored at the end. Only ASSERTs come
// before the change, and later EXPECT failures do not stop the restore.
TEST_F(FileUtilTest, CurrentDirectoryRoundTrip) {
  FilePath original;
  ASSERT_TRUE(GetCurrentDirectoryW(&original));
  ASSERT_TRUE(SetCurrentDirectoryW(temp_dir_.path()));
  FilePath now;
  EXPECT_TRUE(GetCurrentDirectoryW(&now));
  // Both sides are compared in long form so that a short-name form on either side does not cause a
  // mismatch.
  EXPECT_EQ(MakeLongFilePath(temp_dir_.path()), MakeLongFilePath(now));
  EXPECT_NE(L'\\', now.value().back());
  EXPECT_FALSE(SetCurrentDirectoryW(PathOf(L"missing")));
  EXPECT_TRUE(SetCurrentDirectoryW(original));
}

TEST_F(FileUtilTest, CreateDirectoryTreeCreatesEveryAncestor) {
  const FilePath deep = PathOf(L"a").Append(L"b").Append(L"c");
  File::Error error = File::FILE_OK;
  EXPECT_TRUE(CreateDirectoryAndGetError(deep, &error));
  EXPECT_TRUE(DirectoryExists(deep));
  // An existing directory succeeds.
  EXPECT_TRUE(CreateDirectoryAndGetError(deep, &error));
  EXPECT_EQ(File::FILE_OK, error);
}

TEST_F(FileUtilTest, CreateDirectoryThroughAFileFails) {
  const FilePath file = WriteNew(L"f", "x");
  File::Error error = File::FILE_OK;
  // The file blocks the path to `sub`. The function reports FILE_ERROR_NOT_A_DIRECTORY and leaves
  // ERROR_FILE_EXISTS as the Win32 error.
  EXPECT_FALSE(CreateDirectoryAndGetError(file.Append(L"sub"), &error));
  EXPECT_EQ(File::FILE_ERROR_NOT_A_DIRECTORY, error);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), ::GetLastError());

  error = File::FILE_OK;
  EXPECT_FALSE(CreateDirectoryAndGetError(file, &error));
  EXPECT_EQ(File::FILE_ERROR_NOT_A_DIRECTORY, error);
}

// Searches Q to Z for a letter with no drive. Bit (letter - 'A') of the GetLogicalDrives mask is
// set for each present drive; for Q that is bit 16.
TEST_F(FileUtilTest, CreateDirectoryOnAMissingDriveIsNotFound) {
  // Find a drive letter with no drive behind it.
  const DWORD drives = ::GetLogicalDrives();
  wchar_t letter = 0;
  for (wchar_t c = L'Q'; c <= L'Z' && !letter; ++c) {
    if (!(drives & (1u << (c - L'A'))))
      letter = c;
  }
  // Stops the test if every letter from Q to Z is in use.
  ASSERT_NE(0, letter);
  File::Error error = File::FILE_OK;
  EXPECT_FALSE(CreateDirectoryAndGetError(FilePath(std::wstring(1, letter) + L":\\a\\b"), &error));
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, error);
}

TEST_F(FileUtilTest, TemporaryDirectoryNames) {
  FilePath dir;
  ASSERT_TRUE(CreateTemporaryDirInDir(temp_dir_.path(), L"source", &dir));
  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_EQ(temp_dir_.path(), dir.DirName());
  const std::wstring name = dir.BaseName().value();
  const std::wstring expected_prefix = L"source" + std::to_wstring(::GetCurrentProcessId()) + L"_";
  // The name must start with the prefix followed by the process id and "_". The remainder must be
  // non-empty decimal digits no greater than 2147483647.
  ASSERT_EQ(0u, name.find(expected_prefix));
  const std::wstring number = name.substr(expected_prefix.size());
  ASSERT_FALSE(number.empty());
  EXPECT_EQ(std::wstring::npos, number.find_first_not_of(L"0123456789"));
  EXPECT_LE(std::stoll(number), 2147483647LL);

  FilePath missing_parent;
  // The parent directory is not created, so the call fails.
  EXPECT_FALSE(CreateTemporaryDirInDir(PathOf(L"missing"), L"x", &missing_parent));
}

TEST_F(FileUtilTest, TemporaryFileNames) {
  EXPECT_EQ(FilePath(L"abc.tmp"), TemporaryFileName(L"abc"));

  FilePath path;
  File file = CreateAndOpenTemporaryFileInDir(temp_dir_.path(), &path);
  ASSERT_TRUE(file.IsValid());
  EXPECT_TRUE(PathExists(path));
  // The created path comes back in long form, so it is compared with the long form of the
  // temporary directory.
  EXPECT_EQ(MakeLongFilePath(temp_dir_.path()), path.DirName());
  // <lower-case version-4 uuid>.tmp
  const std::wstring name = path.BaseName().value();
  // 40 characters are 36 for the uuid plus 4 for ".tmp". Index 14 holds the version digit '4', and
  // dashes sit at 8, 13, 18 and 23.
  ASSERT_EQ(40u, name.size());
  EXPECT_EQ(L".tmp", name.substr(36));
  EXPECT_EQ(L'4', name[14]);
  for (size_t i : {8u, 13u, 18u, 23u})
    EXPECT_EQ(L'-', name[i]);
  EXPECT_EQ(std::wstring::npos, name.substr(0, 36).find_first_not_of(L"0123456789abcdef-"));

  // Opened exclusively, with delete access.
  File second(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  EXPECT_FALSE(second.IsValid());
  // DeleteOnClose succeeds because the temporary file was opened with delete access.
  EXPECT_TRUE(file.DeleteOnClose(true));
  file.Close();
  EXPECT_FALSE(PathExists(path));

  FilePath closed;
  EXPECT_TRUE(CreateTemporaryFileInDir(temp_dir_.path(), &closed));
  // CreateTemporaryFileInDir closed its handle, so a plain reopen succeeds where `second` above
  // failed.
  File reopened(closed, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  EXPECT_TRUE(reopened.IsValid());

  FilePath in_missing;
  EXPECT_FALSE(CreateAndOpenTemporaryFileInDir(PathOf(L"missing"), &in_missing).IsValid());
}

TEST_F(FileUtilTest, TempAndHomeDirectories) {
  FilePath temp;
  ASSERT_TRUE(GetTempDirectory(&temp));
  EXPECT_TRUE(DirectoryExists(temp));
  EXPECT_NE(L'\\', temp.value().back());
  EXPECT_FALSE(GetHomeDirectory().empty());

  FilePath created;
  ASSERT_TRUE(CreateTemporaryFile(&created));
  EXPECT_TRUE(PathExists(created));
  EXPECT_TRUE(DeletePath(created));
}

TEST_F(FileUtilTest, ReadWholeFiles) {
  const FilePath path = WriteNew(L"f", "hello, world");
  // "stale" must be replaced, not appended to.
  std::string contents = "stale";
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ("hello, world", contents);
  // A null `contents` still reads the file and reports success.
  EXPECT_TRUE(ReadFileToString(path, nullptr));

  const FilePath empty = WriteNew(L"empty", "");
  EXPECT_TRUE(ReadFileToString(empty, &contents));
  EXPECT_EQ("", contents);

  contents = "stale";
  // A failed read still clears `contents`.
  EXPECT_FALSE(ReadFileToString(PathOf(L"missing"), &contents));
  EXPECT_EQ("", contents);
}

TEST_F(FileUtilTest, ReadWithMaxSize) {
  const FilePath path = WriteNew(L"f", "0123456789abcdefghij");
  std::string contents;
  // 20 bytes against a limit of 10: false, with the first 10 bytes kept.
  EXPECT_FALSE(ReadFileToStringWithMaxSize(path, &contents, 10));
  EXPECT_EQ("0123456789", contents);
  // A file of exactly the limit size is accepted.
  EXPECT_TRUE(ReadFileToStringWithMaxSize(path, &contents, 20));
  EXPECT_EQ("0123456789abcdefghij", contents);
  // A limit of 0 fails for any non-empty file and leaves nothing.
  EXPECT_FALSE(ReadFileToStringWithMaxSize(path, &contents, 0));
  EXPECT_EQ("", contents);
}

TEST_F(FileUtilTest, ReadFileLargerThanOneChunk) {
  // 300000 bytes is more than one 65536-byte read when the size is unknown, and the 100000 limit
  // is crossed partway through.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  const FilePath path = WriteNew(L"big", big);
  std::string contents;
  ASSERT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ(big, contents);
  EXPECT_FALSE(ReadFileToStringWithMaxSize(path, &contents, 100000));
  EXPECT_EQ(big.substr(0, 100000), contents);
}

TEST_F(FileUtilTest, ReadStreamGrowsTheCallersBuffer) {
  const FilePath path = WriteNew(L"f", "stream data");
  FILE* stream = OpenFile(path, "rb");
  ASSERT_NE(nullptr, stream);
  // The stream is rewound first.
  ASSERT_EQ(0, fseek(stream, 4, SEEK_SET));
  std::vector<uint8_t> buffer;
  EXPECT_TRUE(ReadStreamToSpanWithMaxSize(stream, 100, [&buffer](size_t n) {
    buffer.resize(n);
    return std::span<uint8_t>(buffer);
  }));
  EXPECT_EQ("stream data", std::string(buffer.begin(), buffer.end()));
  EXPECT_TRUE(CloseFile(stream));
  // A null stream returns false before the resizer is called.
  EXPECT_FALSE(
      ReadStreamToSpanWithMaxSize(nullptr, 100, [](size_t) { return std::span<uint8_t>(); }));
}

TEST_F(FileUtilTest, ReadRefusesParentReferences) {
  WriteNew(L"f", "secret");
  ASSERT_TRUE(CreateDirectoryTree(PathOf(L"sub")));
  std::string contents;
  // The target exists, so only the ".." check can make the read fail.
  EXPECT_FALSE(ReadFileToString(PathOf(L"sub").Append(L"..").Append(L"f"), &contents));
  EXPECT_EQ("", contents);
}

TEST_F(FileUtilTest, OpenFileStreamsAreNotInheritable) {
  const FilePath path = WriteNew(L"f", "abc");
  FILE* stream = OpenFile(path, "rb");
  ASSERT_NE(nullptr, stream);
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(handle, &flags));
  // Reads the Win32 handle behind the C stream to check that it is not inheritable.
  EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
  EXPECT_TRUE(CloseFile(stream));
  EXPECT_EQ(nullptr, OpenFile(PathOf(L"missing"), "rb"));
  // The stream denies no sharing: the file can be opened for writing meanwhile.
  stream = OpenFile(path, "rb");
  ASSERT_NE(nullptr, stream);
  // Opening for write while the stream is open shows that OpenFile denies no sharing.
  File writer(path, File::FLAG_OPEN_EXISTING | File::FLAG_WRITE);
  EXPECT_TRUE(writer.IsValid());
  CloseFile(stream);
}

TEST_F(FileUtilTest, WriteFileReplacesTheContents) {
  const FilePath path = WriteNew(L"f", "a long first version");
  // The shorter write truncates the old, longer contents.
  EXPECT_TRUE(WriteFileFromView(path, "short"));
  std::string contents;
  ASSERT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ("short", contents);
  // The parent directory does not exist, so the write fails.
  EXPECT_FALSE(WriteFileFromView(PathOf(L"missing").Append(L"f"), "x"));
}

TEST_F(FileUtilTest, WriteOfFourGiBOrMoreIsRefusedWithoutTouchingTheFile) {
  const FilePath path = WriteNew(L"f", "keep me");
  // The size alone decides: the data is never read.
  const uint8_t byte = 0;
  // A span of 2^32 bytes over a single byte: only its size is used, since the call is refused
  // before any data is read.
  const std::span<const uint8_t> huge(&byte, size_t{1} << 32);
  ::SetLastError(0);
  EXPECT_FALSE(WriteFile(path, huge));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), ::GetLastError());
  std::string contents;
  ASSERT_TRUE(ReadFileToString(path, &contents));
  // The old contents survive, so the refusal happened before the file was opened for truncation.
  EXPECT_EQ("keep me", contents);
}

TEST_F(FileUtilTest, DenyExecuteMappingOnlyUnderTempDirectories) {
  // Outside the temporary directories nothing changes.
  FilePath windows_dir(L"C:\\windows\\win.ini");
  // A path outside the temporary directories is refused.
  EXPECT_FALSE(DenyExecuteMappingOfPath(windows_dir));
  // Inside them the deny entry is written.
  const FilePath inside = WriteNew(L"f", "x");
  EXPECT_TRUE(DenyExecuteMappingOfPath(inside));
  // A missing file under the temporary directory still fails.
  EXPECT_FALSE(DenyExecuteMappingOfPath(PathOf(L"missing")));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(VolumeStoragePropertiesTest, MissingVolumeGivesNoValue) {
  const DWORD drives = ::GetLogicalDrives();
  // Uses the first letter from Q to Z with no drive. If all are taken, only the empty-path check
  // below runs.
  for (wchar_t c = L'Q'; c <= L'Z'; ++c) {
    if (!(drives & (1u << (c - L'A')))) {
      EXPECT_EQ(std::nullopt,
                QueryVolumeStorageProperties(FilePath(std::wstring(1, c) + L":\\dir")));
      break;
    }
  }
  // An empty path has no first component to name a volume, so no value is returned.
  EXPECT_EQ(std::nullopt, QueryVolumeStorageProperties(FilePath()));
}

TEST(VolumeStoragePropertiesTest, FieldsAreSaneWhenReported) {
  // Whatever the device answers, a reported field is plausible.
  std::optional<VolumeStorageProperties> properties =
      QueryVolumeStorageProperties(FilePath(L"C:\\windows"));
  // Whether C: answers depends on the machine, so no reply means nothing to check.
  if (!properties)
    return;
  if (properties->size_bytes) {
    EXPECT_GT(*properties->size_bytes, 0);
  }
  if (properties->physical_sector_size) {
    // Only fields that were reported are checked: a positive size, and a physical sector size of
    // at least 512 bytes.
    EXPECT_GE(*properties->physical_sector_size, 512u);
  }
}

}  // namespace
}  // namespace base
