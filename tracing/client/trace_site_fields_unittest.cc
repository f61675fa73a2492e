/*
 * Checks the flow-id formulas against plain arithmetic and reads written fields back from a test
 * muxer's trace. Each event test starts instance 0 with a config enabling named categories. It
 * then writes through TraceEventWith, using the category's current state byte as the mask, and
 * decodes the log with TraceReader. The reader resolves interned ids through its location and
 * log-body tables.
 */
#include "tracing/client/trace_site_fields.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/test/test_tracing_muxer.h"
#include "tracing/client/test/trace_reader.h"
#include "tracing/client/track.h"
#include "tracing/client/track_event_data_source.h"

namespace lumetra {
namespace {

uint32_t MaskOf(size_t category) {
  // The state byte is widened to uint32_t; it is nonzero here because the test enabled the
  // category first.
  return TrackEventCategoryRegistry::Get().GetCategoryState(category).load();
}

TEST(TraceSiteFieldsTest, FlowIdsFollowTheirRules) {
  // Any address serves: each formula is pure arithmetic on it.
  int object = 0;
  const uint64_t address = reinterpret_cast<uintptr_t>(&object);
  EXPECT_EQ(address ^ GetProcessTrackUuid(), ObjectFlowId(&object));
  EXPECT_EQ(address ^ 0x6070360f95b83b57ull, SequenceManagerFlowId(&object));
  // Sequence 7 fills the high 32 bits, and the address's low 32 bits fill the rest before the XOR.
  EXPECT_EQ(((uint64_t{7} << 32) | (address & 0xFFFFFFFFu)) ^ GetProcessTrackUuid(),
            TaskFlowId(7, &object));
}

TEST(TraceSiteFieldsTest, FieldsReadBackFromTheEvent) {
  test::TestTracingMuxer muxer;
  muxer.StartInstance(0, test::ConfigEnabling({"log", "base"}));
  static const char kFile[] = "base/logging.cc";
  static const char kFunction[] = "Run";
  // Two identical lines from one place must intern to the same location and body ids.
  for (int i = 0; i < 2; ++i) {
    TrackEventDataSource::TraceEventWith(
        MaskOf(kCategoryLog), kCategoryLog, "LogMessage", kInstant, [&](EventContext& context) {
          WriteLogMessage(context, kFile, 12, std::string("same text"));
        });
  }
  TrackEventDataSource::TraceEventWith(MaskOf(kCategoryBase), kCategoryBase, "Located", kSliceBegin,
                                       [&](EventContext& context) {
                                         // The same key is written twice, so field 82 and subfield
                                         // 1 of field 5 must hold one id, as checked below.
                                         WriteSourceLocationId(context, {kFunction, kFile, 34});
                                         WriteTaskPostedFrom(context, {kFunction, kFile, 34});
                                         WriteInlineSourceLocation(context, kFile, kFunction);
                                         WriteFlowStep(context, 5);
                                         WriteFlowEnd(context, 6);
                                       });
  test::TraceReader reader(muxer.log(0).Take());
  // Two log events plus the located slice.
  ASSERT_EQ(3u, reader.events().size());
  // Two lines from one place with one text share both ids.
  const std::string first = test::BytesOf(reader.events()[0].event_bytes, 21);
  EXPECT_EQ(first, test::BytesOf(reader.events()[1].event_bytes, 21));
  EXPECT_EQ("base/logging.cc", reader.Location(test::IntOf(first, 1)).file_name);
  // The log writer interns its location without a function, so the name reads back empty.
  EXPECT_EQ("", reader.Location(test::IntOf(first, 1)).function_name);
  EXPECT_EQ(12, reader.Location(test::IntOf(first, 1)).line);
  EXPECT_EQ("same text", reader.LogBody(test::IntOf(first, 2)));

  const test::DecodedEvent& located = reader.events()[2];
  const uint64_t location_id = test::IntOf(located.event_bytes, 82);
  EXPECT_EQ("Run", reader.Location(location_id).function_name);
  EXPECT_EQ(34, reader.Location(location_id).line);
  EXPECT_EQ(location_id, test::IntOf(test::BytesOf(located.event_bytes, 5), 1));
  const std::string inline_location = test::BytesOf(located.event_bytes, 33);
  EXPECT_EQ("base/logging.cc", test::BytesOf(inline_location, 2));
  EXPECT_EQ("Run", test::BytesOf(inline_location, 3));
  EXPECT_EQ(std::vector<uint64_t>{5}, located.flow_steps);
  EXPECT_EQ(std::vector<uint64_t>{6}, located.flow_ends);
}

// Each writer's message, rendered as its "id=value" varints in writing order.
std::string VarintsOf(const std::string& message) {
  // Fields come in writing order from FieldIds, and each value from IntOf; a message with
  // 2=1000000 and 3=2 renders as "2=1000000,3=2".
  std::string text;
  for (uint32_t id : test::FieldIds(message)) {
    if (!text.empty())
      text += ',';
    text += std::to_string(id);
    text += '=';
    text += std::to_string(test::IntOf(message, id));
  }
  return text;
}

TEST(TraceSiteFieldsTest, TaskQueueAndMessageLoopFieldsReadBack) {
  test::TestTracingMuxer muxer;
  muxer.StartInstance(0, test::ConfigEnabling({"base"}));
  static const char kFile[] = "base/message_loop/message_pump_win.cc";
  TrackEventDataSource::TraceEventWith(
      MaskOf(kCategoryBase), kCategoryBase, "Fields", kInstant, [&](EventContext& context) {
        // A delay of 1000000 microseconds with policy 2.
        WriteTaskDelayAndPolicy(context, 1000000, 2);
        // A zero hash must still be written.
        WriteTaskIpcHash(context, 0);
        WriteDisabledQueuePost(context, 1500, 0xCAFE, {"Post", kFile, 7});
        WriteSentMessagesPending(context, true);
        WriteIoHandlerLocation(context, {"Watch", kFile, 9});
        WriteDispatchedMessageId(context, 0x8005);
        WriteMessageWaitResult(context, 0x102);
        // Written last, after the other writers, so its message comes third among the timing
        // messages.
        WriteTaskDelayAndPolicy(context, -1, 0);
      });
  test::TraceReader reader(muxer.log(0).Take());
  ASSERT_EQ(1u, reader.events().size());
  const std::string& bytes = reader.events()[0].event_bytes;
  // The delay and policy and the IPC hash are separate task-timing messages.
  const std::vector<std::string> timing = test::AllBytesOf(bytes, kTaskTimingFieldId);
  // Three separate field-1002 messages, in writing order: delay, IPC hash, second delay.
  ASSERT_EQ(3u, timing.size());
  EXPECT_EQ("2=1000000,3=2", VarintsOf(timing[0]));
  EXPECT_EQ("1=0", VarintsOf(timing[1]));
  // A negative delay keeps its two's complement.
  EXPECT_EQ("2=18446744073709551615,3=0", VarintsOf(timing[2]));

  const std::string post = test::BytesOf(bytes, kDisabledQueuePostFieldId);
  EXPECT_EQ(1500u, test::IntOf(post, 2));
  EXPECT_EQ(0xCAFEu, test::IntOf(post, 3));
  EXPECT_EQ("Post", reader.Location(test::IntOf(post, 4)).function_name);
  EXPECT_EQ(7, reader.Location(test::IntOf(post, 4)).line);

  const std::vector<std::string> source = test::AllBytesOf(bytes, kMessageLoopSourceFieldId);
  // Each writer opened its own field 35, so two messages appear instead of one merged message.
  ASSERT_EQ(2u, source.size());
  EXPECT_EQ("1=1", VarintsOf(source[0]));
  EXPECT_EQ("Watch", reader.Location(test::IntOf(source[1], 2)).function_name);

  const std::vector<std::string> loop = test::AllBytesOf(bytes, kWindowsMessageLoopFieldId);
  ASSERT_EQ(2u, loop.size());
  // VarintsOf prints decimal: 0x8005 is 32773 and 0x102 is 258.
  EXPECT_EQ("1=32773", VarintsOf(loop[0]));
  EXPECT_EQ("2=258", VarintsOf(loop[1]));
}

}  // namespace
}  // namespace lumetra
