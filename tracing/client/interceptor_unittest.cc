/*
 * Tests the interceptor path. The tests check that each writer's packets carry its own sequence
 * id, that a packet larger than a slice arrives whole and that every delivered byte is counted.
 * They also check that the muxer's writing path delivers a track event to the interceptor as soon
 * as it is written, and how OutputInterceptor picks its output and colours from the settings.
 */
#include "tracing/client/interceptor.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/test/packet_reader.h"
#include "tracing/client/test/test_tracing_muxer.h"
#include "tracing/client/track_event_data_source.h"
#include "tracing/messages/messages.h"

namespace lumetra {
namespace {

using test::BytesOf;
using test::Has;
using test::IntOf;

// Thread state that counts the packets delivered for its writer, so the callback can check that it
// received the writer's own state.
struct CountingState : InterceptorBase::ThreadLocalState {
  int packets = 0;
};

// The packet callback is a plain function pointer and cannot capture, so deliveries reach the
// fixture through this global, which is valid only while a fixture exists.
std::vector<std::string>* g_delivered = nullptr;

void RecordPacket(InterceptorBase::TracePacketCallbackArgs args) {
  g_delivered->emplace_back(reinterpret_cast<const char*>(args.packet_data),
                            static_cast<size_t>(args.packet_size));
  ++static_cast<CountingState*>(args.thread_state)->packets;
}

class InterceptorWriterTest : public testing::Test {
 protected:
  InterceptorWriterTest() { g_delivered = &delivered_; }
  ~InterceptorWriterTest() override { g_delivered = nullptr; }

  // The instance index 3 has no meaning for these tests; every writer counts into a fresh
  // CountingState.
  std::unique_ptr<InterceptorTraceWriter> NewWriter() {
    return std::make_unique<InterceptorTraceWriter>(
        std::make_unique<CountingState>(), &RecordPacket,
        &TrackEventDataSource::GetStaticState()->static_state, 3);
  }

  std::vector<std::string> delivered_;
};

TEST_F(InterceptorWriterTest, EveryPacketCarriesTheWritersSequenceId) {
  auto first = NewWriter();
  auto second = NewWriter();
  // Writers created one after another get consecutive ids from the process-wide counter.
  EXPECT_EQ(first->sequence_id() + 1, second->sequence_id());
  for (InterceptorTraceWriter* writer : {first.get(), second.get()}) {
    PacketHandle packet = writer->BeginPacket();
    packet->AppendVarInt(8, uint64_t{99});
    packet.Finish();
    writer->Flush();
  }
  ASSERT_EQ(2u, delivered_.size());
  EXPECT_EQ(first->sequence_id(), IntOf(delivered_[0], 10));
  EXPECT_EQ(99u, IntOf(delivered_[0], 8));
  EXPECT_EQ(second->sequence_id(), IntOf(delivered_[1], 10));
}

TEST_F(InterceptorWriterTest, PacketsAreDeliveredWholeAndCounted) {
  auto writer = NewWriter();
  // 10000 bytes exceed the 4096-byte slice, so this packet spans slices and checks the stitched
  // copy.
  const std::string big(10000, 'x');
  {
    PacketHandle packet = writer->BeginPacket();
    packet->AppendString(2, big);
    packet.Finish();
  }
  // The next packet delivers the one still in the buffer; a flush the last.
  {
    PacketHandle packet = writer->BeginPacket();
    packet->AppendVarInt(8, uint64_t{1});
    packet.Finish();
  }
  bool flushed = false;
  writer->Flush([&flushed] { flushed = true; });
  EXPECT_TRUE(flushed);
  // With the buffer already empty, this flush delivers nothing, which the final count of 3
  // confirms.
  writer->Flush();
  {
    PacketHandle packet = writer->BeginPacket();
    packet->AppendVarInt(8, uint64_t{2});
    packet.Finish();
  }
  writer->Flush();
  ASSERT_EQ(3u, delivered_.size());
  EXPECT_EQ(big, BytesOf(delivered_[0], 2));
  // BytesWritten is the sum of the delivered sizes, with nothing added per packet.
  EXPECT_EQ(delivered_[0].size() + delivered_[1].size() + delivered_[2].size(),
            writer->BytesWritten());
  EXPECT_EQ(0u, writer->DropCount());
}

TEST_F(InterceptorWriterTest, TheWritingPathHandsEachEventToTheInterceptorAtOnce) {
  test::TestTracingMuxer muxer;
  muxer.interceptor_writer_factory = [this](uint32_t index) -> std::unique_ptr<TraceWriterBase> {
    return std::make_unique<InterceptorTraceWriter>(
        std::make_unique<CountingState>(), &RecordPacket,
        &TrackEventDataSource::GetStaticState()->static_state, index);
  };
  muxer.StartInstance(0, test::ConfigEnabling({"base"}), /*interceptor_id=*/1);
  // Takes the category's current enabled mask, so the event is written for the instance started
  // above.
  const uint32_t mask = TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load();
  TrackEventDataSource::TraceEvent(mask, kCategoryBase, "Intercepted", kInstant);
  // The sequence reset's three packets and the event, all delivered by the time it returns.
  ASSERT_EQ(4u, delivered_.size());
  // Field 11 is the track-event message, so the fourth delivery is the event itself and not a
  // reset packet.
  EXPECT_TRUE(Has(delivered_[3], 11));
  EXPECT_EQ(IntOf(delivered_[0], 10), IntOf(delivered_[3], 10));
}

TEST(OutputInterceptorTest, SetupReadsOutputAndColours) {
  struct Case {
    bool has_value;
    int32_t value_1;
    bool has_flag;
    bool flag_2;
    int32_t output;
    // Each case gives the settings and the expected output and colours: 7 is out of range and
    // falls back to the default 1, and a missing flag_2 means no colours.
    bool colors;
  } cases[] = {
      {true, 2, false, false, 2, false},
      {true, 1, true, true, 1, true},
      {true, 7, false, false, 1, false},
      {false, 0, true, false, 1, false},
  };
  for (const Case& c : cases) {
    DataSourceConfig config;
    InterceptorOptions* options = config.mutable_interceptor()->mutable_options();
    if (c.has_value)
      options->set_value_1(c.value_1);
    if (c.has_flag)
      options->set_flag_2(c.flag_2);
    DataSourceSetupArgs args;
    args.config = &config;
    OutputInterceptor interceptor;
    interceptor.OnSetup(args);
    EXPECT_EQ(c.output, interceptor.output()) << c.value_1;
    EXPECT_EQ(c.colors, interceptor.use_colors()) << c.value_1;
  }
  OutputInterceptor::SetDefaultOutput(2);
  DataSourceConfig config;
  DataSourceSetupArgs args;
  args.config = &config;
  OutputInterceptor interceptor;
  interceptor.OnSetup(args);
  EXPECT_EQ(2, interceptor.output());
  // Restores the default so later tests see output 1 again.
  OutputInterceptor::SetDefaultOutput(1);
  interceptor.OnStart(DataSourceStartArgs{});
  EXPECT_NE(0u, interceptor.start_time());
}

}  // namespace
}  // namespace lumetra
