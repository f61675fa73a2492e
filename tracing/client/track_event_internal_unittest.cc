/*
 * Tests for category matching, per-instance category bits and observer notifications, the packet
 * layer's timestamp encoding and thread-time sampling, and the interned data index. Configs are
 * built from four string lists by MakeConfig and checked against the process-wide registry, with
 * names the registry lacks treated as dynamic categories. Packet tests run StartPacket and
 * NewTracePacket against small writers that hand out heap-buffered messages, then read fields back
 * by number. The instance test uses the process-wide TrackEventInternal and registry, and it ends
 * by asserting that every category state is back to zero.
 */
#include "tracing/client/track_event_internal.h"

#include <errno.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/test/packet_reader.h"
#include "tracing/client/track_event_interned_data_index.h"
#include "tracing/messages/messages.h"

namespace lumetra {
namespace {

using test::AllBytesOf;
using test::BytesOf;
using test::Has;
using test::IntOf;

// Filled in aggregate order, so {{"*"}, {"base"}} enables "*" and disables "base", and {{}, {},
// {}, {"toplevel"}} sets only a disabled tag.
struct Lists {
  std::vector<std::string> enabled_categories;
  std::vector<std::string> disabled_categories;
  std::vector<std::string> enabled_tags;
  std::vector<std::string> disabled_tags;
};

// Copies each list, in order, into the matching repeated field; an empty list adds nothing.
TrackEventConfig MakeConfig(const Lists& lists) {
  TrackEventConfig config;
  for (const std::string& s : lists.enabled_categories)
    config.add_enabled_categories(s);
  for (const std::string& s : lists.disabled_categories)
    config.add_disabled_categories(s);
  for (const std::string& s : lists.enabled_tags)
    config.add_enabled_tags(s);
  for (const std::string& s : lists.disabled_tags)
    config.add_disabled_tags(s);
  return config;
}

// Tests a registered category when one has exactly this name, so its tags and group members count;
// any other name is built as a dynamic category.
bool Enabled(const Lists& lists, const char* name) {
  TrackEventCategoryRegistry& registry = TrackEventCategoryRegistry::Get();
  const TrackEventConfig config = MakeConfig(lists);
  // Linear scan with an exact strcmp; the first row with an equal name is used.
  for (size_t i = 0; i < registry.category_count(); ++i) {
    if (strcmp(registry.GetCategoryName(i), name) == 0)
      return TrackEventInternal::IsCategoryEnabled(registry, config, registry.GetCategory(i));
  }
  return TrackEventInternal::IsCategoryEnabled(registry, config, Category::FromDynamicName(name));
}

// Each case names the rule it checks, e.g. {{"toplevel*"}, {"toplevel.flow"}} enables by prefix
// and disables exactly, and the exact disable wins because exact names are tried before prefixes.
TEST(TrackEventCategoryMatchingTest, Table) {
  struct Case {
    const char* what;
    Lists lists;
    const char* category;
    bool enabled;
  } cases[] = {
      {"nothing listed: plain row on", {}, "base", true},
      {"nothing listed: slow row off", {}, "disabled-by-default-base", false},
      {"nothing listed: debug row off", {}, "disabled-by-default-sequence_manager.debug", false},
      {"nothing listed: dynamic name on", {}, "test", true},
      {"lone asterisk keeps slow off", {{"*"}}, "disabled-by-default-base", false},
      {"lone asterisk keeps debug off",
       {{"*"}},
       "disabled-by-default-sequence_manager.debug",
       false},
      {"lone asterisk enables the rest", {{"*"}, {"base"}}, "log", true},
      {"exact name enables a slow row",
       {{"disabled-by-default-base"}},
       "disabled-by-default-base",
       true},
      {"prefix pattern does not enable slow",
       {{"disabled-by-default-*"}},
       "disabled-by-default-base",
       false},
      {"exact disable beats prefix enable",
       {{"toplevel*"}, {"toplevel.flow"}},
       "toplevel.flow",
       false},
      {"prefix enable beats wildcard disable", {{"toplevel*"}, {"*"}}, "toplevel", true},
      {"text after the asterisk is ignored", {{"sched*ignored"}, {"*"}}, "scheduler.flow", true},
      {"a shorter name does not match a prefix", {{"schedulerx*"}, {"*"}}, "scheduler", false},
      {"enabled tags lift the default slow rule",
       {{}, {}, {"scheduling"}},
       "disabled-by-default-base",
       true},
      {"enabled tag enables", {{}, {"*"}, {"scheduling"}}, "sequence_manager", true},
      {"disabled tag disables", {{}, {}, {}, {"toplevel"}}, "base", false},
      {"disabled tag by prefix", {{}, {}, {}, {"top*"}}, "base", false},
      {"group on when a member is on", {{"base"}, {"*"}}, "base,toplevel", true},
      {"group on through its second member", {{"toplevel"}, {"*"}}, "base,toplevel", true},
      {"group off when all members are off", {{"log"}, {"*"}}, "base,toplevel", false},
      {"group of dynamic members", {{"beta"}, {"*"}}, "alpha,beta", true},
      {"group off when its member rows are off by tag",
       {{}, {}, {}, {"toplevel"}},
       "base,toplevel",
       false},
      {"group on when a member row is on by tag", {{}, {}, {}, {"ipc"}}, "base,toplevel", true},
      {"a member row off by the default debug rule stays off in its group",
       {{}, {"fonts.debug"}},
       "fonts.debug,gpu.debug",
       false},
      {"dynamic slow name off", {}, "disabled-by-default-foo", false},
      {"dynamic group of five members is no category", {}, "a,b,c,d,e", false},
  };
  // The case's text is streamed with each failure so the failing row can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(c.enabled, Enabled(c.lists, c.category)) << c.what;
}

// The three kinds are separate tiers: only the wildcard kind accepts a bare "*", and a pattern
// with text before its asterisk is left to the prefix kind.
TEST(TrackEventCategoryMatchingTest, NamePatterns) {
  EXPECT_TRUE(NameMatchesPattern("a", "a", MatchKind::kExact));
  EXPECT_TRUE(NameMatchesPattern("a", "a", MatchKind::kWildcard));
  EXPECT_FALSE(NameMatchesPattern("*", "a", MatchKind::kExact));
  EXPECT_FALSE(NameMatchesPattern("*", "a", MatchKind::kPrefix));
  EXPECT_TRUE(NameMatchesPattern("*", "a", MatchKind::kWildcard));
  // The pattern is cut at its asterisk, so "ab" is tested as a prefix of "abc" and the trailing
  // "x" plays no part.
  EXPECT_TRUE(NameMatchesPattern("ab*x", "abc", MatchKind::kPrefix));
  EXPECT_FALSE(NameMatchesPattern("ab*", "abc", MatchKind::kWildcard));
}

// Records setup, start and stop as "kind index" strings; WillClearIncrementalState keeps the base
// class's empty body.
class RecordingObserver : public TrackEventObserver {
 public:
  void OnSetup(const DataSourceSetupArgs& args) override {
    calls.push_back("setup " + std::to_string(args.internal_instance_index));
  }
  void OnStart(const DataSourceStartArgs& args) override {
    calls.push_back("start " + std::to_string(args.internal_instance_index));
  }
  void OnStop(const DataSourceStopArgs& args) override {
    calls.push_back("stop " + std::to_string(args.internal_instance_index));
  }
  std::vector<std::string> calls;
};

// Each instance owns bit 1 << index: instance 2 is 0x04 and instance 5 is 0x20, so base, enabled
// by both configs, reads 0x24, while log, enabled only by instance 2, reads 0x04.
TEST(TrackEventInternalTest, EnablingSetsAndDisablingClearsOneInstancesBits) {
  TrackEventInternal& internal = TrackEventInternal::Get();
  RecordingObserver observer;
  internal.AddObserver(&TrackEventCategoryRegistry::Get(), &observer);
  TrackEventConfig config = MakeConfig({{"base", "log"}, {"*"}});
  DataSourceSetupArgs setup;
  setup.internal_instance_index = 2;
  internal.EnableTracing(config, setup);
  setup.internal_instance_index = 5;
  // Under "*" disabled, this config enables base alone, so log and toplevel get no 0x20 bit.
  internal.EnableTracing(MakeConfig({{"base"}, {"*"}}), setup);
  // Only instance 5 is started, which is why the recorded calls contain a single start.
  internal.OnStart(DataSourceStartArgs{5});
  TrackEventCategoryRegistry& registry = TrackEventCategoryRegistry::Get();
  EXPECT_EQ(0x24, registry.GetCategoryState(kCategoryBase).load());
  EXPECT_EQ(0x04, registry.GetCategoryState(kCategoryLog).load());
  EXPECT_EQ(0x24, registry.GetCategoryState(kCategoryBaseToplevel).load());
  EXPECT_EQ(0, registry.GetCategoryState(kCategoryToplevel).load());
  // Clears 0x04 in every category: base goes 0x24 to 0x20 and log 0x04 to 0, while instance 5's
  // bit stays.
  internal.DisableTracing(2);
  EXPECT_EQ(0x20, registry.GetCategoryState(kCategoryBase).load());
  EXPECT_EQ(0, registry.GetCategoryState(kCategoryLog).load());
  internal.OnStop(DataSourceStopArgs{5});
  internal.DisableTracing(5);
  // The observer is a stack object that TrackEventInternal does not own, so it is detached before
  // it goes out of scope.
  internal.RemoveObserver(&observer);
  // Checks every registered category, not only the four read above.
  for (size_t i = 0; i < registry.category_count(); ++i)
    ASSERT_EQ(0, registry.GetCategoryState(i).load()) << i;
  // Setup calls follow the EnableTracing order; DisableTracing adds no entries here.
  EXPECT_EQ((std::vector<std::string>{"setup 2", "setup 5", "start 5", "stop 5"}), observer.calls);
}

// --- Packets and timestamps. ---

class PacketLayerTest : public testing::Test {
 protected:
  // Starts a packet at |value| ns on the incremental clock; returns its bytes.
  std::string Packet(uint64_t value, uint32_t clock = kIncrementalClockId) {
    // A new message per call, so each returned string holds exactly one packet.
    HeapBufferedProtoMessage packet;
    // The smallest writer that works: BeginPacket returns the one message, and the other overrides
    // do nothing.
    struct Writer : TraceWriterBase {
      explicit Writer(HeapBufferedProtoMessage* m) : m(m) {}
      PacketHandle BeginPacket() override { return {m->get(), nullptr}; }
      void FinalizeCurrentPacket() override {}
      void Flush(std::function<void()>) override {}
      uint64_t BytesWritten() const override { return 0; }
      uint64_t DropCount() const override { return 0; }
      HeapBufferedProtoMessage* m;
    } writer(&packet);
    // The fixture's incr_ and tls_ live across calls within a test, so last_timestamp carries from
    // one packet to the next; the sequence flags are always 2.
    PacketHandle handle = TrackEventInternal::StartPacket(&writer, &incr_, tls_, {clock, value}, 2);
    handle.Finish();
    return packet.SerializeAsString();
  }

  // Default-constructed, these take the inline delta path, as the first packet test shows.
  TrackEventIncrementalState incr_;
  TrackEventThreadState tls_;
};

// Starting from 1000: 1000 gives 0, 2000 gives 1000 and 3500 gives 1500; on this path no clock id
// is written and field 13 carries the flags.
TEST_F(PacketLayerTest, DeltasOnTheIncrementalClockSumToTheDistance) {
  incr_.last_timestamp = 1000;
  EXPECT_EQ(0u, IntOf(Packet(1000), 8));
  EXPECT_EQ(1000u, IntOf(Packet(2000), 8));
  EXPECT_EQ(1500u, IntOf(Packet(3500), 8));
  EXPECT_FALSE(Has(Packet(3500), 58));
  EXPECT_EQ(2u, IntOf(Packet(3500), 13));
}

// With units of 1000 ns, 11500 - 10000 gives 1 unit and the stored time advances only to 11000, so
// 13000 then gives 2 units; the 500 ns remainder is carried instead of lost.
TEST_F(PacketLayerTest, AMultiplierCarriesTheRemainder) {
  tls_.time_unit_multiplier = 1000;
  incr_.last_timestamp = 10000;
  EXPECT_EQ(1u, IntOf(Packet(11500), 8));
  EXPECT_EQ(2u, IntOf(Packet(13000), 8));
}

// 4000 is earlier than 5000, so it is written absolute with clock id 3, and last_timestamp stays
// 5000, which makes the next delta 6000 - 5000 = 1000.
TEST_F(PacketLayerTest, TimeGoingBackwardsIsWrittenAbsolute) {
  incr_.last_timestamp = 5000;
  std::string packet = Packet(4000);
  EXPECT_EQ(4000u, IntOf(packet, 8));
  EXPECT_EQ(3u, IntOf(packet, 58));
  EXPECT_EQ(1000u, IntOf(Packet(6000), 8));  // still measured from 5000
  // With a multiplier of 10 the backwards value is written as 4000 / 10 = 400, under clock id 65.
  tls_.time_unit_multiplier = 10;
  packet = Packet(4000);
  EXPECT_EQ(400u, IntOf(packet, 8));
  EXPECT_EQ(65u, IntOf(packet, 58));
}

// On a non-incremental default clock the value is absolute and scaled, 12340 / 10 = 1234, with no
// clock id.
TEST_F(PacketLayerTest, OtherDefaultClocksAreAbsolute) {
  tls_.default_clock = kTraceClockId;
  tls_.time_unit_multiplier = 10;
  std::string packet = Packet(12340);
  EXPECT_EQ(1234u, IntOf(packet, 8));
  EXPECT_FALSE(Has(packet, 58));
  tls_.default_clock = kIncrementalClockId;
  // An explicit clock is written as given: 777 stays 777 even though the multiplier is still 10.
  packet = Packet(777, /*clock=*/5);
  EXPECT_EQ(777u, IntOf(packet, 8));
  EXPECT_EQ(5u, IntOf(packet, 58));
}

// Ten events between 5,000,000 and 5,009,000 all carry field 12, but the sample time stays at the
// first one; 6,000,000 is one full interval later and takes a new sample.
TEST_F(PacketLayerTest, ThreadTimeIsSampledAtMostOncePerInterval) {
  tls_.thread_time_enabled = true;
  tls_.thread_time_min_interval = 1000000;
  // Makes a new message for each packet, so every event is read back on its own.
  struct Writer : TraceWriterBase {
    PacketHandle BeginPacket() override {
      m = std::make_unique<HeapBufferedProtoMessage>();
      return {m->get(), nullptr};
    }
    void FinalizeCurrentPacket() override {}
    void Flush(std::function<void()>) override {}
    uint64_t BytesWritten() const override { return 0; }
    uint64_t DropCount() const override { return 0; }
    std::unique_ptr<HeapBufferedProtoMessage> m;
  } writer;
  // The EventContext is destroyed inside the inner block, before the message is serialized.
  auto event_at = [&](uint64_t ns) {
    {
      // With a null category and type 3 no category ids are written; on_default_track makes thread
      // time eligible.
      EventContext context = TrackEventInternal::NewTracePacket(&writer, &incr_, &tls_, nullptr, 3,
                                                                {kIncrementalClockId, ns}, true);
    }
    // Returns the event message's bytes, in which field 12 is the thread-time counter.
    return BytesOf(writer.m->SerializeAsString(), 11);
  };
  for (int i = 0; i < 10; ++i) {
    const std::string event = event_at(5000000u + i * 1000u);
    EXPECT_TRUE(Has(event, 12)) << i;
    EXPECT_EQ(5000000u, incr_.last_thread_time_sample) << i;
  }
  event_at(6000000u);
  EXPECT_EQ(6000000u, incr_.last_thread_time_sample);
  tls_.thread_time_enabled = false;
  EXPECT_FALSE(Has(event_at(7000000u), 12));
}

// --- Interned data. ---

TEST(InternedDataIndexTest, SourceLocationsAndBodiesAreKeyedAsTheirKindsSay) {
  TrackEventIncrementalState state;
  static const char kFile[] = "a.cc";
  static const char kFunction[] = "F";
  static const char kFileCopy[] = "a.cc";
  // Source locations are keyed by pointer: the same arrays return 1 again, while kFileCopy has the
  // same text in another array and gets 2.
  EXPECT_EQ(1u, InternedIndex::GetSourceLocation(&state, {kFunction, kFile, 7}));
  EXPECT_EQ(1u, InternedIndex::GetSourceLocation(&state, {kFunction, kFile, 7}));
  EXPECT_EQ(2u, InternedIndex::GetSourceLocation(&state, {kFunction, kFileCopy, 7}));
  EXPECT_EQ(3u, InternedIndex::GetSourceLocation(&state, {nullptr, kFile, 0}));
  // Log bodies are keyed by content: two separate std::string temporaries holding "same" share 1.
  EXPECT_EQ(1u, InternedIndex::GetLogMessageBody(&state, std::string("same")));
  EXPECT_EQ(1u, InternedIndex::GetLogMessageBody(&state, std::string("same")));
  EXPECT_EQ(2u, InternedIndex::GetLogMessageBody(&state, "other"));
  // Each new key is written once: three locations under field 4 and two bodies under field 20.
  const std::string interned = state.interned_data.SerializeAsString();
  std::vector<std::string> locations = AllBytesOf(interned, 4);
  ASSERT_EQ(3u, locations.size());
  EXPECT_EQ("a.cc", BytesOf(locations[0], 2));
  EXPECT_EQ("F", BytesOf(locations[0], 3));
  EXPECT_EQ(7u, IntOf(locations[0], 4));
  EXPECT_FALSE(Has(locations[2], 3));
  EXPECT_FALSE(Has(locations[2], 4));
  EXPECT_EQ(2u, AllBytesOf(interned, 20).size());
  // Slots are taken in order of first use.
  EXPECT_EQ(InternedIndex::kSourceLocations, state.interned_indices[0].kind);
  EXPECT_EQ(InternedIndex::kLogMessageBodies, state.interned_indices[1].kind);
  // A slot that has never been used keeps kind 0.
  EXPECT_EQ(0u, state.interned_indices[2].kind);
}

// Names and categories are found again through a few recent keys in front of each index; keys
// that share or overflow those keep the ids the tree gave them.
TEST(InternedDataIndexTest, PointerKeysKeepTheirIdsPastTheRecentKeys) {
  TrackEventIncrementalState state;
  // 62 characters, so kNames + i is a distinct pointer for every i and gets id i + 1.
  static const char kNames[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr size_t kCount = sizeof(kNames) - 1;  // each suffix is another name
  for (size_t i = 0; i < kCount; ++i)
    ASSERT_EQ(i + 1, InternedIndex::GetEventName(&state, kNames + i));
  // Categories and debug annotation names keep their own indices, each starting at 1.
  EXPECT_EQ(1u, InternedIndex::GetEventCategory(&state, kNames, 3));
  EXPECT_EQ(1u, InternedIndex::GetDebugAnnotationName(&state, kNames + 5));
  // Walks back in reverse twice, so most lookups miss whatever recent keys the forward pass left
  // behind.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = kCount; i-- > 0;)
      ASSERT_EQ(i + 1, InternedIndex::GetEventName(&state, kNames + i)) << i;
  }
  // A category key is its pointer plus its length: kNames with length 3 keeps 1, and kNames + 1
  // with length 2 is new and gets 2.
  EXPECT_EQ(1u, InternedIndex::GetEventCategory(&state, kNames, 3));
  EXPECT_EQ(2u, InternedIndex::GetEventCategory(&state, kNames + 1, 2));

  // One entry per new key, written once: names up to their end, members with their length.
  const std::string interned = state.interned_data.SerializeAsString();
  // The count equals kCount, so the repeated lookups wrote no new entries; entry 7 holds kNames +
  // 7 to its end, under id 8.
  const std::vector<std::string> names = AllBytesOf(interned, 2);
  ASSERT_EQ(kCount, names.size());
  EXPECT_EQ(kNames + 7, BytesOf(names[7], 2));
  EXPECT_EQ(8u, IntOf(names[7], 1));
  // Member text is cut to its length, giving "abc" and "bc" rather than the whole strings.
  const std::vector<std::string> members = AllBytesOf(interned, 1);
  ASSERT_EQ(2u, members.size());
  EXPECT_EQ("abc", BytesOf(members[0], 2));
  EXPECT_EQ("bc", BytesOf(members[1], 2));
  // Slots in order of first use.
  EXPECT_EQ(InternedIndex::kEventNames, state.interned_indices[0].kind);
  EXPECT_EQ(InternedIndex::kEventCategories, state.interned_indices[1].kind);
  EXPECT_EQ(InternedIndex::kDebugAnnotationNames, state.interned_indices[2].kind);

  // A new state starts again at 1 for the same keys.
  TrackEventIncrementalState fresh;
  EXPECT_EQ(1u, InternedIndex::GetEventName(&fresh, kNames + 9));
  EXPECT_EQ(1u, InternedIndex::GetEventCategory(&fresh, kNames + 1, 2));
}

// Kinds 100 through 131 fill 32 slots; a 33rd kind fails a check that prints errno and ends the
// process.
TEST(InternedDataIndexDeathTest, ThirtyThirdKindStopsTheProcess) {
  TrackEventIncrementalState state;
  for (uint64_t kind = 100; kind < 132; ++kind)
    ASSERT_NE(nullptr, InternedIndex::FindOrInsertSlow(&state, kind));
  EXPECT_DEATH(InternedIndex::FindOrInsertSlow(&state, 200),
               "_index:253 LUMETRA_CHECK\\(false\\) \\(errno: ");
}

// Each 64-bit argument is split into its 32-bit halves, here 1, 2, 3 and 4, and each half
// multiplies its own constant before the products are summed.
TEST(InternedDataIndexTest, PairHashFollowsItsFormula) {
  EXPECT_EQ(uint64_t{842304669} + uint64_t{619063811} * 2 + uint64_t{937041849} * 3 +
                uint64_t{3309708029} * 4,
            PairHash64((uint64_t{2} << 32) | 1, (uint64_t{4} << 32) | 3));
}

}  // namespace
}  // namespace lumetra
