#include "allocator/statistics.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "allocator/slabwick_root.h"

namespace slabwick {
namespace {

class RecordingDumper final : public PartitionStatsDumper {
 public:
  void PartitionDumpTotals(const char* name, const RootStatsRecord& record) override {
    names.push_back(name);
    totals = record;
    ++totals_count;
  }
  void PartitionsDumpBucketStats(const char* name, const BucketStatsRecord& record) override {
    names.push_back(name);
    buckets.push_back(record);
  }
  const BucketStatsRecord* Bucket(uint32_t slot_size, bool direct = false) const {
    for (const auto& record : buckets) {
      if (record.slot_size == slot_size && record.is_direct_map == direct)
        return &record;
    }
    return nullptr;
  }

  std::vector<std::string> names;
  std::vector<BucketStatsRecord> buckets;
  RootStatsRecord totals;
  int totals_count = 0;
};

TEST(StatisticsTest, FreshRootReportsNoBucketsAndZeroTotals) {
  SlabwickRoot* root = new SlabwickRoot(SlabwickRootOptions());
  RecordingDumper dumper;
  ReportStatistics(root, "fresh", false, true, &dumper);
  EXPECT_TRUE(dumper.buckets.empty());
  EXPECT_EQ(1, dumper.totals_count);
  EXPECT_EQ(0u, dumper.totals.mapped_bytes);
  EXPECT_EQ(0u, dumper.totals.committed_bytes);
  EXPECT_EQ(0u, dumper.totals.active_bytes);
  EXPECT_EQ(0u, dumper.totals.resident_bytes);
}

TEST(StatisticsTest, BucketsDirectMapsAndTotals) {
  SlabwickRoot* root = new SlabwickRoot(SlabwickRootOptions());
  // One full span of 16-byte slots (marked full when the next allocation opens a second
  // span), whose second span is emptied again.
  std::vector<void*> small;
  for (int i = 0; i < 1025; ++i)
    small.push_back(root->Allocate(16));
  root->Free(small.back());
  small.pop_back();
  void* large = root->Allocate(3 << 20);
  void* medium = root->Allocate(100);  // Slot 112.

  RecordingDumper dumper;
  ReportStatistics(root, "malloc", false, false, &dumper);
  for (const auto& name : dumper.names)
    EXPECT_EQ("malloc", name);
  const BucketStatsRecord* sixteen = dumper.Bucket(16);
  ASSERT_NE(nullptr, sixteen);
  EXPECT_EQ(1u, sixteen->full_slot_spans);
  EXPECT_EQ(1024u * 16u, sixteen->active_bytes);
  EXPECT_EQ(1024u, sixteen->active_count);
  EXPECT_EQ(16384u, sixteen->slot_span_size);
  EXPECT_EQ(1u, sixteen->empty_slot_spans + sixteen->decommitted_slot_spans);
  const BucketStatsRecord* direct = dumper.Bucket(3 << 20, true);
  ASSERT_NE(nullptr, direct);
  EXPECT_EQ(1u, direct->active_count);
  EXPECT_EQ(uint32_t{3 << 20}, direct->resident_bytes);
  const BucketStatsRecord* one_twelve = dumper.Bucket(112);
  ASSERT_NE(nullptr, one_twelve);
  EXPECT_EQ(1u, one_twelve->active_slot_spans);
  EXPECT_EQ(112u, one_twelve->active_bytes);
  EXPECT_EQ(1024u * 16u + 112u + (3u << 20), dumper.totals.active_bytes);
  EXPECT_EQ(static_cast<uint64_t>(root->committed_bytes.load()), dumper.totals.committed_bytes);
  EXPECT_EQ(kSuperPageSize + 2 * kSuperPageSize, dumper.totals.mapped_bytes);

  RecordingDumper light;
  ReportStatistics(root, "malloc", true, false, &light);
  EXPECT_TRUE(light.buckets.empty());
  EXPECT_EQ(1, light.totals_count);
  EXPECT_EQ(dumper.totals.active_bytes, light.totals.active_bytes);

  for (void* block : small)
    root->Free(block);
  root->Free(large);
  root->Free(medium);
}

TEST(StatisticsTest, DiscardableBytes) {
  SlabwickRoot* root = new SlabwickRoot(SlabwickRootOptions());
  // 48-byte slots are too small to discard.
  void* tiny = root->Allocate(48);
  // One 40 KiB slot holding 33 KiB + 1 byte: its last page is unused.
  void* raw = root->Allocate(33 * 1024 + 1);
  // 4 KiB slots, four to a span: free one in the middle and the last one.
  std::vector<void*> pages;
  for (int i = 0; i < 4; ++i)
    pages.push_back(root->Allocate(4096));
  root->Free(pages[1]);
  root->Free(pages[3]);
  RecordingDumper dumper;
  ReportStatistics(root, "malloc", false, true, &dumper);
  EXPECT_EQ(0u, dumper.Bucket(48)->discardable_bytes);
  EXPECT_EQ(4096u, dumper.Bucket(40960)->discardable_bytes);
  // Slot 3 (the tail) gives back its page; slot 1 has no whole page after its freelist entry.
  EXPECT_EQ(4096u, dumper.Bucket(4096)->discardable_bytes);
  EXPECT_EQ(4096u + 4096u, dumper.totals.discardable_bytes);
  root->Free(tiny);
  root->Free(raw);
  root->Free(pages[0]);
  root->Free(pages[2]);
}

}  // namespace
}  // namespace slabwick
