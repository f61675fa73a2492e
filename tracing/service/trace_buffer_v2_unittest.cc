/*
 * Tests TraceBufferV2 through the TraceBufferTest fixture, whose Create builds the buffer under
 * test and whose Copy writes chunks, while testing::ReadPass drains one read pass. Each test
 * writes chunks, reads one or more passes, then checks the packet bytes, their flags and the
 * buffer's counters. Record sizes in the wrapping tests follow ChunkHeader::outer_size: a 16-byte
 * header plus length-prefixed fragments, rounded up to 16, so one 100-byte fragment with its
 * 1-byte length takes 128 bytes. FakePatchVm logs the packets eviction hands to patch programs.
 */
#include "tracing/service/trace_buffer_v2.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/service/test/chunk_builder.h"

namespace lumetra {
namespace {

using testing::Bytes;
using testing::Payload;
using testing::ReadPass;
using V2Strings = std::vector<std::string>;

// A patch machine that records the packets it is given and answers with a fixed code.
struct FakeVmLog {
  std::vector<std::string> packets;
  int clones = 0;
};
class FakePatchVm : public PatchVm {
 public:
  FakePatchVm(FakeVmLog* log, int code, size_t program_size)
      : log_(log), code_(code), program_size_(program_size) {}
  // Keeps a copy of every packet in the shared log and answers the fixed code; an aborted answer
  // also carries a two-frame stack trace.
  ApplyResult Apply(const uint8_t* packet, size_t size) override {
    log_->packets.emplace_back(reinterpret_cast<const char*>(packet), size);
    ApplyResult result;
    result.code = code_;
    if (code_ == kAborted)
      result.stack_trace = {"vm.cc:1 select", "vm.cc:2 merge"};
    return result;
  }
  // The clone shares the log, so clones counts every Clone call made on any of them, and the clone
  // always answers kAborted whatever code the original had.
  std::unique_ptr<PatchVm> Clone() const override {
    ++log_->clones;
    return std::make_unique<FakePatchVm>(log_, kAborted, program_size_);
  }
  // Program size plus 100 lets tests predict MemoryFootprint: a 3-byte program reports 103.
  uint64_t MemoryUsage() const override { return program_size_ + 100; }
  void WriteVmState(ProtoMessage*) const override {}

 private:
  FakeVmLog* log_;
  int code_;
  size_t program_size_;
};

using TraceBufferV2Test = testing::TraceBufferTest<TraceBufferV2>;

// 5000 bytes round up to two 4096-byte pages, 8192; a size of 0 still gets one page.
TEST_F(TraceBufferV2Test, SizeIsRoundedToWholePages) {
  Create(5000);
  EXPECT_EQ(buffer_->Size(), 8192u);
  EXPECT_EQ(Stats().buffer_size(), 8192u);
  Create(0);
  EXPECT_EQ(buffer_->Size(), 4096u);
  EXPECT_FALSE(buffer_->HasData());
  EXPECT_EQ(buffer_->Kind(), TraceBuffer::kV2);
}

TEST_F(TraceBufferV2Test, ReadingConsumesAPacketAcrossThreeChunksOnce) {
  Create(4096);
  // The packet begun at the end of chunk 7 runs through all of chunk 8 and ends in chunk 9, so it
  // is read as one readahead over three slices.
  Copy(1, 1, 7, {"x", "head-"}, kContinuesOnNext);
  Copy(1, 1, 8, {"middle"}, kContinuesFromPrevious | kContinuesOnNext);
  Copy(1, 1, 9, {"-tail", "y"}, kContinuesFromPrevious);
  const auto packets = ReadPass(buffer_.get());
  ASSERT_EQ(Bytes(packets), (V2Strings{"x", "head-middle-tail", "y"}));
  EXPECT_EQ(packets[1].slices, 3u);
  EXPECT_EQ(packets[0].producer_id, 1);
  EXPECT_EQ(Stats().readaheads_succeeded(), 1u);
  EXPECT_EQ(Stats().chunks_read(), 3u);
  // The records are free: nothing is read twice.
  EXPECT_TRUE(ReadPass(buffer_.get()).empty());
  EXPECT_EQ(buffer_->WriterStats().size(), 1u);
}

TEST_F(TraceBufferV2Test, MissingMiddleChunkHoldsThePacketUntilItArrives) {
  Create(4096);
  Copy(1, 1, 7, {"x", "head-"}, kContinuesOnNext);
  // With chunk 8 absent the readahead from chunk 7 fails, so only "x" is returned and "head-"
  // waits for the gap to fill.
  Copy(1, 1, 9, {"-tail", "y"}, kContinuesFromPrevious);
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"x"}));
  EXPECT_EQ(Stats().readaheads_failed(), 1u);
  // Arriving after chunk 9, chunk 8 counts as out of order; it completes the packet, and since
  // nothing was lost previous_dropped stays false.
  Copy(1, 1, 8, {"middle"}, kContinuesFromPrevious | kContinuesOnNext);
  EXPECT_EQ(Stats().chunks_committed_out_of_order(), 1u);
  const auto packets = ReadPass(buffer_.get());
  EXPECT_EQ(Bytes(packets), (V2Strings{"head-middle-tail", "y"}));
  EXPECT_FALSE(packets[0].previous_dropped);
}

TEST_F(TraceBufferV2Test, IncompleteChunkBlocksItsSequenceForTheRestOfThePass) {
  Create(4096);
  const std::vector<uint8_t> full = Payload({"one", "two", "thr"});
  // Copied with chunk_complete false, so its last fragment is held back: the pass returns "one"
  // and "two", then blocks writer 1, keeping its chunk 1 back while writer 2's "other" is still
  // read.
  buffer_->CopyChunk(1, {}, 1, 0, 3, 0, false, full.data(), full.size());
  Copy(1, 2, 0, {"other"});
  Copy(1, 1, 1, {"later"});  // after the incomplete chunk in buffer order
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"one", "two", "other"}));
  // The same chunk id, now complete, grows the existing record in place; the next pass resumes at
  // "thr" and then reaches chunk 1.
  buffer_->CopyChunk(1, {}, 1, 0, 3, 0, true, full.data(), full.size());
  EXPECT_EQ(Stats().chunks_rewritten(), 1u);
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"thr", "later"}));
}

TEST_F(TraceBufferV2Test, NeedsPatchingHoldsThePacketUntilTheLastPatch) {
  Create(4096);
  // kNeedsPatching holds the packet that runs on past this chunk; the whole packet before it is
  // still returned.
  Copy(1, 1, 0, {"whole", "size::::-"}, kContinuesOnNext | kNeedsPatching);
  Copy(1, 1, 1, {"end"}, kContinuesFromPrevious);
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"whole"}));
  // Payload: [05]whole[09]size::::-; the placeholder starts at offset 11.
  TraceBuffer::Patch patch{11, {'1', '2', '3', '4'}};
  // other_patches_pending true keeps the hold, so the next pass yields nothing; the empty final
  // call below releases it.
  EXPECT_TRUE(buffer_->PatchChunk(1, 1, 0, &patch, 1, /*other_patches_pending=*/true));
  EXPECT_TRUE(ReadPass(buffer_.get()).empty());
  EXPECT_TRUE(buffer_->PatchChunk(1, 1, 0, nullptr, 0, false));
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"size1234-end"}));
  EXPECT_EQ(Stats().patches_succeeded(), 1u);
}

TEST_F(TraceBufferV2Test, PatchesPastTheHeldBytesAreRefusedAndNeverWritten) {
  Create(4096);
  // A 1-byte length plus the 10-byte body, so a 4-byte patch fits only at offsets up to 7.
  Copy(1, 1, 0, {"0123456789"}, kContinuesOnNext | kNeedsPatching);  // 11 bytes held
  Copy(1, 1, 1, {"after"}, kContinuesFromPrevious);
  struct Case {
    uint64_t offset;
    bool accepted;
  } cases[] = {{7, true}, {8, false}, {11, false}, {1u << 20, false}, {~0ull - 2, false}};
  for (const Case& c : cases) {
    TraceBuffer::Patch patch{c.offset, {'#', '#', '#', '#'}};
    EXPECT_EQ(buffer_->PatchChunk(1, 1, 0, &patch, 1, true), c.accepted) << c.offset;
  }
  TraceBuffer::Patch first{1, {'A', 'B', 'C', 'D'}};
  TraceBuffer::Patch bad{100, {'X', 'X', 'X', 'X'}};
  TraceBuffer::Patch both[] = {first, bad};
  EXPECT_FALSE(buffer_->PatchChunk(1, 1, 0, both, 2, false));  // first applied, flag kept
  // An unknown chunk id and an unknown writer are refused as well.
  EXPECT_FALSE(buffer_->PatchChunk(1, 1, 99, &first, 1, false));
  EXPECT_FALSE(buffer_->PatchChunk(1, 9, 0, &first, 1, false));
  // Seven: the four refused offsets, the out-of-range half of the pair, and the two unknown chunk
  // and writer calls.
  EXPECT_EQ(Stats().patches_failed(), 7u);
  EXPECT_TRUE(ReadPass(buffer_.get()).empty());
  // No patches with pending false only lifts the hold; the result shows the patch at 7 wrote body
  // bytes 6 to 9 and the one at 1 wrote bytes 0 to 3.
  EXPECT_TRUE(buffer_->PatchChunk(1, 1, 0, &first, 0, false));
  // The next record was never touched by the refused patches.
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"ABCD45####after"}));
}

TEST_F(TraceBufferV2Test, WrappingEvictsWhatTheNewRecordCovers) {
  Create(4096);
  // Records of 128 bytes; writer 2's first record (32 bytes) sits at the start.
  const std::string body(100, 'b');
  // 8 bytes plus a 1-byte length plus the 16-byte header is 25, rounded to 32.
  Copy(1, 2, 0, {"w2-first"});
  for (uint32_t id = 0; id < 31; ++id)
    Copy(1, 1, id, {body});                // up to 4000
  // 4000 + 128 passes 4096, so the record goes to offset 0, covering writer 2's record at 0 to 32
  // and the first 96 bytes of writer 1's chunk 0 at 32 to 160.
  Copy(1, 2, 1, {std::string(100, 's')});  // does not fit the last 96 bytes: wraps
  EXPECT_EQ(Stats().write_wrap_count(), 1u);
  EXPECT_EQ(Stats().chunks_overwritten(), 2u);      // writer 2's first, writer 1's chunk 0
  EXPECT_EQ(Stats().padding_bytes_written(), 32u);  // the rest of writer 1's chunk 0
  const auto packets = ReadPass(buffer_.get());
  // The 30 remaining chunks of writer 1 and writer 2's new one.
  ASSERT_EQ(packets.size(), 31u);
  EXPECT_TRUE(packets.front().previous_dropped);  // writer 1 lost chunk 0
  EXPECT_EQ(packets.back().bytes, std::string(100, 's'));
  EXPECT_TRUE(packets.back().previous_dropped);
}

TEST_F(TraceBufferV2Test, EvictingOneRecordConsumesTheOlderRecordsOfItsSequence) {
  Create(4096);
  const std::string body(100, 'b');
  // 104 bytes plus 1 length byte plus 16 is 121, rounded to 128.
  Copy(1, 1, 1, {"one-" + body});  // offset 0
  // 4 + 1 + 16 = 21, rounded to 32, so the records end at 160 and thirty more of 128 bytes reach
  // 4000.
  Copy(1, 1, 0, {"zero"});         // offset 128, older in the sequence
  for (uint32_t id = 0; id < 30; ++id)
    Copy(1, 2, id, {body});
  Copy(1, 3, 0, {body});  // wraps over offset 0: writer 1's chunk 1, and so its chunk 0
  // Evicting chunk 1 consumes writer 1's sequence from its oldest record, chunk 0 at offset 128,
  // through chunk 1, so both go: 128 + 32 bytes.
  EXPECT_EQ(Stats().chunks_overwritten(), 2u);
  EXPECT_EQ(Stats().bytes_overwritten(), 128u + 32u);
  const auto packets = ReadPass(buffer_.get());
  // Thirty packets from writer 2 and one from writer 3.
  ASSERT_EQ(packets.size(), 31u);
  for (const auto& packet : packets)
    EXPECT_NE(packet.writer_id, 1);
}

TEST_F(TraceBufferV2Test, ChunkOlderThanWhatWasConsumedIsDiscarded) {
  Create(4096);
  Copy(1, 1, 5, {"five"});
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"five"}));
  // Chunk 5 was already consumed, so chunk 4 is older and a second copy of chunk 5 is no newer:
  // both are discarded.
  Copy(1, 1, 4, {"four"});
  Copy(1, 1, 5, {"five again"});
  EXPECT_EQ(Stats().chunks_discarded(), 2u);
  Copy(1, 1, 6, {"six"});
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"six"}));
}

TEST_F(TraceBufferV2Test, IncompleteChunkEvictedThenCompletedIsNotReadTwice) {
  Create(4096);
  const std::vector<uint8_t> full = Payload({"one", "two", std::string(60, 't')});
  buffer_->CopyChunk(1, {}, 1, 0, 3, 0, false, full.data(), full.size());  // holds one, two
  for (uint32_t id = 0; id < 32; ++id)
    Copy(1, 2, id, {std::string(100, 'x')});  // wraps over writer 1's record
  // This pass returns writer 2's packets; writer 1's "one" and "two" were already consumed by
  // eviction.
  ReadPass(buffer_.get());
  // The complete copy skips the prefix eviction already consumed, so only the third fragment is
  // read.
  buffer_->CopyChunk(1, {}, 1, 0, 3, 0, true, full.data(), full.size());
  const auto packets = ReadPass(buffer_.get());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].bytes, std::string(60, 't'));
  EXPECT_EQ(packets[0].writer_id, 1);
}

TEST_F(TraceBufferV2Test, MalformedFragmentsAreCountedAndTheRestKept) {
  struct Case {
    std::vector<uint8_t> payload;
    uint16_t fragments;
    V2Strings read;
    uint64_t abi_violations;
    uint64_t writer_packet_loss;
  } cases[] = {
      {{2, 'o', 'k', 0x7F, 'a', 'b'}, 2, {"ok"}, 1, 0},  // runs past the end
      {{2, 'o', 'k', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       2,
       {"ok"},
       1,
       0},                                                       // varint over 10 bytes
      {{2, 'o', 'k', 0xFF, 0xFF, 0xFF, 0x7F}, 2, {"ok"}, 1, 1},  // dropped-fragment mark
      {{2, 'o', 'k'}, 5, {"ok"}, 1, 0},                          // fewer than claimed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    // Each case gets a fresh buffer, so every counter starts from zero.
    Create(4096);
    buffer_->CopyChunk(1, {}, 1, 0, c.fragments, 0, true, c.payload.data(), c.payload.size());
    const auto packets = ReadPass(buffer_.get());
    EXPECT_EQ(Bytes(packets), c.read);
    EXPECT_EQ(Stats().abi_violations(), c.abi_violations);
    EXPECT_EQ(Stats().writer_packet_loss(), c.writer_packet_loss);
    if (c.writer_packet_loss) {
      EXPECT_TRUE(packets[0].previous_dropped);
    }
  }
  Create(4096);
  std::vector<uint8_t> huge(5000, 0);
  // 5000 bytes cannot fit a 4096-byte buffer: counted as an ABI violation and never written.
  buffer_->CopyChunk(1, {}, 1, 0, 0, 0, false, huge.data(), huge.size());  // no room at all
  EXPECT_EQ(Stats().abi_violations(), 1u);
  EXPECT_EQ(Stats().chunks_written(), 0u);
}

TEST_F(TraceBufferV2Test, DiscardPolicyClosesTheBufferOnceItIsFull) {
  Create(4096, TraceBuffer::kDiscard);
  const std::string body(1000, 'd');
  for (uint32_t id = 0; id < 4; ++id)
    Copy(1, 1, id, {body});
  EXPECT_EQ(ReadPass(buffer_.get()).size(), 4u);  // read, and so free...
  Copy(1, 1, 4, {body});                          // ...but the ring does not wrap
  Copy(1, 1, 5, {"small"});
  // Chunk 4 needs a wrap the discard policy refuses, which closes the buffer; chunk 5 is then
  // discarded although it would fit nowhere either.
  EXPECT_EQ(Stats().chunks_discarded(), 2u);
  EXPECT_EQ(Stats().write_wrap_count(), 0u);
}

TEST_F(TraceBufferV2Test, EmptySequencesArePurgedDownToTheMostRecent) {
  Create(1 << 16);
  // Copy's first argument is the producer, so each iteration makes its own sequence, which the
  // read below empties.
  for (uint16_t writer = 1; writer <= 1200; ++writer)
    Copy(writer, 1, 0, {"p"});
  EXPECT_EQ(ReadPass(buffer_.get()).size(), 1200u);
  EXPECT_EQ(buffer_->sequence_count(), 1200u);
  // 1200 empty sequences exceed kMaxEmptySequences (1152), so this copy purges down to
  // kKeptEmptySequences (1024) plus the new one.
  Copy(2000, 1, 0, {"new"});
  EXPECT_EQ(buffer_->sequence_count(), 1025u);  // the 1024 most recent empty ones and the new one
  // The purged sequences forgot what they consumed, the kept ones did not.
  Copy(1, 1, 0, {"again"});
  Copy(1200, 1, 0, {"again"});
  EXPECT_EQ(Stats().chunks_discarded(), 1u);
}

TEST_F(TraceBufferV2Test, EvictedPacketsGoToTheProducersPatchPrograms) {
  FakeVmLog log;
  int built = 0;
  Create(4096, TraceBuffer::kOverwrite,
         [&](const uint8_t*, size_t size, uint64_t limit) -> std::unique_ptr<PatchVm> {
           ++built;
           // The limit arrives in bytes: the 64 KiB passed to AddPatchProgram.
           EXPECT_EQ(limit, 64u * 1024);
           return std::make_unique<FakePatchVm>(&log, PatchVm::kHandled, size);
         });
  const std::vector<uint8_t> program = {1, 2, 3};
  buffer_->AddPatchProgram("prog", program, 64, 3);
  buffer_->AddPatchProgram("prog", program, 64, 1);  // same program: shared
  EXPECT_EQ(built, 1);
  EXPECT_EQ(buffer_->patch_program_count(), 1u);
  // The page plus the single shared machine's MemoryUsage of 3 + 100.
  EXPECT_EQ(buffer_->MemoryFootprint(), 4096u + 3 + 100);

  Copy(1, 1, 0, {"a", "b"});  // producer 1 has the program
  Copy(2, 1, 0, {"c"});       // producer 2 does not
  // Thirty-two 128-byte records wrap over the records of producers 1 and 2; eviction hands only
  // producer 1's packets to the program.
  for (uint32_t id = 0; id < 32; ++id)
    Copy(5, 1, id, {std::string(100, 'x')});
  EXPECT_EQ(log.packets, (V2Strings{"a", "b"}));

  std::unique_ptr<TraceBuffer> clone = buffer_->CloneForReading();
  ASSERT_TRUE(clone);
  // Cloning for reading cloned the one registered machine once.
  EXPECT_EQ(log.clones, 1);
}

TEST_F(TraceBufferV2Test, WithoutAMachineFactoryTheBufferBuildsItsOwnMachines) {
  Create(4096);
  const std::vector<uint8_t> empty_program;
  // Even an empty program is registered when the buffer builds its own machines.
  buffer_->AddPatchProgram("prog", empty_program, 64, 1);
  EXPECT_EQ(buffer_->patch_program_count(), 1u);
}

TEST_F(TraceBufferV2Test, AMachineThatCannotBeBuiltAddsNoProgramAndSaysSo) {
  Create(4096, TraceBuffer::kOverwrite,
         [](const uint8_t*, size_t, uint64_t) { return std::unique_ptr<PatchVm>(); });
  ::testing::internal::CaptureStderr();
  buffer_->AddPatchProgram("prog", {1, 2, 3}, 64, 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(buffer_->patch_program_count(), 0u);
  EXPECT_NE(std::string::npos, log.find("Failed to allocate Quorvex")) << log;
}

TEST_F(TraceBufferV2Test, CloneReadsTheUnreadDataWithFreshReadCounters) {
  Create(4096);
  Copy(1, 1, 0, {"a", "b"});
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"a", "b"}));
  Copy(1, 1, 1, {"c"});
  std::unique_ptr<TraceBuffer> clone = buffer_->CloneForReading();
  ASSERT_TRUE(clone);
  // Read counters restart in the clone while chunks_written carries over as 2; reading the clone
  // leaves the original's "c" unread.
  EXPECT_EQ(clone->Stats().chunks_read(), 0u);
  EXPECT_EQ(clone->Stats().chunks_written(), 2u);
  EXPECT_EQ(Bytes(ReadPass(clone.get())), (V2Strings{"c"}));
  EXPECT_EQ(Bytes(ReadPass(buffer_.get())), (V2Strings{"c"}));
}

}  // namespace
}  // namespace lumetra
