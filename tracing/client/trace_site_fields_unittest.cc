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
  return TrackEventCategoryRegistry::Get().GetCategoryState(category).load();
}

TEST(TraceSiteFieldsTest, FlowIdsFollowTheirRules) {
  int object = 0;
  const uint64_t address = reinterpret_cast<uintptr_t>(&object);
  EXPECT_EQ(address ^ GetProcessTrackUuid(), ObjectFlowId(&object));
  EXPECT_EQ(address ^ 0x6070360f95b83b57ull, SequenceManagerFlowId(&object));
  EXPECT_EQ(((uint64_t{7} << 32) | (address & 0xFFFFFFFFu)) ^ GetProcessTrackUuid(),
            TaskFlowId(7, &object));
}

TEST(TraceSiteFieldsTest, FieldsReadBackFromTheEvent) {
  test::TestTracingMuxer muxer;
  muxer.StartInstance(0, test::ConfigEnabling({"log", "base"}));
  static const char kFile[] = "base/logging.cc";
  static const char kFunction[] = "Run";
  for (int i = 0; i < 2; ++i) {
    TrackEventDataSource::TraceEventWith(
        MaskOf(kCategoryLog), kCategoryLog, "LogMessage", kInstant, [&](EventContext& context) {
          WriteLogMessage(context, kFile, 12, std::string("same text"));
        });
  }
  TrackEventDataSource::TraceEventWith(MaskOf(kCategoryBase), kCategoryBase, "Located", kSliceBegin,
                                       [&](EventContext& context) {
                                         WriteSourceLocationId(context, {kFunction, kFile, 34});
                                         WriteTaskPostedFrom(context, {kFunction, kFile, 34});
                                         WriteInlineSourceLocation(context, kFile, kFunction);
                                         WriteFlowStep(context, 5);
                                         WriteFlowEnd(context, 6);
                                       });
  test::TraceReader reader(muxer.log(0).Take());
  ASSERT_EQ(3u, reader.events().size());
  // Two lines from one place with one text share both ids.
  const std::string first = test::BytesOf(reader.events()[0].event_bytes, 21);
  EXPECT_EQ(first, test::BytesOf(reader.events()[1].event_bytes, 21));
  EXPECT_EQ("base/logging.cc", reader.Location(test::IntOf(first, 1)).file_name);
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

}  // namespace
}  // namespace lumetra
