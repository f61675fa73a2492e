// The statistics snapshot a consumer asks for: the service's and the session's counters, each
// buffer's counters and the per-writer payload histograms, after real producer traffic.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/trace_writer_base.h"
#include "tracing/core/trace_writer.h"
#include "tracing/service/test/traffic_fixture.h"

namespace lumetra {
namespace {

using testing::KeepingConsumer;
using testing::MakeConfig;

class TraceStatsTest : public testing::TrafficTest {
 protected:
  // The statistics answer |endpoint| gets now.
  TraceStats Stats(ConsumerEndpointImpl* endpoint, KeepingConsumer* client) {
    // The request is answered through tasks on runner_, so the reply only shows up in
    // client->stats after RunUntilIdle has drained them.
    endpoint->GetTraceStats();
    runner_.RunUntilIdle();
    // If no answer arrived, the expectation fails and a default TraceStats is returned instead of
    // reading back() of an empty vector, so the calling test can go on.
    EXPECT_FALSE(client->stats.empty());
    return client->stats.empty() ? TraceStats() : client->stats.back();
  }
  // Adds the histogram bucket counts with plain uint64_t arithmetic; the tests compare this total
  // against the buffer's chunks_written.
  static uint64_t Sum(const std::vector<uint64_t>& values) {
    uint64_t total = 0;
    for (uint64_t value : values)
      total += value;
    return total;
  }
};

TEST_F(TraceStatsTest, CountersFollowProducerTrafficAndFlushes) {
  ProducerEndpointImpl* producer = ConnectInProcessProducer("prod");
  testing::RecordingProducer& producer_client = producer_clients_.back();
  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* consumer = ConnectConsumer(&client);
  // Buffer 0 takes the data source; buffer 1 stays empty. Version-2 buffers fill their writer
  // histograms as chunks arrive.
  TraceConfig config = MakeConfig(2, 64, {"ds"});
  for (BufferSpec& spec : *config.mutable_buffers())
    spec.set_buffer_kind(TraceBuffer::kV2);
  ASSERT_TRUE(Enable(consumer, config).ok());

  // Nothing written yet: every counter is present, the buffers are listed, no writer entries.
  TraceStats empty = Stats(consumer, &client);
  // stats_answers holds one success flag per answer; with an enabled session it is true even
  // before any traffic, unlike the sessionless case at the end of this file.
  EXPECT_TRUE(client.stats_answers.back());
  // These check presence, not value: zero counters are still sent. filter_stats stays absent
  // because the session has no packet filter.
  EXPECT_TRUE(empty.has_invalid_packets());
  EXPECT_TRUE(empty.has_chunks_discarded());
  EXPECT_TRUE(empty.has_final_flush_outcome());
  EXPECT_FALSE(empty.has_filter_stats());
  // Both configured buffers are listed even though neither holds data yet. The histogram bounds
  // are also absent while no writer has an entry.
  EXPECT_EQ(empty.buffer_stats_size(), 2);
  EXPECT_EQ(empty.writer_stats_size(), 0);
  EXPECT_EQ(empty.chunk_payload_histogram_def_size(), 0);

  std::unique_ptr<TraceWriterBase> writer = WriterFor(producer, &producer_client);
  WritePackets(writer.get(), {"one", "two", "three"});
  bool flushed = false;
  // flushed is set from the callback only, and only to the success flag, so it stays false if the
  // flush fails or never completes.
  consumer->Flush(
      0, [&](bool ok) { flushed = ok; }, 0);
  // The recording producer does not acknowledge flushes by itself. Until this answers them, the
  // flush callback does not run.
  AnswerFlushes(producer, &producer_client);
  ASSERT_TRUE(flushed);

  const TraceStats stats = Stats(consumer, &client);
  EXPECT_EQ(stats.producers_connected(), 1u);
  // The test expects the count of producers seen to equal the id handed to this one producer.
  EXPECT_EQ(stats.producers_seen(), producer->id());
  EXPECT_EQ(stats.data_sources_registered(), 1u);
  EXPECT_EQ(stats.data_sources_seen(), 1u);
  EXPECT_EQ(stats.tracing_sessions(), 1u);
  EXPECT_EQ(stats.total_buffers(), 2u);
  // The single Flush above counts once as requested and once as succeeded. The session is still
  // running, so its final flush outcome is still 0.
  EXPECT_EQ(stats.flushes_requested(), 1u);
  EXPECT_EQ(stats.flushes_succeeded(), 1u);
  EXPECT_EQ(stats.flushes_failed(), 0u);
  EXPECT_EQ(stats.final_flush_outcome(), 0);
  ASSERT_EQ(stats.buffer_stats_size(), 2);
  const TraceBufferStats& used = stats.buffer_stats()[0];
  // MakeConfig's size is in KiB: 64 gives 64 × 1024 = 65536 bytes.
  EXPECT_EQ(used.buffer_size(), 64u * 1024);
  // Three short packets can share one chunk, so only a lower bound is checked.
  EXPECT_GE(used.chunks_written(), 1u);
  EXPECT_GT(used.bytes_written(), 0u);
  // Buffer 1 has no data source writing into it, so it takes no chunks.
  EXPECT_EQ(stats.buffer_stats()[1].chunks_written(), 0u);

  // One writer: its histogram counts every chunk the buffer took, under the sequence id the
  // session gives (machine 0, producer, writer).
  ASSERT_EQ(stats.chunk_payload_histogram_def(),
            (std::vector<uint64_t>{8, 32, 128, 512, 1024, 2048, 4096, 8192, 12288, 16384}));
  ASSERT_EQ(stats.writer_stats_size(), 1);
  const TraceWriterStats& entry = stats.writer_stats()[0];
  EXPECT_EQ(entry.buffer(), 0u);
  // Ten bounds give eleven buckets, the last one for payloads above 16384.
  EXPECT_EQ(entry.chunk_payload_histogram_counts().size(), 11u);
  EXPECT_EQ(entry.chunk_payload_histogram_sum().size(), 11u);
  // Each chunk the buffer takes lands in exactly one bucket, so the bucket counts add up to
  // chunks_written. For example, a single chunk gives one bucket holding 1 and ten holding 0.
  EXPECT_EQ(Sum(entry.chunk_payload_histogram_counts()), used.chunks_written());
  EXPECT_EQ(entry.sequence_id(), 2u);
  // WriterFor hands back a TraceWriterBase; it is cast to TraceWriter to read the writer id that
  // the session keys the sequence on.
  const uint16_t writer_id = static_cast<TraceWriter*>(writer.get())->WriterId();
  EXPECT_EQ(entry.sequence_id(),
            SessionOf(consumer)->GetPacketSequenceId(0, producer->id(), writer_id));
  EXPECT_EQ(entry.sequence_id(), 2u);  // the first writer sequence of the session
}

TEST_F(TraceStatsTest, OverwrittenChunksAndWrapsAreCounted) {
  ProducerEndpointImpl* producer = ConnectInProcessProducer("prod");
  testing::RecordingProducer& producer_client = producer_clients_.back();
  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* consumer = ConnectConsumer(&client);
  // A single buffer of 16 KiB, version 1, targeted by "ds".
  TraceConfig config = MakeConfig(1, 16, {"ds"});
  config.mutable_buffers()->at(0).set_buffer_kind(TraceBuffer::kV1);
  ASSERT_TRUE(Enable(consumer, config).ok());
  std::unique_ptr<TraceWriterBase> writer = WriterFor(producer, &producer_client);
  // Far more than 16 KiB in a ring that overwrites: old chunks give way.
  for (int round = 0; round < 16; ++round)
    WritePackets(writer.get(), std::vector<std::string>(40, std::string(100, 'a' + round % 26)));

  // The loop wrote 16 × 40 × 100 = 64000 payload bytes, about four times the 16 KiB ring, so the
  // write position wrapped and older chunks were overwritten. No flush is needed, because the
  // writes are committed as they go.
  const TraceStats stats = Stats(consumer, &client);
  ASSERT_EQ(stats.buffer_stats_size(), 1);
  const TraceBufferStats& buffer = stats.buffer_stats()[0];
  EXPECT_GT(buffer.chunks_overwritten(), 0u);
  EXPECT_GT(buffer.bytes_overwritten(), 0u);
  EXPECT_GT(buffer.write_wrap_count(), 0u);
  // Chunks still in the ring after the last wrap were written but never overwritten, so written
  // stays ahead.
  EXPECT_GT(buffer.chunks_written(), buffer.chunks_overwritten());
}

TEST_F(TraceStatsTest, PatchesAppliedAndDiscardedAreCounted) {
  ProducerEndpointImpl* producer = ConnectInProcessProducer("prod");
  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* consumer = ConnectConsumer(&client);
  ASSERT_TRUE(Enable(consumer, MakeConfig(1, 64, {"ds"})).ok());
  // buffers_index maps the session's buffer position to the service-wide BufferID that commits
  // must name.
  const BufferID buffer = SessionOf(consumer)->buffers_index[0];
  // Binds writer 1 to that buffer, so the moved chunk and the first patch are accepted for it.
  producer->RegisterTraceWriter(1, buffer);

  // A chunk that waits for one size patch, carried inline in a commit, then its patch, then a
  // patch for a buffer that does not exist.
  std::string chunk(8, '\0');
  chunk[4] = 1;                                       // writer 1
  chunk[6] = 1;                                       // one packet
  chunk[7] = static_cast<char>(kNeedsPatching << 2);  // flags sit in bits 10-15 of the count
  chunk.append("\x04xxxx", 5);
  CommitDataRequest request;
  ChunkToMove* move = request.add_chunks_to_move();
  move->set_page(0);
  move->set_target_buffer(buffer);
  move->set_data(chunk);
  ChunkToPatch patch;
  patch.set_target_buffer(buffer);
  patch.set_writer_id(1);
  patch.set_chunk_id(0);
  ChunkPatch* bytes = patch.add_patches();
  bytes->set_offset(1);
  bytes->set_data("abcd");
  *request.add_chunks_to_patch() = patch;
  // The same patch is sent again with only its target changed; this copy is the one the service
  // discards.
  patch.set_target_buffer(4000);
  *request.add_chunks_to_patch() = patch;
  producer->CommitData(request, nullptr);
  runner_.RunUntilIdle();

  const TraceStats stats = Stats(consumer, &client);
  // Discarded patches are counted for the whole service, while applied ones are counted per
  // buffer.
  EXPECT_EQ(stats.patches_discarded(), 1u);
  ASSERT_EQ(stats.buffer_stats_size(), 1);
  EXPECT_EQ(stats.buffer_stats()[0].patches_succeeded(), 1u);
  // The chunk that waited for its patch still counts as one chunk written.
  EXPECT_EQ(stats.buffer_stats()[0].chunks_written(), 1u);
}

TEST_F(TraceStatsTest, WriterEntriesCarryTheirBufferIndexUnlessTurnedOff) {
  struct Case {
    const char* name;
    bool no_writer_histograms;
    int writer_entries;
    int bounds;
  };
  // Each case gives the expected number of writer entries and histogram bounds for the
  // no_writer_histograms setting.
  const Case cases[] = {
      {"histograms", false, 2, 10},
      {"no histograms", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called at the top of every iteration so that each case builds its producers, consumer and
    // session anew.
    Reset();
    ProducerEndpointImpl* first = ConnectInProcessProducer("first", "ds_a");
    testing::RecordingProducer& first_client = producer_clients_.back();
    ProducerEndpointImpl* second = ConnectInProcessProducer("second", "ds_b");
    testing::RecordingProducer& second_client = producer_clients_.back();
    KeepingConsumer& client = NewKeepingConsumer();
    ConsumerEndpointImpl* consumer = ConnectConsumer(&client);
    TraceConfig config = MakeConfig(2, 64, {"ds_a", "ds_b"});
    // ds_b is sent to buffer 1, so each buffer gets exactly one writer.
    config.mutable_data_sources()->at(1).mutable_config()->set_target_buffer(1);
    config.mutable_builtin_packets()->set_no_writer_histograms(c.no_writer_histograms);
    for (BufferSpec& spec : *config.mutable_buffers())
      spec.set_buffer_kind(TraceBuffer::kV2);
    ASSERT_TRUE(Enable(consumer, config).ok());
    std::unique_ptr<TraceWriterBase> a = WriterFor(first, &first_client);
    std::unique_ptr<TraceWriterBase> b = WriterFor(second, &second_client);
    WritePackets(a.get(), {"from a"});
    WritePackets(b.get(), {"from b"});

    const TraceStats stats = Stats(consumer, &client);
    EXPECT_EQ(stats.buffer_stats_size(), 2);
    EXPECT_EQ(stats.chunk_payload_histogram_def_size(), c.bounds);
    ASSERT_EQ(stats.writer_stats_size(), c.writer_entries);
    if (c.writer_entries == 2) {
      // The test does not rely on the order of the writer entries, so the buffer indices are
      // sorted before comparing.
      std::vector<uint32_t> indices = {stats.writer_stats()[0].buffer(),
                                       stats.writer_stats()[1].buffer()};
      std::sort(indices.begin(), indices.end());
      EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1}));
      // The writers belong to different producers, so they get different sequence ids.
      EXPECT_NE(stats.writer_stats()[0].sequence_id(), stats.writer_stats()[1].sequence_id());
    }
    // Both writers are dropped while their producers still exist, before the next case resets the
    // fixture.
    a.reset();
    b.reset();
  }
}

TEST_F(TraceStatsTest, WithoutASessionTheAnswerIsAnEmptyFailure) {
  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* consumer = ConnectConsumer(&client);
  consumer->GetTraceStats();
  runner_.RunUntilIdle();
  // Exactly one answer arrives, and it is marked failed.
  ASSERT_EQ(client.stats_answers, std::vector<bool>{false});
  // The stats delivered with the failure carry no counters at all, unlike the with-session
  // snapshot, where even zero counters are present.
  EXPECT_FALSE(client.stats[0].has_producers_connected());
}

}  // namespace
}  // namespace lumetra
