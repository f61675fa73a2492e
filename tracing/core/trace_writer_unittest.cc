/*
 * Drives writers made by an arbiter over paged memory and checks what a fake producer endpoint
 * records: the chunks it is sent, the patches and the commit requests. Commits are posted to a
 * manual task runner, so they reach the endpoint only when a test calls RunUntilIdle. Expected
 * packets are built by writing the same content into heap-buffered messages and comparing both
 * sides after Canonical. The stall tests swap in a clock that records sleeps instead of taking
 * them, so the arbiter's wait loops finish at once.
 */
#include "tracing/core/trace_writer.h"

#include <windows.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/base/paged_memory.h"
#include "tracing/base/time.h"
#include "tracing/core/shared_memory_arbiter.h"
#include "tracing/core/test/fake_producer.h"
#include "tracing/encoding/proto_decoder.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {
namespace {

using testing_support::FakeProducerEndpoint;
using testing_support::ManualTaskRunner;
using Policy = BufferExhaustedPolicy;

// The bytes a writer puts first in its first packet (field 87 = 1) and in the first packet after
// a drop (field 42 = 1).
const std::string kFirstPacketMarker("\xB8\x05\x01", 3);
// Used in DroppingWritersMarkTheLoss, where it is the only marker on the first packet a dropping
// writer keeps.
const std::string kDropMarker("\xD0\x02\x01", 3);

// One packet's content: a few fields, some nested, described so that the same bytes can be
// produced by the heap-buffered writer for comparison.
struct PacketSpec {
  // Field id of the leading varint; tests give it different values so packets differ beyond their
  // payload.
  uint32_t id = 1;
  std::string payload;
  int nested_depth = 0;
};

// Writes a varint holding the payload size, then opens nested_depth nested messages and puts the
// payload as field 9 at the innermost level.
void WritePacket(const PacketSpec& spec, ProtoMessage* packet) {
  packet->AppendVarInt(spec.id, uint64_t{spec.payload.size()});
  ProtoMessage* level = packet;
  // Level d opens field 2 + d, so the deepest spec used (depth 3) nests fields 2, 3 and 4, the
  // same range Canonical reads as nested.
  for (int d = 0; d < spec.nested_depth; ++d)
    level = level->BeginNestedMessage(2 + d);
  level->AppendString(9, spec.payload);
}

// Re-encodes |bytes| with minimal lengths, reading fields 2 to 4 as nested messages: a packet
// whose nested message crossed a chunk boundary keeps a 4-byte length, which is the same
// message in other bytes.
std::string Canonical(const std::string& bytes) {
  HeapBufferedProtoMessage out;
  ProtoDecoder decoder(bytes);
  // Walks the top-level fields in order; an invalid field ends the loop at the end of the bytes.
  for (Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField()) {
    // Type 2 is the length-delimited wire type. Only fields 2 to 4 are recursed into; strings such
    // as field 9, and varints with ids 2 to 4, are copied as they are.
    if (f.type() == 2 && f.id() >= 2 && f.id() <= 4) {
      // The nested contents are canonicalized first, and BeginNestedMessage on the heap buffer
      // gives the length its minimal size when serialized.
      out->BeginNestedMessage(f.id())->AppendRawBytes(Canonical(f.as_std_string()));
    } else {
      std::string encoded;
      f.AppendEncoded(&encoded);
      out->AppendRawBytes(encoded);
    }
  }
  return out.SerializeAsString();
}

std::vector<std::string> CanonicalAll(const std::vector<std::string>& packets) {
  std::vector<std::string> out;
  for (const std::string& packet : packets)
    out.push_back(Canonical(packet));
  return out;
}

// Only a writer's first packet gets the first-packet marker, because the writer adds field 87 only
// once per sequence.
std::string Expected(const PacketSpec& spec, bool first) {
  HeapBufferedProtoMessage message;
  WritePacket(spec, message.get());
  return (first ? kFirstPacketMarker : "") + message.SerializeAsString();
}

class TraceWriterTest : public ::testing::Test {
 protected:
  // Writers are destroyed and the runner drained while the old arbiter still exists, since writers
  // and their posted tasks point at it. With bound false, the arbiter gets neither the endpoint
  // nor the runner, which StartupWritersBindToTheirReservationOrAreAborted needs.
  void Init(size_t pages, size_t page_size = 4096,
            SharedMemoryABI::ShmemMode mode = SharedMemoryABI::ShmemMode::kDefault,
            bool bound = true) {
    writers_.clear();
    runner_.RunUntilIdle();
    arbiter_.reset();
    memory_ = PagedMemory::Allocate(pages * page_size, 0);
    endpoint_ = std::make_unique<FakeProducerEndpoint>();
    arbiter_ = std::make_unique<SharedMemoryArbiterImpl>(
        memory_.Get(), pages * page_size, mode, page_size, bound ? endpoint_.get() : nullptr,
        bound ? &runner_ : nullptr);
    endpoint_->set_abi(arbiter_->shmem_abi_for_testing());
  }

  void TearDown() override {
    writers_.clear();
    runner_.RunUntilIdle();
  }

  // Writers are owned by writers_, so TearDown destroys them before draining the runner.
  TraceWriter* NewWriter(uint16_t buffer = 1, Policy policy = Policy::kDrop) {
    writers_.push_back(arbiter_->CreateTraceWriter(buffer, policy));
    return writers_.back().get();
  }

  ManualTaskRunner runner_;
  PagedMemory memory_;
  std::unique_ptr<FakeProducerEndpoint> endpoint_;
  std::unique_ptr<SharedMemoryArbiterImpl> arbiter_;
  std::vector<std::unique_ptr<TraceWriter>> writers_;
};

// The packet body is 3 + 2 + (body - 5) bytes, so for body 126 the string holds 121 bytes and the
// whole packet is 126. At 126 the first payload byte is a one-byte size of 126. At 127 the size
// field keeps its padded 4-byte form.
TEST_F(TraceWriterTest, SizeFieldsAreCompactedUpTo126Bytes) {
  for (size_t body : {126u, 127u}) {
    Init(4);
    TraceWriter* writer = NewWriter();
    PacketHandle packet = writer->BeginPacket();
    // Field 87 (3 bytes) + tag and one-byte length (2 bytes) + the bytes.
    packet->AppendString(1, std::string(body - 5, 'q'));
    packet.Finish();
    writer->Flush();
    runner_.RunUntilIdle();
    ASSERT_FALSE(endpoint_->chunks.empty()) << body;
    const std::string& payload = endpoint_->chunks[0].payload;
    if (body == 126) {
      EXPECT_EQ(126, static_cast<uint8_t>(payload[0]));
    } else {
      EXPECT_EQ(std::string("\xFF\x80\x80\x00", 4), payload.substr(0, 4));
    }
    writers_.clear();
  }
}

// Runs once with patches sent through the commit and once with direct patching enabled on the
// arbiter.
TEST_F(TraceWriterTest, PacketsOfEverySizeReadBackWholeAndInOrder) {
  for (bool direct_patching : {false, true}) {
    Init(8);
    if (direct_patching) {
      arbiter_->MarkDirectPatchingSupported();
      ASSERT_TRUE(arbiter_->EnableDirectPatchingIfAllowed());
    }
    TraceWriter* writer = NewWriter(1, Policy::kStall);
    std::mt19937 random(5);
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
      PacketSpec spec;
      spec.id = 1 + random() % 20;
      // Every tenth packet may reach 12000 bytes, more than a 4096-byte page, so some packets are
      // written as fragments across chunks.
      spec.payload = std::string(random() % (i % 10 == 0 ? 12000 : 300), 'a' + i % 26);
      spec.nested_depth = static_cast<int>(random() % 4);
      PacketHandle packet = writer->BeginPacket();
      WritePacket(spec, packet.message);
      packet.Finish();
      expected.push_back(Expected(spec, i == 0));
      if (i % 7 == 0)
        runner_.RunUntilIdle();  // commits go out while the writer works
    }
    writer->Flush();
    runner_.RunUntilIdle();
    const auto packets = endpoint_->Packets();
    // One writer, so the endpoint groups every packet under a single writer id.
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(CanonicalAll(expected), CanonicalAll(packets.begin()->second))
        << "direct patching " << direct_patching;
    // Without direct patching there must be patches in the commits; with it, the patch list may be
    // empty or not.
    EXPECT_FALSE(endpoint_->patches.empty() && !direct_patching);
    writers_.clear();
  }
}

// 9000 bytes in 4096-byte pages cannot fit in two chunks, so the packet fills one chunk, the whole
// of the next, and ends in a third.
TEST_F(TraceWriterTest, PacketSpanningThreeChunksCarriesTheContinuationFlags) {
  Init(8);
  TraceWriter* writer = NewWriter();
  PacketHandle packet = writer->BeginPacket();
  packet->AppendString(1, std::string(9000, 'z'));
  packet.Finish();
  writer->Flush();
  runner_.RunUntilIdle();
  ASSERT_EQ(3u, endpoint_->chunks.size());
  // The packet count sits in the low 10 bits, masked with 0x3FF elsewhere; shifting by 10 leaves
  // the flag bits.
  const uint16_t flags[3] = {static_cast<uint16_t>(endpoint_->chunks[0].packets >> 10),
                             static_cast<uint16_t>(endpoint_->chunks[1].packets >> 10),
                             static_cast<uint16_t>(endpoint_->chunks[2].packets >> 10)};
  EXPECT_EQ(SharedMemoryABI::kLastPacketContinuesOnNextChunk, flags[0]);
  EXPECT_EQ(SharedMemoryABI::kFirstPacketContinuesFromPrevChunk |
                SharedMemoryABI::kLastPacketContinuesOnNextChunk,
            flags[1]);
  // Masking with 3 keeps only the two continuation flags and ignores any other flag set on the
  // last chunk.
  EXPECT_EQ(SharedMemoryABI::kFirstPacketContinuesFromPrevChunk, flags[2] & 3);
  // The third chunk started with the continued fragment counted (1); finishing the packet counts
  // the next one already, honoured by an empty fragment when the chunk went back.
  EXPECT_EQ(2, endpoint_->chunks[2].packets & 0x3FF);
  // Earlier fragments carry 4-byte sizes.
  EXPECT_GE(static_cast<uint8_t>(endpoint_->chunks[0].payload[0]), 0x80);
  EXPECT_GE(static_cast<uint8_t>(endpoint_->chunks[1].payload[0]), 0x80);
}

// A nested message of 6000 bytes starts in the first chunk and ends in the second. Its length is
// only known after the first chunk is handed over, so the chunk is marked as needing a patch.
TEST_F(TraceWriterTest, NestedLengthsLeftInAnEarlierChunkArriveAsPatches) {
  Init(8);
  TraceWriter* writer = NewWriter();
  PacketHandle packet = writer->BeginPacket();
  ProtoMessage* nested = packet->BeginNestedMessage(5);
  nested->AppendString(1, std::string(6000, 'n'));
  packet.Finish();
  writer->Flush();
  runner_.RunUntilIdle();
  ASSERT_GE(endpoint_->chunks.size(), 2u);
  EXPECT_TRUE((endpoint_->chunks[0].packets >> 10) & SharedMemoryABI::kChunkNeedsPatching);
  // The nested length in the first chunk stayed zero; the patch carries it.
  ASSERT_EQ(1u, endpoint_->patches.size());
  const auto& patch = endpoint_->patches[0];
  // The patch offset indexes the chunk payload, where the 4 bytes are still zero as written.
  EXPECT_EQ(std::string(4, '\0'), endpoint_->chunks[0].payload.substr(patch.offset, 4));
  EXPECT_EQ(4u, patch.data.size());
  PacketSpec spec;
  HeapBufferedProtoMessage reference;
  reference->BeginNestedMessage(5)->AppendString(1, std::string(6000, 'n'));
  EXPECT_EQ(Canonical(kFirstPacketMarker + reference.SerializeAsString()),
            Canonical(endpoint_->Packets().begin()->second.at(0)));
  // The commit that carried the patch reads back with the host's protoc.
  std::string text;
  // Only commits that carry patches are checked. Each is decoded by an independent decoder, which
  // must find fields 2 and 4 as submessages.
  for (const CommitDataRequest& request : endpoint_->requests) {
    if (request.chunks_to_patch_size() == 0)
      continue;
    ASSERT_TRUE(::testing_support::RunProtoc("--decode_raw", request.SerializeAsString(), &text))
        << text;
    EXPECT_NE(std::string::npos, text.find("2 {")) << text;
    EXPECT_NE(std::string::npos, text.find("4 {")) << text;
  }
}

// kMaxPacketsPerChunk is 1022, and 1100 empty packets are more than one chunk may count. The upper
// bound of 1023 allows for the count that finishing a packet adds ahead of the next one.
TEST_F(TraceWriterTest, A1022ndPacketMovesOnToANewChunk) {
  Init(4);
  TraceWriter* writer = NewWriter();
  for (int i = 0; i < 1100; ++i)
    writer->BeginPacket().Finish();
  writer->Flush();
  runner_.RunUntilIdle();
  ASSERT_GE(endpoint_->chunks.size(), 2u);
  EXPECT_LE(endpoint_->chunks[0].packets & 0x3FF, 1023);
  EXPECT_GE(endpoint_->chunks[0].packets & 0x3FF, 1022);
}

TEST_F(TraceWriterTest, PacketEndingAtTheChunkEndReturnsTheChunkAtOnce) {
  Init(4);
  TraceWriter* writer = NewWriter();
  PacketHandle packet = writer->BeginPacket();
  // 4-byte size + field 87 (3) + tag (1) + two-byte length (2) + 4078 = 4088, the whole payload.
  packet->AppendString(1, std::string(4078, 'e'));
  packet.Finish();
  // Handed over before any flush: a commit is pending.
  runner_.RunUntilIdle();
  ASSERT_EQ(1u, endpoint_->chunks.size());
  // The count is exactly 1, so the next packet was not counted in this chunk.
  EXPECT_EQ(1, endpoint_->chunks[0].packets & 0x3FF);
}

TEST_F(TraceWriterTest, DroppingWritersMarkTheLoss) {
  // One page, so the holder's first packet takes the only chunk and the second writer finds none.
  Init(1);
  TraceWriter* holder = NewWriter();
  holder->BeginPacket().Finish();  // holds the only chunk
  // The cast gives access to is_dropping_for_testing; it relies on the arbiter returning a
  // TraceWriterImpl while writer ids remain.
  TraceWriterImpl* dropper = static_cast<TraceWriterImpl*>(NewWriter());
  // Dropped data fills a scratch area; only once it is full does the writer try for a chunk
  // again at its next packet.
  PacketHandle lost = dropper->BeginPacket();
  lost->AppendString(1, std::string(2000, 'l'));
  lost.Finish();
  EXPECT_TRUE(dropper->is_dropping_for_testing());
  // The lost packet is counted once, however many bytes of it went to scratch.
  EXPECT_EQ(1u, dropper->DropCount());
  holder->Flush();
  runner_.RunUntilIdle();  // the service frees the chunk
  PacketHandle kept = dropper->BeginPacket();
  kept->AppendString(1, "kept");
  kept.Finish();
  dropper->Flush();
  runner_.RunUntilIdle();
  const auto packets = endpoint_->Packets();
  const auto& dropper_packets = packets.at(dropper->WriterId());
  ASSERT_EQ(1u, dropper_packets.size());
  // The packet that follows the loss carries the drop marker but no first-packet marker, even
  // though it is the writer's first packet to arrive.
  EXPECT_EQ(kDropMarker + std::string("\x0A\x04kept", 6), dropper_packets[0]);
}

// Counters read zero at a frequency of 1000, and each sleep is only appended to slept, so a stall
// loop costs no time and its waits can be inspected.
class InstantSleepClock : public ClockApi {
 public:
  int64_t QueryPerformanceCounter() override { return 0; }
  int64_t QueryPerformanceFrequency() override { return 1000; }
  std::optional<uint64_t> QueryThreadCycleTime() override { return std::nullopt; }
  uint64_t ReadTsc() override { return 0; }
  std::string LocalUtcOffsetText() override { return ""; }
  void SleepMilliseconds(uint32_t ms) override { slept.push_back(ms); }
  std::vector<uint32_t> slept;
};

// A single 4096-byte page gives one chunk. Taking it with kDrop first leaves the later request
// nothing to find.
void StallOnAFullBuffer(Policy policy, std::vector<uint32_t>* slept) {
  InstantSleepClock clock;
  ScopedClockApiForTesting scoped(&clock);
  PagedMemory memory = PagedMemory::Allocate(4096, 0);
  ManualTaskRunner runner;
  FakeProducerEndpoint endpoint;
  SharedMemoryArbiterImpl arbiter(memory.Get(), 4096, SharedMemoryABI::ShmemMode::kDefault, 4096,
                                  &endpoint, &runner);
  endpoint.set_abi(arbiter.shmem_abi_for_testing());
  SharedMemoryABI::Chunk held = arbiter.AcquireNewChunk({}, Policy::kDrop);
  ASSERT_TRUE(held.is_valid());
  // Stalls happen off the producer's thread here.
  std::thread other([&] {
    SharedMemoryABI::Chunk none = arbiter.AcquireNewChunk({}, policy);
    // kStallThenDrop gives up without a chunk; kStall aborts inside the call, which the death test
    // expects.
    EXPECT_FALSE(none.is_valid());
  });
  other.join();
  *slept = clock.slept;
}

TEST(ArbiterStallTest, StallThenDropGivesUpAfter300ScansWithGrowingSleeps) {
  std::vector<uint32_t> slept;
  StallOnAFullBuffer(Policy::kStallThenDrop, &slept);
  // 300 scans with a sleep between each pair give 299 sleeps.
  ASSERT_EQ(299u, slept.size());
  // 0, 8, 72, 584, 4680, 37448 us, then 100 ms, rounded up to whole milliseconds.
  const std::vector<uint32_t> first = {0, 1, 1, 1, 5, 38, 100, 100};
  EXPECT_EQ(first, std::vector<uint32_t>(slept.begin(), slept.begin() + 8));
}

TEST(ArbiterStallDeathTest, StallingForeverIsFatalWithTheChunkCounts) {
  std::vector<uint32_t> slept;
  // The message reports the arbiter's chunk and page counts at the time it gave up, with the
  // single chunk held by StallOnAFullBuffer. Parentheses are escaped because the pattern is a
  // regex.
  EXPECT_DEATH(StallOnAFullBuffer(Policy::kStall, &slept),
               "Shared memory buffer max stall count exceeded; possible deadlock free=0 bw=1 "
               "br=0 comp=0 pages_free=0 pages_err=0 \\(errno: ");
}

// An arbiter with no endpoint and no runner has never been bound. A stalling request after the
// only chunk is taken trips the check, while the first kDrop request does not.
void StallOnAnUnboundArbiter() {
  PagedMemory memory = PagedMemory::Allocate(4096, 0);
  SharedMemoryArbiterImpl arbiter(memory.Get(), 4096, SharedMemoryABI::ShmemMode::kDefault, 4096,
                                  nullptr, nullptr);
  SharedMemoryABI::Chunk held = arbiter.AcquireNewChunk({}, Policy::kDrop);
  if (held.is_valid())
    arbiter.AcquireNewChunk({}, Policy::kStallThenDrop);
}

TEST(ArbiterStallDeathTest, StallingOnAnArbiterThatWasNotAlwaysBoundIsFatal) {
  EXPECT_DEATH(StallOnAnUnboundArbiter(), "LUMETRA_CHECK\\(was_always_bound_\\)");
}

TEST_F(TraceWriterTest, DropWritersNeverSleep) {
  InstantSleepClock clock;
  ScopedClockApiForTesting scoped(&clock);
  Init(1);
  SharedMemoryABI::Chunk held = arbiter_->AcquireNewChunk({}, Policy::kDrop);
  // The full buffer returns an invalid chunk without recording any sleep.
  EXPECT_FALSE(arbiter_->AcquireNewChunk({}, Policy::kDrop).is_valid());
  EXPECT_TRUE(clock.slept.empty());
  PatchList no_patches;
  // The held chunk is handed back with an empty patch list before teardown.
  arbiter_->HandOverCompletedChunk(std::move(held), 1, &no_patches);
}

TEST_F(TraceWriterTest, WriterIdsRunOutIntoNullWriters) {
  Init(2);
  std::vector<std::unique_ptr<TraceWriter>> writers;
  // Uses up every writer id on one arbiter; these writers are kept apart from writers_.
  for (uint32_t i = 0; i < SharedMemoryArbiterImpl::kMaxWriterId; ++i)
    writers.push_back(arbiter_->CreateTraceWriter(1, Policy::kDrop));
  // With no id left, the arbiter returns a NullTraceWriter, which reports id 0.
  std::unique_ptr<TraceWriter> null_writer = arbiter_->CreateTraceWriter(1, Policy::kDrop);
  EXPECT_EQ(0u, null_writer->WriterId());
  bool flushed = false;
  // The 10000 bytes go into the null writer's own buffer and are discarded.
  null_writer->BeginPacket()->AppendString(1, std::string(10000, 'x'));
  null_writer->FinalizeCurrentPacket();
  null_writer->Flush([&flushed] { flushed = true; });
  // The null writer runs the flush callback at once, without any commit.
  EXPECT_TRUE(flushed);
  // Shutdown fails while any real writer is alive. It succeeds once all are destroyed and their
  // tasks have run.
  EXPECT_FALSE(arbiter_->TryShutdown());
  writers.clear();
  null_writer.reset();
  runner_.RunUntilIdle();
  EXPECT_TRUE(arbiter_->TryShutdown());
  // After shutdown every new writer is a null writer.
  EXPECT_EQ(0u, arbiter_->CreateTraceWriter(1, Policy::kDrop)->WriterId());
}

TEST_F(TraceWriterTest, CommitsWaitForTheBatchingPeriodUnlessPatchesOrHalfTheBufferArePending) {
  Init(8);
  arbiter_->SetCommitBatchingPeriod(100);
  TraceWriter* writer = NewWriter();
  runner_.RunUntilIdle();  // registration
  PacketHandle packet = writer->BeginPacket();
  // 5000 bytes exceed one chunk, so a chunk is handed over mid-packet and its commit is posted
  // with the 100 ms batching delay.
  packet->AppendString(1, std::string(5000, 'p'));  // hands one chunk over
  EXPECT_EQ((std::vector<uint32_t>{100}), runner_.PendingDelays());
  packet.Finish();
  writer->Flush();
  runner_.RunUntilIdle();
  // Half the buffer handed over at once: an immediate flush.
  PacketHandle big = writer->BeginPacket();
  // 6 * 4096 = 24576 bytes of an 8-page buffer (32768) is more than half handed over, so a commit
  // with no delay is posted.
  big->AppendString(1, std::string(6 * 4096, 'b'));
  big.Finish();
  const std::vector<uint32_t> delays = runner_.PendingDelays();
  EXPECT_NE(delays.end(), std::find(delays.begin(), delays.end(), 0u));
}

TEST_F(TraceWriterTest, FlushesWithoutDataSendOnlyForACallback) {
  Init(2);
  // With nothing pending and no callback, no request is sent.
  arbiter_->FlushPendingCommitDataRequests(nullptr);
  EXPECT_TRUE(endpoint_->requests.empty());
  bool done = false;
  // A callback forces one request, empty here, and is run after it is sent.
  arbiter_->FlushPendingCommitDataRequests([&done] { done = true; });
  ASSERT_EQ(1u, endpoint_->requests.size());
  EXPECT_TRUE(done);
  EXPECT_EQ(CommitDataRequest(), endpoint_->requests[0]);
}

TEST_F(TraceWriterTest, FlushIdsOnlyGrowWhilePending) {
  Init(2);
  // While a request is pending, a lower flush id does not replace a higher one, so 5 is kept over
  // 3.
  arbiter_->NotifyFlushComplete(5);
  arbiter_->NotifyFlushComplete(3);
  runner_.RunUntilIdle();
  ASSERT_EQ(1u, endpoint_->requests.size());
  EXPECT_EQ(5u, endpoint_->requests[0].flush_request_id());
}

TEST_F(TraceWriterTest, EmulatedCommitsAreSplitUnder130560Bytes) {
  // Shared memory emulation with 64 KiB pages copies chunk data into the commit itself, so a
  // commit is limited in size.
  Init(4, 65536, SharedMemoryABI::ShmemMode::kShmemEmulation);
  TraceWriter* writer = NewWriter();
  runner_.RunUntilIdle();
  PacketHandle packet = writer->BeginPacket();
  packet->AppendString(1, std::string(3 * 65000, 'm'));
  packet.Finish();
  // The flush id is pending while the large commit is split; it must appear in exactly one of the
  // pieces.
  arbiter_->NotifyFlushComplete(9);
  writer->Flush();
  runner_.RunUntilIdle();
  ASSERT_GE(endpoint_->requests.size(), 3u);
  size_t with_flush_id = 0;
  for (const CommitDataRequest& request : endpoint_->requests) {
    size_t bytes = 0;
    for (const ChunkToMove& move : request.chunks_to_move())
      bytes += move.data().size();
    EXPECT_LT(bytes, SharedMemoryArbiterImpl::kMaxCommitDataRequestBytes);
    with_flush_id += request.has_flush_request_id();
  }
  EXPECT_EQ(1u, with_flush_id);
  // 195000 bytes need a tag byte and a 3-byte length, the 4 subtracted after the first-packet
  // marker.
  EXPECT_EQ(std::string(3 * 65000, 'm').size() + 0,
            endpoint_->Packets().begin()->second.at(0).size() - kFirstPacketMarker.size() - 4);
}

TEST_F(TraceWriterTest, StartupWritersBindToTheirReservationOrAreAborted) {
  // The arbiter starts unbound, so reserved writers write with their target buffer not yet known.
  Init(8, 4096, SharedMemoryABI::ShmemMode::kDefault, /*bound=*/false);
  std::unique_ptr<TraceWriter> startup = arbiter_->CreateReservedTraceWriter(1);
  std::unique_ptr<TraceWriter> aborted = arbiter_->CreateReservedTraceWriter(2);
  startup->BeginPacket()->AppendString(1, "early");
  startup->FinalizeCurrentPacket();
  bool flushed = false;
  startup->Flush([&flushed] { flushed = true; });
  aborted->BeginPacket()->AppendString(1, "dropped");
  aborted->FinalizeCurrentPacket();
  aborted->Flush();
  // The flush callback waits until the writer's reservation is bound and its data committed.
  EXPECT_FALSE(flushed);
  arbiter_->AttachProducerEndpoint(endpoint_.get(), &runner_);
  // Attaching the endpoint is not enough: every reservation must still be bound or aborted.
  EXPECT_FALSE(arbiter_->fully_bound_for_testing());
  arbiter_->BindReservationToTargetBuffer(1, 7);
  // Binding reservation 1 registers the startup writer with target buffer 7.
  EXPECT_EQ(7u, endpoint_->registered.at(startup->WriterId()));
  arbiter_->AbortStartupTracingForReservation(2);
  EXPECT_TRUE(arbiter_->fully_bound_for_testing());
  runner_.RunUntilIdle();
  EXPECT_TRUE(flushed);
  // The aborted writer is never registered, and any chunks it wrote reach the service with target
  // buffer 0.
  EXPECT_EQ(0u, endpoint_->registered.count(aborted->WriterId()));
  for (const auto& chunk : endpoint_->chunks) {
    if (chunk.writer_id == startup->WriterId()) {
      EXPECT_EQ(7u, chunk.target_buffer);
    }
    if (chunk.writer_id == aborted->WriterId()) {
      EXPECT_EQ(0u, chunk.target_buffer);
    }
  }
}

// Several writer threads write while the producer's thread commits and the service reads: every
// packet of every writer arrives once, whole and in order.
TEST_F(TraceWriterTest, ConcurrentWritersLoseAndDuplicateNothing) {
  Init(8);
  constexpr int kThreads = 4;
  constexpr int kPackets = 150;
  std::vector<TraceWriter*> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.push_back(NewWriter(1, Policy::kStall));
  std::vector<std::vector<std::string>> expected(kThreads);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kPackets; ++i) {
        PacketSpec spec;
        spec.id = 1 + t;
        spec.payload = std::string(random() % 3000, static_cast<char>('a' + t));
        spec.nested_depth = static_cast<int>(random() % 3);
        PacketHandle packet = writers[t]->BeginPacket();
        WritePacket(spec, packet.message);
        packet.Finish();
        expected[t].push_back(Expected(spec, i == 0));
      }
      writers[t]->Flush();
      ++finished;
    });
  }
  // The main thread runs the posted commits while the writers work, freeing chunks that stalled
  // writers are waiting for.
  while (finished < kThreads) {
    runner_.RunUntilIdle();
    Sleep(1);
  }
  for (auto& thread : threads)
    thread.join();
  // Runs the tasks posted by the final flushes after every thread has joined.
  runner_.RunUntilIdle();
  const auto packets = endpoint_->Packets();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(CanonicalAll(expected[t]), CanonicalAll(packets.at(writers[t]->WriterId())))
        << "writer " << t;
  // No chunk the endpoint received failed to parse.
  EXPECT_EQ(0, endpoint_->unreadable_chunks);
}

}  // namespace
}  // namespace lumetra
