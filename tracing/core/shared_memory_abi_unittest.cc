/*
 * Tests the shared-memory ABI layer by layer: chunk sizes for each page layout, refusal of bad
 * buffer geometries, the life cycle of one chunk (partition, write, complete, read, free), and a
 * multi-threaded run in which writers and one reader share chunks only through the page header's
 * compare-and-swap. Each fixture test calls Init first, which allocates the region that abi_ then
 * lays out; death tests build their own ABI inside a helper so that the failing check runs in the
 * child process.
 */
#include "tracing/core/shared_memory_abi.h"

#include <windows.h>
#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/base/paged_memory.h"

namespace lumetra {
namespace {

using ABI = SharedMemoryABI;

class ShmemAbiTest : public ::testing::Test {
 protected:
  void Init(size_t size, size_t page_size, ABI::ShmemMode mode = ABI::ShmemMode::kDefault) {
    memory_ = PagedMemory::Allocate(size, 0);
    abi_.Initialize(static_cast<uint8_t*>(memory_.Get()), size, page_size, mode);
  }
  PagedMemory memory_;
  ABI abi_;
};

TEST_F(ShmemAbiTest, ChunkSizesPerLayout) {
  Init(4096, 4096);
  // The expected sizes are the page minus its 8-byte header, split by the layout's chunk count and
  // rounded down to a multiple of 4: 4088 / 4 = 1022 becomes 1020, and 4088 / 7 = 584. Layouts 0,
  // 6 and 7 have no chunks, so their size is 0.
  const uint16_t small[] = {0, 4088, 2044, 1020, 584, 292, 0, 0};
  for (uint32_t layout = 0; layout < 8; ++layout)
    EXPECT_EQ(small[layout], abi_.GetChunkSizeForLayout(layout)) << layout;
  ABI big;
  PagedMemory region = PagedMemory::Allocate(65536, 0);
  big.Initialize(static_cast<uint8_t*>(region.Get()), 65536, 65536, ABI::ShmemMode::kDefault);
  // The same rule on a 64 KiB page: 65528 / 7 = 9361.1 becomes 9360, and 65528 / 14 = 4680.6
  // becomes 4680.
  const uint16_t large[] = {0, 65528, 32764, 16380, 9360, 4680, 0, 0};
  for (uint32_t layout = 0; layout < 8; ++layout)
    EXPECT_EQ(large[layout], big.GetChunkSizeForLayout(layout)) << layout;
}

// The region is 4096 bytes larger than |size|, so shifting the start by |misalign| never runs past
// the allocation. The ABI is built only for its checks and is then dropped.
void InitWith(size_t page_size, size_t size, size_t misalign) {
  PagedMemory memory = PagedMemory::Allocate(size + 4096, 0);
  ABI abi;
  abi.Initialize(static_cast<uint8_t*>(memory.Get()) + misalign, size, page_size,
                 ABI::ShmemMode::kDefault);
}

TEST(ShmemAbiDeathTest, BadGeometriesAreRefused) {
  EXPECT_DEATH(InitWith(4095, 4095 * 2, 0), "LUMETRA_CHECK\\(page_size >= kMinPageSize\\)");
  EXPECT_DEATH(InitWith(65537, 65537, 0), "LUMETRA_CHECK\\(page_size <= kMaxPageSize\\)");
  EXPECT_DEATH(InitWith(6000, 12000, 0), "LUMETRA_CHECK\\(page_size % kMinPageSize == 0\\)");
  // A start 16 bytes past a page boundary has to trip a check whose text ends in "% kMinPageSize
  // == 0)", even though page size and buffer size are both valid.
  EXPECT_DEATH(InitWith(4096, 8192, 16), "% kMinPageSize == 0\\)");
  EXPECT_DEATH(InitWith(4096, 6144, 0), "LUMETRA_CHECK\\(size % page_size == 0\\)");
}

TEST_F(ShmemAbiTest, ChunksMoveThroughTheirStatesAndPagesFreeThemselves) {
  Init(4 * 4096, 4096);
  EXPECT_EQ(4u, abi_.num_pages());
  // A second partition of the same page must fail, because PartitionPage only lays out a page
  // whose header word is still 0.
  ASSERT_TRUE(abi_.PartitionPage(1, ABI::kPageDiv4));
  EXPECT_FALSE(abi_.PartitionPage(1, ABI::kPageDiv2));
  EXPECT_EQ(0xFu, abi_.GetFreeChunks(1));
  ABI::ChunkHeaderValues header;
  header.chunk_id = 7;
  header.writer_id = 3;
  header.packets = 1;
  ABI::Chunk chunk = abi_.AcquireChunkForWriting(1, 2, header);
  ASSERT_TRUE(chunk.is_valid());
  EXPECT_EQ(1020u, chunk.size());
  EXPECT_EQ(abi_.page_start(1) + 8 + 2 * 1020, chunk.begin());
  EXPECT_EQ(7u, chunk.header()->chunk_id.load());
  EXPECT_EQ(3u, chunk.header()->writer_id.load());
  // Taking chunk 2 clears bit 2 of the free mask: 0xF & ~0x4 = 0xB.
  EXPECT_EQ(0xBu, abi_.GetFreeChunks(1));
  // Not complete yet: a reader cannot take it; writing it twice fails too.
  EXPECT_FALSE(abi_.AcquireChunkForReading(1, 2).is_valid());
  EXPECT_FALSE(abi_.AcquireChunkForWriting(1, 2, header).is_valid());
  // A Div4 page has chunks 0 to 3, so index 4 is refused instead of reaching past the page.
  EXPECT_FALSE(abi_.AcquireChunkForWriting(1, 4, header).is_valid());  // beyond the layout
  EXPECT_EQ(std::make_pair(size_t{1}, size_t{2}), abi_.GetPageAndChunkIndex(chunk));
  EXPECT_EQ(1u, abi_.ReleaseChunkAsComplete(std::move(chunk)));
  ABI::Chunk reading = abi_.AcquireChunkForReading(1, 2);
  ASSERT_TRUE(reading.is_valid());
  EXPECT_EQ(1u, abi_.ReleaseChunkAsFree(std::move(reading)));
  // The only busy chunk was freed: the page is unpartitioned again.
  EXPECT_EQ(0u, abi_.GetPageHeaderWord(1));
  EXPECT_EQ(0u, abi_.GetFreeChunks(1));
  // The first byte of the freed chunk, that is its chunk_id, reads 0 after ReleaseChunkAsFree.
  EXPECT_EQ(0u, abi_.page_start(1)[8 + 2 * 1020]);  // header zeroed on free
}

TEST_F(ShmemAbiTest, ReservedLayoutsHaveNoChunks) {
  Init(4096, 4096);
  // This writes a header word with the reserved layout value in bits 28-30 and no chunk states.
  abi_.page_header(0)->store(6u << 28);
  EXPECT_EQ(0u, abi_.GetFreeChunks(0));
  abi_.page_header(0)->store(7u << 28);
  EXPECT_EQ(0u, abi_.GetFreeChunks(0));
}

// The unchecked handle points at the same chunk and moves it to complete. Releasing the original
// handle afterwards finds the state complete rather than being written, and that must kill the
// process.
void ReleaseUnwrittenChunk() {
  PagedMemory memory = PagedMemory::Allocate(4096, 0);
  ABI abi(static_cast<uint8_t*>(memory.Get()), 4096, 4096, ABI::ShmemMode::kDefault);
  abi.PartitionPage(0, ABI::kPageDiv1);
  ABI::Chunk chunk = abi.AcquireChunkForWriting(0, 0, ABI::ChunkHeaderValues());
  abi.ReleaseChunkAsComplete(abi.GetChunkUnchecked(0, abi.GetPageHeaderWord(0), 0));
  abi.ReleaseChunkAsComplete(std::move(chunk));  // complete already
}

TEST(ShmemAbiDeathTest, ReleasingAChunkInTheWrongStateIsFatal) {
  EXPECT_DEATH(ReleaseUnwrittenChunk(), "LUMETRA_CHECK\\(chunk_state == expected_chunk_state\\)");
}

TEST_F(ShmemAbiTest, EmulationFreesCompleteChunksDirectly) {
  Init(4096, 4096, ABI::ShmemMode::kShmemEmulation);
  abi_.PartitionPage(0, ABI::kPageDiv2);
  ABI::Chunk chunk = abi_.AcquireChunkForWriting(0, 1, ABI::ChunkHeaderValues());
  abi_.ReleaseChunkAsComplete(std::move(chunk));
  // In emulation mode a complete chunk is freed without first being taken for reading. The
  // returned page index is 0, and the page falls back to unpartitioned.
  EXPECT_EQ(0u, abi_.ReleaseChunkAsFree(abi_.GetChunkUnchecked(0, abi_.GetPageHeaderWord(0), 1)));
  EXPECT_EQ(0u, abi_.GetPageHeaderWord(0));
}

// Writers fill and complete chunks while a reader takes complete ones: every chunk written is
// read exactly once, with the bytes its writer put there.
TEST_F(ShmemAbiTest, ConcurrentWritersAndReaderNeverShareAChunk) {
  constexpr int kWriters = 4;
  constexpr int kChunksPerWriter = 400;
  Init(16 * 4096, 4096);
  std::atomic<int> written{0};
  std::atomic<bool> writers_done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      uint32_t next_id = 0;
      // Odd pages are split into 14 chunks and even pages into 4, so the race covers both layouts.
      // A lost compare-and-swap shows up as an invalid chunk, and the scan simply moves on.
      while (next_id < kChunksPerWriter) {
        bool got = false;
        for (size_t page = 0; page < abi_.num_pages() && !got; ++page) {
          if (abi_.GetPageHeaderWord(page) == 0)
            abi_.PartitionPage(page, page % 2 ? ABI::kPageDiv14 : ABI::kPageDiv4);
          uint32_t free_chunks = abi_.GetFreeChunks(page);
          for (uint32_t c = 0; free_chunks && !got; ++c, free_chunks >>= 1) {
            if (!(free_chunks & 1))
              continue;
            ABI::ChunkHeaderValues header;
            header.chunk_id = next_id;
            // Writer ids start at 1. The reader subtracts 1 to find the writer and checks that the
            // payload holds that writer's fill byte.
            header.writer_id = static_cast<uint16_t>(w + 1);
            ABI::Chunk chunk = abi_.AcquireChunkForWriting(page, c, header);
            if (!chunk.is_valid())
              continue;
            memset(chunk.payload_begin(), 'a' + w, chunk.payload_size());
            ASSERT_NE(ABI::kFailedIndex, abi_.ReleaseChunkAsComplete(std::move(chunk)));
            ++next_id;
            ++written;
            got = true;
          }
        }
        // When no page has a free chunk, the thread yields so that the reader can free some.
        if (!got)
          SwitchToThread();
      }
    });
  }
  std::vector<std::set<uint32_t>> seen(kWriters);
  int read = 0;
  // The loop keeps running until every writer has finished and the reader has caught up with the
  // shared written count, so chunks completed at the very end are still read.
  while (!writers_done || read < written) {
    for (size_t page = 0; page < abi_.num_pages(); ++page) {
      const uint32_t word = abi_.GetPageHeaderWord(page);
      for (uint32_t c = 0; c < ABI::GetNumChunksForLayout(word); ++c) {
        if (ABI::GetChunkState(word, c) != ABI::kChunkComplete)
          continue;
        ABI::Chunk chunk = abi_.AcquireChunkForReading(page, c);
        if (!chunk.is_valid())
          continue;
        const int w = chunk.header()->writer_id.load() - 1;
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kWriters);
        const uint8_t* payload = chunk.payload_begin();
        for (size_t i = 0; i < chunk.payload_size(); ++i)
          ASSERT_EQ('a' + w, payload[i]);
        // Each (writer, chunk_id) pair may be read once only; a second insert of the same pair
        // fails the test.
        ASSERT_TRUE(seen[w].insert(chunk.header()->chunk_id.load()).second);
        abi_.ReleaseChunkAsFree(std::move(chunk));
        ++read;
      }
    }
    // writers_done is set only after the count reaches 4 × 400 = 1600. One more pass then drains
    // whatever is still complete.
    if (written == kWriters * kChunksPerWriter)
      writers_done = true;
  }
  for (auto& thread : writers)
    thread.join();
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(static_cast<size_t>(kChunksPerWriter), seen[w].size());
}

}  // namespace
}  // namespace lumetra
