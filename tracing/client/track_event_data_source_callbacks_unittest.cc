/*
 * Checks two callbacks of TrackEventDataSource. The first is whether a config the process started
 * with may stand in for the one the service sends later. The second is how OnSetup and OnStop turn
 * one instance's bit in a category's state word on and off. The helpers wrap a serialized
 * TrackEventConfig in a DataSourceConfig named "track_event", which is the form both callbacks
 * receive.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/track_event_data_source.h"

namespace lumetra {
namespace {

// Stores the track-event part as serialized bytes inside the outer config, so the inputs are built
// the way a service would send them.
DataSourceConfig WithTrackEvent(const TrackEventConfig& track_event) {
  DataSourceConfig config;
  config.set_name("track_event");
  config.set_track_event_config(track_event.SerializeAsString());
  return config;
}

TrackEventConfig Categories(std::vector<std::string> enabled) {
  TrackEventConfig config;
  for (const std::string& name : enabled)
    config.add_enabled_categories(name);
  return config;
}

TEST(TrackEventCallbacksTest, StartupConfigsMatchAsSetsAndOnTheTwoFlags) {
  TrackEventDataSource source;
  TrackEventConfig flag5 = Categories({"a"});
  flag5.set_flag_5(true);
  flag5.set_value_6(9);
  TrackEventConfig flag7 = Categories({"a"});
  flag7.set_flag_7(true);
  TrackEventConfig flag9 = Categories({"a"});
  flag9.set_flag_9(true);
  TrackEventConfig tags = Categories({"a"});
  tags.add_disabled_tags("slow");
  // Each row pairs a startup config with the service's config and the expected answer; what labels
  // the row in failure output.
  struct Case {
    const char* what;
    DataSourceConfig startup;
    DataSourceConfig service;
    bool matches;
  } cases[] = {
      {"order and repetition", WithTrackEvent(Categories({"b", "a", "a"})),
       WithTrackEvent(Categories({"a", "b"})), true},
      {"fields 5 and 6", WithTrackEvent(flag5), WithTrackEvent(Categories({"a"})), true},
      {"field 7", WithTrackEvent(flag7), WithTrackEvent(Categories({"a"})), false},
      {"field 9", WithTrackEvent(flag9), WithTrackEvent(Categories({"a"})), false},
      {"tags", WithTrackEvent(tags), WithTrackEvent(Categories({"a"})), false},
      {"other categories", WithTrackEvent(Categories({"a"})), WithTrackEvent(Categories({"b"})),
       false},
      {"no track-event part", DataSourceConfig(), WithTrackEvent(Categories({"a"})), false},
  };
  // The same source object answers every row, so the rows must not depend on each other's state.
  for (const Case& c : cases)
    EXPECT_EQ(c.matches, source.MatchesStartupConfig(c.startup, c.service)) << c.what;
}

TEST(TrackEventCallbacksTest, SetupEnablesTheConfiguredCategoriesAndStopClearsThemFirst) {
  const uint32_t kInstance = 5;
  TrackEventDataSource source;
  TrackEventConfig track_event;
  // Everything is disabled while "base" is enabled by name; the check below expects the named
  // enable to win.
  track_event.add_disabled_categories("*");
  track_event.add_enabled_categories("base");
  const DataSourceConfig config = WithTrackEvent(track_event);
  DataSourceSetupArgs setup;
  setup.config = &config;
  setup.internal_instance_index = kInstance;
  // The instance index chooses which bit of every category state word this setup owns.
  source.OnSetup(setup);
  auto state = [] {
    return TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load();
  };
  // Only bit 1 << 5 = 32 is checked, since the state word is process-wide and shared with every
  // other instance.
  EXPECT_EQ(1u << kInstance, state() & (1u << kInstance));
  EXPECT_EQ(1u, source.config().enabled_categories().size());

  // 0xFF has bit 5 set, so the check below fails unless the closure actually ran and saw the bit
  // already cleared.
  uint32_t state_at_completion = 0xFF;
  DataSourceAsyncStopArgs stop;
  stop.internal_instance_index = kInstance;
  // The closure samples the state at the moment the stop completes, so the check proves the
  // categories were cleared before completion.
  stop.stop_closure = [&] { state_at_completion = state(); };
  source.OnStop(stop);
  EXPECT_EQ(0u, state_at_completion & (1u << kInstance));
  // OnStop is expected to consume the closure, leaving the std::function empty.
  EXPECT_FALSE(stop.stop_closure);
}

}  // namespace
}  // namespace lumetra
