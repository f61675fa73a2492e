/*
 * Tests MemoryMappedFile against real files in a temporary directory: the granularity helper,
 * whole-file and region mappings, growth, the lifecycle of a held mapping, and executable images.
 * Files are filled with PatternBytes, so a view that starts at the wrong offset shows up in a byte
 * comparison. Failure cases also check through IsClosed that the file handed in was closed, since
 * the object owns that file even when it refuses to map it.
 */
#include "base/files/memory_mapped_file.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "gtest/gtest.h"

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/win/windows_version.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

using Access = MemoryMappedFile::Access;
using Region = MemoryMappedFile::Region;

// Bytes that differ at every position within a 251-byte cycle, so a view that starts at the
// wrong offset is caught.
std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class MemoryMappedFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.IsValid()); }

  // A failed write is reported, but the test goes on with the path.
  FilePath WriteTestFile(const std::wstring& name, const std::string& bytes) {
    FilePath path = temp_.path().Append(name);
    EXPECT_TRUE(WriteFileFromView(path, bytes));
    return path;
  }

  // Opened read-write so every access mode can be tried; `extra` adds flags such as FLAG_EXECUTE
  // for images.
  static File Open(const FilePath& path, uint32_t extra = 0) {
    return File(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ | File::FLAG_WRITE | extra);
  }

  // Whether no handle keeps `path` open: it is opened without delete sharing, so a delete
  // succeeds only once the mapped file's handles are closed.
  static bool IsClosed(const FilePath& path) { return DeletePath(path) && !PathExists(path); }

  static std::string Contents(const FilePath& path) {
    std::string contents;
    EXPECT_TRUE(ReadFileToString(path, &contents));
    return contents;
  }

  testing_support::ScopedTempDir temp_;
};

TEST(MemoryMappedFileAlignmentTest, SplitsAnOffsetIntoAGranuleStartAndTheRest) {
  struct Case {
    int64_t offset;
    uint64_t granularity;
    int64_t aligned_start;
    uint32_t in_granule_offset;
  };
  // 70000 splits into 65536 + 4464. Masking rounds -1 down to -65536 with 65535 left over, because
  // clearing the low bits of a two's-complement value moves it toward negative infinity. With
  // 4096, 12345 = 12288 + 57.
  const Case kCases[] = {
      {0, 65536, 0, 0},
      {70000, 65536, 65536, 4464},
      {65536, 65536, 65536, 0},
      {65535, 65536, 0, 65535},
      {(int64_t{5} << 32) + 3, 65536, int64_t{5} << 32, 3},
      {12345, 4096, 12288, 57},
      {-1, 65536, -65536, 65535},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    const internal::AlignedRegion aligned =
        internal::AlignToAllocationGranularity(c.offset, c.granularity);
    EXPECT_EQ(c.aligned_start, aligned.aligned_start);
    EXPECT_EQ(c.in_granule_offset, aligned.in_granule_offset);
  }
}

TEST(MemoryMappedFileAlignmentDeathTest, AGranularityOfZeroOrAbove2To31EndsTheProcess) {
  EXPECT_IMMEDIATE_CRASH(internal::AlignToAllocationGranularity(0, 0));
  // The argument is 2^32; 2^31 itself passes the check.
  EXPECT_IMMEDIATE_CRASH(internal::AlignToAllocationGranularity(0, (uint64_t{1} << 31) * 2));
}

TEST(MemoryMappedFileAlignmentTest, PageSizeIs4096) {
  EXPECT_EQ(4096u, GetPageSize());
}

TEST_F(MemoryMappedFileTest, ANewObjectIsEmpty) {
  MemoryMappedFile mapped;
  EXPECT_EQ(nullptr, mapped.data());
  EXPECT_EQ(0u, mapped.length());
  // On an empty object there is no view to release, and the object stays empty.
  mapped.CloseHandles();  // Nothing to release.
  EXPECT_EQ(0u, mapped.length());
}

// --- Whole files ---

TEST_F(MemoryMappedFileTest, MapsAWholeFileReadOnly) {
  const std::string bytes = PatternBytes(100000);
  const FilePath path = WriteTestFile(L"whole", bytes);
  MemoryMappedFile mapped;
  // Open returns a temporary File that is moved in; the object owns it from here on.
  ASSERT_TRUE(mapped.InitializeFromFile(Open(path), MemoryMappedFile::ACCESS_READ_ONLY));
  ASSERT_EQ(bytes.size(), mapped.length());
  EXPECT_EQ(0, std::memcmp(bytes.data(), mapped.data(), bytes.size()));
}

TEST_F(MemoryMappedFileTest, AnEmptyFileDoesNotMapAsAWholeAndIsClosed) {
  const FilePath path = WriteTestFile(L"empty", "");
  MemoryMappedFile mapped;
  // A length of 0 is refused by the whole-file path, and the failure path closes the file.
  EXPECT_FALSE(mapped.InitializeFromFile(Open(path), MemoryMappedFile::ACCESS_READ_ONLY));
  EXPECT_EQ(nullptr, mapped.data());
  EXPECT_EQ(0u, mapped.length());
  EXPECT_TRUE(IsClosed(path));
}

TEST_F(MemoryMappedFileTest, AnInvalidFileDoesNotMap) {
  MemoryMappedFile mapped;
  EXPECT_FALSE(mapped.InitializeFromFile(File(), MemoryMappedFile::ACCESS_READ_ONLY));
  // The region is valid, so it is the invalid file that fails, in the mapping step.
  EXPECT_FALSE(mapped.Initialize(File(), {0, 10}, MemoryMappedFile::ACCESS_READ_WRITE_GROW));
  EXPECT_EQ(0u, mapped.length());
}

// What a write through the view does to the file, per mode.
TEST_F(MemoryMappedFileTest, WritesReachTheFileOnlyWhenTheModeSharesThem) {
  struct Case {
    Access access;
    bool reaches_file;
  };
  const Case kCases[] = {
      {MemoryMappedFile::ACCESS_READ_WRITE, true},
      {MemoryMappedFile::ACCESS_READ_WRITE_GROW, true},
      {MemoryMappedFile::ACCESS_COPY_ON_WRITE, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.access);
    // Rewriting the same name each round resets the contents.
    const FilePath path = WriteTestFile(L"modes", PatternBytes(5000));
    {
      MemoryMappedFile mapped;
      ASSERT_TRUE(mapped.InitializeFromFile(Open(path), c.access));
      ASSERT_EQ(5000u, mapped.length());
      std::memcpy(mapped.data() + 4000, "written", 7);
      EXPECT_EQ(0, std::memcmp(mapped.data() + 4000, "written", 7));
    }
    std::string expected = PatternBytes(5000);
    // Copy-on-write pages stay private to the process, so the file keeps its pattern.
    if (c.reaches_file)
      expected.replace(4000, 7, "written");
    EXPECT_EQ(expected, Contents(path));
  }
}

TEST_F(MemoryMappedFileTest, AnUnknownModeIsRefusedByTheSystem) {
  const FilePath path = WriteTestFile(L"unknown", PatternBytes(100));
  MemoryMappedFile mapped;
  // Mode 7 matches no case, so the mapping protection is 0, CreateFileMappingW refuses it, and the
  // failure path closes the file.
  EXPECT_FALSE(mapped.InitializeFromFile(Open(path), static_cast<Access>(7)));
  EXPECT_EQ(0u, mapped.length());
  EXPECT_TRUE(IsClosed(path));
}

// --- Regions ---

TEST_F(MemoryMappedFileTest, AnUnalignedRegionPointsAtItsFirstByte) {
  const std::string bytes = PatternBytes(200000);
  const FilePath path = WriteTestFile(L"region", bytes);
  // Cases: one region starts 4464 bytes into a granule, one starts exactly at a granule, one spans
  // two granules, and 131071 + 68929 ends exactly at the file's 200000th byte.
  const Region kRegions[] = {{70000, 10}, {65536, 4096}, {1, 65536}, {131071, 68929}};
  for (const Region& region : kRegions) {
    SCOPED_TRACE(region.offset);
    MemoryMappedFile mapped;
    ASSERT_TRUE(mapped.Initialize(Open(path), region, MemoryMappedFile::ACCESS_READ_ONLY));
    ASSERT_EQ(region.size, mapped.length());
    // data() points at the first requested byte, not at the start of the granule, so it lines up
    // with bytes at region.offset.
    EXPECT_EQ(0, std::memcmp(bytes.data() + region.offset, mapped.data(), region.size));
  }
}

TEST_F(MemoryMappedFileTest, AWriteThroughAnUnalignedRegionLandsAtItsOffset) {
  const FilePath path = WriteTestFile(L"region_write", PatternBytes(100000));
  {
    MemoryMappedFile mapped;
    // The view begins at 65536, yet the write must land at 70000.
    ASSERT_TRUE(mapped.Initialize(Open(path), {70000, 10}, MemoryMappedFile::ACCESS_READ_WRITE));
    std::memcpy(mapped.data(), "0123456789", 10);
  }
  std::string expected = PatternBytes(100000);
  expected.replace(70000, 10, "0123456789");
  EXPECT_EQ(expected, Contents(path));
}

// Regions that can never map fail and close the file handed in.
TEST_F(MemoryMappedFileTest, RefusedRegionsCloseTheFile) {
  const int64_t granularity = static_cast<int64_t>(AllocationGranularity());
  struct Case {
    const char* name;
    Region region;
    Access access;
  };
  // An empty region at a granule start gives a view size of 0, which is refused. A negative offset
  // fails the region check for each mode. The near-maximum offset overflows the signed range once
  // the size is added. The last two reach past the 200000-byte file, which a mapping that does not
  // grow cannot cover.
  const Case kCases[] = {
      {"empty region at a granule start", {granularity, 0}, MemoryMappedFile::ACCESS_READ_ONLY},
      {"negative offset, read only", {-1, 10}, MemoryMappedFile::ACCESS_READ_ONLY},
      {"negative offset, read write", {-4096, 10}, MemoryMappedFile::ACCESS_READ_WRITE},
      {"negative offset, copy on write", {-1, 10}, MemoryMappedFile::ACCESS_COPY_ON_WRITE},
      {"negative offset, growing", {-1, 10}, MemoryMappedFile::ACCESS_READ_WRITE_GROW},
      {"growing past the signed 64-bit range",
       {std::numeric_limits<int64_t>::max() - 5, 10},
       MemoryMappedFile::ACCESS_READ_WRITE_GROW},
      {"beyond the end of the file", {0, 1 << 20}, MemoryMappedFile::ACCESS_READ_ONLY},
      {"starting beyond the end of the file", {1 << 20, 10}, MemoryMappedFile::ACCESS_READ_ONLY},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written again each round, because IsClosed deletes it.
    const FilePath path = WriteTestFile(L"refused", PatternBytes(200000));
    MemoryMappedFile mapped;
    EXPECT_FALSE(mapped.Initialize(Open(path), c.region, c.access));
    EXPECT_EQ(nullptr, mapped.data());
    EXPECT_EQ(0u, mapped.length());
    EXPECT_TRUE(IsClosed(path));
  }
}

// --- Growing ---

TEST_F(MemoryMappedFileTest, GrowingANewFileExtendsItToTheRegion) {
  const FilePath path = temp_.path().Append(L"grown");
  File file(path, File::FLAG_CREATE_ALWAYS | File::FLAG_READ | File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  {
    MemoryMappedFile mapped;
    ASSERT_TRUE(
        mapped.Initialize(std::move(file), {0, 4096}, MemoryMappedFile::ACCESS_READ_WRITE_GROW));
    ASSERT_EQ(4096u, mapped.length());
    // Bytes added by growth read as zero.
    for (size_t i = 0; i < 4096; ++i)
      EXPECT_EQ(0, mapped.data()[i]) << i;
    std::memcpy(mapped.data() + 4090, "tail!", 5);
  }
  const std::string contents = Contents(path);
  ASSERT_EQ(4096u, contents.size());
  EXPECT_EQ("tail!", contents.substr(4090, 5));
}

TEST_F(MemoryMappedFileTest, GrowingARegionPastTheStartExtendsTheFileToTheRegionsEnd) {
  const FilePath path = temp_.path().Append(L"grown_at_offset");
  File file(path, File::FLAG_CREATE_ALWAYS | File::FLAG_READ | File::FLAG_WRITE);
  {
    MemoryMappedFile mapped;
    // The mapping's maximum size is 70000 + 100 = 70100; the view starts at 65536 and spans 4464 +
    // 100 bytes.
    ASSERT_TRUE(
        mapped.Initialize(std::move(file), {70000, 100}, MemoryMappedFile::ACCESS_READ_WRITE_GROW));
    ASSERT_EQ(100u, mapped.length());
    std::memcpy(mapped.data(), "head", 4);
  }
  const std::string contents = Contents(path);
  ASSERT_EQ(70100u, contents.size());
  EXPECT_EQ("head", contents.substr(70000, 4));
}

// --- Lifecycle ---

TEST_F(MemoryMappedFileTest, ASecondInitializeFailsKeepsTheFirstMappingAndClosesItsFile) {
  const std::string first_bytes = PatternBytes(3000);
  const FilePath first = WriteTestFile(L"first", first_bytes);
  const FilePath second = WriteTestFile(L"second", "other bytes");
  MemoryMappedFile mapped;
  ASSERT_TRUE(mapped.InitializeFromFile(Open(first), MemoryMappedFile::ACCESS_READ_ONLY));
  // Kept to show that the refused calls leave the first mapping at the same address.
  const uint8_t* data = mapped.data();

  EXPECT_FALSE(mapped.InitializeFromFile(Open(second), MemoryMappedFile::ACCESS_READ_ONLY));
  EXPECT_FALSE(mapped.Initialize(Open(second), {0, 5}, MemoryMappedFile::ACCESS_READ_ONLY));
  // The refused file is closed even though nothing was mapped from it.
  EXPECT_TRUE(IsClosed(second));
  EXPECT_EQ(data, mapped.data());
  ASSERT_EQ(first_bytes.size(), mapped.length());
  EXPECT_EQ(0, std::memcmp(first_bytes.data(), mapped.data(), first_bytes.size()));
  // The first file is still held by the object, so deleting it fails.
  EXPECT_FALSE(IsClosed(first));
}

TEST_F(MemoryMappedFileTest, CloseHandlesReleasesTheViewTheMappingAndTheFile) {
  const FilePath path = WriteTestFile(L"closed", PatternBytes(200000));
  MemoryMappedFile mapped;
  ASSERT_TRUE(mapped.Initialize(Open(path), {70000, 10}, MemoryMappedFile::ACCESS_READ_ONLY));
  const void* view = mapped.data();
  mapped.CloseHandles();
  EXPECT_EQ(nullptr, mapped.data());
  EXPECT_EQ(0u, mapped.length());
  MEMORY_BASIC_INFORMATION info = {};
  // The old data address lies inside the released view, so querying it shows whether the range is
  // free.
  ASSERT_EQ(sizeof(info), ::VirtualQuery(view, &info, sizeof(info)));
  EXPECT_EQ(static_cast<DWORD>(MEM_FREE), info.State) << "the view must be unmapped";
  EXPECT_TRUE(IsClosed(path));

  // A closed object maps again.
  const FilePath again = WriteTestFile(L"again", "again");
  // CloseHandles cleared data and length, so the already-mapped check no longer refuses.
  EXPECT_TRUE(mapped.InitializeFromFile(Open(again), MemoryMappedFile::ACCESS_READ_ONLY));
  EXPECT_EQ(5u, mapped.length());
}

// An empty region that does not start a granule still maps the bytes before it in the
// granule: the object holds that view with length 0 and must release it.
TEST_F(MemoryMappedFileTest, AnEmptyRegionInsideAGranuleHoldsAViewThatIsReleased) {
  const FilePath path = WriteTestFile(L"empty_region", PatternBytes(100000));
  MemoryMappedFile mapped;
  // The granule starts at 65536, so a view of 4464 bytes is made and held while length stays 0.
  ASSERT_TRUE(mapped.Initialize(Open(path), {70000, 0}, MemoryMappedFile::ACCESS_READ_ONLY));
  EXPECT_EQ(0u, mapped.length());
  ASSERT_NE(nullptr, mapped.data());
  const void* view = mapped.data();

  const FilePath other = WriteTestFile(L"other", "other");
  // data() is non-null, so the object counts as holding a mapping and refuses even with length 0.
  EXPECT_FALSE(mapped.InitializeFromFile(Open(other), MemoryMappedFile::ACCESS_READ_ONLY));
  EXPECT_EQ(view, mapped.data());

  mapped.CloseHandles();
  MEMORY_BASIC_INFORMATION info = {};
  ASSERT_EQ(sizeof(info), ::VirtualQuery(view, &info, sizeof(info)));
  EXPECT_EQ(static_cast<DWORD>(MEM_FREE), info.State);
  EXPECT_TRUE(IsClosed(path));
}

// --- Images ---

TEST_F(MemoryMappedFileTest, AnImageMapsWholeWithItsSizeOfImage) {
  wchar_t exe[MAX_PATH] = {};
  ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, exe, MAX_PATH));
  // The expected SizeOfImage is read from this executable's own loaded headers.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(::GetModuleHandleW(nullptr));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
      reinterpret_cast<const uint8_t*>(dos) + dos->e_lfanew);

  MemoryMappedFile mapped;
  ASSERT_TRUE(mapped.InitializeFromFile(
      File(FilePath(exe), File::FLAG_OPEN_EXISTING | File::FLAG_READ | File::FLAG_EXECUTE),
      MemoryMappedFile::ACCESS_CODE_IMAGE));
  EXPECT_EQ(nt->OptionalHeader.SizeOfImage, mapped.length());
  // An image view starts at the DOS header, whose first two bytes are "MZ".
  EXPECT_EQ(0, std::memcmp(mapped.data(), "MZ", 2));
}

TEST_F(MemoryMappedFileTest, AFileThatIsNoImageDoesNotMapAsOne) {
  const FilePath path = WriteTestFile(L"not_an_image", PatternBytes(8192));
  MemoryMappedFile mapped;
  // The pattern bytes are no PE image, so the image mapping fails and the file is closed.
  EXPECT_FALSE(mapped.InitializeFromFile(Open(path, File::FLAG_EXECUTE),
                                         MemoryMappedFile::ACCESS_CODE_IMAGE));
  EXPECT_EQ(0u, mapped.length());
  EXPECT_TRUE(IsClosed(path));
}

}  // namespace
}  // namespace base
