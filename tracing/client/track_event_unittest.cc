#include "tracing/client/track_event.h"

#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/track_event_category_registry.h"

namespace lumetra {
namespace {

class RecordingSink : public TrackEventSink {
 public:
  void OnTrackEvent(const TrackEvent& event) override { events.push_back(event); }
  std::vector<TrackEvent> events;
};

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
  const int64_t group = registry.GetCategoryIndex("wakeup.flow,toplevel.flow", false);
  EXPECT_STREQ("wakeup.flow,toplevel.flow", registry.GetCategoryName(static_cast<size_t>(group)));
  EXPECT_EQ(-2, registry.GetCategoryIndex("anything", true));
}

TEST(TrackEventCategoryRegistryDeathTest, UnknownNameEndsTheProcess) {
  EXPECT_DEATH(TrackEventCategoryRegistry::Get().GetCategoryIndex("BASE", false),
               "category_registry:284 LUMETRA_CHECK\\(false && \"A track event "
               "used an unknown category. Please add it to \" "
               "\"LUMETRA_DEFINE_CATEGORIES\\(\\).\"\\) \\(errno: ");
}

TEST(TrackEventTest, ScopedEventWritesBeginAndEndOnlyWhenEnabled) {
  RecordingSink sink;
  SetTrackEventSink(&sink);
  { ScopedTraceEvent off(kCategoryBase, "Off"); }
  EXPECT_TRUE(sink.events.empty());
  auto& registry = TrackEventCategoryRegistry::Get();
  registry.EnableCategoryForInstance(kCategoryBase, 1);
  { ScopedTraceEvent on(kCategoryBase, "On"); }
  registry.DisableCategoryForInstance(kCategoryBase, 1);
  SetTrackEventSink(nullptr);
  ASSERT_EQ(2u, sink.events.size());
  EXPECT_EQ(TrackEventPhase::kBegin, sink.events[0].phase);
  EXPECT_EQ("On", sink.events[0].name);
  EXPECT_EQ(TrackEventPhase::kEnd, sink.events[1].phase);
  EXPECT_EQ("", sink.events[1].name);
}

TEST(TrackEventTest, ZeroMaskOrNoSinkWritesNothing) {
  RecordingSink sink;
  SetTrackEventSink(&sink);
  TrackEventDataSource::TraceEvent(0, kCategoryBase, "x", TrackEventPhase::kInstant);
  EXPECT_TRUE(sink.events.empty());
  SetTrackEventSink(nullptr);
  TrackEventDataSource::TraceEvent(1, kCategoryBase, "x", TrackEventPhase::kInstant);
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace lumetra
