/*
 * Tests the category registry's per-instance bits, name lookup and its fatal path, and that track
 * events reach a test muxer's log only when their category is enabled and the mask is nonzero.
 */
#include "tracing/client/track_event.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/test/test_tracing_muxer.h"
#include "tracing/client/test/trace_reader.h"
#include "tracing/client/track_event_category_registry.h"

namespace lumetra {
namespace {

// Each instance owns one bit of the category state: instance 3 sets 0x08 and instance 0 sets 0x01.
// The category stays enabled while any bit remains, and the test expects the state to start at 0.
TEST(TrackEventCategoryRegistryTest, StateBitsPerInstance) {
  auto& registry = TrackEventCategoryRegistry::Get();
  auto& state = registry.GetCategoryState(kCategoryBase);
  EXPECT_EQ(0, state.load());
  EXPECT_FALSE(IsCategoryEnabled(kCategoryBase));
  registry.EnableCategoryForInstance(kCategoryBase, 3);
  EXPECT_EQ(0x08, state.load());
  registry.EnableCategoryForInstance(kCategoryBase, 0);
  EXPECT_EQ(0x09, state.load());
  registry.DisableCategoryForInstance(kCategoryBase, 3);
  EXPECT_EQ(0x01, state.load());
  EXPECT_TRUE(IsCategoryEnabled(kCategoryBase));
  registry.DisableCategoryForInstance(kCategoryBase, 0);
  EXPECT_FALSE(IsCategoryEnabled(kCategoryBase));
}

TEST(TrackEventCategoryRegistryTest, LookupByName) {
  auto& registry = TrackEventCategoryRegistry::Get();
  EXPECT_EQ(0, registry.GetCategoryIndex("__metadata", false));
  EXPECT_EQ(10, registry.GetCategoryIndex("base", false));
  EXPECT_EQ(kCategoryLog, registry.GetCategoryIndex("log", false));
  // A comma-joined group name resolves to one index whose stored name is the whole group string.
  const int64_t group = registry.GetCategoryIndex("wakeup.flow,toplevel.flow", false);
  EXPECT_STREQ("wakeup.flow,toplevel.flow", registry.GetCategoryName(static_cast<size_t>(group)));
  // With the second argument true, an unknown name returns -2 instead of ending the process.
  EXPECT_EQ(-2, registry.GetCategoryIndex("anything", true));
}

TEST(TrackEventCategoryRegistryDeathTest, UnknownNameEndsTheProcess) {
  // The lookup is case-sensitive, so "BASE" is unknown. The expected message is a regex, which is
  // why its parentheses are escaped.
  EXPECT_DEATH(TrackEventCategoryRegistry::Get().GetCategoryIndex("BASE", false),
               "category_registry:284 LUMETRA_CHECK\\(false && \"A track event "
               "used an unknown category. Please add it to \" "
               "\"LUMETRA_DEFINE_CATEGORIES\\(\\).\"\\) \\(errno: ");
}

TEST(TrackEventTest, ScopedEventWritesBeginAndEndOnlyWhenEnabled) {
  test::TestTracingMuxer muxer;
  // Only "log" is enabled at first, so the "base" scope writes nothing.
  muxer.StartInstance(1, test::ConfigEnabling({"log"}));
  { ScopedTraceEvent off(kCategoryBase, "Off"); }
  EXPECT_TRUE(muxer.log(1).Take().empty());
  muxer.StopInstance(1);

  muxer.StartInstance(1, test::ConfigEnabling({"base"}));
  { ScopedTraceEvent on(kCategoryBase, "On"); }
  test::TraceReader reader(muxer.log(1).Take());
  ASSERT_EQ(2u, reader.events().size());
  EXPECT_EQ(kSliceBegin, reader.events()[0].type);
  EXPECT_EQ("On", reader.events()[0].name);
  EXPECT_EQ(std::vector<std::string>{"base"}, reader.events()[0].categories);
  EXPECT_EQ(kSliceEnd, reader.events()[1].type);
  // The end event carries no name; it closes the begin event written on the same track.
  EXPECT_EQ("", reader.events()[1].name);
}

TEST(TrackEventTest, ArgumentsBecomeAnnotationsInOrder) {
  test::TestTracingMuxer muxer;
  muxer.StartInstance(0, test::ConfigEnabling({"base"}));
  // The arguments become annotations in the order given, each keeping its own value type.
  TrackEventDataSource::TraceEvent(
      CategoryMask(kCategoryBase), kCategoryBase, "Args", TrackEventPhase::kInstant,
      {TrackEventArg::Int("count", -7), TrackEventArg::Text("what", "text"),
       TrackEventArg::Double("ratio", 0.5)});
  test::TraceReader reader(muxer.log(0).Take());
  ASSERT_EQ(1u, reader.events().size());
  const test::DecodedEvent& event = reader.events()[0];
  EXPECT_EQ(kInstant, event.type);
  ASSERT_EQ(3u, event.annotations.size());
  EXPECT_EQ("count", event.annotations[0].name);
  EXPECT_EQ(-7, event.annotations[0].int_value);
  EXPECT_EQ("what", event.annotations[1].name);
  EXPECT_EQ("text", event.annotations[1].string_value);
  EXPECT_EQ("ratio", event.annotations[2].name);
  EXPECT_EQ(0.5, event.annotations[2].double_value);
}

TEST(TrackEventTest, ZeroMaskOrNoInstanceWritesNothing) {
  // No instance at all: the site finds its byte 0 and nothing is set up.
  EXPECT_EQ(0, CategoryMask(kCategoryBase));
  TrackEventDataSource::TraceEvent(0, kCategoryBase, "x", TrackEventPhase::kInstant);
  test::TestTracingMuxer muxer;
  muxer.StartInstance(0, test::ConfigEnabling({"base"}));
  // A mask of 0 stops both event paths even with an enabled instance, and writers_created staying
  // 0 shows that no writer was made.
  TrackEventDataSource::TraceEvent(0, kCategoryBase, "x", TrackEventPhase::kInstant);
  TraceLogMessageEvent(0, kCategoryLog, __FILE__, __LINE__, "body");
  EXPECT_TRUE(muxer.log(0).Take().empty());
  EXPECT_EQ(0, muxer.log(0).writers_created);
}

}  // namespace
}  // namespace lumetra
