/*
 * Tests the sector-size choice on its own and the writer end to end on real files in a scratch
 * directory. Content is a deterministic byte pattern, so any lost or misplaced byte changes the
 * comparison. File times are read back in microseconds and compared with the time given to Commit.
 * The tests cover owned buffers at sizes around sector boundaries, borrowed blocks filled in
 * pieces with checkpoints, removal of uncommitted files, moves, creation errors and the
 * once-per-process histogram.
 */
#include "installer/util/unbuffered_file_writer.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "installer/util/lzma_util/testdata/test_archives.h"
#include "testing/histogram_snapshot.h"

namespace installer {
namespace {

using R = DeterminePhysicalSectorSizeResult;
using test::ScopedTestDir;

// How many samples of `sample` the histogram `name` holds (0 when it does not exist).
int32_t WriterSampleCount(const char* name, int32_t sample) {
  testing_support::HistogramSnapshot snapshot;
  if (!testing_support::GetHistogramSnapshot(name, &snapshot))
    return 0;
  const auto it = snapshot.counts.find(sample);
  return it == snapshot.counts.end() ? 0 : it->second;
}

// 1 is accepted as a power of two. Zero, 520 and 0xFFFFFFFF are rejected as not powers of two, and
// 8192 is rejected as too large.
TEST(ChooseSectorSizeTest, EveryDoubtfulAnswerFallsBackTo4096) {
  struct Case {
    bool answered;
    std::optional<uint32_t> reported;
    R result;
    uint32_t sector_size;
  };
  const std::vector<Case> cases = {
      {true, 512, R::kSectorSizeOk, 512},
      {true, 4096, R::kSectorSizeOk, 4096},
      {true, 1, R::kSectorSizeOk, 1},
      {false, std::nullopt, R::kDriveInfoUnavailable, 4096},
      {true, std::nullopt, R::kSectorSizeMissing, 4096},
      {true, 8192, R::kSectorSizeTooLarge, 4096},
      {true, 0, R::kSectorSizeNotPowerOfTwo, 4096},
      {true, 520, R::kSectorSizeNotPowerOfTwo, 4096},
      {true, 0xFFFFFFFF, R::kSectorSizeNotPowerOfTwo, 4096},
  };
  for (const Case& c : cases) {
    const SectorSizeChoice choice = ChooseSectorSize(c.answered, c.reported);
    EXPECT_EQ(c.result, choice.result) << c.reported.value_or(0);
    EXPECT_EQ(c.sector_size, choice.sector_size) << c.reported.value_or(0);
  }
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

int64_t WriterLastWriteMicroseconds(const base::FilePath& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  EXPECT_TRUE(::GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard, &data));
  const uint64_t ft = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                      data.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts 100-nanosecond units, so dividing by ten gives microseconds comparable with
  // base::Time's internal value.
  return static_cast<int64_t>(ft / 10);
}

class UnbufferedFileWriterSizeTest : public testing::TestWithParam<size_t> {};

// The content survives exactly, trimmed to its true length, with the given time, whatever
// the size's relation to the sector size.
TEST_P(UnbufferedFileWriterSizeTest, CommitWritesExactContentAndTime) {
  ScopedTestDir dir;
  const base::FilePath path = dir.path().Append(L"out.bin");
  const size_t size = GetParam();
  UnbufferedFileWriter::CreateResult created =
      UnbufferedFileWriter::Create(path, static_cast<int64_t>(size));
  ASSERT_TRUE(created.has_value());
  UnbufferedFileWriter& writer = *created;
  const std::span<uint8_t> buffer = writer.AvailableBuffer();
  // Whole sectors, at least one, and aligned for unbuffered I/O.
  ASSERT_GE(buffer.size(), std::max<size_t>(size, 1));
  EXPECT_EQ(0u, buffer.size() % writer.sector_size());
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer.data()) % writer.sector_size());

  const std::string content = Pattern(size);
  // Filled in two steps, as a caller may.
  const size_t half = size / 2;
  std::memcpy(buffer.data(), content.data(), half);
  writer.Advance(half);
  // The second copy goes to the fresh AvailableBuffer, which begins right after the first half.
  std::memcpy(writer.AvailableBuffer().data(), content.data() + half, size - half);
  writer.Advance(size - half);

  const base::Time time = base::Time::FromInternalValue(test::kPackedTimeMicroseconds);
  EXPECT_EQ(0u, writer.Commit(time));
  EXPECT_TRUE(writer.AvailableBuffer().empty());  // The buffer is released.
  EXPECT_EQ(content, test::ReadWholeFile(path));
  EXPECT_EQ(test::kPackedTimeMicroseconds, WriterLastWriteMicroseconds(path));
}

// Sizes 0 and 1 need nearly a whole sector of padding. 511 sits below 512, 4096 is exact, 4097 and
// 3 * 4096 + 5 need trimming, and 1 << 20 needs a large owned buffer.
INSTANTIATE_TEST_SUITE_P(Sizes, UnbufferedFileWriterSizeTest,
                         testing::Values(0, 1, 511, 4096, 4097, 3 * 4096 + 5, 1 << 20));

// A sector-aligned block that writers borrow.
class Block {
 public:
  // VirtualAlloc blocks start on allocation-granularity boundaries, which meets the 4096-byte
  // alignment that Create checks.
  explicit Block(size_t size)
      : data_(static_cast<uint8_t*>(
            ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))),
        size_(size) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { ::VirtualFree(data_, 0, MEM_RELEASE); }
  std::span<uint8_t> span() { return {data_, size_}; }

 private:
  uint8_t* data_;
  size_t size_;
};

// A file larger than a borrowed block passes through it in pieces of every awkward length;
// the same block then serves the next file, and the block itself is left to its owner.
TEST(UnbufferedFileWriterTest, BorrowedBlockCarriesFilesOfAnySizeInPieces) {
  ScopedTestDir dir;
  // Two 4096-byte units, so any file above 8192 bytes must pass through the block with
  // checkpoints.
  Block block(2 * 4096);
  const struct {
    size_t size;
    size_t piece;
  } kCases[] = {{0, 1},        {5, 5},        {8192, 8192}, {8193, 4096},
                {20000, 3000}, {50001, 8192}, {40000, 1}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " in pieces of " << c.piece);
    const base::FilePath path = dir.path().Append(L"f" + std::to_wstring(n++));
    auto created = UnbufferedFileWriter::Create(path, static_cast<int64_t>(c.size), block.span());
    ASSERT_TRUE(created.has_value());
    UnbufferedFileWriter& writer = *created;
    EXPECT_EQ(block.span().data(), writer.AvailableBuffer().data());
    const std::string content = Pattern(c.size);
    size_t placed = 0;
    while (placed < c.size) {
      std::span<uint8_t> available = writer.AvailableBuffer();
      // A full buffer is the only point where a checkpoint is required to go on.
      if (available.empty()) {
        ASSERT_EQ(0u, writer.Checkpoint());
        available = writer.AvailableBuffer();
        // Only less than a sector stays behind.
        ASSERT_GT(available.size(), block.span().size() - writer.sector_size());
      }
      const size_t count = std::min({c.piece, available.size(), c.size - placed});
      std::memcpy(available.data(), content.data() + placed, count);
      writer.Advance(count);
      placed += count;
      // Extra checkpoints at arbitrary byte counts check that partial sectors carried to the front
      // are written later without loss.
      if (placed % 3 == 0) {
        ASSERT_EQ(0u, writer.Checkpoint());  // checkpoints at any point
      }
    }
    const base::Time time = base::Time::FromInternalValue(test::kPackedTimeMicroseconds);
    ASSERT_EQ(0u, writer.Commit(time));
    EXPECT_EQ(content, test::ReadWholeFile(path));
    EXPECT_EQ(test::kPackedTimeMicroseconds, WriterLastWriteMicroseconds(path));
  }
  // Still the caller's: writable after every writer is gone.
  std::memset(block.span().data(), 0xAB, block.span().size());
}

TEST(UnbufferedFileWriterTest, AbandonedFileInABorrowedBlockIsRemoved) {
  ScopedTestDir dir;
  Block block(4096);
  const base::FilePath path = dir.path().Append(L"abandoned.bin");
  {
    auto created = UnbufferedFileWriter::Create(path, 10000, block.span());
    ASSERT_TRUE(created.has_value());
    // Every chosen sector size divides 4096, so this checkpoint puts whole sectors on disk before
    // the writer is abandoned.
    created->Advance(4096);
    ASSERT_EQ(0u, created->Checkpoint());  // part of it reached the file
    EXPECT_TRUE(base::PathExists(path));
  }
  // Destroying the writer closes a handle still marked delete-on-close, so the file goes even
  // though data reached it.
  EXPECT_FALSE(base::PathExists(path));
}

TEST(UnbufferedFileWriterTest, CommitWithoutTimeKeepsTheCurrentTime) {
  ScopedTestDir dir;
  const base::FilePath path = dir.path().Append(L"now.bin");
  auto created = UnbufferedFileWriter::Create(path, 3);
  ASSERT_TRUE(created.has_value());
  std::memcpy(created->AvailableBuffer().data(), "abc", 3);
  created->Advance(3);
  EXPECT_EQ(0u, created->Commit(std::nullopt));
  EXPECT_EQ("abc", test::ReadWholeFile(path));
  // Without a time, Commit leaves the last-write time as the writes set it, so it differs from the
  // test time.
  EXPECT_NE(test::kPackedTimeMicroseconds, WriterLastWriteMicroseconds(path));
}

TEST(UnbufferedFileWriterTest, UncommittedFileIsRemoved) {
  ScopedTestDir dir;
  const base::FilePath path = dir.path().Append(L"abandoned.bin");
  {
    auto created = UnbufferedFileWriter::Create(path, 10000);
    ASSERT_TRUE(created.has_value());
    // Visible under its final name while being written.
    EXPECT_TRUE(base::PathExists(path));
    // Placing all the content without a Commit still leaves nothing behind.
    created->Advance(10000);
  }
  EXPECT_FALSE(base::PathExists(path));
}

TEST(UnbufferedFileWriterTest, MovedWriterOwnsTheFile) {
  ScopedTestDir dir;
  const base::FilePath path = dir.path().Append(L"moved.bin");
  auto created = UnbufferedFileWriter::Create(path, 2);
  ASSERT_TRUE(created.has_value());
  // The writer left inside `created` has no buffer and an invalid file, so destroying it frees and
  // removes nothing.
  UnbufferedFileWriter moved = std::move(*created);
  std::memcpy(moved.AvailableBuffer().data(), "hi", 2);
  moved.Advance(2);
  EXPECT_EQ(0u, moved.Commit(std::nullopt));
  EXPECT_EQ("hi", test::ReadWholeFile(path));
}

TEST(UnbufferedFileWriterTest, ExistingPathFailsWithFileExistsAndCountsIt) {
  ScopedTestDir dir;
  const base::FilePath path = dir.path().Append(L"exists.bin");
  ASSERT_TRUE(base::WriteFileFromView(path, "old"));
  const char kCreateError[] = "Setup.Install.UnbufferedFileWriter.Create.Error";
  // The count is taken first because the histogram is process-wide and other tests may already
  // have added samples.
  const int32_t before = WriterSampleCount(kCreateError, ERROR_FILE_EXISTS);
  auto created = UnbufferedFileWriter::Create(path, 5);
  ASSERT_FALSE(created.has_value());
  // CREATE_NEW refuses the existing file, so its old content must still be intact.
  EXPECT_EQ(static_cast<uint32_t>(ERROR_FILE_EXISTS), created.error());
  EXPECT_EQ("old", test::ReadWholeFile(path));
  EXPECT_EQ(before + 1, WriterSampleCount(kCreateError, ERROR_FILE_EXISTS));
}

// The first writer of the process records how its sector size was found, once.
TEST(UnbufferedFileWriterTest, SectorSizeOutcomeIsRecordedOnce) {
  ScopedTestDir dir;
  for (const wchar_t* name : {L"a.bin", L"b.bin"}) {
    auto created = UnbufferedFileWriter::Create(dir.path().Append(name), 1);
    ASSERT_TRUE(created.has_value());
  }
  testing_support::HistogramSnapshot snapshot;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot(
      "Setup.Install.UnbufferedFileWriter.DeterminePhysicalSectorSizeResult", &snapshot));
  // Because call_once reports only once per process, the total is one whether this test or an
  // earlier one created the first writer.
  EXPECT_EQ(1, snapshot.total_count);
}

TEST(UnbufferedFileWriterTest, MissingDirectoryFailsWithPathNotFound) {
  ScopedTestDir dir;
  auto created = UnbufferedFileWriter::Create(dir.path().Append(L"no\\such\\x.bin"), 5);
  ASSERT_FALSE(created.has_value());
  // The missing intermediate directories make CreateFileW fail with ERROR_PATH_NOT_FOUND, which is
  // returned unchanged.
  EXPECT_EQ(static_cast<uint32_t>(ERROR_PATH_NOT_FOUND), created.error());
}

}  // namespace
}  // namespace installer
