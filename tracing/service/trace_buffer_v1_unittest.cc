#include "tracing/service/trace_buffer_v1.h"

#include <stdint.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/service/test/chunk_builder.h"

namespace lumetra {
namespace {

using testing::Bytes;
using testing::Payload;
using testing::ReadPass;
using V1Strings = std::vector<std::string>;

using TraceBufferV1Test = testing::TraceBufferTest<TraceBufferV1>;

TEST_F(TraceBufferV1Test, ReadsEachSequenceInChunkOrder) {
  Create(4096);
  Copy(2, 1, 0, {"p2-a"});
  Copy(1, 1, 1, {"p1-c"});
  Copy(1, 1, 0, {"p1-a", "p1-b"});
  Copy(1, 2, 0, {"w2"});
  const auto packets = ReadPass(buffer_.get());
  EXPECT_EQ(Bytes(packets), (V1Strings{"p1-a", "p1-b", "p1-c", "w2", "p2-a"}));
  EXPECT_EQ(packets[4].producer_id, 2);
  EXPECT_EQ(packets[3].writer_id, 2);
  EXPECT_EQ(Stats().chunks_written(), 4u);
  EXPECT_EQ(Stats().chunks_committed_out_of_order(), 1u);
  EXPECT_EQ(Stats().chunks_read(), 4u);
  // Reading does not consume, but what was read is not read again.
  EXPECT_TRUE(ReadPass(buffer_.get()).empty());
  EXPECT_EQ(buffer_->WriterStats().size(), 3u);
}

TEST_F(TraceBufferV1Test, PacketAcrossThreeChunksWaitsForTheMissingOne) {
  Create(4096);
  Copy(1, 1, 7, {"x", "head-"}, kContinuesOnNext);
  Copy(1, 1, 9, {"-tail", "y"}, kContinuesFromPrevious);
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{"x"}));
  EXPECT_EQ(Stats().readaheads_failed(), 1u);
  Copy(1, 1, 8, {"middle"}, kContinuesFromPrevious | kContinuesOnNext);
  const auto packets = ReadPass(buffer_.get());
  ASSERT_EQ(Bytes(packets), (V1Strings{"head-middle-tail", "y"}));
  EXPECT_EQ(packets[0].slices, 3u);
  EXPECT_FALSE(packets[1].previous_dropped);
  EXPECT_EQ(Stats().readaheads_succeeded(), 1u);
  EXPECT_TRUE(ReadPass(buffer_.get()).empty());
}

TEST_F(TraceBufferV1Test, IncompleteChunkIsRewrittenInPlaceWhenCommittedComplete) {
  Create(4096);
  const std::vector<uint8_t> full = Payload({"one", "two", "thr"});
  // The same record size both times: the incomplete copy already holds the whole chunk.
  buffer_->CopyChunk(1, {}, 1, 5, 3, 0, false, full.data(), full.size());
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{"one", "two"}));
  buffer_->CopyChunk(1, {}, 1, 5, 3, 0, true, full.data(), full.size());
  EXPECT_EQ(Stats().chunks_rewritten(), 1u);
  EXPECT_EQ(Stats().chunks_written(), 1u);
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{"thr"}));
  // Fewer fragments than stored, or a different size, is a producer fault.
  const std::vector<uint8_t> longer = Payload({"one", "two", std::string(64, 't')});
  buffer_->CopyChunk(1, {}, 1, 5, 2, 0, true, full.data(), full.size());
  buffer_->CopyChunk(1, {}, 1, 5, 3, 0, true, longer.data(), longer.size());
  EXPECT_EQ(Stats().abi_violations(), 2u);
}

TEST_F(TraceBufferV1Test, NeedsPatchingHoldsTheSequenceUntilTheLastPatch) {
  Create(4096);
  Copy(1, 1, 0, {"aaaa", "bbbbbbbb"}, kNeedsPatching);
  Copy(1, 1, 1, {"next"});
  EXPECT_TRUE(ReadPass(buffer_.get()).empty());
  // Payload: [04]aaaa[08]bbbbbbbb; patch the second fragment's first 4 bytes.
  TraceBuffer::Patch patch{6, {'P', 'A', 'T', 'C'}};
  EXPECT_TRUE(buffer_->PatchChunk(1, 1, 0, &patch, 1, /*other_patches_pending=*/true));
  EXPECT_TRUE(ReadPass(buffer_.get()).empty());
  EXPECT_TRUE(buffer_->PatchChunk(1, 1, 0, &patch, 0, false));
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{"aaaa", "PATCbbbb", "next"}));
  EXPECT_EQ(Stats().patches_succeeded(), 1u);
}

TEST_F(TraceBufferV1Test, PatchesOutsideTheRecordAreRefusedAndCounted) {
  Create(4096);
  // 1 + 10 payload bytes: record of 32, so offsets up to 12 fit 4 bytes.
  Copy(1, 1, 0, {"0123456789"}, kNeedsPatching);
  Copy(1, 1, 1, {"after"});
  struct Case {
    uint64_t offset;
    bool accepted;
  } cases[] = {{12, true}, {13, false}, {16, false}, {1u << 20, false}, {~0ull - 2, false}};
  for (const Case& c : cases) {
    TraceBuffer::Patch patch{c.offset, {'#', '#', '#', '#'}};
    EXPECT_EQ(buffer_->PatchChunk(1, 1, 0, &patch, 1, true), c.accepted) << c.offset;
  }
  TraceBuffer::Patch first{1, {'A', 'B', 'C', 'D'}};
  TraceBuffer::Patch bad{100, {'X', 'X', 'X', 'X'}};
  TraceBuffer::Patch both[] = {first, bad};
  EXPECT_FALSE(buffer_->PatchChunk(1, 1, 0, both, 2, false));  // first applied, flag kept
  EXPECT_FALSE(buffer_->PatchChunk(1, 1, 99, &first, 1, false));
  EXPECT_EQ(Stats().patches_failed(), 6u);
  EXPECT_EQ(Stats().patches_succeeded(), 1u);
  EXPECT_TRUE(ReadPass(buffer_.get()).empty());
  EXPECT_TRUE(buffer_->PatchChunk(1, 1, 0, &first, 0, false));
  // The next record was never touched by the refused patches.
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{"ABCD456789", "after"}));
}

TEST_F(TraceBufferV1Test, WrapsAndOverwritesTheOldestChunks) {
  Create(4096);
  // 100-byte packets make records of 128 bytes: 32 records fill the ring exactly.
  auto body = [](uint32_t id) { return std::string(97, 'x') + std::to_string(id % 10) + "xx"; };
  for (uint32_t id = 0; id < 32; ++id)
    Copy(1, 1, id, {body(id)});
  EXPECT_EQ(Stats().write_wrap_count(), 1u);  // the 32nd record ends at the buffer's end
  EXPECT_EQ(Stats().chunks_overwritten(), 0u);
  for (uint32_t id = 32; id < 40; ++id)
    Copy(1, 1, id, {body(id)});
  EXPECT_EQ(Stats().chunks_overwritten(), 8u);
  EXPECT_EQ(Stats().bytes_overwritten(), 8u * 128);
  const auto packets = ReadPass(buffer_.get());
  ASSERT_EQ(packets.size(), 32u);
  EXPECT_EQ(packets.front().bytes[97], '8');  // chunk 8 is the oldest left
  EXPECT_EQ(packets.back().bytes[97], '9');   // chunk 39
  EXPECT_EQ(buffer_->UsedSize(), 4096u);
}

TEST_F(TraceBufferV1Test, TailTooSmallForARecordBecomesPadding) {
  Create(4096);
  Copy(1, 1, 0, {std::string(4000, 'a')});  // record 4032, 64 bytes left
  Copy(1, 1, 1, {std::string(100, 'b')});   // 128 bytes: pad the tail and wrap
  EXPECT_EQ(Stats().padding_bytes_written(), 64u + (4032 - 128));
  EXPECT_EQ(Stats().write_wrap_count(), 1u);
  EXPECT_EQ(Stats().chunks_overwritten(), 1u);
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{std::string(100, 'b')}));
}

TEST_F(TraceBufferV1Test, DiscardPolicyStopsAtTheFirstUnreadOverwrite) {
  Create(4096, TraceBuffer::kDiscard);
  const std::string body(1000, 'd');
  for (uint32_t id = 0; id < 4; ++id)
    Copy(1, 1, id, {body});  // records of 1024: full
  Copy(1, 1, 4, {body});
  Copy(1, 1, 5, {"small"});
  EXPECT_EQ(Stats().chunks_discarded(), 2u);
  EXPECT_EQ(Stats().chunks_written(), 4u);
  EXPECT_EQ(ReadPass(buffer_.get()).size(), 4u);
  Copy(1, 1, 6, {"late"});  // read data would be overwritable, but the buffer stays closed
  EXPECT_EQ(Stats().chunks_discarded(), 3u);
}

TEST_F(TraceBufferV1Test, PacketWhoseTailWasReadAsAnOrphanIsDroppedNotWaitedFor) {
  Create(4096);
  Copy(1, 1, 1, {"-tail", "after"}, kContinuesFromPrevious);
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{"after"}));
  Copy(1, 1, 0, {"first", "head-"}, kContinuesOnNext);
  Copy(1, 1, 2, {"later"});
  const auto packets = ReadPass(buffer_.get());
  ASSERT_EQ(Bytes(packets), (V1Strings{"first", "later"}));
  EXPECT_TRUE(ReadPass(buffer_.get()).empty());
}

TEST_F(TraceBufferV1Test, ChunkIdsWrapAroundInWriteOrder) {
  Create(4096);
  Copy(1, 1, 4294967295u, {"last-id"});
  Copy(1, 1, 0, {"first-id"});
  EXPECT_EQ(Stats().chunks_committed_out_of_order(), 0u);
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{"last-id", "first-id"}));
}

TEST_F(TraceBufferV1Test, MalformedPayloadsAreCountedAndSkipped) {
  Create(4096);
  struct Case {
    std::vector<uint8_t> payload;
    uint64_t abi_violations;
    uint64_t writer_packet_loss;
  } cases[] = {
      {{0x7F, 'a', 'b'}, 1, 0},                // fragment runs past the record
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1, 0},  // varint longer than 4 bytes
      {{0xFF, 0xFF, 0xFF, 0x7F}, 0, 1},        // the writer's dropped-fragment mark
  };
  uint16_t writer = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(writer);
    Create(4096);
    buffer_->CopyChunk(1, {}, writer, 0, 1, 0, true, c.payload.data(), c.payload.size());
    Copy(1, writer, 1, {"ok"});
    const auto packets = ReadPass(buffer_.get());
    EXPECT_EQ(Bytes(packets), (V1Strings{"ok"}));
    EXPECT_EQ(Stats().abi_violations(), c.abi_violations);
    EXPECT_EQ(Stats().writer_packet_loss(), c.writer_packet_loss);
    EXPECT_EQ(Stats().chunks_read(), 2u);
  }
  Create(1 << 20);
  std::vector<uint8_t> huge(70000, 0);
  buffer_->CopyChunk(1, {}, 1, 0, 1, 0, true, huge.data(), huge.size());
  EXPECT_EQ(Stats().abi_violations(), 1u);
  EXPECT_EQ(Stats().chunks_written(), 0u);
}

TEST_F(TraceBufferV1Test, CloneReadsTheSameDataWithFreshReadCounters) {
  Create(4096);
  Copy(1, 1, 0, {"a", "b"});
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{"a", "b"}));
  Copy(1, 1, 1, {"c"});
  std::unique_ptr<TraceBuffer> clone = buffer_->CloneForReading();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->Stats().chunks_read(), 0u);
  EXPECT_EQ(clone->Stats().chunks_written(), 2u);
  EXPECT_EQ(Bytes(ReadPass(clone.get())), (V1Strings{"c"}));
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V1Strings{"c"}));
}

}  // namespace
}  // namespace lumetra

namespace lumetra {
namespace {

using testing::ChunkPackets;
using testing::WriterChunk;

// Producers commit chunks out of order, commit some first while still being written, and the
// service reads between commits: every writer's packets still come out whole and in order.
TEST(TraceBufferV1PropertyTest, RandomCommitOrdersReadBackEveryPacketInOrder) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    constexpr uint16_t kWriters = 4;
    std::map<uint16_t, std::vector<std::string>> expected;
    std::vector<std::vector<WriterChunk>> per_writer;
    size_t total_chunks = 0;
    for (uint16_t w = 1; w <= kWriters; ++w) {
      const int count = 20 + rng() % 60;
      for (int p = 0; p < count; ++p) {
        std::string packet(1 + rng() % (rng() % 4 == 0 ? 900 : 60), '\0');
        for (char& c : packet)
          c = static_cast<char>('a' + rng() % 26);
        packet.replace(0, std::min<size_t>(packet.size(), 4), std::to_string(p).substr(0, 4));
        expected[w].push_back(packet);
      }
      // Start some writers just below the chunk-id wrap.
      const uint32_t first_id = (w % 2) ? 4294967290u : 0;
      per_writer.push_back(ChunkPackets(w, first_id, expected[w], 64 + rng() % 400));
      total_chunks += per_writer.back().size();
    }

    // Commit events: (writer index, chunk index, complete). Chunks of one writer go in order
    // except for occasional swaps of neighbours; an early incomplete copy precedes its chunk.
    struct Event {
      size_t writer;
      size_t chunk;
      bool complete;
    };
    std::vector<std::vector<Event>> queues(kWriters);
    for (size_t w = 0; w < kWriters; ++w) {
      std::vector<size_t> order(per_writer[w].size());
      for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
      // The first chunk stays first: a reader that finds a sequence starting at its second
      // chunk treats that chunk's leading fragment as an orphan, as it must.
      for (size_t i = 1; i + 1 < order.size(); ++i) {
        if (rng() % 5 == 0)
          std::swap(order[i], order[i + 1]);
      }
      for (size_t i : order) {
        if (rng() % 3 == 0)
          queues[w].push_back({w, i, false});
        queues[w].push_back({w, i, true});
      }
    }

    auto buffer = TraceBufferV1::Create(1 << 20);
    ASSERT_TRUE(buffer);
    std::map<uint16_t, std::vector<std::string>> read;
    auto read_pass = [&] {
      for (const auto& packet : ReadPass(buffer.get()))
        read[packet.writer_id].push_back(packet.bytes);
    };
    std::vector<size_t> next(kWriters, 0);
    for (;;) {
      std::vector<size_t> open;
      for (size_t w = 0; w < kWriters; ++w) {
        if (next[w] < queues[w].size())
          open.push_back(w);
      }
      if (open.empty())
        break;
      const size_t w = open[rng() % open.size()];
      const Event& event = queues[w][next[w]++];
      const WriterChunk& chunk = per_writer[event.writer][event.chunk];
      if (event.complete) {
        buffer->CopyChunk(7, {}, chunk.writer_id, chunk.chunk_id,
                          static_cast<uint16_t>(chunk.fragment_ends.size()), chunk.flags, true,
                          chunk.payload.data(), chunk.payload.size());
      } else {
        // Still being written: some fragments done, the last of them possibly growing.
        const size_t done = rng() % (chunk.fragment_ends.size() + 1);
        std::vector<uint8_t> partial(chunk.payload.size(), 0);
        const size_t cut = done ? chunk.fragment_ends[done - 1] : 0;
        std::copy(chunk.payload.begin(), chunk.payload.begin() + cut, partial.begin());
        buffer->CopyChunk(7, {}, chunk.writer_id, chunk.chunk_id, static_cast<uint16_t>(done),
                          chunk.flags & kContinuesFromPrevious, false, partial.data(),
                          partial.size());
      }
      if (rng() % 4 == 0)
        read_pass();
    }
    read_pass();
    for (uint16_t w = 1; w <= kWriters; ++w) {
      ASSERT_EQ(read[w].size(), expected[w].size()) << "writer " << w;
      for (size_t i = 0; i < read[w].size(); ++i)
        ASSERT_EQ(read[w][i], expected[w][i]) << "writer " << w << " packet " << i;
    }
    const TraceBufferStats stats = buffer->Stats();
    EXPECT_EQ(stats.chunks_written(), total_chunks);
    EXPECT_EQ(stats.chunks_read(), total_chunks);
    EXPECT_EQ(stats.abi_violations(), 0u);
    EXPECT_EQ(stats.chunks_overwritten(), 0u);
  }
}

}  // namespace
}  // namespace lumetra
