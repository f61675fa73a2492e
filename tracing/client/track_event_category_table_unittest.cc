/*
 * Checks the compiled-in category registry against fixed expectations: the table's row count,
 * which rows are groups, and its prefix, description and tag counts. It also checks that each
 * CategoryIndex constant names its row and that the name resolves back to the same row. Further
 * tests cover how FromDynamicName and ComputeMemberLengths treat singles, groups and long groups,
 * and that the track-event type record starts with no registration slot and no enabled instance.
 * The tests only read the one registry returned by Get(), so they do not depend on each other's
 * order.
 */
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace lumetra {
namespace {

// Used here only as a starts-with test when counting rows whose name begins with this prefix.
const std::string kPrefix = "disabled-by-default-";

// Reference splitter for checking member_lengths: it cuts at every "," and keeps every member,
// empty ones included, so "abc," gives {"abc", ""} and "" gives {""}. Unlike ComputeMemberLengths
// it does not stop counting after four members.
std::vector<std::string> Members(const char* name) {
  std::vector<std::string> members;
  std::string current;
  for (const char* p = name;; ++p) {
    if (*p == ',' || *p == '\0') {
      members.push_back(current);
      current.clear();
      if (!*p)
        break;
    } else {
      current += *p;
    }
  }
  return members;
}

// The table's shape: what consumers' category lists and tag filters rely on.
TEST(TrackEventCategoryTableTest, RowsGroupsPrefixesAndTags) {
  const auto& registry = TrackEventCategoryRegistry::Get();
  ASSERT_EQ(383u, registry.category_count());
  std::set<std::string> single_names;
  size_t prefixed_singles = 0, prefixed_groups = 0, described = 0, tagged = 0, longest = 0;
  std::map<std::string, int> tag_counts;
  for (size_t i = 0; i < registry.category_count(); ++i) {
    const Category& category = registry.GetCategory(i);
    const std::vector<std::string> members = Members(category.name);
    for (size_t k = 0; k < 4; ++k) {
      // Slots past the last member must hold 0; for "base,toplevel" the expected lengths are 4, 8,
      // 0, 0.
      const size_t expected = k < members.size() ? members[k].size() : 0;
      ASSERT_EQ(expected, category.member_lengths[k]) << category.name;
    }
    for (const std::string& m : members)
      longest = std::max(longest, m.size());
    // rfind with start position 0 can only match at the front, so this is true exactly when the
    // name starts with kPrefix.
    const bool prefixed = std::string(category.name).rfind(kPrefix, 0) == 0;
    // Rows below 285 must be single, uniquely named categories; descriptions and tags are only
    // counted on these rows.
    if (i < 285) {
      ASSERT_FALSE(category.IsGroup()) << i;
      EXPECT_TRUE(single_names.insert(category.name).second) << category.name;
      prefixed_singles += prefixed;
      described += category.description != nullptr;
      if (category.tags[0]) {
        ++tagged;
        // A tagged row must leave the last tag slot empty, so it carries at most three tags.
        EXPECT_EQ(nullptr, category.tags[3]) << category.name;
      }
      for (const char* tag : category.tags) {
        if (tag)
          ++tag_counts[tag];
      }
    } else {
      ASSERT_TRUE(category.IsGroup()) << i;
      EXPECT_GE(members.size(), 2u);
      EXPECT_LE(members.size(), 4u);
      EXPECT_EQ(nullptr, category.description);
      EXPECT_EQ(nullptr, category.tags[0]);
      prefixed_groups += prefixed;
    }
  }
  // These totals are fixed numbers, so adding, removing, retagging or renaming a row means
  // updating them together.
  EXPECT_STREQ("__metadata", registry.GetCategoryName(0));
  EXPECT_EQ(101u, prefixed_singles);
  EXPECT_EQ(3u, prefixed_groups);
  EXPECT_EQ(22u, described);
  EXPECT_EQ(140u, tagged);
  EXPECT_EQ(58u, longest);
  const std::map<std::string, int> expected_tags = {
      {"slow", 83},      {"debug", 24},   {"audio", 9},      {"rendering", 6},
      {"navigation", 6}, {"toplevel", 5}, {"video", 5},      {"scheduling", 5},
      {"input", 4},      {"ipc", 4},      {"javascript", 1}, {"sensitive", 1}};
  EXPECT_EQ(expected_tags, tag_counts);
  // Collects group members that have no single row of their own; the test requires exactly seven
  // such names.
  std::set<std::string> missing_members;
  for (size_t i = 285; i < registry.category_count(); ++i) {
    for (const std::string& m : Members(registry.GetCategoryName(i))) {
      if (!single_names.count(m))
        missing_members.insert(m);
    }
  }
  EXPECT_EQ(7u, missing_members.size());
}

TEST(TrackEventCategoryTableTest, RowsOfThisProgramsSitesAreWhereTheirIndicesSay) {
  const auto& registry = TrackEventCategoryRegistry::Get();
  const struct {
    size_t index;
    const char* name;
  } rows[] = {
      {kCategoryMetadata, "__metadata"},
      {kCategoryToplevel, "toplevel"},
      {kCategoryToplevelFlow, "toplevel.flow"},
      {kCategoryScheduler, "scheduler"},
      {kCategorySchedulerFlow, "scheduler.flow"},
      {kCategorySequenceManager, "sequence_manager"},
      {kCategoryWakeupFlow, "wakeup.flow"},
      {kCategoryLog, "log"},
      {kCategoryBasePower, "base.power"},
      {kCategoryConfigRecordTaskPostTime, "config.scheduler.record_task_post_time"},
      {kCategoryBase, "base"},
      {kCategoryDisabledByDefaultBase, "disabled-by-default-base"},
      {kCategoryDisabledByDefaultCpuProfiler, "disabled-by-default-cpu_profiler"},
      {kCategorySchedulerLongTasks, "scheduler.long_tasks"},
      {kCategoryDisabledByDefaultLifecycles, "disabled-by-default-lifecycles"},
      {kCategoryDisabledByDefaultSequenceManager, "disabled-by-default-sequence_manager"},
      {kCategoryDisabledByDefaultSequenceManagerDebug,
       "disabled-by-default-sequence_manager.debug"},
      {kCategoryDisabledByDefaultSequenceManagerVerboseSnapshots,
       "disabled-by-default-sequence_manager.verbose_snapshots"},
      {kCategoryDisabledByDefaultToplevelIpc, "disabled-by-default-toplevel.ipc"},
      {kCategoryDisabledByDefaultDevtoolsTimeline, "disabled-by-default-devtools.timeline"},
      {kCategoryBaseToplevel, "base,toplevel"},
      {kCategoryWakeupFlowToplevelFlow, "wakeup.flow,toplevel.flow"},
  };
  // Each row is checked both ways. GetCategoryIndex returns the first row with an equal name, so
  // an earlier duplicate of any listed name would fail the second check.
  for (const auto& row : rows) {
    EXPECT_STREQ(row.name, registry.GetCategoryName(row.index));
    EXPECT_EQ(static_cast<int64_t>(row.index), registry.GetCategoryIndex(row.name, false));
  }
  EXPECT_STREQ("toplevel", registry.GetCategory(kCategoryBase).tags[0]);
  EXPECT_NE(nullptr, registry.GetCategory(kCategoryBasePower).description);
  EXPECT_STREQ("debug",
               registry.GetCategory(kCategoryDisabledByDefaultSequenceManagerDebug).tags[0]);
  // Resolving by name keeps the row's state byte.
  EXPECT_EQ(&registry.GetCategoryState(kCategoryWakeupFlow), ResolveCategoryState("wakeup.flow"));
}

// Dynamic names get no description. Only a single name with the "disabled-by-default-" prefix gets
// a tag, "slow", and only in the first slot. A name split into five members loses its name, while
// "a,b,c,d," keeps it despite its empty trailing member.
TEST(CategoryTest, DynamicNames) {
  const Category slow = Category::FromDynamicName("disabled-by-default-mine");
  EXPECT_FALSE(slow.IsGroup());
  EXPECT_STREQ("slow", slow.tags[0]);
  EXPECT_EQ(nullptr, slow.tags[1]);
  const Category plain = Category::FromDynamicName("test");
  EXPECT_EQ(nullptr, plain.tags[0]);
  EXPECT_EQ(4u, plain.member_lengths[0]);
  const Category group = Category::FromDynamicName("abc,def");
  EXPECT_TRUE(group.IsGroup());
  EXPECT_STREQ("abc,def", group.name);
  EXPECT_EQ(3u, group.member_lengths[0]);
  EXPECT_EQ(3u, group.member_lengths[1]);
  EXPECT_EQ(0u, group.member_lengths[2]);
  EXPECT_EQ(nullptr, group.tags[0]);
  EXPECT_EQ(nullptr, Category::FromDynamicName("a,b,c,d,e").name);
  EXPECT_STREQ("a,b,c,d,", Category::FromDynamicName("a,b,c,d,").name);
  // A trailing comma without a second member is a single category.
  EXPECT_FALSE(Category::FromDynamicName("abc,").IsGroup());
}

TEST(CategoryTest, MemberLengthsCountFourMembers) {
  // Each member's length goes into one byte, least significant first: 1, 2, 3, 4 give 0x04030201,
  // and the fifth member "e" is dropped. An empty string is one empty member, so the result is 0.
  EXPECT_EQ(0x04030201u, Category::ComputeMemberLengths("a,bb,ccc,dddd,e"));
  EXPECT_EQ(3u, Category::ComputeMemberLengths("abc"));
  EXPECT_EQ(0u, Category::ComputeMemberLengths(""));
}

// GetStaticState must return the same record on every call. Its index still holds kMaxDataSources
// (32), the unregistered value, with no valid instances and every instance's enabled flag 0.
TEST(TrackEventDataSourceTest, TypeRecordStartsUnregistered) {
  DataSourceTypeRecord* record = TrackEventDataSource::GetStaticState();
  EXPECT_EQ(record, TrackEventDataSource::GetStaticState());
  EXPECT_EQ(32u, record->static_state.index);
  EXPECT_EQ(0u, record->static_state.valid_instances.load());
  for (const auto& instance : record->static_state.instances)
    EXPECT_EQ(0, instance.enabled.load());
}

}  // namespace
}  // namespace lumetra
