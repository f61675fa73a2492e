// BaseTraceRecorder: enables the "base" trace category for its lifetime and keeps the events
// of that category, for tests of trace sites. Test-only; one at a time.

#ifndef TESTING_BASE_TRACE_RECORDER_H_
#define TESTING_BASE_TRACE_RECORDER_H_

#include <string>
#include <vector>

#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace testing_support {

class BaseTraceRecorder : public lumetra::TrackEventSink {
 public:
  BaseTraceRecorder() {
    previous_ = lumetra::SetTrackEventSink(this);
    lumetra::TrackEventCategoryRegistry::Get().EnableCategoryForInstance(lumetra::kCategoryBase, 0);
  }
  ~BaseTraceRecorder() override {
    lumetra::TrackEventCategoryRegistry::Get().DisableCategoryForInstance(lumetra::kCategoryBase,
                                                                          0);
    lumetra::SetTrackEventSink(previous_);
  }
  BaseTraceRecorder(const BaseTraceRecorder&) = delete;
  BaseTraceRecorder& operator=(const BaseTraceRecorder&) = delete;

  void OnTrackEvent(const lumetra::TrackEvent& event) override {
    if (event.category == lumetra::kCategoryBase)
      events_.push_back(event);
  }

  const std::vector<lumetra::TrackEvent>& events() const { return events_; }

  // The "function_name" arguments of the begun slices named `slice_name`, in order.
  std::vector<std::string> FunctionsOfSlices(const std::string& slice_name) const {
    std::vector<std::string> result;
    for (const lumetra::TrackEvent& event : events_) {
      if (event.phase != lumetra::TrackEventPhase::kBegin || event.name != slice_name)
        continue;
      for (const lumetra::TrackEventArg& arg : event.args) {
        if (arg.name == "function_name")
          result.push_back(arg.string_value);
      }
    }
    return result;
  }

  void Clear() { events_.clear(); }

 private:
  lumetra::TrackEventSink* previous_;
  std::vector<lumetra::TrackEvent> events_;
};

}  // namespace testing_support

#endif  // TESTING_BASE_TRACE_RECORDER_H_
