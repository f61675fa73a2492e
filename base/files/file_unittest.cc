/*
 * Tests base::File on Windows: error codes and their names, mapping from Win32 errors, opening
 * under each disposition and sharing flag, positional and current-position I/O, seeking and
 * resizing, handle transfer and duplication, delete-on-close, tracing of blocking calls, and
 * misuse that ends the process. Each fixture test works inside its own fresh temporary directory,
 * building paths with PathOf and seeding files with WriteNew. Tests that hold several File objects
 * on one path rely on scope to close handles before the next step, since an open handle can block
 * sharing, deletion or exclusive reopening.
 */
#include "base/files/file.h"

#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "testing/base_trace_recorder.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// Gives each test its own temporary directory. SetUp asserts that the directory exists, and a
// fatal failure in SetUp skips the test body, so no test builds paths on a missing root.
class FileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_dir_.IsValid()); }

  FilePath PathOf(const wchar_t* name) const { return temp_dir_.path().Append(name); }

  // Writes with EXPECT, not ASSERT, so a failed write is recorded but the path is still returned
  // and the test carries on.
  FilePath WriteNew(const wchar_t* name, std::string_view contents) {
    FilePath path = PathOf(name);
    EXPECT_TRUE(WriteFileFromView(path, contents));
    return path;
  }

  testing_support::ScopedTempDir temp_dir_;
};

// Checks two things together: the numeric value of each code and the exact name ErrorToString
// gives it.
TEST(FileErrorTest, NamesOfEveryCode) {
  const struct {
    File::Error error;
    const char* name;
  } kCases[] = {
      {File::FILE_OK, "FILE_OK"},
      {File::FILE_ERROR_FAILED, "FILE_ERROR_FAILED"},
      {File::FILE_ERROR_IN_USE, "FILE_ERROR_IN_USE"},
      {File::FILE_ERROR_EXISTS, "FILE_ERROR_EXISTS"},
      {File::FILE_ERROR_NOT_FOUND, "FILE_ERROR_NOT_FOUND"},
      {File::FILE_ERROR_ACCESS_DENIED, "FILE_ERROR_ACCESS_DENIED"},
      {File::FILE_ERROR_TOO_MANY_OPENED, "FILE_ERROR_TOO_MANY_OPENED"},
      {File::FILE_ERROR_NO_MEMORY, "FILE_ERROR_NO_MEMORY"},
      {File::FILE_ERROR_NO_SPACE, "FILE_ERROR_NO_SPACE"},
      {File::FILE_ERROR_NOT_A_DIRECTORY, "FILE_ERROR_NOT_A_DIRECTORY"},
      {File::FILE_ERROR_INVALID_OPERATION, "FILE_ERROR_INVALID_OPERATION"},
      {File::FILE_ERROR_SECURITY, "FILE_ERROR_SECURITY"},
      {File::FILE_ERROR_ABORT, "FILE_ERROR_ABORT"},
      {File::FILE_ERROR_NOT_A_FILE, "FILE_ERROR_NOT_A_FILE"},
      {File::FILE_ERROR_NOT_EMPTY, "FILE_ERROR_NOT_EMPTY"},
      {File::FILE_ERROR_INVALID_URL, "FILE_ERROR_INVALID_URL"},
      {File::FILE_ERROR_IO, "FILE_ERROR_IO"},
  };
  // The codes must be contiguous and descending in table order. FILE_OK is 0 and FILE_ERROR_FAILED
  // is -1, down to FILE_ERROR_IO at -16 for the 17th entry.
  int expected_code = 0;
  for (const auto& c : kCases) {
    // Post-decrement compares first and then steps down, so the first row is checked against 0.
    EXPECT_EQ(expected_code--, static_cast<int>(c.error)) << c.name;
    EXPECT_EQ(c.name, File::ErrorToString(c.error));
  }
}

// -17 is one below the last code (FILE_ERROR_IO, -16) and 1 is one above FILE_OK. ErrorToString
// must crash for values just outside the range instead of returning a name.
TEST(FileErrorDeathTest, UnknownCodeHasNoName) {
  EXPECT_IMMEDIATE_CRASH(File::ErrorToString(static_cast<File::Error>(-17)));
  EXPECT_IMMEDIATE_CRASH(File::ErrorToString(static_cast<File::Error>(1)));
}

// Several Win32 codes collapse to one File error. ERROR_SUCCESS, ERROR_INVALID_HANDLE and
// ERROR_HANDLE_EOF have no specific meaning here and fall to FILE_ERROR_FAILED.
TEST(FileErrorTest, WindowsErrorsMapToFileErrors) {
  const struct {
    uint32_t os_error;
    File::Error expected;
  } kCases[] = {
      {ERROR_SUCCESS, File::FILE_ERROR_FAILED},
      {ERROR_FILE_NOT_FOUND, File::FILE_ERROR_NOT_FOUND},
      {ERROR_PATH_NOT_FOUND, File::FILE_ERROR_NOT_FOUND},
      {ERROR_TOO_MANY_OPEN_FILES, File::FILE_ERROR_TOO_MANY_OPENED},
      {ERROR_ACCESS_DENIED, File::FILE_ERROR_ACCESS_DENIED},
      {ERROR_LOCK_VIOLATION, File::FILE_ERROR_ACCESS_DENIED},
      {ERROR_INVALID_HANDLE, File::FILE_ERROR_FAILED},
      {ERROR_NOT_ENOUGH_MEMORY, File::FILE_ERROR_NO_MEMORY},
      {ERROR_OUTOFMEMORY, File::FILE_ERROR_NO_MEMORY},
      {ERROR_NOT_READY, File::FILE_ERROR_IO},
      {ERROR_SECTOR_NOT_FOUND, File::FILE_ERROR_IO},
      {ERROR_GEN_FAILURE, File::FILE_ERROR_IO},
      {ERROR_DEV_NOT_EXIST, File::FILE_ERROR_IO},
      {ERROR_IO_DEVICE, File::FILE_ERROR_IO},
      {ERROR_DISK_OPERATION_FAILED, File::FILE_ERROR_IO},
      {ERROR_FILE_CORRUPT, File::FILE_ERROR_IO},
      {ERROR_DISK_CORRUPT, File::FILE_ERROR_IO},
      {ERROR_SHARING_VIOLATION, File::FILE_ERROR_IN_USE},
      {ERROR_UNABLE_TO_REMOVE_REPLACED, File::FILE_ERROR_IN_USE},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT, File::FILE_ERROR_IN_USE},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, File::FILE_ERROR_IN_USE},
      {ERROR_HANDLE_DISK_FULL, File::FILE_ERROR_NO_SPACE},
      {ERROR_DISK_FULL, File::FILE_ERROR_NO_SPACE},
      {314, File::FILE_ERROR_NO_SPACE},
      {ERROR_FILE_EXISTS, File::FILE_ERROR_EXISTS},
      {ERROR_ALREADY_EXISTS, File::FILE_ERROR_EXISTS},
      {ERROR_USER_MAPPED_FILE, File::FILE_ERROR_INVALID_OPERATION},
      {ERROR_HANDLE_EOF, File::FILE_ERROR_FAILED},
  };
  // After the table, GetLastFileError is checked to read the thread's last Win32 error through the
  // same mapping.
  for (const auto& c : kCases)
    EXPECT_EQ(c.expected, FileErrorFromOsError(c.os_error)) << c.os_error;
  ::SetLastError(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(File::FILE_ERROR_IN_USE, GetLastFileError());
}

// Three ways to get an invalid File with different details. A default File reports
// FILE_ERROR_FAILED, an explicit error is kept, and adopting INVALID_HANDLE_VALUE reports FILE_OK.
// So IsValid() being false does not imply that an error is set.
TEST_F(FileTest, ConstructionStates) {
  File empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(File::FILE_ERROR_FAILED, empty.error_details());

  File with_error(File::FILE_ERROR_NO_SPACE);
  EXPECT_FALSE(with_error.IsValid());
  EXPECT_EQ(File::FILE_ERROR_NO_SPACE, with_error.error_details());

  File from_invalid(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(from_invalid.IsValid());
  EXPECT_EQ(File::FILE_OK, from_invalid.error_details());
}

TEST_F(FileTest, OpenMissingFileIsNotFound) {
  File file(PathOf(L"missing"), File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, file.error_details());
}

// The path's components include "..", so the open is refused before any file-system call and both
// the File error and the thread's last error are set.
TEST_F(FileTest, ParentReferenceIsRefusedWithoutTouchingTheDisk) {
  // The target exists, so only the ".." check can make the open fail.
  const FilePath existing = WriteNew(L"target", "x");
  ASSERT_TRUE(CreateDirectoryTree(PathOf(L"sub")));
  const FilePath via_parent = PathOf(L"sub").Append(L"..").Append(L"target");
  ::SetLastError(0);
  File file(via_parent, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED, file.error_details());
  // The last error was cleared at the start, so ERROR_ACCESS_DENIED here must have been set by the
  // File refusing the path.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ::GetLastError());

  // Creating through ".." creates nothing.
  File created(PathOf(L"sub").Append(L"..").Append(L"new"),
               File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
  EXPECT_FALSE(created.IsValid());
  // Checked at the real location, temp\new, to show that the refused create left nothing behind.
  EXPECT_FALSE(PathExists(PathOf(L"new")));
}

// created() is true when the open made the file. With FLAG_CREATE_ALWAYS it is also true when an
// existing file was overwritten. CREATE_NEW over an existing file is not in the table because that
// open fails, as tested below.
TEST_F(FileTest, CreatedReflectsTheDisposition) {
  const FilePath path = PathOf(L"f");
  const struct {
    uint32_t disposition;
    bool exists_before;
    bool expected_created;
  } kCases[] = {
      {File::FLAG_OPEN_ALWAYS, false, true},    {File::FLAG_OPEN_ALWAYS, true, false},
      {File::FLAG_CREATE_ALWAYS, false, true},  {File::FLAG_CREATE_ALWAYS, true, true},
      {File::FLAG_CREATE_NEW, false, true},     {File::FLAG_OPEN_EXISTING, true, false},
      {File::FLAG_OPEN_TRUNCATED, true, false},
  };
  for (const auto& c : kCases) {
    // Each iteration starts with no file. Deleting a missing path succeeds, so the first iteration
    // passes too.
    ASSERT_TRUE(DeletePath(path));
    if (c.exists_before) {
      ASSERT_TRUE(WriteFileFromView(path, "abc"));
    }
    // The File is local to the loop body, so its handle is closed before the next iteration
    // deletes the path.
    File file(path, c.disposition | File::FLAG_WRITE);
    ASSERT_TRUE(file.IsValid()) << c.disposition;
    EXPECT_EQ(c.expected_created, file.created()) << c.disposition << " " << c.exists_before;
  }
}

// CREATE_NEW on an existing path must fail with FILE_ERROR_EXISTS and leave the old contents
// untouched.
TEST_F(FileTest, CreateNewOnExistingFileFails) {
  const FilePath path = WriteNew(L"f", "abc");
  File file(path, File::FLAG_CREATE_NEW | File::FLAG_WRITE);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_EXISTS, file.error_details());
  std::string contents;
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ("abc", contents);
}

// A freshly opened file has its position at 0, yet FLAG_OPEN_TRUNCATED must already have cut the 6
// bytes to 0.
TEST_F(FileTest, OpenTruncatedEmptiesTheFile) {
  const FilePath path = WriteNew(L"f", "abcdef");
  File file(path, File::FLAG_OPEN_TRUNCATED | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(0, file.GetLength());
}

// The position starts at 0, but with FLAG_APPEND the 2 bytes still land after "abc", giving
// "abcde". The inner scope closes the handle before the file is read back.
TEST_F(FileTest, AppendWritesAtTheEndWhateverTheOffset) {
  const FilePath path = WriteNew(L"f", "abc");
  {
    File file(path, File::FLAG_OPEN_EXISTING | File::FLAG_WRITE | File::FLAG_APPEND);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(2, file.WriteAtCurrentPos("de", 2));
  }
  std::string contents;
  ASSERT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ("abcde", contents);
}

// The first handle denies both read and write sharing, so even a plain read open fails with
// FILE_ERROR_IN_USE while it is held.
TEST_F(FileTest, ExclusiveFlagsDenySharing) {
  const FilePath path = WriteNew(L"f", "abc");
  File exclusive(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ | File::FLAG_EXCLUSIVE_READ |
                           File::FLAG_EXCLUSIVE_WRITE);
  ASSERT_TRUE(exclusive.IsValid());
  File second(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  EXPECT_FALSE(second.IsValid());
  EXPECT_EQ(File::FILE_ERROR_IN_USE, second.error_details());
}

// Writing 5 bytes at offset 10 of a 5-byte file extends it to 15. Bytes 5 to 9 read back as zeros.
TEST_F(FileTest, ReadAndWriteAtOffsets) {
  File file(PathOf(L"f"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(5, file.Write(0, "hello", 5));
  EXPECT_EQ(5, file.Write(10, "world", 5));  // Leaves a gap of zeros.
  EXPECT_EQ(15, file.GetLength());

  char buffer[16] = {};
  EXPECT_EQ(15, file.Read(0, buffer, sizeof(buffer)));
  EXPECT_EQ(std::string("hello\0\0\0\0\0world", 15), std::string(buffer, 15));
  // Only offsets 12, 13 and 14 exist, so a 10-byte read from 12 returns the 3 bytes available.
  EXPECT_EQ(3, file.Read(12, buffer, 10));
  EXPECT_EQ("rld", std::string(buffer, 3));
  // At and past the end.
  EXPECT_EQ(0, file.Read(15, buffer, 4));
  EXPECT_EQ(0, file.Read(1000, buffer, 4));
}

// Each negative offset or size returns -1 before any I/O. A length still at 0 shows that none of
// the writes reached the file.
TEST_F(FileTest, NegativeOffsetsAndSizesAreRefused) {
  File file(PathOf(L"f"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  char buffer[4] = {};
  EXPECT_EQ(-1, file.Read(-1, buffer, 4));
  EXPECT_EQ(-1, file.Read(0, buffer, -1));
  EXPECT_EQ(-1, file.ReadAtCurrentPos(buffer, -1));
  EXPECT_EQ(-1, file.Write(-1, "a", 1));
  EXPECT_EQ(-1, file.Write(0, "a", -1));
  EXPECT_EQ(-1, file.WriteAtCurrentPos("a", -1));
  EXPECT_EQ(0, file.GetLength());
}

// Seek returns the new absolute position. For example, WHENCE_END with -2 on the 6-byte file gives
// 6 - 2 = 4.
TEST_F(FileTest, CurrentPositionFormsAndSeek) {
  File file(PathOf(L"f"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(6, file.WriteAtCurrentPos("abcdef", 6));
  EXPECT_EQ(6, file.Seek(File::WHENCE_CURRENT, 0));
  EXPECT_EQ(2, file.Seek(File::WHENCE_BEGIN, 2));
  char buffer[8] = {};
  EXPECT_EQ(3, file.ReadAtCurrentPos(buffer, 3));
  EXPECT_EQ("cde", std::string(buffer, 3));
  // Leaves the position at 4; the next seek moves it to the end, 6.
  EXPECT_EQ(4, file.Seek(File::WHENCE_END, -2));
  EXPECT_EQ(0, file.Seek(File::WHENCE_END, 0) - 6);
  // The position is at the end (6), so a current-position read returns 0.
  EXPECT_EQ(0, file.ReadAtCurrentPos(buffer, 3));
  // A seek before the start fails with -1 rather than clamping to 0.
  EXPECT_EQ(-1, file.Seek(File::WHENCE_BEGIN, -1));
}

// Span overloads report results differently. WriteAllAtCurrentPos and ReadAt return bool and
// require every byte, while Write and Read return the count as an optional, with nullopt for
// refused input.
TEST_F(FileTest, SpanForms) {
  File file(PathOf(L"f"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  EXPECT_TRUE(file.WriteAllAtCurrentPos(data));
  // Writes the first 2 bytes at offset 5, after the 5 already written, so the file holds
  // 1,2,3,4,5,1,2.
  EXPECT_EQ(std::optional<size_t>(2), file.Write(5, std::span<const uint8_t>(data).first(2)));

  std::vector<uint8_t> buffer(7);
  EXPECT_TRUE(file.ReadAt(0, buffer));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 1, 2}), buffer);
  // A short read, including at end of file, is not a full read.
  std::vector<uint8_t> big(10);
  // Only 7 of the 10 requested bytes exist. ReadAt fails where Read reports the 7.
  EXPECT_FALSE(file.ReadAt(0, big));
  EXPECT_EQ(std::optional<size_t>(7), file.Read(0, big));
  // Offset 7 is the end of the file, so even a 1-byte ReadAt fails.
  EXPECT_FALSE(file.ReadAt(7, std::span<uint8_t>(big).first(1)));
  EXPECT_EQ(std::nullopt, file.Read(-1, big));
  EXPECT_EQ(std::nullopt, file.Write(-1, data));
}

// SetLength changes the size without moving the position: truncating to 5 leaves it at 3.
// Extending to 20 pads with zeros after "01234".
TEST_F(FileTest, SetLengthKeepsThePosition) {
  File file(PathOf(L"f"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(10, file.WriteAtCurrentPos("0123456789", 10));
  ASSERT_EQ(3, file.Seek(File::WHENCE_BEGIN, 3));
  EXPECT_TRUE(file.SetLength(5));
  EXPECT_EQ(5, file.GetLength());
  EXPECT_EQ(3, file.Seek(File::WHENCE_CURRENT, 0));
  EXPECT_TRUE(file.SetLength(20));
  EXPECT_EQ(20, file.GetLength());
  char buffer[20];
  EXPECT_EQ(20, file.Read(0, buffer, 20));
  EXPECT_EQ(std::string("01234") + std::string(15, '\0'), std::string(buffer, 20));
  EXPECT_TRUE(file.Flush());
}

// A default File has no handle. Each operation fails with -1 or false instead of touching the
// system.
TEST_F(FileTest, OperationsOnAnInvalidFileFail) {
  File file;
  char buffer[4];
  EXPECT_EQ(-1, file.Read(0, buffer, 4));
  EXPECT_EQ(-1, file.Write(0, "a", 1));
  EXPECT_EQ(-1, file.GetLength());
  EXPECT_EQ(-1, file.Seek(File::WHENCE_BEGIN, 0));
  EXPECT_FALSE(file.SetLength(0));
  EXPECT_FALSE(file.Flush());
}

// Moving must not disturb the thread's last error, shown by the value 1234 surviving the move. It
// must also carry the handle and the created and async flags, leaving the source invalid.
TEST_F(FileTest, MoveTakesEverythingAndEmptiesTheSource) {
  File file(PathOf(L"f"), File::FLAG_CREATE_NEW | File::FLAG_WRITE | File::FLAG_ASYNC);
  ASSERT_TRUE(file.IsValid());
  ::SetLastError(1234);
  File moved(std::move(file));
  EXPECT_EQ(1234u, ::GetLastError());
  EXPECT_FALSE(file.IsValid());
  EXPECT_TRUE(moved.IsValid());
  EXPECT_TRUE(moved.created());
  EXPECT_TRUE(moved.async());

  // Move-assigning over a File that held an error replaces that error. The target reports FILE_OK
  // along with the moved handle.
  File assigned(File::FILE_ERROR_IO);
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.IsValid());
  EXPECT_EQ(File::FILE_OK, assigned.error_details());
  EXPECT_FALSE(moved.IsValid());
}

// TakePlatformFile hands the handle out as an OwnedHandle. A File adopting it is valid and
// writable, but reports created() as false because adoption cannot know how the handle was opened.
TEST_F(FileTest, TakePlatformFileLeavesTheFileInvalid) {
  File file(PathOf(L"f"), File::FLAG_CREATE_NEW | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  OwnedHandle handle = file.TakePlatformFile();
  EXPECT_TRUE(handle.IsValid());
  EXPECT_FALSE(file.IsValid());
  File adopted(std::move(handle), /*async=*/false);
  EXPECT_TRUE(adopted.IsValid());
  EXPECT_FALSE(adopted.created());
  EXPECT_EQ(1, adopted.WriteAtCurrentPos("x", 1));
}

TEST_F(FileTest, DuplicateSharesTheFileAndTheAsyncFlag) {
  // Duplicating an invalid File gives an invalid File with FILE_ERROR_FAILED.
  EXPECT_EQ(File::FILE_ERROR_FAILED, File().Duplicate().error_details());

  File file(PathOf(L"f"), File::FLAG_CREATE_NEW | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  File copy = file.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_FALSE(copy.async());
  EXPECT_EQ(3, copy.Write(0, "abc", 3));
  // Closing the original does not affect the duplicate, whose own handle still sees the 3 bytes
  // written through it.
  file.Close();
  EXPECT_EQ(3, copy.GetLength());

  File async_file(PathOf(L"g"), File::FLAG_CREATE_NEW | File::FLAG_WRITE | File::FLAG_ASYNC);
  ASSERT_TRUE(async_file.IsValid());
  // The async flag is copied to the duplicate, as the synchronous case above shows the inverse.
  EXPECT_TRUE(async_file.Duplicate().async());
}

// DeleteOnClose needs FLAG_CAN_DELETE_ON_CLOSE at open time. Setting it true and then false
// cancels the deletion, and the last call made determines the outcome at close.
TEST_F(FileTest, DeleteOnCloseRemovesTheFile) {
  const FilePath path = PathOf(L"f");
  {
    File file(path, File::FLAG_CREATE_NEW | File::FLAG_WRITE | File::FLAG_CAN_DELETE_ON_CLOSE);
    ASSERT_TRUE(file.IsValid());
    EXPECT_TRUE(file.DeleteOnClose(true));
  }
  EXPECT_FALSE(PathExists(path));
  {
    File file(path, File::FLAG_CREATE_NEW | File::FLAG_WRITE | File::FLAG_CAN_DELETE_ON_CLOSE);
    ASSERT_TRUE(file.IsValid());
    EXPECT_TRUE(file.DeleteOnClose(true));
    EXPECT_TRUE(file.DeleteOnClose(false));
  }
  EXPECT_TRUE(PathExists(path));
  // Without DELETE access the disposition cannot be set.
  File file(path, File::FLAG_OPEN_EXISTING | File::FLAG_WRITE);
  EXPECT_FALSE(file.DeleteOnClose(true));
}

// FLAG_DELETE_ON_CLOSE keeps the file visible while the handle is open and removes it when the
// scope closes the handle.
TEST_F(FileTest, DeleteOnCloseFlagRemovesTheFileAtClose) {
  const FilePath path = PathOf(L"f");
  {
    File file(path, File::FLAG_CREATE_NEW | File::FLAG_WRITE | File::FLAG_DELETE_ON_CLOSE);
    ASSERT_TRUE(file.IsValid());
    EXPECT_TRUE(PathExists(path));
  }
  EXPECT_FALSE(PathExists(path));
}

TEST_F(FileTest, HiddenFlagSetsTheAttribute) {
  const FilePath path = PathOf(L"f");
  File file(path, File::FLAG_CREATE_NEW | File::FLAG_WRITE | File::FLAG_HIDDEN);
  ASSERT_TRUE(file.IsValid());
  // Reads the attribute straight from Windows rather than through File.
  EXPECT_TRUE(::GetFileAttributesW(path.value().c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

// The temporary directory itself cannot be opened as a file without FLAG_BACKUP_SEMANTICS; with
// it, the open succeeds.
TEST_F(FileTest, BackupSemanticsOpensDirectories) {
  File without(temp_dir_.path(), File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  EXPECT_FALSE(without.IsValid());
  File with(temp_dir_.path(),
            File::FLAG_OPEN_EXISTING | File::FLAG_READ | File::FLAG_BACKUP_SEMANTICS);
  EXPECT_TRUE(with.IsValid());
}

// Initialize on an already valid File opens the new path and closes the previous handle.
TEST_F(FileTest, InitializeAnewReplacesTheHandle) {
  const FilePath a = WriteNew(L"a", "aaa");
  const FilePath b = WriteNew(L"b", "bbbbb");
  File file(a, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  ASSERT_TRUE(file.IsValid());
  file.Initialize(b, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(5, file.GetLength());
  // The first handle was closed: a can now be opened exclusively.
  File exclusive(a, File::FLAG_OPEN_EXISTING | File::FLAG_READ | File::FLAG_EXCLUSIVE_READ |
                        File::FLAG_EXCLUSIVE_WRITE);
  // This exclusive open would fail with FILE_ERROR_IN_USE if the handle to `a` were still open.
  EXPECT_TRUE(exclusive.IsValid());
}

// The recorder collects ScopedBlockingCall slices by function name, in call order. The constructor
// contributes "DoInitialize" first, and Duplicate adds nothing to the list.
TEST_F(FileTest, BlockingOperationsAreTracedUnderTheirNames) {
  testing_support::BaseTraceRecorder recorder;
  File file(PathOf(L"f"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  char buffer[4];
  file.Write(0, "abcd", 4);
  file.WriteAtCurrentPos("ef", 2);
  file.Read(0, buffer, 4);
  file.ReadAtCurrentPos(buffer, 1);
  file.Seek(File::WHENCE_BEGIN, 0);
  file.GetLength();
  file.SetLength(2);
  file.Flush();
  File copy = file.Duplicate();  // Not a blocking scope.
  copy.Close();
  EXPECT_EQ((std::vector<std::string>{"DoInitialize", "Write", "WriteAtCurrentPos", "Read",
                                      "ReadAtCurrentPos", "Seek", "GetLength", "SetLength", "Flush",
                                      "Close"}),
            recorder.FunctionsOfSlices("ScopedBlockingCall"));
}

// A span of 2^31 bytes must crash. The File is invalid, so the size check runs before the validity
// check that would otherwise return nullopt.
TEST(FileDeathTest, SpansBeyondTheSingleCallLimitAreFatal) {
  File file;
  // The size alone decides; the memory is never touched.
  uint8_t byte = 0;
  const std::span<uint8_t> too_big(&byte, size_t{1} << 31);
  EXPECT_IMMEDIATE_CRASH(file.Read(0, too_big));
  EXPECT_IMMEDIATE_CRASH(file.WriteAtCurrentPos(std::span<const uint8_t>(too_big)));
}

TEST(FileDeathTest, MisuseEndsTheProcess) {
  // Flags without a disposition (open, create or truncate) must crash rather than fail.
  EXPECT_IMMEDIATE_CRASH(File(FilePath(L"C:\\x"), File::FLAG_READ));
  // FLAG_EXECUTE and FLAG_NO_EXECUTE together are contradictory, and the constructor must crash on
  // them.
  EXPECT_IMMEDIATE_CRASH(File(
      FilePath(L"C:\\x"), File::FLAG_OPEN_EXISTING | File::FLAG_EXECUTE | File::FLAG_NO_EXECUTE));
}

}  // namespace
}  // namespace base
