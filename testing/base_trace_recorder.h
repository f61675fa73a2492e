// TrackEventRecorder: runs one track-event tracing instance with chosen categories enabled
// for its lifetime (a test muxer installed as the process's muxer) and reads back the events
// that trace sites wrote, decoded from the packets exactly as the writing path encoded them.
// BaseTraceRecorder is the recorder of the "base" category. Test-only; one at a time.
//
//   testing_support::BaseTraceRecorder recorder;
//   LaunchProcess(...);
//   EXPECT_EQ("LaunchProcess", recorder.Events().front().name);

#ifndef TESTING_BASE_TRACE_RECORDER_H_
#define TESTING_BASE_TRACE_RECORDER_H_

#include <string>
#include <utility>
#include <vector>

#include "tracing/client/test/test_tracing_muxer.h"
#include "tracing/client/test/trace_reader.h"

namespace testing_support {

class TrackEventRecorder {
 public:
  explicit TrackEventRecorder(std::vector<std::string> categories) {
    muxer_.StartInstance(0, lumetra::test::ConfigEnabling(std::move(categories)));
  }
  TrackEventRecorder(const TrackEventRecorder&) = delete;
  TrackEventRecorder& operator=(const TrackEventRecorder&) = delete;

  // Every event written since the recorder started, thread by thread in writing order.
  const std::vector<lumetra::test::DecodedEvent>& Events() {
    for (const std::vector<std::string>& sequence : muxer_.log(0).TakeSequences()) {
      readers_.emplace_back(sequence);
      for (const lumetra::test::DecodedEvent& event : readers_.back().events())
        events_.push_back(event);
    }
    return events_;
  }

  // The names of the events, in order ("" for slice ends).
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const lumetra::test::DecodedEvent& event : Events())
      names.push_back(event.name);
    return names;
  }

  // The function names of the source locations (field 82) of the slices named |slice_name|.
  std::vector<std::string> FunctionsOfSlices(const std::string& slice_name) {
    Events();
    std::vector<std::string> result;
    for (const lumetra::test::TraceReader& reader : readers_) {
      for (const lumetra::test::DecodedEvent& event : reader.events()) {
        if (event.type != 1 || event.name != slice_name)
          continue;
        const uint64_t id = lumetra::test::IntOf(event.event_bytes, 82);
        if (id)
          result.push_back(reader.Location(id).function_name);
      }
    }
    return result;
  }

  // One reader per sequence (thread), to resolve interned ids of their events.
  const std::vector<lumetra::test::TraceReader>& readers() {
    Events();
    return readers_;
  }

  lumetra::test::TestTracingMuxer& muxer() { return muxer_; }

 private:
  lumetra::test::TestTracingMuxer muxer_;
  std::vector<lumetra::test::TraceReader> readers_;
  std::vector<lumetra::test::DecodedEvent> events_;
};

class BaseTraceRecorder : public TrackEventRecorder {
 public:
  BaseTraceRecorder() : TrackEventRecorder({"base"}) {}
};

}  // namespace testing_support

#endif  // TESTING_BASE_TRACE_RECORDER_H_
