#include "crash/util/win/remote_memory.h"

#include <windows.h>
#include <string.h>

#include <vector>

#include "gtest/gtest.h"

#include "crash/test/recording_remote_memory.h"

namespace snagwell {
namespace {

constexpr uint64_t kPage = RemotePageCache::kPageSize;

// Pages of this process filled with a pattern that names each byte's page and offset, read
// through the cache as if they were another process's.
class RemotePageCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    block_ = static_cast<uint8_t*>(
        ::VirtualAlloc(nullptr, kPages * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_TRUE(block_);
    for (size_t i = 0; i < kPages * kPage; ++i)
      block_[i] = static_cast<uint8_t>(i * 7 + i / kPage);
  }
  void TearDown() override { ::VirtualFree(block_, 0, MEM_RELEASE); }

  uint64_t At(size_t offset) const { return reinterpret_cast<uintptr_t>(block_) + offset; }
  // Reads through the cache and checks the bytes against the block.
  void ExpectRead(size_t offset, size_t size) {
    std::vector<uint8_t> buffer(size);
    ASSERT_TRUE(cache_.Read(At(offset), size, buffer.data())) << offset << "+" << size;
    EXPECT_EQ(0, memcmp(block_ + offset, buffer.data(), size)) << offset << "+" << size;
  }

  static constexpr size_t kPages = RemotePageCache::kMaxPages + 2;
  uint8_t* block_ = nullptr;
  testing_support::RecordingRemoteMemory recording_;
  ScopedRemoteMemoryApiForTesting seam_{&recording_};
  RemotePageCache cache_{::GetCurrentProcess()};
};

TEST_F(RemotePageCacheTest, SmallReadsOfOnePageFetchItOnceWhole) {
  ExpectRead(16, 132);
  ExpectRead(400, 8);
  ExpectRead(0, kPage);
  ExpectRead(kPage - 1, 1);
  ASSERT_EQ(1u, recording_.reads.size());
  EXPECT_EQ(At(0), recording_.reads[0].address);
  EXPECT_EQ(kPage, recording_.reads[0].size);
}

TEST_F(RemotePageCacheTest, ARequestAcrossTwoPagesFetchesOnlyWhatIsMissing) {
  // Neither page kept: both in one read.
  ExpectRead(kPage - 40, 132);
  ASSERT_EQ(1u, recording_.reads.size());
  EXPECT_EQ(At(0), recording_.reads[0].address);
  EXPECT_EQ(2 * kPage, recording_.reads[0].size);
  // The second of these pages kept, the third not: only the third.
  ExpectRead(2 * kPage - 8, 64);
  ASSERT_EQ(2u, recording_.reads.size());
  EXPECT_EQ(At(2 * kPage), recording_.reads[1].address);
  EXPECT_EQ(kPage, recording_.reads[1].size);
  // The fifth kept, the fourth not.
  ExpectRead(4 * kPage + 8, 8);
  ExpectRead(4 * kPage - 8, 64);
  ASSERT_EQ(4u, recording_.reads.size());
  EXPECT_EQ(At(3 * kPage), recording_.reads[3].address);
  EXPECT_EQ(kPage, recording_.reads[3].size);
}

TEST_F(RemotePageCacheTest, ReadableFollowingPagesComeAlongWithAMiss) {
  uint8_t buffer[64];
  // A miss on page 0 with page 1 known readable: both in one read.
  ASSERT_TRUE(cache_.Read(At(16), 8, buffer, 1));
  ExpectRead(kPage + 8, 56);
  ASSERT_EQ(1u, recording_.reads.size());
  EXPECT_EQ(2 * kPage, recording_.reads[0].size);
  // Never more than kMaxReadAhead pages, never a page already kept, and only after the
  // request's last page: page 3 is kept, so a miss on page 2 reads page 2 alone.
  ExpectRead(3 * kPage, 8);
  ASSERT_TRUE(cache_.Read(At(2 * kPage), 8, buffer, 5));
  ASSERT_EQ(3u, recording_.reads.size());
  EXPECT_EQ(At(3 * kPage), recording_.reads[1].address);
  EXPECT_EQ(At(2 * kPage), recording_.reads[2].address);
  EXPECT_EQ(kPage, recording_.reads[2].size);
  ASSERT_TRUE(cache_.Read(At(5 * kPage), 8, buffer, 5));
  EXPECT_EQ(At(5 * kPage), recording_.reads[3].address);
  EXPECT_EQ((1 + RemotePageCache::kMaxReadAhead) * kPage, recording_.reads[3].size);
  // A miss whose run does not end at the request's last page takes nothing along.
  ExpectRead(8 * kPage + 8, 8);
  ASSERT_TRUE(cache_.Read(At(8 * kPage - 8), 16, buffer, 1));
  EXPECT_EQ(At(7 * kPage), recording_.reads.back().address);
  EXPECT_EQ(kPage, recording_.reads.back().size);
}

TEST_F(RemotePageCacheTest, RequestsItDoesNotServeReadNothing) {
  struct Case {
    uint64_t address;
    size_t size;
  };
  const Case cases[] = {
      {At(0), 0},              // empty
      {At(0), 2 * kPage + 1},  // three pages
      {At(100), 2 * kPage},    // three pages, unaligned
      {UINT64_MAX - 15, 32},   // wraps
  };
  uint8_t buffer[3 * kPage];
  for (const Case& c : cases) {
    EXPECT_FALSE(RemotePageCache::Fits(c.address, c.size)) << c.address << "+" << c.size;
    EXPECT_FALSE(cache_.Read(c.address, c.size, buffer)) << c.address << "+" << c.size;
  }
  EXPECT_TRUE(recording_.reads.empty());
  EXPECT_TRUE(RemotePageCache::Fits(At(0), 2 * kPage));
  EXPECT_TRUE(RemotePageCache::Fits(At(kPage - 1), kPage + 1));
}

TEST_F(RemotePageCacheTest, APageThatFailsIsNotKept) {
  recording_.fail = [this](uint64_t address, size_t size) {
    return address <= At(kPage) && At(kPage) < address + size;
  };
  uint8_t buffer[64];
  EXPECT_FALSE(cache_.Read(At(kPage + 8), 8, buffer));
  // Across a good and a failing page: the read of both fails and keeps neither.
  EXPECT_FALSE(cache_.Read(At(kPage - 8), 16, buffer));
  EXPECT_EQ(2u, recording_.reads.size());
  recording_.fail = nullptr;
  ExpectRead(kPage - 8, 16);
  EXPECT_EQ(3u, recording_.reads.size());
  EXPECT_EQ(At(0), recording_.reads[2].address);
  EXPECT_EQ(2 * kPage, recording_.reads[2].size);
}

TEST_F(RemotePageCacheTest, TheLeastRecentlyUsedPageMakesRoom) {
  // Fill the cache, use page 0 again, then one page more than it holds.
  for (size_t page = 0; page < RemotePageCache::kMaxPages; ++page)
    ExpectRead(page * kPage, 8);
  ExpectRead(0, 8);
  ASSERT_EQ(RemotePageCache::kMaxPages, recording_.reads.size());
  ExpectRead(RemotePageCache::kMaxPages * kPage, 8);
  ASSERT_EQ(RemotePageCache::kMaxPages + 1, recording_.reads.size());
  // Page 0 stayed; page 1, the least recently used, was dropped and is fetched again.
  ExpectRead(16, 8);
  EXPECT_EQ(RemotePageCache::kMaxPages + 1, recording_.reads.size());
  ExpectRead(kPage + 16, 8);
  ASSERT_EQ(RemotePageCache::kMaxPages + 2, recording_.reads.size());
  EXPECT_EQ(At(kPage), recording_.reads.back().address);
}

}  // namespace
}  // namespace snagwell
