#include "base/threading/scoped_blocking_call.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/location.h"
#include "base/task/hang_watch.h"
#include "base/task/scoped_blocking_call_internal.h"
#include "base/threading/thread_restrictions.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {
namespace {

class BlockingRecordingSink : public lumetra::TrackEventSink {
 public:
  void OnTrackEvent(const lumetra::TrackEvent& event) override { events.push_back(event); }
  std::vector<lumetra::TrackEvent> events;
};

// Enables category "base" for one tracing instance and records what reaches the sink.
class ScopedBaseTracing {
 public:
  ScopedBaseTracing() {
    previous_ = lumetra::SetTrackEventSink(&sink_);
    lumetra::TrackEventCategoryRegistry::Get().EnableCategoryForInstance(lumetra::kCategoryBase, 0);
  }
  ~ScopedBaseTracing() {
    lumetra::TrackEventCategoryRegistry::Get().DisableCategoryForInstance(lumetra::kCategoryBase,
                                                                          0);
    lumetra::SetTrackEventSink(previous_);
  }
  const std::vector<lumetra::TrackEvent>& events() const { return sink_.events; }

 private:
  BlockingRecordingSink sink_;
  lumetra::TrackEventSink* previous_ = nullptr;
};

std::string ArgText(const lumetra::TrackEvent& event, const std::string& name) {
  for (const lumetra::TrackEventArg& arg : event.args) {
    if (arg.name == name)
      return arg.is_string ? arg.string_value : std::to_string(arg.int_value);
  }
  return "<none>";
}

TEST(ScopedBlockingCallTest, WillBlockPropagatesInward) {
  struct Case {
    BlockingType outer;
    BlockingType inner;
    bool outer_will_block_after;
    bool inner_will_block;
  } cases[] = {
      {BlockingType::kMayBlock, BlockingType::kMayBlock, false, false},
      {BlockingType::kWillBlock, BlockingType::kMayBlock, true, true},
      {BlockingType::kMayBlock, BlockingType::kWillBlock, false, true},
  };
  for (const Case& c : cases) {
    ScopedBlockingCall outer(FROM_HERE, c.outer);
    {
      ScopedBlockingCallWithBaseSyncPrimitives inner(FROM_HERE, c.inner);
      EXPECT_EQ(c.inner_will_block, inner.is_will_block());
    }
    EXPECT_EQ(c.outer_will_block_after, outer.is_will_block());
  }
  EXPECT_EQ(nullptr, BlockingCallScope::CurrentScope());
}

TEST(ScopedBlockingCallTest, ScopesTellTheThreadsObserver) {
  struct Observer : BlockingCallObserver {
    void OnBlockingStarted(BlockingType) override { ++started; }
    void OnBlockingUpgraded() override { ++upgraded; }
    void OnBlockingEnded() override { ++ended; }
    int started = 0, upgraded = 0, ended = 0;
  } observer;
  SetBlockingCallObserverForCurrentThread(&observer);
  {
    ScopedBlockingCall outer(FROM_HERE, BlockingType::kMayBlock);
    ScopedBlockingCallWithBaseSyncPrimitives inner(FROM_HERE, BlockingType::kWillBlock);
  }
  SetBlockingCallObserverForCurrentThread(nullptr);
  EXPECT_EQ(1, observer.started);
  EXPECT_EQ(1, observer.upgraded);
  EXPECT_EQ(1, observer.ended);
}

TEST(ScopedBlockingCallTest, TracingOffEmitsNothing) {
  BlockingRecordingSink sink;
  lumetra::TrackEventSink* previous = lumetra::SetTrackEventSink(&sink);
  {
    ScopedBlockingCall a(FROM_HERE, BlockingType::kMayBlock);
    ScopedBlockingCallWithBaseSyncPrimitives b(FROM_HERE, BlockingType::kWillBlock);
    ScopedAllowBlocking c(FROM_HERE);
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope d(FROM_HERE);
  }
  lumetra::SetTrackEventSink(previous);
  EXPECT_TRUE(sink.events.empty());
}

TEST(ScopedBlockingCallTest, EachScopeIsASliceWithItsLocation) {
  ScopedBaseTracing tracing;
  const Location here = FROM_HERE;
  {
    ScopedBlockingCall a(here, BlockingType::kMayBlock);
    ScopedBlockingCallWithBaseSyncPrimitives b(here, BlockingType::kWillBlock);
    ScopedAllowBlocking c(here);
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope d(here);
  }
  const std::vector<std::string> begins = {
      "ScopedBlockingCall", "ScopedBlockingCallWithBaseSyncPrimitives", "ScopedAllowBlocking",
      "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope"};
  const std::vector<lumetra::TrackEvent>& events = tracing.events();
  ASSERT_EQ(8u, events.size());
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lumetra::TrackEventPhase::kBegin, events[i].phase);
    EXPECT_EQ(begins[i], events[i].name);
    EXPECT_EQ(static_cast<size_t>(lumetra::kCategoryBase), events[i].category);
    EXPECT_EQ(here.file_name(), ArgText(events[i], "file_name"));
    EXPECT_EQ(std::to_string(here.line_number()), ArgText(events[i], "line_number"));
    EXPECT_EQ(lumetra::TrackEventPhase::kEnd, events[4 + i].phase);
  }
}

TEST(ThreadRestrictionsTest, AllowingBaseSyncPrimitivesExcusesTheHangWatch) {
  ThreadHangState state(HangThreadType::kOtherThread);  // The thread is watched.
  { ScopedAllowBlocking allow(FROM_HERE); }
  EXPECT_EQ(HangDeadlineWord::kNoDeadline, state.deadline().Load());
  { ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE); }
  EXPECT_EQ(HangDeadlineWord::kNoDeadline | HangDeadlineWord::kIgnoreFlag, state.deadline().Load());
}

}  // namespace
}  // namespace base
