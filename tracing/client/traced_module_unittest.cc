#include "tracing/client/traced_module.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/test/packet_reader.h"
#include "tracing/client/test/test_tracing_muxer.h"
#include "tracing/client/track_event_data_source.h"
#include "tracing/encoding/proto_decoder.h"

namespace lumetra {
namespace {

// Two fake modules: [0x10000, 0x20000) "one" and [0x40000, 0x50000) with a non-ASCII debug
// name (given as empty, as the lookup reports it).
class FakeModule : public TracedModule {
 public:
  FakeModule(uint64_t base, std::string id, std::string debug)
      : base_(base), id_(std::move(id)), debug_(std::move(debug)) {}
  uint64_t BaseAddress() const override { return base_; }
  std::string Identifier() const override { return id_; }
  std::string DebugFileNameAscii() const override { return debug_; }

 private:
  uint64_t base_;
  std::string id_;
  std::string debug_;
};

class FakeModuleCache : public TracedModuleCache {
 public:
  const TracedModule* ModuleForAddress(uint64_t address) override {
    if (address >= 0x10000 && address < 0x20000)
      return &one_;
    if (address >= 0x40000 && address < 0x50000)
      return &two_;
    return nullptr;
  }

 private:
  FakeModule one_{0x10000, "ABCDEF1", "one.pdb"};
  FakeModule two_{0x40000, "0123452", ""};
};

class FakeModuleLookup : public TracedModuleLookup {
 public:
  explicit FakeModuleLookup(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~FakeModuleLookup() override {
    if (destroyed_)
      *destroyed_ = true;
  }
  std::unique_ptr<TracedModuleCache> CreateCache() override {
    ++caches;
    return std::make_unique<FakeModuleCache>();
  }
  int caches = 0;

 private:
  bool* const destroyed_;
};

// Installs a fake lookup for the test and puts the process's one back.
class TracedModuleTest : public testing::Test {
 protected:
  TracedModuleTest()
      : owned_lookup_(std::make_unique<FakeModuleLookup>()), lookup_(*owned_lookup_) {
    previous_ = SetTracedModuleLookup(std::move(owned_lookup_));
    muxer_.StartInstance(0, test::ConfigEnabling({"base"}));
  }
  ~TracedModuleTest() override { SetTracedModuleLookup(std::move(previous_)); }

  // Writes one event that interns |address| and returns the id it got.
  uint64_t EventWithAddress(uint64_t address) {
    uint64_t id = 0;
    const uint8_t mask = TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load();
    TrackEventDataSource::TraceEventWith(
        mask, kCategoryBase, "Ipc", kInstant,
        [&](EventContext& context) { id = InternCodeAddress(context, address); });
    return id;
  }

  // The interned entries of |packet| as (kind, entry bytes), in order.
  static std::vector<std::pair<uint32_t, std::string>> Entries(const std::string& packet) {
    std::vector<std::pair<uint32_t, std::string>> entries;
    const std::string interned = test::BytesOf(packet, 12);
    ProtoDecoder decoder(interned);
    for (Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField())
      entries.emplace_back(f.id(), f.as_std_string());
    return entries;
  }

  // The entries of the last packet written, but for the event's own category and name.
  std::vector<std::pair<uint32_t, std::string>> LastModuleEntries() {
    std::vector<std::string> packets = muxer_.log(0).Take();
    std::vector<std::pair<uint32_t, std::string>> result;
    for (auto& entry : Entries(packets.back())) {
      if (entry.first != 1 && entry.first != 2)
        result.push_back(std::move(entry));
    }
    return result;
  }

  std::unique_ptr<FakeModuleLookup> owned_lookup_;
  FakeModuleLookup& lookup_;
  std::unique_ptr<TracedModuleLookup> previous_;
  test::TestTracingMuxer muxer_;
};

TEST_F(TracedModuleTest, FirstAddressOfAModuleSendsItsStringsTheModuleAndTheAddress) {
  EXPECT_EQ(1u, EventWithAddress(0x10040));
  const auto entries = LastModuleEntries();
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ(kInternedModuleIdentifiers, entries[0].first);
  EXPECT_EQ("ABCDEF1", test::BytesOf(entries[0].second, 2));
  EXPECT_EQ(kInternedModuleDebugFileNames, entries[1].first);
  EXPECT_EQ("one.pdb", test::BytesOf(entries[1].second, 2));
  EXPECT_EQ(kInternedModules, entries[2].first);
  EXPECT_EQ(1u, test::IntOf(entries[2].second, 1));
  EXPECT_EQ(1u, test::IntOf(entries[2].second, 2));
  EXPECT_EQ(1u, test::IntOf(entries[2].second, 7));
  EXPECT_EQ(kInternedCodeAddresses, entries[3].first);
  EXPECT_EQ(1u, test::IntOf(entries[3].second, 1));
  EXPECT_EQ(1u, test::IntOf(entries[3].second, 2));
  EXPECT_EQ(0x40u, test::IntOf(entries[3].second, 3));
}

TEST_F(TracedModuleTest, LaterAddressesReuseTheModuleAndKnownAddressesTheirId) {
  EXPECT_EQ(1u, EventWithAddress(0x10040));
  muxer_.log(0).Take();
  // A second address of the same module: only its own entry, naming module 1.
  EXPECT_EQ(2u, EventWithAddress(0x10080));
  auto entries = LastModuleEntries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(kInternedCodeAddresses, entries[0].first);
  EXPECT_EQ(1u, test::IntOf(entries[0].second, 2));
  EXPECT_EQ(0x80u, test::IntOf(entries[0].second, 3));
  // A known address: its id, no entry.
  EXPECT_EQ(1u, EventWithAddress(0x10040));
  EXPECT_TRUE(LastModuleEntries().empty());
  // Another module: its strings get ids 2 (the empty debug name is a string of its own).
  EXPECT_EQ(3u, EventWithAddress(0x40010));
  entries = LastModuleEntries();
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ(2u, test::IntOf(entries[2].second, 1));
  EXPECT_EQ("", test::BytesOf(entries[1].second, 2));
  EXPECT_EQ(1, lookup_.caches);
}

TEST_F(TracedModuleTest, AddressOutsideEveryModuleGetsNoIdAndChangesNothing) {
  EXPECT_EQ(0u, EventWithAddress(0x30000));
  EXPECT_TRUE(LastModuleEntries().empty());
  EXPECT_EQ(1u, EventWithAddress(0x10000));
  EXPECT_EQ(4u, LastModuleEntries().size());
}

TEST_F(TracedModuleTest, ClearedIncrementalStateSendsEverythingAgainFromOne) {
  EXPECT_EQ(1u, EventWithAddress(0x10040));
  EXPECT_EQ(2u, EventWithAddress(0x10050));
  muxer_.log(0).Take();
  muxer_.ClearIncrementalState(0);
  EXPECT_EQ(1u, EventWithAddress(0x10050));
  EXPECT_EQ(4u, LastModuleEntries().size());
  // The thread's module cache outlives the clear.
  EXPECT_EQ(1, lookup_.caches);
}

// The installed lookup is owned where it is installed: replacing it hands it back, and the
// thread's cache it made stays usable after the lookup is gone.
TEST_F(TracedModuleTest, AReplacedLookupIsHandedBackAndItsCachesOutliveIt) {
  EXPECT_EQ(1u, EventWithAddress(0x10040));
  bool destroyed = false;
  std::unique_ptr<TracedModuleLookup> fake =
      SetTracedModuleLookup(std::make_unique<FakeModuleLookup>(&destroyed));
  EXPECT_EQ(&lookup_, fake.get());
  fake.reset();
  // The thread's cache came from the dropped lookup; it still answers.
  EXPECT_EQ(2u, EventWithAddress(0x10080));
  EXPECT_FALSE(destroyed);
  SetTracedModuleLookup(nullptr).reset();
  EXPECT_TRUE(destroyed);
}

TEST(TracedModuleWithoutLookupTest, NoLookupMeansNoId) {
  std::unique_ptr<TracedModuleLookup> previous = SetTracedModuleLookup(nullptr);
  test::TestTracingMuxer muxer;
  muxer.StartInstance(0, test::ConfigEnabling({"base"}));
  uint64_t id = 7;
  TrackEventDataSource::TraceEventWith(
      TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load(), kCategoryBase,
      "Ipc", kInstant, [&](EventContext& context) { id = InternCodeAddress(context, 0x10040); });
  EXPECT_EQ(0u, id);
  SetTracedModuleLookup(std::move(previous));
}

}  // namespace
}  // namespace lumetra
