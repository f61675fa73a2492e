/*
 * Checks four things about blocking-call scopes. Nested scopes pass will-block state inward but
 * not back out, and the thread's observer hears one start, upgrade and end per nest. No scope
 * writes trace events while the "base" category is off, and with it on each scope writes one begin
 * and one end slice carrying its location. The test runs the allowance and library-loading scopes
 * next to the blocking ones, and last checks what the allowance scopes do to the hang watch's
 * deadline word.
 */
#include "base/threading/scoped_blocking_call.h"

#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/location.h"
#include "base/task/hang_watch.h"
#include "base/task/scoped_blocking_call_internal.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"
#include "base/threading/thread_restrictions.h"
#include "testing/base_trace_recorder.h"

namespace base {
namespace {

// Traced per case: with outer kWillBlock and inner kMayBlock, the inner scope still reports true
// from the enclosing scope. With outer kMayBlock and inner kWillBlock, the inner reports true, but
// the outer reads false again once the inner has ended.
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
  // Each loop pass destroys both its scopes, so after the loop no scope is left current on this
  // thread.
  EXPECT_EQ(nullptr, BlockingCallScope::CurrentScope());
}

// One may-block scope with a will-block scope nested inside counts as a single blocking stretch.
// The inner scope upgrades it once rather than starting and ending a second one, which gives the
// expected counts of 1, 1 and 1.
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
  // Clearing the observer before the test ends keeps the thread from holding a pointer to this
  // stack object.
  SetBlockingCallObserverForCurrentThread(nullptr);
  EXPECT_EQ(1, observer.started);
  EXPECT_EQ(1, observer.upgraded);
  EXPECT_EQ(1, observer.ended);
}

// Only the "log" category is recorded here, so all five scopes, which write to "base", must stay
// silent and no writer may be created.
TEST(ScopedBlockingCallTest, TracingOffEmitsNothing) {
  testing_support::TrackEventRecorder recorder({"log"});
  {
    ScopedBlockingCall a(FROM_HERE, BlockingType::kMayBlock);
    ScopedBlockingCallWithBaseSyncPrimitives b(FROM_HERE, BlockingType::kWillBlock);
    ScopedAllowBlocking c(FROM_HERE);
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope d(FROM_HERE);
    std::atomic<bool> loaded{true};
    // The flag is already true, so this scope does not change the thread's priority either.
    ScopedMayLoadLibraryAtBackgroundPriority e(FROM_HERE, &loaded);
  }
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_EQ(0, recorder.muxer().log(0).writers_created);
}

TEST(ScopedBlockingCallTest, EachScopeIsASliceWithItsLocation) {
  testing_support::BaseTraceRecorder recorder;
  const Location here = FROM_HERE;
  {
    ScopedBlockingCall a(here, BlockingType::kMayBlock);
    ScopedBlockingCallWithBaseSyncPrimitives b(here, BlockingType::kWillBlock);
    ScopedAllowBlocking c(here);
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope d(here);
    // Already loaded: the thread keeps its priority, the slice is written all the same.
    std::atomic<bool> loaded{true};
    ScopedMayLoadLibraryAtBackgroundPriority e(here, &loaded);
  }
  const std::vector<std::string> begins = {
      "ScopedBlockingCall", "ScopedBlockingCallWithBaseSyncPrimitives", "ScopedAllowBlocking",
      "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope",
      "ScopedMayLoadLibraryAtBackgroundPriority"};
  const auto& events = recorder.Events();
  const lumetra::test::TraceReader& reader = recorder.readers().front();
  // Five scopes give five begins in construction order, then five ends, so events 0 to 4 are
  // begins and 5 to 9 are ends.
  ASSERT_EQ(10u, events.size());
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lumetra::kSliceBegin, events[i].type);
    EXPECT_EQ(begins[i], events[i].name);
    EXPECT_EQ(std::vector<std::string>{"base"}, events[i].categories);
    EXPECT_EQ(lumetra::kSliceEnd, events[5 + i].type);
  }
  // The blocking call with base sync primitives writes its location out; the others name
  // the interned location.
  const std::string inline_location = lumetra::test::BytesOf(events[1].event_bytes, 33);
  EXPECT_EQ(here.file_name(), lumetra::test::BytesOf(inline_location, 2));
  EXPECT_EQ(here.function_name(), lumetra::test::BytesOf(inline_location, 3));
  // Indexes 0, 2, 3 and 4 are the scopes that do not write their location inline, so their
  // location comes back through the reader's table.
  for (size_t i : {0u, 2u, 3u, 4u}) {
    SCOPED_TRACE(i);
    const lumetra::test::DecodedLocation location =
        reader.Location(lumetra::test::IntOf(events[i].event_bytes, 82));
    EXPECT_EQ(here.file_name(), location.file_name);
    EXPECT_EQ(here.line_number(), location.line);
  }
  // The allowances end in the legacy form ("E" needs no legacy message); the interned location
  // is sent once.
  EXPECT_EQ(lumetra::test::IntOf(events[0].event_bytes, 82),
            lumetra::test::IntOf(events[2].event_bytes, 82));
  for (size_t i = 5; i < 10; ++i)
    EXPECT_FALSE(lumetra::test::Has(events[i].event_bytes, 6));
}

// Constructing the hang state puts the thread under watch. Allowing blocking leaves the deadline
// at no deadline. Allowing base sync primitives ORs the ignore flag into the deadline word, and
// the flag is still set after that scope has closed.
TEST(ThreadRestrictionsTest, AllowingBaseSyncPrimitivesExcusesTheHangWatch) {
  ThreadHangState state(HangThreadType::kOtherThread);  // The thread is watched.
  { ScopedAllowBlocking allow(FROM_HERE); }
  EXPECT_EQ(HangDeadlineWord::kNoDeadline, state.deadline().Load());
  { ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE); }
  EXPECT_EQ(HangDeadlineWord::kNoDeadline | HangDeadlineWord::kIgnoreFlag, state.deadline().Load());
}

}  // namespace
}  // namespace base
