/*
 * Drives TrackEventDataSource's writing path end to end against a test muxer that records each
 * instance's packets, with a clock whose time the test sets by hand so timestamps are exact.
 * Packets are read back by field number through the packet reader helpers, and some are passed
 * through protoc --decode_raw for an independent view. The cases cover the sequence reset before a
 * writer's first event, fan-out to every instance in a state mask, interning, tracks and their
 * descriptors, annotations, legacy fields, dynamic categories, re-entry, thread exit and the
 * thread's last error. Each TEST_F gets a fresh muxer with the clock installed for its lifetime.
 */
#include "tracing/client/track_event_data_source.h"

#include <windows.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/base/time.h"
#include "tracing/client/test/packet_reader.h"
#include "tracing/client/test/test_tracing_muxer.h"
#include "tracing/client/track_event_legacy.h"

namespace lumetra {
namespace {

using test::AllBytesOf;
using test::BytesOf;
using test::Has;
using test::IntOf;
using test::IntsOf;

// Monotonic time in nanoseconds chosen by the test.
class NanosecondClock : public ClockApi {
 public:
  // A frequency of one billion makes each unit of now one nanosecond.
  int64_t QueryPerformanceCounter() override { return now; }
  int64_t QueryPerformanceFrequency() override { return 1000000000; }
  std::optional<uint64_t> QueryThreadCycleTime() override { return std::nullopt; }
  uint64_t ReadTsc() override { return 0; }
  std::string LocalUtcOffsetText() override { return ""; }
  // Starts at 1000000 ns; the first writing test adds 5 and reads 1000005 back from the clock
  // snapshot.
  int64_t now = 1000000;
};

// Bit i of the result is set when instance i has the category on; for example, instances 0 and 2
// give 0x05.
uint32_t SourceMaskOf(size_t category) {
  return TrackEventCategoryRegistry::Get().GetCategoryState(category).load();
}

// The event message of a packet, or "" when it carries none.
std::string EventOf(const std::string& packet) {
  // Returns the bytes of field 11, the event message, which the other checks then read by field
  // number.
  return BytesOf(packet, 11);
}

// The packets that carry a track event.
std::vector<std::string> EventPackets(const std::vector<std::string>& packets) {
  std::vector<std::string> events;
  for (const std::string& packet : packets) {
    if (Has(packet, 11))
      events.push_back(packet);
  }
  return events;
}

// Members are built in declaration order and destroyed in reverse: the clock exists before it is
// installed, and the muxer goes away before the clock is uninstalled.
class TrackEventWritingTest : public testing::Test {
 protected:
  NanosecondClock clock_;
  ScopedClockApiForTesting use_clock_{&clock_};
  test::TestTracingMuxer muxer_;
};

TEST_F(TrackEventWritingTest, FirstEventFollowsTheSequenceResetAndReadsBackWithProtoc) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  const uint32_t mask = SourceMaskOf(kCategoryBase);
  // Only instance 0 is running, so the mask is bit 0 alone.
  ASSERT_EQ(1u, mask);
  // Advancing 5 ns before the first event makes the reset's reference time 1000000 + 5 = 1000005.
  clock_.now += 5;
  TrackEventDataSource::TraceEvent(mask, kCategoryBase, "Work", kSliceBegin);
  // The end comes 7 ns after the begin, so its delta timestamp is 7.
  clock_.now += 7;
  TrackEventDataSource::TraceEvent(mask, kCategoryBase, nullptr, kSliceEnd);
  std::vector<std::string> packets = muxer_.log(0).Take();
  // Three reset packets (the reset and two descriptors) plus the two events.
  ASSERT_EQ(5u, packets.size());

  // The reset: flags 1, the defaults (incremental clock, the thread's track) and a clock
  // snapshot; then the thread's and the process's descriptors with flags 2.
  EXPECT_EQ(1u, IntOf(packets[0], 13));
  // The reset packet is written at its own reference time, so its delta is 0.
  EXPECT_EQ(0u, IntOf(packets[0], 8));
  const std::string defaults = BytesOf(packets[0], 59);
  EXPECT_EQ(64u, IntOf(defaults, 58));
  const ThreadTrack thread = ThreadTrack::Current();
  EXPECT_EQ(thread.uuid, IntOf(BytesOf(defaults, 11), 11));
  // Exactly two clocks: id 3 with the absolute reference, and id 64 marked by field 3 = 1; a third
  // entry would appear only for a time-unit multiplier of 2 or more.
  std::vector<std::string> clocks = AllBytesOf(BytesOf(packets[0], 6), 1);
  ASSERT_EQ(2u, clocks.size());
  EXPECT_EQ(3u, IntOf(clocks[0], 1));
  EXPECT_EQ(1000005u, IntOf(clocks[0], 2));
  EXPECT_EQ(64u, IntOf(clocks[1], 1));
  EXPECT_EQ(1u, IntOf(clocks[1], 3));
  EXPECT_EQ(thread.uuid, IntOf(BytesOf(packets[1], 60), 1));
  EXPECT_EQ(GetProcessTrackUuid(), IntOf(BytesOf(packets[2], 60), 1));
  // The thread's descriptor names the process track as its parent in field 5.
  EXPECT_EQ(GetProcessTrackUuid(), IntOf(BytesOf(packets[1], 60), 5));

  // The events as an independent reader sees them: delta timestamps (the reset is taken at the
  // first event's time), interned ids with their entries in the same packet, no name on the
  // end.
  std::string text;
  // protoc prints fields in the order they are on the wire, so the expected text also fixes the
  // write order.
  ASSERT_TRUE(testing_support::RunProtoc("--decode_raw", packets[3], &text));
  EXPECT_EQ(
      "8: 0\n13: 2\n11 {\n  9: 1\n  3: 1\n  10: 1\n}\n12 {\n  1 {\n    1: 1\n    2: \"base\"\n"
      "  }\n  2 {\n    1: 1\n    2: \"Work\"\n  }\n}\n",
      text);
  ASSERT_TRUE(testing_support::RunProtoc("--decode_raw", packets[4], &text));
  // The end carries only its 7 ns delta, the flags and its type, with no name, category or
  // interned entries.
  EXPECT_EQ("8: 7\n13: 2\n11 {\n  9: 2\n}\n", text);
}

TEST_F(TrackEventWritingTest, EachInstanceInTheMaskGetsTheEventInItsOwnWriter) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  muxer_.StartInstance(2, test::ConfigEnabling({"base"}));
  muxer_.StartInstance(1, test::ConfigEnabling({"log"}));
  // Instances 0 and 2 enable base, giving bits 0 and 2 = 0x05; instance 1 enables only log.
  ASSERT_EQ(0x05u, SourceMaskOf(kCategoryBase));
  TrackEventDataSource::TraceEvent(SourceMaskOf(kCategoryBase), kCategoryBase, "Both", kInstant);
  EXPECT_EQ(1u, EventPackets(muxer_.log(0).Take()).size());
  EXPECT_EQ(1u, EventPackets(muxer_.log(2).Take()).size());
  // Instance 1 is not in the mask, so it gets nothing at all, not even a reset.
  EXPECT_TRUE(muxer_.log(1).Take().empty());
}

TEST_F(TrackEventWritingTest, AnInstanceTurnedOffBeforeItsRecordExistsIsSkipped) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  // The mask is read while instance 0 runs and kept past its stop, as a site that loaded the state
  // just before the stop would keep it.
  const uint32_t stale_mask = SourceMaskOf(kCategoryBase);
  muxer_.StopInstance(0);
  TrackEventDataSource::TraceEvent(stale_mask, kCategoryBase, "Late", kInstant);
  EXPECT_TRUE(muxer_.log(0).Take().empty());
  // The stale bit must not even create a writer for the stopped instance.
  EXPECT_EQ(0, muxer_.log(0).writers_created);
}

TEST_F(TrackEventWritingTest, TypesDecideNameCategoriesAndTrackField) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  const uint32_t mask = SourceMaskOf(kCategoryBase);
  // The four types are traced in this order, so events[i] has type i for i from 1 to 3.
  for (int32_t type : {kTypeUnspecified, kSliceBegin, kSliceEnd, kInstant})
    TrackEventDataSource::TraceEvent(mask, kCategoryBase, "Typed", type);
  std::vector<std::string> events = EventPackets(muxer_.log(0).Take());
  ASSERT_EQ(4u, events.size());
  // Type 0: no type field, and the explicit track uuid 0 (0x58 0x00).
  EXPECT_FALSE(Has(EventOf(events[0]), 9));
  EXPECT_NE(std::string::npos, EventOf(events[0]).find(std::string("\x58\x00", 2)));
  // Types 1 to 3 write their value in field 9 and leave out the track field, so the event falls
  // back to the sequence's default track.
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(static_cast<uint64_t>(i), IntOf(EventOf(events[i]), 9));
    EXPECT_FALSE(Has(EventOf(events[i]), 11)) << i;
  }
  // The end, events[2], writes neither name id nor category id, while the instant, events[3],
  // writes both.
  EXPECT_FALSE(Has(EventOf(events[2]), 10));
  EXPECT_FALSE(Has(EventOf(events[2]), 3));
  EXPECT_TRUE(Has(EventOf(events[3]), 10));
  EXPECT_TRUE(Has(EventOf(events[3]), 3));
}

TEST_F(TrackEventWritingTest, GroupCategoryWritesOneIdPerMember) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  // Instance 0 enables only base, yet the group's bit is set, because a group is on when any of
  // its members is.
  const uint32_t mask = SourceMaskOf(kCategoryBaseToplevel);
  ASSERT_EQ(1u, mask);
  TrackEventDataSource::TraceEvent(mask, kCategoryBaseToplevel, "Group", kInstant);
  std::vector<std::string> events = EventPackets(muxer_.log(0).Take());
  ASSERT_EQ(1u, events.size());
  // One interned category id per member, in member order: base gets 1 and toplevel gets 2.
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), IntsOf(EventOf(events[0]), 3));
  std::vector<std::string> names = AllBytesOf(BytesOf(events[0], 12), 1);
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ("base", BytesOf(names[0], 2));
  EXPECT_EQ("toplevel", BytesOf(names[1], 2));
}

TEST_F(TrackEventWritingTest, NamesAreSentOncePerSequenceAndAgainAfterAClear) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  const uint32_t mask = SourceMaskOf(kCategoryBase);
  // Two distinct static arrays with equal text, so their addresses differ.
  static const char kSameText1[] = "Same";
  static const char kSameText2[] = "Same";
  TrackEventDataSource::TraceEvent(mask, kCategoryBase, kSameText1, kInstant);
  TrackEventDataSource::TraceEvent(mask, kCategoryBase, kSameText1, kInstant);
  TrackEventDataSource::TraceEvent(mask, kCategoryBase, kSameText2, kInstant);
  std::vector<std::string> events = EventPackets(muxer_.log(0).Take());
  ASSERT_EQ(3u, events.size());
  EXPECT_TRUE(Has(events[0], 12));
  // Repeating the same pointer sends no new interned entry and reuses id 1.
  EXPECT_FALSE(Has(events[1], 12));
  EXPECT_EQ(1u, IntOf(EventOf(events[1]), 10));
  // Keyed by address: equal text at another address is another name.
  EXPECT_EQ(2u, IntOf(EventOf(events[2]), 10));
  EXPECT_EQ("Same", BytesOf(BytesOf(BytesOf(events[2], 12), 2), 2));

  // After a clear, the next event first gets the three reset packets, and interning starts over.
  muxer_.ClearIncrementalState(0);
  TrackEventDataSource::TraceEvent(mask, kCategoryBase, kSameText1, kInstant);
  std::vector<std::string> packets = muxer_.log(0).Take();
  ASSERT_EQ(4u, packets.size());
  EXPECT_EQ(1u, IntOf(packets[0], 13));
  // Ids restart at 1, and the name's entry is sent again with the event.
  EXPECT_EQ(1u, IntOf(EventOf(packets[3]), 10));
  EXPECT_TRUE(Has(packets[3], 12));
}

// A site between a failing call and the caller's GetLastError must not change the answer:
// neither the set-up of the thread's state, nor the sequence reset (which asks for the
// thread's name), nor a new track's descriptor, nor the common path.
TEST_F(TrackEventWritingTest, AnEnabledSiteLeavesTheThreadsLastErrorAlone) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  const uint32_t mask = SourceMaskOf(kCategoryBase);
  // A new named track, so the fourth case also has to write the track's descriptor.
  NamedTrack track(0x4321, "Busy");
  const struct {
    const char* when;
    bool clear_first;
    const Track* track;
  } kCases[] = {
      {"the thread's first event", false, &Track::Default()},
      {"an event on the set-up state", false, &Track::Default()},
      {"the first event after a clear", true, &Track::Default()},
      {"the first event on a new track", false, &track},
      {"the next event on that track", false, &track},
  };
  // The cases share one thread and run in order, and each relies on the state the earlier ones
  // left, so the order of kCases matters.
  for (const auto& c : kCases) {
    if (c.clear_first)
      muxer_.ClearIncrementalState(0);
    // A known error is set right before each site, so any change made by the writing path shows up
    // in the check.
    SetLastError(ERROR_FILE_NOT_FOUND);
    TrackEventDataSource::TraceEventOnTrack(mask, kCategoryBase, "Work", kInstant, *c.track);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError()) << c.when;
  }
  // One event per case, five in all.
  EXPECT_EQ(5u, EventPackets(muxer_.log(0).Take()).size());
}

// A writer that re-enters the writing path while a packet is being written.
class ReenteringWriter : public test::PacketRecordingWriter {
 public:
  explicit ReenteringWriter(test::PacketLog* log) : PacketRecordingWriter(log) {}
  // Tracing from inside BeginPacket re-enters the writing path on the same thread while the outer
  // packet is being started.
  PacketHandle BeginPacket() override {
    TrackEventDataSource::TraceEvent(SourceMaskOf(kCategoryBase), kCategoryBase, "Nested",
                                     kInstant);
    return PacketRecordingWriter::BeginPacket();
  }
};

TEST_F(TrackEventWritingTest, NestedEventsAreDroppedAndInterceptedInstancesAreFlushed) {
  // The factory is used only for intercepted instances, so instance 0 gets the re-entering writer
  // and instance 1 the muxer's usual one.
  muxer_.interceptor_writer_factory = [this](uint32_t index) {
    return std::make_unique<ReenteringWriter>(&muxer_.log(index));
  };
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}), /*interceptor_id=*/1);
  muxer_.StartInstance(1, test::ConfigEnabling({"base"}));
  const uint32_t mask = SourceMaskOf(kCategoryBase);
  for (int i = 0; i < 3; ++i)
    TrackEventDataSource::TraceEvent(mask, kCategoryBase, "Outer", kInstant);
  std::vector<std::string> events = EventPackets(muxer_.log(0).Take());
  // Only the three outer events arrive; each nested one is dropped.
  ASSERT_EQ(3u, events.size());
  // The intercepted instance is flushed once per event, and the other instance never is.
  EXPECT_EQ(3, muxer_.log(0).flushes);
  EXPECT_EQ(0, muxer_.log(1).flushes);
  // Instance 1 also gets exactly 3 events, so the nested events reach neither instance.
  EXPECT_EQ(3u, EventPackets(muxer_.log(1).Take()).size());
}

TEST_F(TrackEventWritingTest, AThreadThatEndsFreesItsWritersOnce) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  // The thread traces once and exits; its thread-local cleanup runs before join returns.
  std::thread thread([] {
    TrackEventDataSource::TraceEvent(SourceMaskOf(kCategoryBase), kCategoryBase, "T", kInstant);
  });
  thread.join();
  // One writer is created for the thread and destroyed exactly once at its end.
  EXPECT_EQ(1, muxer_.log(0).writers_created);
  EXPECT_EQ(1, muxer_.log(0).writers_destroyed);
  EXPECT_EQ(1u, EventPackets(muxer_.log(0).Take()).size());
}

// A thread keeps its writer until its next trace point or its end, which may come after the
// test's muxer is gone: releasing that writer then leaves the muxer's memory alone.
TEST(TestTracingMuxerTest, AWriterReleasedAfterItsMuxerIsGoneLeavesTheMuxersMemoryAlone) {
  // The first muxer lives in a raw buffer so the test can end its life, refill the bytes and later
  // check whether anything wrote to them.
  alignas(test::TestTracingMuxer) unsigned char storage[sizeof(test::TestTracingMuxer)];
  auto* first = new (storage) test::TestTracingMuxer();
  first->StartInstance(0, test::ConfigEnabling({"base"}));
  // Manual-reset events that start unset: traced reports that A is written, and trace_again lets
  // the thread write B.
  HANDLE traced = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE trace_again = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(traced && trace_again);
  std::thread thread([&] {
    TrackEventDataSource::TraceEvent(SourceMaskOf(kCategoryBase), kCategoryBase, "A", kInstant);
    ::SetEvent(traced);
    ::WaitForSingleObject(trace_again, INFINITE);
    TrackEventDataSource::TraceEvent(SourceMaskOf(kCategoryBase), kCategoryBase, "B", kInstant);
  });
  // A 30-second bound makes a hung thread fail the test instead of blocking it.
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(traced, 30000));
  // The first muxer is destroyed while the thread still holds the writer it made.
  first->~TestTracingMuxer();
  // What a later user of the memory (the next test's frame) might leave there.
  memset(storage, 0x5A, sizeof(storage));
  {
    test::TestTracingMuxer second;
    // The second muxer takes over instance 0 before the thread traces again.
    second.StartInstance(0, test::ConfigEnabling({"base"}));
    ::SetEvent(trace_again);
    thread.join();
    // Event B lands in the second muxer's log.
    EXPECT_EQ(1u, EventPackets(second.log(0).Take()).size());
  }
  ::CloseHandle(traced);
  ::CloseHandle(trace_again);
  // Counts the bytes that differ from the fill; any such byte means releasing the old writer
  // touched the dead muxer's memory.
  size_t changed = 0;
  for (unsigned char byte : storage)
    changed += byte != 0x5A;
  EXPECT_EQ(0u, changed);
}

TEST_F(TrackEventWritingTest, StoppedInstancesRecordsAreReleasedOnTheNextEvent) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  TrackEventDataSource::TraceEvent(SourceMaskOf(kCategoryBase), kCategoryBase, "A", kInstant);
  // Instance 0 stops after its writer exists, and instance 1 starts in its place.
  muxer_.StopInstance(0);
  muxer_.StartInstance(1, test::ConfigEnabling({"base"}));
  TrackEventDataSource::TraceEvent(SourceMaskOf(kCategoryBase), kCategoryBase, "B", kInstant);
  // The event on instance 1 is where this thread drops its record for stopped instance 0.
  EXPECT_EQ(1, muxer_.log(0).writers_destroyed);
  EXPECT_EQ(1u, EventPackets(muxer_.log(1).Take()).size());
}

TEST_F(TrackEventWritingTest, TimedEventsCarryTheirOwnTimeOnTheTraceClock) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  // A child of the default track with id 42, whose uuid comes from TrackChildUuid as UuidRules
  // shows.
  const Track track = TrackChildUuid(42, Track::Default());
  TrackEventDataSource::TraceEventWithTimestamp(SourceMaskOf(kCategoryBase), kCategoryBase, "Timed",
                                                kSliceBegin, track, 1234);
  std::vector<std::string> events = EventPackets(muxer_.log(0).Take());
  ASSERT_EQ(1u, events.size());
  // 1234 microseconds become 1234 * 1000 = 1234000 ns, written as an absolute value with clock id
  // 3 rather than as a delta.
  EXPECT_EQ(1234000u, IntOf(events[0], 8));
  EXPECT_EQ(3u, IntOf(events[0], 58));
  EXPECT_EQ(track.uuid, IntOf(EventOf(events[0]), 11));
  // 2^62 microseconds times 1000 overflows int64, so the conversion saturates at INT64_MAX, and at
  // INT64_MIN for the negative value.
  EXPECT_EQ(INT64_MAX, MicrosecondsToTraceTimestamp(int64_t{1} << 62).value);
  EXPECT_EQ(static_cast<uint64_t>(INT64_MIN),
            MicrosecondsToTraceTimestamp(-(int64_t{1} << 62)).value);
}

// --- Tracks. ---

TEST(TrackTest, UuidRules) {
  const ThreadTrack thread = ThreadTrack::Current();
  // A thread track's uuid is the thread id XORed with the process track's uuid, and the process
  // track is its parent.
  EXPECT_EQ(GetCurrentThreadId() ^ GetProcessTrackUuid(), thread.uuid);
  EXPECT_EQ(GetProcessTrackUuid(), thread.parent_uuid);
  uint64_t other_uuid = 0;
  uint32_t other_tid = 0;
  std::thread([&] {
    other_uuid = ThreadTrack::Current().uuid;
    other_tid = GetCurrentThreadId();
  }).join();
  // Both uuids share the process part, so the XOR of the two uuids equals the XOR of the two
  // thread ids.
  EXPECT_EQ(thread.uuid ^ other_uuid, thread.tid ^ other_tid);
  // A default Track as parent stands for the current thread's track: the child's uuid is 5 ^
  // thread.uuid.
  const Track child = TrackChildUuid(5, Track());
  EXPECT_EQ(5u ^ thread.uuid, child.uuid);
  EXPECT_EQ(thread.uuid, child.parent_uuid);
  // With Track(9, 0) as parent, the child's uuid is 5 ^ 9 = 12 and its parent is 9.
  const Track under_nine = TrackChildUuid(5, Track(9, 0));
  EXPECT_EQ(5u ^ 9u, under_nine.uuid);
  EXPECT_EQ(9u, under_nine.parent_uuid);
}

TEST_F(TrackEventWritingTest, ACustomTrackIsDescribedOncePerSequence) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  NamedTrack track(0x1234, "Status");
  const uint32_t mask = SourceMaskOf(kCategoryBase);
  TrackEventDataSource::TraceEventOnTrack(mask, kCategoryBase, "On", kSliceBegin, track);
  TrackEventDataSource::TraceEventOnTrack(mask, kCategoryBase, nullptr, kSliceEnd, track);
  std::vector<std::string> packets = muxer_.log(0).Take();
  // Three reset packets, the named track's descriptor, then the two events.
  ASSERT_EQ(6u, packets.size());
  const std::string descriptor = BytesOf(packets[3], 60);
  EXPECT_EQ(0x1234u, IntOf(descriptor, 1));
  EXPECT_EQ("Status", BytesOf(descriptor, 10));
  // Unlike the thread's descriptor, this one leaves out field 2 and the parent field 5.
  EXPECT_FALSE(Has(descriptor, 2));
  EXPECT_FALSE(Has(descriptor, 5));
  // The descriptor packet carries flags 2, like the reset's own descriptors.
  EXPECT_EQ(2u, IntOf(packets[3], 13));
  EXPECT_EQ(0x1234u, IntOf(EventOf(packets[4]), 11));
  EXPECT_EQ(0x1234u, IntOf(EventOf(packets[5]), 11));

  muxer_.ClearIncrementalState(0);
  TrackEventDataSource::TraceEventOnTrack(mask, kCategoryBase, "On", kSliceBegin, track);
  packets = muxer_.log(0).Take();
  // After the clear the track is described again right after the new reset: 3 + 1 + 1 = 5 packets.
  ASSERT_EQ(5u, packets.size());
  EXPECT_EQ(0x1234u, IntOf(BytesOf(packets[3], 60), 1));
}

TEST_F(TrackEventWritingTest, RegisteredAncestorsFollowTheirChildUntilOneIsSeen) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  TrackDescription parent;
  parent.set_uuid(0x700);
  parent.set_static_name("Parent");
  // The registry is process-wide, so the entry is removed below before any assertion can return
  // early.
  TrackDescriptorRegistry::Get().Register(0x700, {parent.SerializeAsString(), 0});
  // Two tracks share the registered parent 0x700.
  const Track child(0x701, 0x700);
  const Track sibling(0x702, 0x700);
  const uint32_t mask = SourceMaskOf(kCategoryBase);
  TrackEventDataSource::TraceEventOnTrack(mask, kCategoryBase, "A", kInstant, child);
  TrackEventDataSource::TraceEventOnTrack(mask, kCategoryBase, "B", kInstant, sibling);
  TrackDescriptorRegistry::Get().Unregister(0x700);
  std::vector<std::string> packets = muxer_.log(0).Take();
  // Three reset packets; then for A its descriptor, the parent's registered bytes and the event;
  // then for B only its descriptor and the event, since the parent was already seen.
  ASSERT_EQ(3u + 3u + 2u, packets.size());
  EXPECT_EQ(0x701u, IntOf(BytesOf(packets[3], 60), 1));
  EXPECT_EQ(0x700u, IntOf(BytesOf(packets[3], 60), 5));
  EXPECT_EQ(parent.SerializeAsString(), BytesOf(packets[4], 60));
  EXPECT_TRUE(Has(packets[5], 11));
  EXPECT_EQ(0x702u, IntOf(BytesOf(packets[6], 60), 1));
  EXPECT_TRUE(Has(packets[7], 11));
}

// --- Debug annotations and legacy fields. ---

TrackEventThreadState* CurrentThreadState(uint32_t instance) {
  // Reads the per-instance state that the writing path keeps in this thread's slot, so a test can
  // change it directly.
  return static_cast<TrackEventThreadState*>(DefaultTracingPlatform::GetThreadLocalObjectIfAny()
                                                 ->track_event_slot.instances[instance]
                                                 .custom_tls);
}

TEST_F(TrackEventWritingTest, AnnotationsCarryTheirValuesAndInternedNames) {
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  const uint32_t mask = SourceMaskOf(kCategoryBase);
  auto fields = [](EventContext& context) {
    AddIntAnnotation(context, "value", -1);
    AddDoubleAnnotation(context, "duration", 0.5);
    AddStringAnnotation(context, "queue_name", "NULL");
    AddAnnotation(context, "location", [](AnnotationValueWriter writer) {
      AnnotationDictionaryWriter dict = std::move(writer).WriteDictionary();
      dict.AddItem("function_name").WriteString("F");
      dict.AddItem("file_name").WriteString("f.cc");
      dict.AddItem("line_number").WriteInt64(0);
    });
  };
  TrackEventDataSource::TraceEventWith(mask, kCategoryBase, "Args", kInstant, fields);
  TrackEventDataSource::TraceEventWithIntArg(mask, kCategoryBase, "Args", kInstant, "value", 7);
  std::vector<std::string> events = EventPackets(muxer_.log(0).Take());
  ASSERT_EQ(2u, events.size());
  std::string text;
  ASSERT_TRUE(testing_support::RunProtoc("--decode_raw", EventOf(events[0]), &text));
  // Searched with find rather than compared whole, so the other fields of the event don't matter.
  EXPECT_NE(
      std::string::npos,
      text.find(
          "4 {\n  1: 1\n  4: 18446744073709551615\n}\n4 {\n  1: 2\n  5: 0x3fe0000000000000\n}\n"
          "4 {\n  1: 3\n  6: \"NULL\"\n}\n4 {\n  1: 4\n  11 {\n    10: \"function_name\"\n"
          "    6: \"F\"\n  }\n  11 {\n    10: \"file_name\"\n    6: \"f.cc\"\n  }\n"
          "  11 {\n    10: \"line_number\"\n    4: 0\n  }\n}\n"))
      << text;
  // The second use of "value" costs only its id.
  const std::string second = EventOf(events[1]);
  EXPECT_EQ(1u, IntOf(BytesOf(second, 4), 1));
  EXPECT_EQ(7u, IntOf(BytesOf(second, 4), 4));
  EXPECT_FALSE(Has(BytesOf(events[1], 12), 3));

  // Turning drop_annotations on in this thread's state for instance 0 removes every annotation
  // from the next event.
  CurrentThreadState(0)->drop_annotations = true;
  TrackEventDataSource::TraceEventWithIntArg(mask, kCategoryBase, "Args", kInstant, "value", 7);
  events = EventPackets(muxer_.log(0).Take());
  ASSERT_EQ(1u, events.size());
  EXPECT_FALSE(Has(EventOf(events[0]), 4));
}

TEST(TrackEventLegacyTest, LegacyMessageOnlyWhenPhaseOrFlagsNeedIt) {
  struct Case {
    char phase;
    uint32_t flags;
    bool has_message;
    std::string message;
  } cases[] = {
      {'B', 0, false, ""},
      {'B', 0x2, true, ""},
      {'X', 0x180, true, std::string("\x10\x58\x68\x03", 4)},
      {'I', 0x60, true, std::string("\x48\x01\x60\x01", 4)},
      {'E', 0x80, true, std::string("\x68\x01", 2)},
      {'E', 0x100, true, std::string("\x68\x02", 2)},
      {static_cast<char>(0x80), 0, true,
       std::string("\x10\x80\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh packet and fresh states, so no interning carries over between cases.
    HeapBufferedProtoMessage packet;
    TrackEventIncrementalState incr;
    TrackEventThreadState tls;
    PacketHandle handle{packet.get(), nullptr};
    EventContext context(handle, &incr, &tls);
    MaybeWriteLegacyEventFields(context, c.phase, c.flags);
    const std::string event = BytesOf(packet.SerializeAsString(), 11);
    // Only phase 'B' with no flags expects no legacy sub-message; every other row expects one with
    // exactly the given bytes.
    EXPECT_EQ(c.has_message, Has(event, 6)) << c.phase << " " << c.flags;
    EXPECT_EQ(c.message, BytesOf(event, 6)) << c.phase << " " << c.flags;
  }
}

// --- Dynamic categories. ---

TEST_F(TrackEventWritingTest, DynamicCategoryIsDecidedPerInstanceAndCachedUntilAClear) {
  muxer_.StartInstance(0, test::ConfigEnabling({"test"}));
  // The mask holds the instances that may take a dynamic category, and instance 0 is the only one
  // started.
  const uint32_t mask = TrackEventDataSource::DynamicCategoryMask();
  ASSERT_EQ(1u, mask);
  auto location = [](EventContext& context) { AddStringAnnotation(context, "location", "here"); };
  TrackEventDataSource::TraceEventDynamic(mask, "test", "RunLoop::Run", kSliceBegin,
                                          Track::Default(), MakeEventFields(location));
  TrackEventDataSource::TraceEventDynamic(mask, "test", nullptr, kSliceEnd, Track::Default(), {});
  std::vector<std::string> events = EventPackets(muxer_.log(0).Take());
  ASSERT_EQ(2u, events.size());
  // The first event carries the category name as text in field 22 and no interned category id.
  EXPECT_EQ((std::vector<std::string>{"test"}), AllBytesOf(EventOf(events[0]), 22));
  EXPECT_FALSE(Has(EventOf(events[0]), 3));
  EXPECT_TRUE(Has(EventOf(events[0]), 4));
  // The end event carries neither the category text nor a name id.
  EXPECT_FALSE(Has(EventOf(events[1]), 22));
  EXPECT_FALSE(Has(EventOf(events[1]), 10));

  // The answer is cached: a config change reaches the thread only after a clear.
  auto* data_source = static_cast<TrackEventDataSource*>(
      TrackEventDataSource::GetStaticState()->static_state.instances[0].data_source.get());
  // The new config leaves "test" off, but the thread still uses its cached answer.
  data_source->set_config(test::ConfigEnabling({"base"}));
  TrackEventDataSource::TraceEventDynamic(mask, "test", "Again", kInstant, Track::Default(), {});
  EXPECT_EQ(1u, EventPackets(muxer_.log(0).Take()).size());
  // After the clear the answer is worked out again against the new config, so the event is
  // dropped.
  muxer_.ClearIncrementalState(0);
  TrackEventDataSource::TraceEventDynamic(mask, "test", "Again", kInstant, Track::Default(), {});
  EXPECT_TRUE(EventPackets(muxer_.log(0).Take()).empty());
}

TEST_F(TrackEventWritingTest, DynamicCategoryOffStillFlushesAnInterceptedInstance) {
  // Instance 0 enables only base, so the dynamic category "test" is off there.
  muxer_.StartInstance(0, test::ConfigEnabling({"base"}), /*interceptor_id=*/1);
  muxer_.interceptor_writer_factory = [this](uint32_t index) {
    return std::make_unique<test::PacketRecordingWriter>(&muxer_.log(index));
  };
  const uint32_t mask = TrackEventDataSource::DynamicCategoryMask();
  TrackEventDataSource::TraceEventDynamic(mask, "test", "Off", kSliceBegin, Track::Default(), {});
  TrackEventDataSource::TraceEventDynamic(mask, "test", nullptr, kSliceEnd, Track::Default(), {});
  EXPECT_TRUE(EventPackets(muxer_.log(0).Take()).empty());
  // Each dropped event still flushed the intercepted instance: two events gave two flushes.
  EXPECT_EQ(2, muxer_.log(0).flushes);
}

TEST(TrackEventDisabledTest, NoInstanceMeansNoSiteReachesTheWritingPath) {
  // A fresh thread with every state byte 0: the site test returns before anything else.
  bool had_state = true;
  // A new thread, so no thread-local object from earlier tests exists on it.
  std::thread([&] {
    for (size_t i = 0; i < TrackEventCategoryRegistry::Get().category_count(); ++i) {
      const uint8_t mask = TrackEventCategoryRegistry::Get().GetCategoryState(i).load();
      if (mask)
        TrackEventDataSource::TraceEvent(mask, i, "x", kInstant);
    }
    const uint32_t dynamic = TrackEventDataSource::DynamicCategoryMask();
    if (dynamic)
      TrackEventDataSource::TraceEventDynamic(dynamic, "test", "x", kInstant, Track::Default(), {});
    // No thread-local object after all the sites means none of them reached the writing path.
    had_state = DefaultTracingPlatform::GetThreadLocalObjectIfAny() != nullptr;
  }).join();
  EXPECT_FALSE(had_state);
}

TEST(TrackEventDeathTest, AnEnabledSiteBeforeTracingIsInitializedStopsTheProcess) {
  // Runs in a child process: the bit for instance 0 is set without initializing tracing, and a
  // site on a new thread must then abort with this message.
  EXPECT_DEATH(
      {
        TrackEventCategoryRegistry::Get().EnableCategoryForInstance(kCategoryBase, 0);
        std::thread([] {
          TrackEventDataSource::TraceEvent(1, kCategoryBase, "x", kInstant);
        }).join();
      },
      "Tracing not initialized. Call lumetra::Tracing::Initialize\\(\\) first. \\(errno: ");
}

}  // namespace
}  // namespace lumetra
