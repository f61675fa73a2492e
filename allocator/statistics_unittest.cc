#include "allocator/statistics.h"

#include <windows.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "allocator/freelist.h"
#include "allocator/slabwick_root.h"

namespace slabwick {
namespace {

constexpr uintptr_t kStatsTestPage = kSystemPageSize;

// Bytes of [start, end) that the system reports committed.
size_t OsCommittedBytes(uintptr_t start, uintptr_t end) {
  size_t total = 0;
  for (uintptr_t address = start; address < end;) {
    MEMORY_BASIC_INFORMATION info;
    if (!::VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)))
      break;
    const uintptr_t region_end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    const uintptr_t stop = region_end < end ? region_end : end;
    if (info.State == MEM_COMMIT)
      total += stop - address;
    address = stop;
  }
  return total;
}

bool IsCommitted(uintptr_t page) {
  return OsCommittedBytes(page, page + kStatsTestPage) == kStatsTestPage;
}

// The first slot and the end of the span that holds `block`.
uintptr_t SpanStartOf(SlabwickRoot* root, void* block) {
  return SlotSpanOf(reinterpret_cast<uintptr_t>(block), root->metadata_offset())
      ->SpanStart(root->metadata_offset());
}
uintptr_t SpanEndOf(SlabwickRoot* root, void* block) {
  return SpanStartOf(root, block) +
         SlotSpanOf(reinterpret_cast<uintptr_t>(block), root->metadata_offset())
             ->bucket->span_bytes();
}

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

// Empty spans hold their decommittable bytes committed until the ring is decommitted; the
// decommit gives back exactly those bytes, by the root's account and by the system's.
TEST(StatisticsTest, DecommittableBytesAreWhatDecommittingTheEmptySpansGivesBack) {
  SlabwickRoot* root = new SlabwickRoot(SlabwickRootOptions());
  // Enough other committed memory that the ring keeps every empty span.
  void* ballast = root->Allocate(8 << 20);
  // Four spans of four buckets, each wholly freed again: a full span of 16-byte slots, four
  // 4 KiB slots, one 40 KiB slot and one 112 KiB slot (holding 100,000 bytes).
  struct Span {
    size_t size;
    int count;
  };
  const Span spans[] = {{16, 1024}, {4096, 4}, {40000, 1}, {100000, 1}};
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  for (const Span& span : spans) {
    std::vector<void*> blocks;
    for (int i = 0; i < span.count; ++i) {
      blocks.push_back(root->Allocate(span.size));
      memset(blocks.back(), 0x5A, span.size);
    }
    ranges.emplace_back(SpanStartOf(root, blocks[0]), SpanEndOf(root, blocks[0]));
    for (void* block : blocks)
      root->Free(block);
  }
  auto os_committed = [&ranges] {
    size_t total = 0;
    for (const auto& range : ranges)
      total += OsCommittedBytes(range.first, range.second);
    return total;
  };

  RecordingDumper before;
  ReportStatistics(root, "malloc", false, true, &before);
  const uint64_t decommittable = before.totals.decommittable_bytes;
  EXPECT_EQ(uint64_t{16384 + 16384 + 40960 + 114688}, decommittable);
  EXPECT_EQ(0u, before.totals.discardable_bytes);  // Nothing allocated in them.
  EXPECT_EQ(decommittable, os_committed());
  const int64_t committed = root->committed_bytes.load();

  root->lock().Acquire();
  root->DecommitAllRingSpans();
  root->lock().Release();

  EXPECT_EQ(committed - static_cast<int64_t>(decommittable), root->committed_bytes.load());
  EXPECT_EQ(0u, os_committed());
  RecordingDumper after;
  ReportStatistics(root, "malloc", false, true, &after);
  EXPECT_EQ(0u, after.totals.decommittable_bytes);
  EXPECT_EQ(before.totals.committed_bytes - decommittable, after.totals.committed_bytes);
  for (const Span& span : spans) {
    const BucketStatsRecord* record =
        after.Bucket(root->bucket(root->BucketIndexFor(span.size))->slot_size);
    ASSERT_NE(nullptr, record) << span.size;
    EXPECT_EQ(1u, record->decommitted_slot_spans) << span.size;
    EXPECT_EQ(0u, record->empty_slot_spans) << span.size;
  }
  root->Free(ballast);
}

// The discardable bytes of spans that still hold blocks are the committed pages that hold
// no byte of a live slot and no freelist entry of a free slot that stays provisioned (free
// slots behind the last live one are dropped from the span): decommitting exactly those
// pages leaves every live block intact and lowers the committed memory by the reported
// amount. Each case is one span in a root of its own; the pages are decommitted behind the
// root's back, so the root is not used again.
TEST(StatisticsTest, DiscardableBytesAreWhatAPurgeOfTheSpanGivesBack) {
  struct Case {
    const char* name;
    size_t size;
    int count;
    std::vector<int> freed;
    uint32_t discardable;
  };
  const Case cases[] = {
      {"48-byte slots are too small to discard", 48, 300, {0, 1, 2, 3, 100, 101, 299}, 0},
      {"a raw-size slot's unused last page", 33 * 1024 + 1, 1, {}, 4096},
      {"4 KiB slots: a trailing one and one whose header fills its page", 4096, 4, {1, 3}, 4096},
      {"8 KiB slots: the second page of a free one", 8192, 2, {0}, 4096},
      {"1 KiB slots: eleven trailing ones (two whole pages past the last live page)",
       1024,
       16,
       {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       8192},
      {"5 KiB slots: a free slot in the middle holds no whole page", 5120, 4, {1}, 0},
      {"12 KiB slots: two pages of a free first slot", 12288, 4, {0}, 8192},
      {"all slots live", 4096, 4, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlabwickRoot* root = new SlabwickRoot(SlabwickRootOptions());
    std::vector<void*> blocks;
    for (int i = 0; i < c.count; ++i) {
      blocks.push_back(root->Allocate(c.size));
      memset(blocks.back(), 0x40 + i % 64, c.size);
    }
    ASSERT_EQ(SpanStartOf(root, blocks.front()), SpanStartOf(root, blocks.back()));
    for (int i : c.freed)
      root->Free(blocks[i]);
    RecordingDumper dumper;
    ReportStatistics(root, "malloc", false, true, &dumper);
    EXPECT_EQ(c.discardable, dumper.totals.discardable_bytes);

    // The pages a purge may give back, from the system's view of the span and the blocks.
    const uintptr_t start = SpanStartOf(root, blocks.front());
    const uintptr_t end = SpanEndOf(root, blocks.front());
    std::vector<bool> live(blocks.size(), true);
    for (int i : c.freed)
      live[i] = false;
    uintptr_t last_live_end = start;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (live[i])
        last_live_end =
            reinterpret_cast<uintptr_t>(blocks[i]) + SlabwickRoot::UsableSize(blocks[i]);
    }
    std::vector<uintptr_t> pages;
    for (uintptr_t page = start; page < end; page += kStatsTestPage) {
      if (!IsCommitted(page))
        continue;
      bool keep = false;
      for (size_t i = 0; i < blocks.size() && !keep; ++i) {
        const uintptr_t block = reinterpret_cast<uintptr_t>(blocks[i]);
        const uintptr_t kept_end =
            live[i] ? block + SlabwickRoot::UsableSize(blocks[i])
                    : (block < last_live_end ? block + sizeof(FreelistEntry) : block);
        keep = kept_end > block && block < page + kStatsTestPage && kept_end > page;
      }
      if (!keep)
        pages.push_back(page);
    }
    EXPECT_EQ(size_t{c.discardable}, pages.size() * kStatsTestPage);

    const size_t committed = OsCommittedBytes(start, end);
    for (uintptr_t page : pages)
      ASSERT_TRUE(::VirtualFree(reinterpret_cast<void*>(page), kStatsTestPage, MEM_DECOMMIT));
    EXPECT_EQ(committed - c.discardable, OsCommittedBytes(start, end));
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!live[i])
        continue;
      const unsigned char* bytes = static_cast<const unsigned char*>(blocks[i]);
      for (size_t b = 0; b < c.size; b += 512)
        ASSERT_EQ(0x40 + i % 64, bytes[b]) << i;
    }
  }
}

}  // namespace
}  // namespace slabwick
