/*
 * Tests ProcessMemoryWin, ProcessMemoryRange and ScratchBuffer on this process's own memory, using
 * a two-page block whose second page is only reserved so reads can run into unreadable memory, and
 * once on a child process. The system read is replaced through the RemoteMemoryApi seam by
 * WindowsLikeRemoteMemory, which checks every touched page and counts calls, letting tests tell a
 * cache hit or an early refusal from a real read.
 */
#include <windows.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "crash/test/probe_child.h"
#include "crash/util/process/process_memory_range.h"
#include "crash/util/process/process_memory_win.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

constexpr size_t kPage = 4096;

// Plays Windows' ReadProcessMemory, which Wine bends: a read touching an unreadable page
// fails, with ERROR_PARTIAL_COPY when its first page is readable (and ERROR_NOACCESS when
// not), copying nothing.
class WindowsLikeRemoteMemory : public RemoteMemoryApi {
 public:
  bool ReadProcessMemory(HANDLE process, uint64_t address, void* buffer, size_t size,
                         size_t* bytes_read) override {
    // Every call, failed or not, is counted so tests can compare counts before and after.
    ++calls;
    *bytes_read = 0;
    // Checks each page the request touches, from the page holding address up to address + size.
    for (uint64_t page = address & ~uint64_t{kPage - 1}; page < address + size; page += kPage) {
      MEMORY_BASIC_INFORMATION region;
      const bool readable =
          ::VirtualQueryEx(process, reinterpret_cast<void*>(page), &region, sizeof(region)) &&
          region.State == MEM_COMMIT && !(region.Protect & (PAGE_NOACCESS | PAGE_GUARD));
      if (!readable) {
        ::SetLastError(page <= address ? ERROR_NOACCESS : ERROR_PARTIAL_COPY);
        return false;
      }
    }
    // Every touched page is readable, so the real read runs.
    return RemoteMemoryApi::ReadProcessMemory(process, address, buffer, size, bytes_read);
  }
  int calls = 0;
};

// Two pages: the first committed and readable, the second reserved only.
class ProcessMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Reserving both pages and committing only the first puts an unreadable page right after the
    // readable one.
    block_ = static_cast<char*>(::VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_TRUE(block_);
    ASSERT_TRUE(::VirtualAlloc(block_, kPage, MEM_COMMIT, PAGE_READWRITE));
    // Filled with 'a' and no NUL, so string reads inside the block find no terminator.
    memset(block_, 'a', kPage);
    ASSERT_TRUE(memory_.Initialize(::GetCurrentProcess()));
  }
  void TearDown() override { ::VirtualFree(block_, 0, MEM_RELEASE); }

  uint64_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

  WindowsLikeRemoteMemory windows_;
  ScopedRemoteMemoryApiForTesting seam_{&windows_};
  char* block_ = nullptr;
  ProcessMemoryWin memory_;
};

TEST_F(ProcessMemoryTest, PartialReadStopsAtTheLastReadablePage) {
  std::vector<char> buffer(8192);
  const uint64_t start = Address(block_) + kPage - 100;
  // The first system read fails with ERROR_PARTIAL_COPY; the retry up to the page end returns the
  // last 100 bytes of the first page.
  EXPECT_EQ(100, memory_.ReadUpTo(start, buffer.size(), buffer.data()));
  EXPECT_EQ(std::string(100, 'a'), std::string(buffer.data(), 100));

  testing_support::ScopedLogCapture log;
  // Read gets those 100 bytes, then asks for the remaining 8092 at the reserved page, which fails
  // as ERROR_NOACCESS, so the whole read fails and logs that size.
  EXPECT_FALSE(memory_.Read(start, buffer.size(), buffer.data()));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "ReadMemory at 0x"));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, " of 8092 bytes failed"));
}

TEST_F(ProcessMemoryTest, WithAPageCacheSmallReadsFetchAPageOnceAndPartialReadsStayPartial) {
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(::GetCurrentProcess()));
  RemotePageCache cache(::GetCurrentProcess());
  ProcessMemoryWin cached;
  cached.Initialize(&info, &cache);
  EXPECT_EQ(&info, &cached.process_info());

  block_[8] = 'b';
  char small[16] = {};
  const int before = windows_.calls;
  // The first 8-byte read misses and fetches the page; the next two lie in the same page and come
  // from the cache, one system call in all.
  ASSERT_TRUE(cached.Read(Address(block_), 8, small));
  ASSERT_TRUE(cached.Read(Address(block_) + 8, 8, small + 8));
  ASSERT_TRUE(cached.Read(Address(block_) + 100, 1, small));
  EXPECT_EQ(1, windows_.calls - before);
  // The second read filled small + 8, so block byte 8, set to 'b', follows eight 'a's.
  EXPECT_EQ(std::string("aaaaaaaab"), std::string(small, 9));

  // Two committed pages: a miss on the first brings the second along.
  char* both = static_cast<char*>(
      ::VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_TRUE(both);
  both[kPage + 1] = 'c';
  ProcessInfo info_with_both;
  ASSERT_TRUE(info_with_both.Initialize(::GetCurrentProcess()));
  RemotePageCache both_cache(::GetCurrentProcess());
  ProcessMemoryWin reads_ahead;
  reads_ahead.Initialize(&info_with_both, &both_cache);
  const int before_both = windows_.calls;
  // The second committed page counts as readable after the request, so the cache fetches it with
  // the first and the read at both + kPage needs no system call.
  ASSERT_TRUE(reads_ahead.Read(Address(both), 8, small));
  ASSERT_TRUE(reads_ahead.Read(Address(both) + kPage, 8, small));
  EXPECT_EQ(1, windows_.calls - before_both);
  EXPECT_EQ('c', small[1]);
  ::VirtualFree(both, 0, MEM_RELEASE);

  // A read running into the reserved page is not a cache read: it stops where Windows' read
  // stops, at the end of the last readable page.
  std::vector<char> buffer(200);
  // The touched pages include the reserved one, so the cache is skipped and the system read with
  // its first-page retry answers.
  EXPECT_EQ(100, cached.ReadUpTo(Address(block_) + kPage - 100, buffer.size(), buffer.data()));
  EXPECT_EQ(std::string(100, 'a'), std::string(buffer.data(), 100));
}

// A reader keeps one buffer for whole-range reads and hands it out one at a time: a second
// request while it is out, or one above the kept size, gets a buffer of its own.
TEST_F(ProcessMemoryTest, ScratchBuffersReuseTheReadersBufferOneAtATime) {
  uint8_t* kept = nullptr;
  {
    // Three pages is within kMaxKeptBufferBytes and the kept buffer is free, so it is lent.
    const ProcessMemory::ScratchBuffer first(&memory_, 3 * kPage);
    ASSERT_TRUE(first.kept());
    kept = first.data();
    memset(first.data(), 1, 3 * kPage);
    // While first holds the kept buffer this request gets its own, and writing it leaves first's
    // bytes untouched.
    const ProcessMemory::ScratchBuffer nested(&memory_, kPage);
    ASSERT_TRUE(nested.data());
    EXPECT_FALSE(nested.kept());
    EXPECT_NE(kept, nested.data());
    memset(nested.data(), 2, kPage);
    EXPECT_EQ(1, first.data()[3 * kPage - 1]);
  }
  {
    // Smaller than the kept buffer, so the same memory is lent again without reallocating.
    const ProcessMemory::ScratchBuffer smaller(&memory_, kPage);
    EXPECT_TRUE(smaller.kept());
    EXPECT_EQ(kept, smaller.data());
  }
  {
    // Larger than the kept three pages but within the limit, so the kept buffer is replaced by a
    // larger one and lent.
    const ProcessMemory::ScratchBuffer larger(&memory_, 300 * kPage);
    ASSERT_TRUE(larger.kept());
    memset(larger.data(), 3, 300 * kPage);
  }
  // One byte over the limit gets its own buffer and leaves the kept one free, so the next request
  // of exactly kMaxKeptBufferBytes is lent it while too_large is still alive.
  const ProcessMemory::ScratchBuffer too_large(&memory_, ProcessMemory::kMaxKeptBufferBytes + 1);
  ASSERT_TRUE(too_large.data());
  EXPECT_FALSE(too_large.kept());
  const ProcessMemory::ScratchBuffer after(&memory_, ProcessMemory::kMaxKeptBufferBytes);
  EXPECT_TRUE(after.kept());
}

TEST_F(ProcessMemoryTest, ReadsWholeRangesAndStrings) {
  char value[16] = "fifteen bytes..";
  uint64_t copy[2] = {};
  ASSERT_TRUE(memory_.Read(Address(value), sizeof(value), copy));
  EXPECT_EQ(0, memcmp(value, copy, sizeof(value)));
  // A zero size returns true before the buffer is touched, so null is accepted.
  EXPECT_TRUE(memory_.Read(Address(value), 0, nullptr));

  // 5000 bytes without a NUL in the first 4096: two chunks.
  std::string long_text(5000, 'x');
  std::string text;
  // The first 4096-byte chunk has no NUL; the second finds it at offset 904.
  ASSERT_TRUE(memory_.ReadCString(Address(long_text.c_str()), &text));
  EXPECT_EQ(long_text, text);
  ASSERT_TRUE(memory_.ReadCStringSizeLimited(Address("short"), 10, &text));
  EXPECT_EQ("short", text);
}

TEST_F(ProcessMemoryTest, UnterminatedStringsFail) {
  testing_support::ScopedLogCapture log;
  std::string text;
  // Ten bytes of 'a' use up the limit with no NUL.
  EXPECT_FALSE(memory_.ReadCStringSizeLimited(Address(block_), 10, &text));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "unterminated string"));
  // Running into the unreadable page without a NUL.
  EXPECT_FALSE(memory_.ReadCString(Address(block_) + kPage - 10, &text));
}

TEST_F(ProcessMemoryTest, ReadAvailableMemoryReadsOnlyAReadableStart) {
  std::vector<char> buffer(2 * kPage);
  // The first readable range runs from block_ + 16 to the end of the committed page: kPage - 16
  // bytes.
  EXPECT_EQ(kPage - 16,
            memory_.ReadAvailableMemory(Address(block_) + 16, buffer.size(), buffer.data()));
  // A size of 0 returns 0 before the memory map is consulted.
  EXPECT_EQ(0u, memory_.ReadAvailableMemory(Address(block_), 0, buffer.data()));

  // First page unreadable, second readable.
  char* flipped =
      static_cast<char*>(::VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_TRUE(::VirtualAlloc(flipped + kPage, kPage, MEM_COMMIT, PAGE_READWRITE));
  ProcessMemoryWin fresh;
  ASSERT_TRUE(fresh.Initialize(::GetCurrentProcess()));
  testing_support::ScopedLogCapture log;
  // Part of the range is readable, but not its start, so nothing is read.
  EXPECT_EQ(0u, fresh.ReadAvailableMemory(Address(flipped), 2 * kPage, buffer.data()));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "start of range at 0x"));
  // The first page alone has nothing readable.
  EXPECT_EQ(0u, fresh.ReadAvailableMemory(Address(flipped), kPage, buffer.data()));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "completely inaccessible"));
  ::VirtualFree(flipped, 0, MEM_RELEASE);
}

TEST_F(ProcessMemoryTest, RangeReadsStayInsideTheWindow) {
  ProcessMemoryRange range;
  ASSERT_TRUE(range.Initialize(&memory_, true));
  ASSERT_TRUE(range.RestrictRange(Address(block_), kPage));
  char buffer[16];
  EXPECT_TRUE(range.Read(Address(block_), sizeof(buffer), buffer));

  testing_support::ScopedLogCapture log;
  const int calls_before = windows_.calls;
  // Starting 8 bytes before the window's end, 16 bytes run 8 past it, so the request is refused
  // before any system read.
  EXPECT_FALSE(range.Read(Address(block_) + kPage - 8, 16, buffer));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "read out of range"));
  EXPECT_EQ(calls_before, windows_.calls);  // Nothing was read.

  // Narrowing never widens.
  EXPECT_FALSE(range.RestrictRange(Address(block_), 2 * kPage));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "invalid range"));
  // The refused narrowing left the window at one page.
  EXPECT_EQ(kPage, range.Size());

  // A string is read no further than the window.
  std::string text;
  // Only 4 bytes of the window remain, all 'a', so the limit drops from 1000 to 4 and the string
  // is unterminated.
  EXPECT_FALSE(range.ReadCStringSizeLimited(Address(block_) + kPage - 4, 1000, &text));

  ProcessMemoryRange narrow;
  ASSERT_TRUE(narrow.Initialize(&memory_, false));
  // In a 32-bit window an address of 2^32 does not fit the width, so the request is invalid.
  EXPECT_FALSE(narrow.Read(uint64_t{1} << 32, 1, buffer));
  // 0xfffff000 + 0x2000 wraps in 32 bits, so the narrowing is invalid.
  EXPECT_FALSE(narrow.RestrictRange(0xfffff000, 0x2000));
}

TEST(ProcessMemoryChildTest, ReadsAnotherProcess) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  ProcessMemoryWin memory;
  ASSERT_TRUE(memory.Initialize(child.process()));
  std::string marker;
  // The child reports the address of its marker string, read here across processes.
  ASSERT_TRUE(memory.ReadCStringSizeLimited(child.report().marker_address, 256, &marker));
  EXPECT_EQ(testing_support::kInspectedChildMarker, marker);
}

}  // namespace
}  // namespace snagwell
