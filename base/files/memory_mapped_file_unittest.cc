#include "base/files/memory_mapped_file.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/win/pe_image.h"
#include "base/win/windows_version.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class MemoryMappedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t dir[MAX_PATH] = {}, path[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, dir);
    ::GetTempFileNameW(dir, L"mmf", 0, path);
    path_ = FilePath(path);
  }
  void TearDown() override { ::DeleteFileW(path_.value().c_str()); }

  // Fills the file with `size` bytes where byte i is (i * 7) & 0xFF.
  void WritePattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((i * 7) & 0xFF);
    File file(path_, File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
    ASSERT_TRUE(file.IsValid());
    ASSERT_EQ(static_cast<int>(size), file.Write(0, bytes.data(), static_cast<int>(size)));
  }

  File Open(uint32_t extra = 0) {
    return File(path_, File::FLAG_OPEN_EXISTING | File::FLAG_READ | extra);
  }

  static uint8_t PatternAt(size_t i) { return static_cast<uint8_t>((i * 7) & 0xFF); }

  FilePath path_;
};

TEST_F(MemoryMappedFileTest, MapsWholeFile) {
  WritePattern(10000);
  MemoryMappedFile map;
  ASSERT_TRUE(map.InitializeFromFile(Open(), MemoryMappedFile::ACCESS_READ_ONLY));
  ASSERT_EQ(10000u, map.length());
  for (size_t i : {0u, 1u, 4095u, 9999u})
    EXPECT_EQ(PatternAt(i), map.data()[i]) << i;
}

TEST_F(MemoryMappedFileTest, EmptyFileCannotBeMappedWhole) {
  WritePattern(0);
  MemoryMappedFile map;
  EXPECT_FALSE(map.InitializeFromFile(Open(), MemoryMappedFile::ACCESS_READ_ONLY));
  EXPECT_EQ(nullptr, map.data());
  EXPECT_EQ(0u, map.length());
}

// 70000 lies 4464 bytes into the second 64 KiB granule: the view starts at 65536 and the
// data pointer is moved on by those 4464 bytes.
TEST_F(MemoryMappedFileTest, RegionInsideAGranule) {
  ASSERT_EQ(65536u, AllocationGranularity());
  WritePattern(80000);
  MemoryMappedFile map;
  ASSERT_TRUE(map.Initialize(Open(), {70000, 10}, MemoryMappedFile::ACCESS_READ_ONLY));
  EXPECT_EQ(10u, map.length());
  for (size_t i = 0; i < 10; ++i)
    EXPECT_EQ(PatternAt(70000 + i), map.data()[i]) << i;
  EXPECT_EQ(4464u, reinterpret_cast<uintptr_t>(map.data()) % 65536);
}

TEST_F(MemoryMappedFileTest, RejectedRegionsCloseTheFile) {
  struct Case {
    const char* what;
    MemoryMappedFile::Region region;
    MemoryMappedFile::Access access;
  } cases[] = {
      {"negative offset, read-only", {-1, 10}, MemoryMappedFile::ACCESS_READ_ONLY},
      {"negative offset, read-write", {-4096, 10}, MemoryMappedFile::ACCESS_READ_WRITE},
      {"negative offset, copy-on-write", {-1, 1}, MemoryMappedFile::ACCESS_COPY_ON_WRITE},
      {"negative offset, grow", {-1, 1}, MemoryMappedFile::ACCESS_READ_WRITE_GROW},
      {"grow past the largest offset", {INT64_MAX - 5, 10}, MemoryMappedFile::ACCESS_READ_WRITE_GROW},
      {"zero size at a granule boundary", {65536, 0}, MemoryMappedFile::ACCESS_READ_ONLY},
      {"unknown access mode", {0, 10}, static_cast<MemoryMappedFile::Access>(9)},
  };
  WritePattern(80000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryMappedFile map;
    EXPECT_FALSE(map.Initialize(Open(File::FLAG_WRITE), c.region, c.access));
    EXPECT_EQ(nullptr, map.data());
    EXPECT_EQ(0u, map.length());
    // The file handed in is closed: an exclusive open succeeds again.
    File exclusive(path_, File::FLAG_OPEN_EXISTING | File::FLAG_READ |
                              File::FLAG_EXCLUSIVE_READ | File::FLAG_EXCLUSIVE_WRITE);
    EXPECT_TRUE(exclusive.IsValid());
  }
}

TEST_F(MemoryMappedFileTest, GrowExtendsANewFile) {
  WritePattern(0);
  {
    MemoryMappedFile map;
    ASSERT_TRUE(map.Initialize(File(path_, File::FLAG_OPEN_EXISTING | File::FLAG_READ |
                                               File::FLAG_WRITE),
                               {0, 4096}, MemoryMappedFile::ACCESS_READ_WRITE_GROW));
    ASSERT_EQ(4096u, map.length());
    std::memset(map.data(), 0x5A, map.length());
  }
  File file = Open();
  EXPECT_EQ(4096, file.GetLength());
  char byte = 0;
  ASSERT_EQ(1, file.Read(4095, &byte, 1));
  EXPECT_EQ(0x5A, byte);
}

TEST_F(MemoryMappedFileTest, CopyOnWriteLeavesTheFileAlone) {
  WritePattern(100);
  {
    MemoryMappedFile map;
    ASSERT_TRUE(map.InitializeFromFile(Open(), MemoryMappedFile::ACCESS_COPY_ON_WRITE));
    map.data()[0] = 0xFF;
    EXPECT_EQ(0xFF, map.data()[0]);
  }
  File file = Open();
  char byte = 1;
  ASSERT_EQ(1, file.Read(0, &byte, 1));
  EXPECT_EQ(0, byte);
}

TEST_F(MemoryMappedFileTest, SecondInitializeKeepsTheFirstMapping) {
  WritePattern(100);
  MemoryMappedFile map;
  ASSERT_TRUE(map.InitializeFromFile(Open(), MemoryMappedFile::ACCESS_READ_ONLY));
  uint8_t* data = map.data();
  EXPECT_FALSE(map.Initialize(Open(), {0, 10}, MemoryMappedFile::ACCESS_READ_ONLY));
  EXPECT_FALSE(map.InitializeFromFile(Open(), MemoryMappedFile::ACCESS_READ_ONLY));
  EXPECT_EQ(data, map.data());
  EXPECT_EQ(100u, map.length());
  EXPECT_EQ(PatternAt(99), map.data()[99]);
}

TEST_F(MemoryMappedFileTest, MapsAnImageAtItsLoadedSize) {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  MemoryMappedFile map;
  ASSERT_TRUE(map.InitializeFromFile(
      File(FilePath(exe), File::FLAG_OPEN_EXISTING | File::FLAG_READ), 
      MemoryMappedFile::ACCESS_CODE_IMAGE));
  const auto* self = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  EXPECT_EQ(PeImage(self).GetNTHeaders()->OptionalHeader.SizeOfImage, map.length());
  EXPECT_EQ('M', map.data()[0]);
  EXPECT_EQ('Z', map.data()[1]);
}

TEST_F(MemoryMappedFileTest, NonImageCannotBeMappedAsImage) {
  WritePattern(8192);
  MemoryMappedFile map;
  EXPECT_FALSE(map.InitializeFromFile(Open(), MemoryMappedFile::ACCESS_CODE_IMAGE));
  EXPECT_EQ(0u, map.length());
}

TEST_F(MemoryMappedFileTest, InvalidFileFails) {
  MemoryMappedFile map;
  EXPECT_FALSE(map.InitializeFromFile(File(), MemoryMappedFile::ACCESS_READ_ONLY));
}

TEST(PageSizeTest, IsFourKiB) {
  EXPECT_EQ(4096u, GetPageSize());
}

}  // namespace
}  // namespace base
