/*
 * Tests WaitableEvent against real Windows event objects: reset policies, polling and timed waits,
 * the millisecond conversion, adopted handles, the index rules and fatal cases of WaitMany, and
 * the flow events written to traces. A per-thread observer counts the blocking scopes that waits
 * open. A histogram total shows the dump requests made for unexpected wait results. A trace
 * recorder checks that the signals and wake-ups of one event share its flow id. Some tests signal
 * from a second thread after a short sleep, so that the waiter is usually already blocked.
 */
#include "base/synchronization/waitable_event.h"

#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/task/scoped_blocking_call_internal.h"
#include "base/time/time.h"
#include "testing/base_trace_recorder.h"
#include "testing/histogram_snapshot.h"
#include "testing/immediate_crash_death_test.h"
#include "tracing/client/trace_site_fields.h"

namespace base {
namespace {

using ResetPolicy = WaitableEvent::ResetPolicy;
using InitialState = WaitableEvent::InitialState;

// Counts the blocking scopes opened on the thread.
class CountingObserver : public BlockingCallObserver {
 public:
  // Installs itself for the constructing thread and removes itself on destruction, so each test
  // sees only the scopes it opened while the observer lived.
  CountingObserver() { SetBlockingCallObserverForCurrentThread(this); }
  ~CountingObserver() override { SetBlockingCallObserverForCurrentThread(nullptr); }
  // Only the start of an outermost scope is recorded, together with its type, so nested scopes do
  // not change the count.
  void OnBlockingStarted(BlockingType type) override {
    ++started;
    last_type = type;
  }
  void OnBlockingUpgraded() override {}
  void OnBlockingEnded() override {}
  int started = 0;
  BlockingType last_type = BlockingType::kMayBlock;
};

TEST(WaitableEventTest, ManualResetStaysSignaledAutomaticResetIsConsumed) {
  WaitableEvent manual(ResetPolicy::kManual, InitialState::kSignaled);
  // A manual-reset event survives repeated polls; only Reset clears it.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(manual.IsSignaled());
  manual.Reset();
  EXPECT_FALSE(manual.IsSignaled());

  WaitableEvent automatic(ResetPolicy::kAutomatic, InitialState::kSignaled);
  // The first poll of an automatic-reset event consumes the signal, so the second poll reads
  // false.
  EXPECT_TRUE(automatic.IsSignaled());
  EXPECT_FALSE(automatic.IsSignaled());
  automatic.Signal();
  // TimedWait polls first, and that poll consumes the new signal, which the next poll confirms.
  EXPECT_TRUE(automatic.TimedWait(TimeDelta::FromSeconds(1)));
  EXPECT_FALSE(automatic.IsSignaled());
}

TEST(WaitableEventTest, WaitReturnsWhenAnotherThreadSignals) {
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
  std::thread signaller([&] {
    ::Sleep(20);
    event.Signal();
  });
  event.Wait();
  signaller.join();
  // The wake-up of an automatic-reset wait consumed the signal.
  EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEventTest, TimedWaitTimesOutAfterTheDelta) {
  WaitableEvent event;
  // A wait of 1500 µs is asked of Windows as 2 ms. TimedWaitImpl keeps waiting until its deadline
  // has passed, so the elapsed time is at least the delta even if a wait returns early.
  for (TimeDelta d : {TimeDelta::FromMicroseconds(1500), TimeDelta::FromMilliseconds(30)}) {
    const TimeTicks start = TimeTicksNow();
    EXPECT_FALSE(event.TimedWait(d));
    EXPECT_GE(TimeTicksNow() - start, d);
  }
}

TEST(WaitableEventTest, NonPositiveTimedWaitOnlyPollsWithoutABlockingScope) {
  CountingObserver observer;
  WaitableEvent event;
  // Zero, negative and minimum deltas all return from TimedWait's polling branch before any
  // blocking scope or deadline arithmetic.
  for (TimeDelta d : {TimeDelta(), TimeDelta::FromMilliseconds(-5), TimeDelta::Min()}) {
    EXPECT_FALSE(event.TimedWait(d));
  }
  event.Signal();
  // A zero delta on a signaled manual event reads true through the same poll.
  EXPECT_TRUE(event.TimedWait(TimeDelta()));
  EXPECT_EQ(0, observer.started);
}

TEST(WaitableEventTest, AnAlreadySignaledEventNeverEntersABlockingScope) {
  CountingObserver observer;
  WaitableEvent event(ResetPolicy::kManual, InitialState::kSignaled);
  // Wait is TimedWait with the maximum delta, so both calls return from the signaled poll before
  // opening a scope.
  EXPECT_TRUE(event.TimedWait(TimeDelta::FromSeconds(1)));
  event.Wait();
  EXPECT_EQ(0, observer.started);

  event.Reset();
  // Once the event is reset, the poll fails and a will-block scope is opened for the 1 ms wait.
  EXPECT_FALSE(event.TimedWait(TimeDelta::FromMilliseconds(1)));
  EXPECT_EQ(1, observer.started);
  EXPECT_EQ(BlockingType::kWillBlock, observer.last_type);

  // An event used only while idle waits without a scope.
  WaitableEvent idle;
  idle.declare_only_used_while_idle();
  EXPECT_FALSE(idle.TimedWait(TimeDelta::FromMilliseconds(1)));
  // The count stays at 1 because an idle event goes straight to TimedWaitImpl.
  EXPECT_EQ(1, observer.started);
}

// Each case is remaining time against the time-out passed to Windows.
TEST(WaitableEventTest, WaitMillisecondsRoundUpAndStayFinite) {
  struct Case {
    TimeDelta remaining;
    DWORD milliseconds;
  } cases[] = {
      {TimeDelta::FromMicroseconds(1), 1},
      {TimeDelta::FromMicroseconds(1500), 2},
      {TimeDelta::FromMilliseconds(2), 2},
      {TimeDelta::FromMicroseconds(-3), 0},
      {TimeDelta::FromMilliseconds(0xFFFFFFFEll), 0xFFFFFFFE},
      // Longer finite waits are done in pieces, never as an endless wait.
      {TimeDelta::FromMilliseconds(0xFFFFFFFFll), 0xFFFFFFFE},
      {TimeDelta::FromMilliseconds(int64_t{1} << 40), 0xFFFFFFFE},
      {TimeDelta::Max(), INFINITE},
  };
  // For example, 1500 µs rounds up to 2 ms; 0xFFFFFFFF ms exceeds the longest finite wait
  // (INFINITE - 1) and is clamped to 0xFFFFFFFE rather than becoming INFINITE; -3 µs rounds to 0,
  // so the wait only polls.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remaining.InMicroseconds());
    EXPECT_EQ(c.milliseconds, internal::WaitMillisecondsFor(c.remaining));
  }
}

TEST(WaitableEventTest, AdoptsAnExistingEvent) {
  // A manual-reset event created signaled, so the adopted object can be told apart from a fresh
  // one.
  HANDLE raw = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  WaitableEvent event{OwnedHandle(raw)};
  EXPECT_EQ(raw, event.handle());
  EXPECT_TRUE(event.IsSignaled());
}

TEST(WaitableEventDeathTest, AdoptingNoHandleIsFatal) {
  // The adopting constructor's validity check ends the process.
  EXPECT_IMMEDIATE_CRASH(WaitableEvent event{OwnedHandle(INVALID_HANDLE_VALUE)});
}

// Waiting on several events -----------------------------------------------------------------

std::vector<std::unique_ptr<WaitableEvent>> MakeEvents(size_t count) {
  // Default events are manual-reset and not signaled.
  std::vector<std::unique_ptr<WaitableEvent>> events;
  for (size_t i = 0; i < count; ++i)
    events.push_back(std::make_unique<WaitableEvent>());
  return events;
}

// WaitMany takes a plain array of pointers, so the owned events are listed in the same order.
std::vector<WaitableEvent*> Pointers(const std::vector<std::unique_ptr<WaitableEvent>>& events) {
  std::vector<WaitableEvent*> pointers;
  for (const auto& e : events)
    pointers.push_back(e.get());
  return pointers;
}

TEST(WaitableEventWaitManyTest, ReturnsTheLowestSignaledIndex) {
  // 64 events is the largest count WaitMany accepts.
  auto events = MakeEvents(64);
  auto pointers = Pointers(events);
  struct Case {
    std::vector<size_t> signaled;
    size_t expected;
  } cases[] = {{{63}, 63}, {{5, 40}, 5}, {{0}, 0}, {{17, 3, 60}, 3}};
  for (const Case& c : cases) {
    // Manual-reset events stay signaled after WaitMany returns, so every case starts from
    // all-reset.
    for (auto& e : events)
      e->Reset();
    for (size_t i : c.signaled)
      events[i]->Signal();
    EXPECT_EQ(c.expected, WaitableEvent::WaitMany(pointers.data(), pointers.size()));
  }
}

TEST(WaitableEventWaitManyTest, WakesWhenAnotherThreadSignals) {
  auto events = MakeEvents(3);
  auto pointers = Pointers(events);
  std::thread signaller([&] {
    ::Sleep(20);
    events[2]->Signal();
  });
  // Events 0 and 1 never fire, so only the signal on index 2 can end the wait.
  EXPECT_EQ(2u, WaitableEvent::WaitMany(pointers.data(), pointers.size()));
  signaller.join();
}

int32_t DumpWithoutCrashingCount() {
  testing_support::HistogramSnapshot snapshot;
  // A histogram that was never recorded counts as zero dumps, so before/after differences still
  // work.
  if (!testing_support::GetHistogramSnapshot("Stability.DumpWithoutCrashingStatus", &snapshot)) {
    return 0;
  }
  return snapshot.total_count;
}

TEST(WaitableEventWaitManyTest, AnAbandonedMutexIsReportedByItsOwnIndex) {
  // A wait that ends on an abandoned object names that object, never event 0.
  HANDLE mutex = nullptr;
  // The mutex is created owned by a thread that then exits, which leaves it abandoned; the later
  // wait takes ownership of it, hence the ReleaseMutex at the end.
  std::thread([&] {
    mutex = ::CreateMutexW(nullptr, TRUE, nullptr);  // Owned by a thread that then ends.
  }).join();
  ASSERT_NE(nullptr, mutex);
  WaitableEvent first;
  WaitableEvent abandoned{OwnedHandle(mutex)};
  WaitableEvent* pointers[] = {&first, &abandoned};
  const int32_t dumps_before = DumpWithoutCrashingCount();
  // The unsignaled event 0 cannot end the wait, so the result must be the abandoned code for index
  // 1.
  EXPECT_EQ(1u, WaitableEvent::WaitMany(pointers, 2));
  // The unexpected result was reported through a dump request.
  EXPECT_EQ(dumps_before + 1, DumpWithoutCrashingCount());
  ::ReleaseMutex(mutex);
}

// Kept as one call so the death-test macro can wrap the whole setup; a file-mapping handle makes
// WaitForMultipleObjects fail, which reaches CrashOnFailedWait.
void WaitOnAnObjectThatCannotBeWaitedOn(WaitableEvent* event) {
  HANDLE not_waitable =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  WaitableEvent bogus{OwnedHandle(not_waitable)};
  WaitableEvent* list[] = {event, &bogus};
  WaitableEvent::WaitMany(list, 2);
}

TEST(WaitableEventTest, AnAbandonedResultIsReportedAndReadsAsNotSignaled) {
  HANDLE mutex = nullptr;
  std::thread([&] { mutex = ::CreateMutexW(nullptr, TRUE, nullptr); }).join();
  ASSERT_NE(nullptr, mutex);
  WaitableEvent abandoned{OwnedHandle(mutex)};
  const int32_t dumps_before = DumpWithoutCrashingCount();
  // IsSignaled treats the abandoned result as neither signaled nor a time-out, so it reports it
  // and reads false.
  EXPECT_FALSE(abandoned.IsSignaled());
  EXPECT_EQ(dumps_before + 1, DumpWithoutCrashingCount());
  ::ReleaseMutex(mutex);
}

TEST(WaitableEventWaitManyDeathTest, BadCountsAndFailedWaitsAreFatal) {
  auto events = MakeEvents(65);
  auto pointers = Pointers(events);
  // With event 0 signaled, a wait would return at once, so each crash below comes from the count
  // or failure check and never from blocking.
  events[0]->Signal();
  EXPECT_IMMEDIATE_CRASH(WaitableEvent::WaitMany(pointers.data(), 65));
  EXPECT_IMMEDIATE_CRASH(WaitableEvent::WaitMany(pointers.data(), 0));
  // A handle that is no waitable object makes the wait fail: that is fatal, not "index 0".
  EXPECT_IMMEDIATE_CRASH(WaitOnAnObjectThatCannotBeWaitedOn(pointers[1]));
}

// Trace events ------------------------------------------------------------------------------

// Records the flow events of the waitable events ("wakeup.flow,toplevel.flow").
class WaitableEventTraceTest : public testing::Test {
 protected:
  // (name, "step" or "end") of each event, thread by thread.
  std::vector<std::pair<std::string, std::string>> Summary() {
    // A recorded event without flow steps is counted as a flow end.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : recorder_.Events())
      out.emplace_back(e.name, e.flow_steps.empty() ? "end" : "step");
    return out;
  }
  // The flow id of every event.
  std::vector<uint64_t> FlowIds() {
    // Step and end ids go into one list, so a single comparison covers every event.
    std::vector<uint64_t> ids;
    for (const auto& e : recorder_.Events()) {
      for (uint64_t id : e.flow_steps)
        ids.push_back(id);
      for (uint64_t id : e.flow_ends)
        ids.push_back(id);
    }
    return ids;
  }
  // Records only the wakeup.flow category, which is part of the group the events are written in.
  testing_support::TrackEventRecorder recorder_{{"wakeup.flow"}};
};

TEST_F(WaitableEventTraceTest, SignalAndWakeUpShareOneFlow) {
  {
    // The other thread is joined before the wait, so TimedWait finds the event already signaled.
    WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
    std::thread([&] {
      ::Sleep(10);
      event.Signal();
    }).join();
    EXPECT_TRUE(event.TimedWait(TimeDelta::FromSeconds(5)));
    WaitableEvent* list[] = {&event};
    event.Signal();
    // The signal is consumed here by WaitMany, which writes an end event for index 0.
    EXPECT_EQ(0u, WaitableEvent::WaitMany(list, 1));
    // Leaves the event signaled at the closing brace, so its destructor writes the last end event.
    event.Signal();
  }  // Destroyed while signaled.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"WaitableEvent::Signal", "step"},           {"WaitableEvent::Signal", "step"},
      {"WaitableEvent::WaitMany Complete", "end"}, {"WaitableEvent::Signal", "step"},
      {"~WaitableEvent while Signaled", "end"},
  };
  // The wait found the event already signaled at its first poll, so it wrote no completion.
  EXPECT_EQ(expected, Summary());
  const std::vector<uint64_t> ids = FlowIds();
  // Five events, all with the flow id derived from the one object's address.
  ASSERT_EQ(5u, ids.size());
  for (uint64_t id : ids)
    EXPECT_EQ(ids[0], id);
}

TEST_F(WaitableEventTraceTest, ABlockedWaitWritesItsCompletion) {
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
  std::thread signaller([&] {
    ::Sleep(30);
    event.Signal();
  });
  // The 30 ms sleep lets Wait block, so it runs past the initial poll and writes its completion.
  event.Wait();
  signaller.join();
  const auto& events = recorder_.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("WaitableEvent::Wait Complete", events[1].name);
  // The Signal step and the Wait end carry the same object-derived id.
  EXPECT_EQ(std::vector<uint64_t>{lumetra::ObjectFlowId(&event)}, events[0].flow_steps);
  EXPECT_EQ(events[0].flow_steps, events[1].flow_ends);
}

TEST_F(WaitableEventTraceTest, IdleEventsAndTracingOffEmitNothing) {
  {
    WaitableEvent idle(ResetPolicy::kManual, InitialState::kSignaled);
    // Signal, Wait and the destructor of a signaled event all skip tracing for an idle event.
    idle.declare_only_used_while_idle();
    idle.Signal();
    idle.Wait();
  }
  EXPECT_TRUE(recorder_.Events().empty());
  // With tracing stopped, the category state is zero, so EmitFlowEvent returns early and the
  // destructor skips its poll.
  recorder_.muxer().StopInstance(0);
  WaitableEvent automatic(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
  {
    WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kSignaled);
    event.Signal();
  }
  EXPECT_TRUE(recorder_.Events().empty());
}

TEST(WaitableEventTest, DestroyingASignaledEventWithTracingOffKeepsTheSignal) {
  // The destructor only polls (and so consumes an automatic signal) when tracing wants the
  // event; shown through a duplicate of the handle that outlives the object.
  HANDLE duplicate = nullptr;
  {
    WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kSignaled);
    // The duplicate names the same kernel event, so it can still be polled after the WaitableEvent
    // has closed its own handle.
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.handle(), ::GetCurrentProcess(),
                                  &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
  }
  // WAIT_OBJECT_0 shows the automatic signal was still set; the duplicate is closed afterwards.
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(duplicate, 0));
  ::CloseHandle(duplicate);
}

}  // namespace
}  // namespace base
