// The track-event data source's instance callbacks: its configuration turns into category bits
// at set-up and the bits are cleared when the instance stops.

#include <algorithm>
#include <string>
#include <vector>

#include "tracing/client/track_event_data_source.h"

namespace lumetra {
namespace {

std::vector<std::string> SortedUniqueNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

void TrackEventDataSource::OnSetup(const DataSourceSetupArgs& args) {
  TrackEventConfig config;
  if (args.config) {
    const std::string& raw = args.config->track_event_config();
    config.ParseFromArray(raw.data(), raw.size());
  }
  set_config(config);
  TrackEventInternal::Get().EnableTracing(config_, args);
}

void TrackEventDataSource::OnStart(const DataSourceStartArgs& args) {
  TrackEventInternal::Get().OnStart(args);
}

void TrackEventDataSource::OnStop(DataSourceAsyncStopArgs& args) {
  std::function<void()> muxer_closure = args.TakeStopClosure();
  const uint32_t instance = args.internal_instance_index;
  // Observers are told with the instance's index; they cannot hold the stop back, so the bits
  // are cleared and the muxer's completion runs as soon as they return.
  TrackEventInternal::Get().OnStop(DataSourceStopArgs{instance});
  TrackEventInternal::Get().DisableTracing(instance);
  if (muxer_closure)
    muxer_closure();
}

void TrackEventDataSource::WillClearIncrementalState(
    const DataSourceClearIncrementalStateArgs& args) {
  TrackEventInternal::Get().WillClearIncrementalState(args);
}

bool TrackEventDataSource::MatchesStartupConfig(const DataSourceConfig& startup_config,
                                                const DataSourceConfig& service_config) {
  const std::string& startup_raw = startup_config.track_event_config();
  const std::string& service_raw = service_config.track_event_config();
  if (startup_raw.empty() || service_raw.empty())
    return false;
  TrackEventConfig a;
  TrackEventConfig b;
  a.ParseFromArray(startup_raw.data(), startup_raw.size());
  b.ParseFromArray(service_raw.data(), service_raw.size());
  auto same = [](const auto& x, const auto& y) {
    return SortedUniqueNames({x.begin(), x.end()}) == SortedUniqueNames({y.begin(), y.end()});
  };
  if (!same(a.enabled_categories(), b.enabled_categories()) ||
      !same(a.disabled_categories(), b.disabled_categories()) ||
      !same(a.enabled_tags(), b.enabled_tags()) || !same(a.disabled_tags(), b.disabled_tags())) {
    return false;
  }
  return a.flag_7() == b.flag_7() && a.flag_9() == b.flag_9();
}

}  // namespace lumetra
