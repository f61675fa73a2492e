/*
 * Tests the pickle reader on well-formed and damaged entries, the registry's first-wins
 * association and exact pair lookup, the order GetParams follows (fix the group, try the registry,
 * then the shared entry), and the process-wide registry across threads. MakeEntry builds entries
 * byte by byte, and SharedEntries stores them in a real allocator installed for one test.
 */
#include "base/metrics/field_trial_param_registry.h"

#include <string.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/metrics/field_trial.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/pickle.h"

namespace base {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a field trial's shared-memory entry: the 16-byte header (the pickle's size in its
// second 8 bytes) and a pickle of the names, the bool and `pairs`. A pair whose value is
// "<missing>" contributes only its key.
std::vector<uint8_t> MakeEntry(const Pairs& pairs, bool with_bool = true) {
  Pickle pickle;
  pickle.WriteBytes(std::string_view("Trial"));
  pickle.WriteBytes(std::string_view("Group"));
  if (with_bool)
    pickle.WriteBool(false);
  for (const auto& [key, value] : pairs) {
    pickle.WriteBytes(std::string_view(key));
    if (value != "<missing>")
      pickle.WriteBytes(std::string_view(value));
  }
  // The first 8 header bytes stay 0xAB; the reader ignores them.
  std::vector<uint8_t> entry(16 + pickle.size(), 0xAB);
  const uint64_t size = pickle.size();
  // Written in host byte order, the same way the readers memcpy it back.
  memcpy(entry.data() + 8, &size, sizeof(size));
  memcpy(entry.data() + 16, pickle.data(), pickle.size());
  return entry;
}

// A shared allocator holding field-trial entries, installed as the list's for one test.
class SharedEntries {
 public:
  // 8192 uint64_t words give 8-byte-aligned memory of 65536 bytes, the size passed to the
  // allocator.
  SharedEntries() : memory_(1 << 13, 0) {
    allocator_ = std::make_unique<PersistentMemoryAllocator>(
        memory_.data(), memory_.size() * 8, 0, 0, "", PersistentMemoryAllocator::kReadWrite);
    FieldTrialList::SetAllocatorForTesting(allocator_.get());
  }
  // Uninstalls the global allocator so later tests see none.
  ~SharedEntries() { FieldTrialList::SetAllocatorForTesting(nullptr); }

  // Stores `entry` and makes it `trial`'s.
  void Attach(FieldTrial& trial, const std::vector<uint8_t>& entry) {
    // Blocks carry the trial type id, which GetParamsFromSharedMemory asks for when reading back.
    const uint32_t ref = allocator_->Allocate(entry.size(), FieldTrialList::kFieldTrialTypeId);
    memcpy(allocator_->GetBlockData(ref, FieldTrialList::kFieldTrialTypeId, entry.size()),
           entry.data(), entry.size());
    // The ref is what GetParamsFromSharedMemory uses to find the block.
    trial.set_ref(ref);
  }

 private:
  std::vector<uint64_t> memory_;
  std::unique_ptr<PersistentMemoryAllocator> allocator_;
};

TEST(ReadFieldTrialParamsFromPickleTest, ReadsPairsAndReportsHowTheyEnded) {
  struct Case {
    const char* what;
    Pairs pairs;
    bool result;
    FieldTrialParams expected;
  };
  const Case kCases[] = {
      {"names and bool only", {}, true, {}},
      {"two pairs", {{"a", "1"}, {"b", "2"}}, true, {{"a", "1"}, {"b", "2"}}},
      {"a repeated key keeps the later value", {{"a", "1"}, {"a", "2"}}, true, {{"a", "2"}}},
      {"empty key and value", {{"", ""}}, true, {{"", ""}}},
      {"a key without its value keeps the earlier pairs",
       {{"a", "1"}, {"b", "<missing>"}},
       false,
       {{"a", "1"}}},
  };
  for (const Case& c : kCases) {
    // A "<missing>" value writes only its key, so the pickle ends in the middle of a pair.
    const std::vector<uint8_t> entry = MakeEntry(c.pairs);
    FieldTrialParams params;
    EXPECT_EQ(ReadFieldTrialParamsFromPickle(entry, &params), c.result) << c.what;
    EXPECT_EQ(params, c.expected) << c.what;
  }
}

TEST(ReadFieldTrialParamsFromPickleTest, MergesIntoWhatTheMapHeld) {
  const std::vector<uint8_t> entry = MakeEntry({{"a", "1"}});
  FieldTrialParams params = {{"a", "old"}, {"z", "kept"}};
  EXPECT_TRUE(ReadFieldTrialParamsFromPickle(entry, &params));
  // Existing keys absent from the entry survive, and a key in the entry overwrites the old value.
  EXPECT_EQ(params, (FieldTrialParams{{"a", "1"}, {"z", "kept"}}));
}

TEST(ReadFieldTrialParamsFromPickleTest, DamagedEntriesAreRefusedWithoutReadingPastThem) {
  // With no bool and no pairs, the read fails at ReadBool.
  std::vector<uint8_t> no_bool = MakeEntry({}, /*with_bool=*/false);
  // Ten bytes cannot hold the 16-byte header.
  std::vector<uint8_t> short_header(10, 0);
  std::vector<uint8_t> oversized = MakeEntry({{"a", "1"}});
  // The stated size equals the whole entry, which is 16 bytes more than follows the header.
  const uint64_t huge = oversized.size();  // Claims more than follows the header.
  memcpy(oversized.data() + 8, &huge, sizeof(huge));
  std::vector<uint8_t> not_a_pickle = MakeEntry({{"a", "1"}});
  // Byte 16 is the start of the pickle's own header.
  not_a_pickle[16] = 0xFF;  // Payload size larger than the pickle.
  std::vector<uint8_t> truncated = MakeEntry({{"key", "value"}});
  // 16 bytes is shorter than the pickle, so the pickle's header claims more payload than the
  // subspan holds.
  const uint64_t cut = 4 + 12;  // The pickle's header says more than its stated size holds.
  memcpy(truncated.data() + 8, &cut, sizeof(cut));

  for (const auto* entry : {&no_bool, &short_header, &oversized, &not_a_pickle, &truncated}) {
    FieldTrialParams params;
    EXPECT_FALSE(ReadFieldTrialParamsFromPickle(*entry, &params));
    // Every case fails before any pair is stored.
    EXPECT_TRUE(params.empty());
  }
}

TEST(FieldTrialParamRegistryTest, WithoutFallbackCopiesOnlyAnAssociatedPair) {
  FieldTrialParamRegistry registry;
  EXPECT_TRUE(registry.AssociateParams("T", "G", {{"k", "v"}}));
  // The second association is refused and "v" stays.
  EXPECT_FALSE(registry.AssociateParams("T", "G", {{"k", "other"}}));

  FieldTrialParams params = {{"stale", "x"}};
  // The stale key is gone: the stored map replaces the whole argument.
  EXPECT_TRUE(registry.GetParamsWithoutFallback("T", "G", &params));
  EXPECT_EQ(params, (FieldTrialParams{{"k", "v"}}));

  FieldTrialParams untouched = {{"stale", "x"}};
  for (const auto& [trial, group] : std::vector<std::pair<std::string, std::string>>{
           {"T", "g"}, {"t", "G"}, {"T", ""}, {"TG", ""}, {"", "TG"}}) {
    EXPECT_FALSE(registry.GetParamsWithoutFallback(trial, group, &untouched))
        << trial << "/" << group;
  }
  EXPECT_EQ(untouched, (FieldTrialParams{{"stale", "x"}}));
}

TEST(FieldTrialParamRegistryTest, GetParamsFixesTheGroupAndPrefersTheRegistry) {
  FieldTrialParamRegistry registry;
  registry.AssociateParams("Exp", "Enabled", {{"from", "registry"}});
  const std::vector<uint8_t> entry = MakeEntry({{"from", "shared memory"}});
  SharedEntries shared;
  FieldTrial trial("Exp", 100, "Enabled");
  shared.Attach(trial, entry);

  // No group is chosen before GetParams.
  EXPECT_EQ(-1, trial.group_number());
  FieldTrialParams params;
  EXPECT_TRUE(registry.GetParams(&trial, &params));
  // GetParams chose the default group, number 0, without going through GetGroupName.
  EXPECT_EQ(0, trial.group_number());
  // Both sources have "from"; the registry's value wins because shared memory is only the
  // fallback.
  EXPECT_EQ(params, (FieldTrialParams{{"from", "registry"}}));
}

TEST(FieldTrialParamRegistryTest, GetParamsFallsBackToTheSharedMemoryEntry) {
  FieldTrialParamRegistry registry;
  // Registered under group "1" while the trial's group is "2", so the registry misses.
  registry.AssociateParams("Exp", "1", {{"from", "registry"}});
  const std::vector<uint8_t> entry = MakeEntry({{"from", "shared memory"}});
  SharedEntries shared;
  FieldTrial other_group("Exp", 100, "2");
  shared.Attach(other_group, entry);

  FieldTrialParams params;
  EXPECT_TRUE(registry.GetParams(&other_group, &params));
  EXPECT_EQ(params, (FieldTrialParams{{"from", "shared memory"}}));
}

TEST(FieldTrialParamRegistryTest, NumberedGroupIsLookedUpByItsDecimalName) {
  FieldTrialParamRegistry registry;
  registry.AssociateParams("Exp", "0", {{"k", "v"}});
  // The empty default name makes the group "0", matching the association.
  FieldTrial trial("Exp", 100, "");
  FieldTrialParams params;
  EXPECT_TRUE(registry.GetParams(&trial, &params));
  EXPECT_EQ(params, (FieldTrialParams{{"k", "v"}}));
}

TEST(FieldTrialParamRegistryTest, NothingAnywhereReportsFalse) {
  FieldTrialParamRegistry registry;
  FieldTrialParams params;
  EXPECT_FALSE(registry.GetParams(nullptr, &params));

  FieldTrial bare("Exp", 100, "G");
  // No allocator is installed yet, so the fallback also fails; the group is still fixed.
  EXPECT_FALSE(registry.GetParams(&bare, &params));
  EXPECT_EQ(0, bare.group_number());

  // An entry too short for the pickle size its header states is not read.
  std::vector<uint8_t> entry = MakeEntry({{"a", "1"}});
  entry.resize(entry.size() - 1);
  SharedEntries shared;
  FieldTrial short_entry("Exp", 100, "G");
  std::vector<uint8_t> header_only(entry.begin(), entry.begin() + 16);
  // Only the header is stored, while it states the full pickle's size, so the size check refuses
  // it.
  shared.Attach(short_entry, header_only);
  EXPECT_FALSE(registry.GetParams(&short_entry, &params));
  EXPECT_TRUE(params.empty());
}

TEST(FieldTrialParamRegistryTest, ProcessRegistryIsOneObjectSharedByThreads) {
  FieldTrialParamRegistry* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto*& slot : seen)
    threads.emplace_back([&slot] { slot = &GetFieldTrialParamRegistry(); });
  for (auto& t : threads)
    t.join();
  for (auto* r : seen)
    EXPECT_EQ(r, &GetFieldTrialParamRegistry());

  GetFieldTrialParamRegistry().AssociateParams("Process", "G", {{"x", "1"}});
  FieldTrialParams params;
  std::thread reader(
      [&] { GetFieldTrialParamRegistry().GetParamsWithoutFallback("Process", "G", &params); });
  reader.join();
  EXPECT_EQ(params, (FieldTrialParams{{"x", "1"}}));
}

}  // namespace
}  // namespace base
