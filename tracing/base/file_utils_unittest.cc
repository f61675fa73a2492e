/*
 * Tests the file helpers against real files in the temporary directory. Each fixture test gets its
 * own base path and deletes its '.in' and '.out' files afterwards. The copy tests check three
 * things: CopyFileContents copies the whole source, it leaves the source offset where it was, and
 * it reports failures as a Status whose message names the failing step. Other tests cover opening
 * a missing file, mapping a file for reading, the fatal check on O_CREAT without a mode, and both
 * invalid ScopedHandle values.
 */
#include "tracing/base/file_utils.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <string>

#include "gtest/gtest.h"

namespace lumetra {
namespace {

class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // The static counter keeps paths apart between tests of one run, and the process id keeps them
    // apart between processes running at once.
    static int counter = 0;
    base_ = std::string(dir, dir + wcslen(dir)) + "lumetra_files_" +
            std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
  }
  void TearDown() override {
    // The '.missing' path is never created, so only these two suffixes need removing.
    for (const char* suffix : {".in", ".out"})
      DeleteFileA((base_ + suffix).c_str());
  }
  std::string Path(const char* suffix) const { return base_ + suffix; }
  std::string Contents(const char* suffix) const {
    ScopedFile file = FileOpen(Path(suffix), O_RDONLY);
    std::string text;
    char buffer[256];
    int read;
    // Reads 256-byte chunks until _read returns 0 at end of file or a negative error.
    while ((read = _read(*file, buffer, sizeof(buffer))) > 0)
      text.append(buffer, static_cast<size_t>(read));
    return text;
  }

  std::string base_;
};

TEST_F(FileUtilsTest, WriteAllAndCopyKeepTheSourceOffset) {
  ScopedFile in = FileOpen(Path(".in"), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(in);
  const std::string payload(100000, 'p');
  EXPECT_EQ(100000, FileWriteAll(*in, payload.data(), payload.size()));
  // Moving the offset away from 0 shows that the copy still reads from the start and then puts the
  // offset back, because 1234 is expected again afterwards.
  ASSERT_EQ(1234, _lseeki64(*in, 1234, SEEK_SET));
  ScopedFile out = FileOpen(Path(".out"), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(CopyFileContents(*in, *out).ok());
  EXPECT_EQ(1234, _lseeki64(*in, 0, SEEK_CUR));
  EXPECT_TRUE(FileCommit(*out));
  // Closing the output before Contents reopens it means every write has been flushed through the
  // descriptor.
  out.reset();
  EXPECT_EQ(payload, Contents(".out"));
}

TEST_F(FileUtilsTest, CopyOfAnEmptySourceWritesNothing) {
  ScopedFile in = FileOpen(Path(".in"), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ScopedFile out = FileOpen(Path(".out"), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(CopyFileContents(*in, *out).ok());
  EXPECT_EQ(0, _lseeki64(*in, 0, SEEK_CUR));
  out.reset();
  EXPECT_EQ("", Contents(".out"));
}

TEST_F(FileUtilsTest, CopyErrorsAreStatuses) {
  ScopedFile in = FileOpen(Path(".in"), O_RDWR | O_CREAT | O_TRUNC, 0600);
  FileWriteAll(*in, "abc", 3);
  // The output is opened read-only, so the copy can only fail at its write step.
  ScopedFile read_only = FileOpen(Path(".out"), O_RDONLY | O_CREAT | O_TRUNC, 0600);
  const Status status = CopyFileContents(*in, *read_only);
  ASSERT_FALSE(status.ok());
  // rfind from position 0 can only match at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(0u, status.message().rfind("Write failed: ", 0)) << status.message();
  EXPECT_EQ(3, _lseeki64(*in, 0, SEEK_CUR));
  // Descriptor -1 fails before any data moves, at the step that queries the source offset.
  const Status bad = CopyFileContents(-1, *read_only);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(0u, bad.message().rfind("Can't get offset in 'fd_in'", 0)) << bad.message();
}

TEST_F(FileUtilsTest, OpeningAMissingFileGivesAnInvalidDescriptor) {
  EXPECT_FALSE(FileOpen(Path(".missing"), O_RDONLY));
  // Without O_CREAT the mode is ignored.
  EXPECT_FALSE(FileOpen(Path(".missing"), O_RDONLY, kFileModeInvalid));
}

TEST_F(FileUtilsTest, MappedViewsUnmapOnReset) {
  ScopedFile in = FileOpen(Path(".in"), O_RDWR | O_CREAT | O_TRUNC, 0600);
  FileWriteAll(*in, "mapped", 6);
  in.reset();
  const std::string path = Path(".in");
  const std::wstring wide(path.begin(), path.end());
  ScopedMapping mapping = ScopedMapping::MapFileForReading(wide);
  ASSERT_EQ(6u, mapping.size());
  EXPECT_EQ(0, memcmp(mapping.data(), "mapped", 6));
  EXPECT_TRUE(mapping.reset());
  EXPECT_EQ(nullptr, mapping.data());
  EXPECT_TRUE(mapping.reset());  // nothing mapped: still true
}

TEST(FileUtilsDeathTest, CreatingWithoutAModeIsFatal) {
  // The regex escapes the parentheses and the '|' characters so that the check's text is matched
  // literally.
  EXPECT_DEATH(FileOpen("never_created.txt", O_RDWR | O_CREAT),
               "LUMETRA_CHECK\\(\\(flags & O_CREAT\\) == 0 \\|\\| mode != kFileModeInvalid\\)");
}

TEST(ScopedHandleTest, BothInvalidValuesAreNoHandle) {
  EXPECT_FALSE(ScopedHandle());
  EXPECT_FALSE(ScopedHandle(INVALID_HANDLE_VALUE));
  // A manual-reset, initially unsignalled event gives a real handle for reset to close.
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_TRUE(event);
  event.reset();
  EXPECT_FALSE(event);
}

}  // namespace
}  // namespace lumetra
