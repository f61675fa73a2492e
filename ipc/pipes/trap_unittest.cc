/*
 * Tests DoviTrap at two levels. DoviTrapTest calls DispatchOrQueueEvent directly with
 * free-standing triggers to check delivery order, queuing, filtering of removed triggers and that
 * only one thread dispatches at a time; it also checks the bookkeeping of AddTrigger,
 * RemoveTrigger and Close. DoviTrapPortalTest adds a node with two connected loopback portals, so
 * triggers fire on real parcels, peer closure and portal closure. Every trap's handler is
 * RecordTrapEvent, which appends to the shared g_trap_record and can run a hook inside the first
 * call.
 */
#include "ipc/pipes/trap.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/api.h"
#include "ipc/node/loopback_driver.h"

namespace dovi {
namespace {

// What the handler of the trap under test saw; the handler is a plain function, so the
// trap's tests share this record (one test at a time).
struct TrapEventRecord {
  std::mutex mutex;
  std::vector<DoviTrapEvent> events;
  // Counts handler calls in progress; a value above zero on entry means two calls overlapped.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Runs inside the handler for the first event (with the event), when set.
  void (*on_first_event)(const DoviTrapEvent&) = nullptr;
  // The trap under test, for hooks, which are captureless lambdas and cannot capture the fixture.
  DoviTrap* trap = nullptr;
  // Called at SetUp and TearDown so no test sees another test's events or hook.
  void Reset(DoviTrap* new_trap) {
    std::lock_guard<std::mutex> hold(mutex);
    events.clear();
    on_first_event = nullptr;
    trap = new_trap;
    overlapped = false;
  }
  std::vector<DoviTrapEvent> Events() {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
  }
};
TrapEventRecord g_trap_record;

// The first-event hook runs after the mutex is released, so a hook may call Events() without
// deadlocking on the non-recursive mutex.
void RecordTrapEvent(const DoviTrapEvent* event) {
  if (g_trap_record.inside.fetch_add(1) != 0)
    g_trap_record.overlapped = true;
  bool first;
  {
    std::lock_guard<std::mutex> hold(g_trap_record.mutex);
    first = g_trap_record.events.empty();
    g_trap_record.events.push_back(*event);
  }
  if (first && g_trap_record.on_first_event)
    g_trap_record.on_first_event(*event);
  g_trap_record.inside.fetch_sub(1);
}

// A met-readable event as a portal firing would report; the flags are 0, unlike the cancellations
// Close sends.
DoviTrapEvent EventFor(uint64_t context, uint32_t result = kDoviResultOk) {
  return {sizeof(DoviTrapEvent), 0, context, result, kDoviSignalReadable, kDoviSignalReadable, 0};
}

class DoviTrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trap_ = DoviTrap::Create(&RecordTrapEvent);
    g_trap_record.Reset(trap_.get());
  }
  void TearDown() override {
    // Closing cancels any remaining triggers and releases the map's references before the shared
    // record is cleared.
    trap_->Close();
    g_trap_record.Reset(nullptr);
  }

  // Delivers an event of a free-standing trigger, as a portal's notification would.
  void Raise(uint64_t context, uint32_t result = kDoviResultOk) {
    // The trigger starts with one reference. Dispatch takes another only when it queues, so the
    // Release below deletes an undelivered trigger at once.
    auto* trigger = new DoviTrapTrigger(trap_.get(), 1, kDoviSignalReadable, context);
    base::AutoLock hold(trap_->lock_for_testing());
    trap_->DispatchOrQueueEvent(trigger, EventFor(context, result));
    trigger->Release();
  }

  DoviRef<DoviTrap> trap_;
};

// The hook runs inside the handler for event 1, so events 2 and 3 are queued and delivered in
// order after it returns, with no overlap.
TEST_F(DoviTrapTest, EventsRaisedByTheHandlerFollowItInsteadOfNesting) {
  g_trap_record.on_first_event = [](const DoviTrapEvent&) {
    auto* trigger = new DoviTrapTrigger(g_trap_record.trap, 1, kDoviSignalReadable, 2);
    {
      base::AutoLock hold(g_trap_record.trap->lock_for_testing());
      g_trap_record.trap->DispatchOrQueueEvent(trigger, EventFor(2));
      g_trap_record.trap->DispatchOrQueueEvent(trigger, EventFor(3));
    }
    // The queue holds its own references, so dropping this one leaves the trigger alive until the
    // queued events are delivered.
    trigger->Release();
    // Not delivered yet: this handler is still running.
    EXPECT_EQ(1u, g_trap_record.Events().size());
  };
  Raise(1);
  const std::vector<DoviTrapEvent> events = g_trap_record.Events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(1u, events[0].trigger_context);
  EXPECT_EQ(2u, events[1].trigger_context);
  EXPECT_EQ(3u, events[2].trigger_context);
  EXPECT_FALSE(g_trap_record.overlapped);
  EXPECT_TRUE(trap_->pending_events_for_testing().empty());
}

// The pending queue keeps four entries inline. The fifth moves it to the heap with capacity 8, and
// the ninth doubles it to 16. The 10 events are Raise's one plus the nine queued.
TEST_F(DoviTrapTest, QueuedEventsMoveToTheHeapByDoubling) {
  static std::vector<size_t> capacities;
  capacities.clear();
  g_trap_record.on_first_event = [](const DoviTrapEvent&) {
    auto* trigger = new DoviTrapTrigger(g_trap_record.trap, 1, kDoviSignalReadable, 9);
    {
      base::AutoLock hold(g_trap_record.trap->lock_for_testing());
      for (int i = 0; i < 9; ++i) {
        g_trap_record.trap->DispatchOrQueueEvent(trigger, EventFor(100 + i));
        capacities.push_back(g_trap_record.trap->pending_events_for_testing().capacity());
      }
    }
    trigger->Release();
  };
  Raise(1);
  EXPECT_EQ((std::vector<size_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}), capacities);
  EXPECT_EQ(10u, g_trap_record.Events().size());
}

// The Ok event queued before removed is set is dropped at delivery; only the cancellation arrives,
// after Raise's own event.
TEST_F(DoviTrapTest, RemovedTriggersGetOnlyTheirCancellation) {
  static DoviTrapTrigger* doomed;
  doomed = new DoviTrapTrigger(trap_.get(), 1, kDoviSignalReadable, 7);
  g_trap_record.on_first_event = [](const DoviTrapEvent&) {
    base::AutoLock hold(g_trap_record.trap->lock_for_testing());
    g_trap_record.trap->DispatchOrQueueEvent(doomed, EventFor(7));
    doomed->removed = true;  // Removed before the queued event is delivered.
    g_trap_record.trap->DispatchOrQueueEvent(doomed, EventFor(7, kDoviResultCancelled));
  };
  Raise(1);
  const std::vector<DoviTrapEvent> events = g_trap_record.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(7u, events[1].trigger_context);
  EXPECT_EQ(kDoviResultCancelled, events[1].result);
  // The queue's references were released when the dispatch ended, so this Release deletes the
  // trigger.
  doomed->Release();
}

// Triggers on portal 1 are never armed, so no node-library call is made. Close reports them in map
// order: 10, 20, then 30.
TEST_F(DoviTrapTest, ClosingCancelsEachTriggerOnceInContextOrder) {
  for (uint64_t context : {30u, 10u, 20u})
    ASSERT_EQ(pexa::kResultOk, trap_->AddTrigger(/*portal=*/1, kDoviSignalReadable, context));
  EXPECT_EQ(pexa::kResultAlreadyExists, trap_->AddTrigger(1, kDoviSignalReadable, 10));
  trap_->Close();
  std::vector<DoviTrapEvent> events = g_trap_record.Events();
  ASSERT_EQ(3u, events.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(10u * (i + 1), events[i].trigger_context);
    EXPECT_EQ(kDoviResultCancelled, events[i].result);
    EXPECT_EQ(kDoviTrapEventFlagWithinApiCall, events[i].flags);
    EXPECT_EQ(32u, events[i].size);
    EXPECT_EQ(0u, events[i].satisfied_signals);
  }
  // A second Close adds nothing, and a closed trap refuses new triggers with 3.
  trap_->Close();
  EXPECT_EQ(3u, g_trap_record.Events().size());
  EXPECT_EQ(pexa::kResultInvalidArgument, trap_->AddTrigger(1, kDoviSignalReadable, 40));
}

// Only trigger 2's cancellation is recorded. A second removal finds nothing. An unknown signal bit
// or portal 0 is refused.
TEST_F(DoviTrapTest, RemovingOneTriggerCancelsOnlyIt) {
  ASSERT_EQ(pexa::kResultOk, trap_->AddTrigger(1, kDoviSignalReadable, 1));
  ASSERT_EQ(pexa::kResultOk, trap_->AddTrigger(1, kDoviSignalPeerClosed, 2));
  EXPECT_EQ(pexa::kResultOk, trap_->RemoveTrigger(2));
  EXPECT_EQ(pexa::kResultNotFound, trap_->RemoveTrigger(2));
  ASSERT_EQ(1u, g_trap_record.Events().size());
  EXPECT_EQ(2u, g_trap_record.Events()[0].trigger_context);
  EXPECT_EQ(1u, trap_->trigger_count_for_testing());
  EXPECT_EQ(pexa::kResultInvalidArgument, trap_->AddTrigger(1, 0x100, 3));
  EXPECT_EQ(pexa::kResultInvalidArgument, trap_->AddTrigger(0, kDoviSignalReadable, 3));
}

// Many threads raise events at once: the handler never runs on two of them at a time and
// every event arrives.
TEST_F(DoviTrapTest, OneDispatcherAtATime) {
  // The 20 ms sleep in the first call keeps the other threads raising events meanwhile, so they
  // must wait on the condition variable.
  g_trap_record.on_first_event = [](const DoviTrapEvent&) { ::Sleep(20); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i)
        Raise(t * 1000 + i);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // 6 threads times 50 events each gives 300, so no waiting thread's event is lost.
  EXPECT_EQ(300u, g_trap_record.Events().size());
  EXPECT_FALSE(g_trap_record.overlapped);
}

// ---------------------------------------------------------------------------------------------
// Triggers on real portals

class DoviTrapPortalTest : public DoviTrapTest {
 protected:
  void SetUp() override {
    DoviTrapTest::SetUp();
    api_ = {sizeof(pexa::PexaAPI)};
    ASSERT_EQ(pexa::kResultOk, pexa::PexaGetAPI(&api_));
    // A node on the loopback driver, with a connected pair of portals: parcels put on sender_
    // arrive on watched_.
    ASSERT_EQ(pexa::kResultOk, api_.CreateNode(&pexa::LoopbackDriver(), 1, nullptr, &node_));
    ASSERT_EQ(pexa::kResultOk, api_.OpenPortals(node_, 0, nullptr, &sender_, &watched_));
  }
  void TearDown() override {
    // The trap is closed before the portals and the node, so no armed trigger fires into a
    // half-torn-down fixture.
    DoviTrapTest::TearDown();
    for (uint64_t handle : {sender_, watched_, node_}) {
      if (handle)
        api_.Close(handle, 0, nullptr);
    }
  }

  void Put(const char* text) {
    ASSERT_EQ(pexa::kResultOk, api_.Put(sender_, text, strlen(text), nullptr, 0, 0, nullptr));
  }

  // Resets the room to one 32-byte record on each call, because Arm overwrites the count.
  pexa::Result Arm(DoviTrapEvent* blocking, uint32_t* count) {
    *count = 1;
    *blocking = {sizeof(DoviTrapEvent)};
    return trap_->Arm(count, blocking);
  }

  pexa::PexaAPI api_;
  uint64_t node_ = 0, sender_ = 0, watched_ = 0;
};

TEST_F(DoviTrapPortalTest, ArmedTriggerFiresOnceWhenAParcelArrives) {
  ASSERT_EQ(pexa::kResultOk, trap_->AddTrigger(watched_, kDoviSignalReadable, 5));
  DoviTrapEvent blocking;
  uint32_t count;
  ASSERT_EQ(pexa::kResultOk, Arm(&blocking, &count));
  EXPECT_TRUE(g_trap_record.Events().empty());
  Put("one");
  // The first event disarmed the trigger, so the second parcel raises nothing until the next Arm.
  Put("two");  // Not armed any more: no second event.
  std::vector<DoviTrapEvent> events = g_trap_record.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(5u, events[0].trigger_context);
  EXPECT_EQ(kDoviResultOk, events[0].result);
  EXPECT_TRUE(events[0].satisfied_signals & kDoviSignalReadable);

  // While the parcels wait, arming reports the condition instead.
  ASSERT_EQ(pexa::kResultFailedPrecondition, Arm(&blocking, &count));
  // Both parcels are still unread, so arming again reports the trigger as met instead of arming
  // it.
  EXPECT_EQ(1u, count);
  EXPECT_EQ(5u, blocking.trigger_context);
  EXPECT_EQ(kDoviResultOk, blocking.result);
  EXPECT_TRUE(blocking.satisfied_signals & kDoviSignalReadable);
}

TEST_F(DoviTrapPortalTest, ReadableCanNoLongerBeMetOnceThePeerIsGoneAndAllIsRead) {
  ASSERT_EQ(pexa::kResultOk, trap_->AddTrigger(watched_, kDoviSignalReadable, 5));
  api_.Close(sender_, 0, nullptr);
  sender_ = 0;
  DoviTrapEvent blocking;
  uint32_t count;
  // With the sender closed and nothing queued, readable can no longer be met, so Arm reports 9
  // with result 9.
  ASSERT_EQ(pexa::kResultFailedPrecondition, Arm(&blocking, &count));
  EXPECT_EQ(kDoviResultFailedPrecondition, blocking.result);
  EXPECT_TRUE(blocking.satisfied_signals & kDoviSignalPeerClosed);
  EXPECT_FALSE(blocking.satisfiable_signals & kDoviSignalReadable);
}

TEST_F(DoviTrapPortalTest, ClosingTheWatchedPortalCancelsTheTrigger) {
  ASSERT_EQ(pexa::kResultOk, trap_->AddTrigger(watched_, kDoviSignalReadable, 5));
  DoviTrapEvent blocking;
  uint32_t count;
  ASSERT_EQ(pexa::kResultOk, Arm(&blocking, &count));
  // The node library reports the portal's trap as removed, which removes the trigger and delivers
  // its cancellation.
  api_.Close(watched_, 0, nullptr);
  watched_ = 0;
  std::vector<DoviTrapEvent> events = g_trap_record.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(kDoviResultCancelled, events[0].result);
  EXPECT_EQ(0u, trap_->trigger_count_for_testing());
  // With the trigger gone, Arm has nothing to arm and returns 5.
  EXPECT_EQ(pexa::kResultNotFound, Arm(&blocking, &count));
}

TEST_F(DoviTrapPortalTest, ArmRefusesBadBlockingRecords) {
  ASSERT_EQ(pexa::kResultOk, trap_->AddTrigger(watched_, kDoviSignalReadable, 5));
  uint32_t count = 1;
  // A room of 1 with no array is refused, and so is a 16-byte record, which is smaller than the
  // 32-byte event.
  EXPECT_EQ(pexa::kResultInvalidArgument, trap_->Arm(&count, nullptr));
  DoviTrapEvent small = {16};
  EXPECT_EQ(pexa::kResultInvalidArgument, trap_->Arm(&count, &small));
}

}  // namespace
}  // namespace dovi
