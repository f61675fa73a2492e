/*
 * Tests the inline trace sites end to end against a test muxer. With a site's category off nothing
 * may be written; with it on, each form's fields must decode back as expected. The fixture's
 * muxer_ hosts the instance each test starts first. Read builds a TraceReader over instance 0's
 * log once all writing is done.
 */
#include "tracing/client/trace_event_sites.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/test/test_tracing_muxer.h"
#include "tracing/client/test/trace_reader.h"

namespace lumetra {
namespace {

using test::BytesOf;
using test::DecodedEvent;
using test::Has;
using test::IntOf;

class TraceEventSitesTest : public testing::Test {
 protected:
  // Tests call this once, after every site has written.
  test::TraceReader Read() { return test::TraceReader(muxer_.log(0).Take()); }
  test::TestTracingMuxer muxer_;
};

TEST_F(TraceEventSitesTest, EveryFormWritesNothingWhileItsCategoryIsOff) {
  // Only "log" is enabled, so kCategoryBase's state byte is 0 and every base-category site stops
  // at its mask test.
  muxer_.StartInstance(0, test::ConfigEnabling({"log"}));
  static const char kFile[] = "f.cc";
  TraceInstantEvent(kCategoryBase, "x");
  TraceSliceBegin(kCategoryBase, "x");
  TraceSliceEnd(kCategoryBase);
  TraceInstantWithFlow(kCategoryBase, "x", 1, FlowDirection::kStep);
  TraceZeroSliceWithFlow(kCategoryBase, "x", 1, FlowDirection::kEnd);
  TraceSliceBeginAt(kCategoryBase, "x", {kFile, kFile, 1});
  TraceSliceBeginAtInline(kCategoryBase, "x", kFile, kFile);
  TraceEventWithInt(kCategoryBase, "x", kInstant, "value", 1);
  TraceEventWithDouble(kCategoryBase, "x", kInstant, "duration", 1);
  TraceEventWithTwoDoubles(kCategoryBase, "x", kInstant, "a", 1, "b", 2);
  TraceEventWithString(kCategoryBase, "x", kInstant, "queue_name", "q");
  TraceLegacyBegin(kCategoryBase, "x");
  TraceLegacyEnd(kCategoryBase);
  TraceLegacyCounter(kCategoryBase, "x", 1);
  TraceOnTrack(kCategoryBase, "x", kInstant, Track(5, 0));
  TraceTimedOnTrack(kCategoryBase, "x", kInstant, Track(5, 0), 1);
  // All sixteen base-category calls above must leave writers_created at 0.
  EXPECT_EQ(0, muxer_.log(0).writers_created);
  // A dynamic category has no state byte: with an instance running the site asks the
  // instance's config, which does not enable it.
  TraceDynamicSliceBegin("test", "x", {kFile, kFile, 1});
  // The dynamic sites test DynamicCategoryMask instead, and "test" is not in this config.
  TraceDynamicSliceEnd("test");
  EXPECT_TRUE(Read().events().empty());
}

TEST_F(TraceEventSitesTest, FlowsLocationsAndAnnotations) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base", "log", "test"}));
  static const char kFile[] = "base/run_loop.cc";
  static const char kFunction[] = "RunLoop::Run";
  // The zero slice writes two events: events[0] (type 1) carries flow step 77, and events[1] is
  // its end (type 2).
  TraceZeroSliceWithFlow(kCategoryBase, "RunLoop::Quit", 77, FlowDirection::kStep);
  TraceInstantWithFlow(kCategoryBase, "Wait Complete", 77, FlowDirection::kEnd);
  TraceSliceBeginAt(kCategoryBase, "ScopedBlockingCall", {kFunction, kFile, 9});
  TraceSliceBeginAtInline(kCategoryBase, "ScopedBlockingCallWithBaseSyncPrimitives", kFile,
                          kFunction);
  TraceEventWithTwoDoubles(kCategoryBase, "BusyWait", kSliceBegin, "last_wait_time_ms", 1.5,
                           "wait_time_exponential_moving_average_ms", 2.5);
  TraceLogMessage(kFile, 12, "hello\n");
  TraceDynamicSliceBegin("test", "RunLoop::Run", {kFunction, kFile, 0});
  TraceDynamicSliceEnd("test");
  test::TraceReader reader = Read();
  const std::vector<DecodedEvent>& events = reader.events();
  // Nine events: two from the zero slice, then one each from the remaining seven calls.
  ASSERT_EQ(9u, events.size());
  EXPECT_EQ(1, events[0].type);
  EXPECT_EQ(std::vector<uint64_t>{77}, events[0].flow_steps);
  EXPECT_EQ(2, events[1].type);
  EXPECT_EQ(std::vector<uint64_t>{77}, events[2].flow_ends);
  // The flow end sits on the instant, which reads back as type 3.
  EXPECT_EQ(3, events[2].type);
  EXPECT_EQ(9, reader.Location(IntOf(events[3].event_bytes, 82)).line);
  // Subfield 3 of the inline field 33 holds the function name as a plain string.
  EXPECT_EQ(kFunction, BytesOf(BytesOf(events[4].event_bytes, 33), 3));
  ASSERT_EQ(2u, events[5].annotations.size());
  EXPECT_EQ("wait_time_exponential_moving_average_ms", events[5].annotations[1].name);
  // The second annotation keeps index 1, matching the argument order.
  EXPECT_EQ(2.5, events[5].annotations[1].double_value);
  EXPECT_EQ("LogMessage", events[6].name);
  EXPECT_EQ(std::vector<std::string>{"log"}, events[6].categories);
  // The body is interned: subfield 2 of field 21 is an id resolved through the reader's log-body
  // table.
  EXPECT_EQ("hello\n", reader.LogBody(IntOf(BytesOf(events[6].event_bytes, 21), 2)));
  EXPECT_EQ(std::vector<std::string>{"test"}, events[7].categories);
  const test::DecodedAnnotation* location = events[7].Annotation("location");
  ASSERT_NE(nullptr, location);
  ASSERT_EQ(3u, location->entries.size());
  EXPECT_EQ("function_name", location->entries[0].name);
  EXPECT_EQ(kFunction, location->entries[0].string_value);
  EXPECT_EQ("line_number", location->entries[2].name);
  EXPECT_TRUE(location->entries[2].has_int);
  // The dynamic end reads back as a plain slice end, type 2.
  EXPECT_EQ(2, events[8].type);
}

TEST_F(TraceEventSitesTest, LegacyFormsAndTracks) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  TraceLegacyBegin(kCategoryBase, "WorkerThread active");
  TraceLegacyEnd(kCategoryBase);
  TraceLegacyCounter(kCategoryBase, "queue", 4);
  const Track track = TrackChildUuid(3, Track::Default());
  TraceTimedOnTrack(kCategoryBase, "LongTaskTracker", kSliceBegin, track, 500);
  TraceOnTrack(kCategoryBase, nullptr, kSliceEnd, track);
  test::TraceReader reader = Read();
  const std::vector<DecodedEvent>& events = reader.events();
  ASSERT_EQ(5u, events.size());
  // Legacy begin and end carry no field 6, so they look like ordinary slice begin and end events.
  EXPECT_FALSE(Has(events[0].event_bytes, 6));
  EXPECT_FALSE(Has(events[1].event_bytes, 6));
  EXPECT_EQ(0, events[2].type);
  EXPECT_EQ(4, events[2].Annotation("value")->int_value);
  // Only the counter has field 6, whose subfield 2 holds the phase character.
  EXPECT_EQ(uint64_t{'C'}, IntOf(BytesOf(events[2].event_bytes, 6), 2));
  EXPECT_EQ(track.uuid, events[3].track_uuid);
  // time_us 500 reads back as 500000, scaled by 1000, with clock id 3.
  EXPECT_EQ(500000u, events[3].timestamp);
  EXPECT_EQ(3u, events[3].clock_id);
  EXPECT_EQ(track.uuid, events[4].track_uuid);
  // Two events use the child track, yet its descriptor appears only once.
  EXPECT_EQ(1u, reader.descriptors().count(track.uuid));
}

}  // namespace
}  // namespace lumetra
