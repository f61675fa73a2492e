/*
 * Tests the BRP operations on roots created with brp_enabled. It checks where a block's count
 * lives, at the slot end or in the side table. It checks that a block freed while referenced is
 * filled and kept until its last release. It also covers slot lookup from interior addresses, the
 * bounds check, dangling-receiver reports and the records a double free leaves behind.
 */
#include "allocator/backup_ref_count.h"

#include <string.h>

#include "gtest/gtest.h"

#include "allocator/slabwick_root.h"
#include "allocator/testing/crash_records.h"
#include "testing/immediate_crash_death_test.h"

namespace slabwick {
namespace {

SlabwickRoot* NewBrpRoot() {
  SlabwickRootOptions options;
  options.brp_enabled = true;
  return new SlabwickRoot(options);
}

uintptr_t Address(void* block) {
  return reinterpret_cast<uintptr_t>(block);
}

TEST(BackupRefCountTest, BlocksLiveInTheBrpPoolWithTheirCountAtTheEnd) {
  SlabwickRoot* root = NewBrpRoot();
  EXPECT_EQ(4u, root->extras_size());
  void* block = root->Allocate(100);  // 104 bytes: slot 112.
  EXPECT_TRUE(IsInBrpPool(Address(block)));
  // Usable size is the slot minus the 4-byte count (112 - 4 = 108). A fresh count holds only the
  // alive bit, 1.
  EXPECT_EQ(108u, SlabwickRoot::UsableSize(block));
  EXPECT_EQ(1u, RefCountOf(Address(block), 112)->load());
  // Writing every usable byte leaves the count unchanged, which shows the count lies past the
  // usable bytes.
  memset(block, 0x11, 108);
  EXPECT_EQ(1u, RefCountOf(Address(block), 112)->load());
  root->Free(block);
}

TEST(BackupRefCountTest, FreedWhileReferencedIsFilledAndKeptUntilTheLastRelease) {
  SlabwickRoot* root = NewBrpRoot();
  unsigned char* block = static_cast<unsigned char*>(root->Allocate(60));  // Slot 64.
  const int64_t allocated = root->allocated_bytes.load();
  // A reference taken through an interior address (+10) lands on the same count, so the Free below
  // keeps the block allocated.
  BrpAcquire(Address(block) + 10);
  root->Free(block);
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(0xEF, block[i]) << i;
  EXPECT_EQ(1, root->brp_quarantined_count.load());
  EXPECT_EQ(64, root->brp_quarantined_bytes.load());
  EXPECT_EQ(allocated, root->allocated_bytes.load());  // Still allocated.
  // Dropping the only reference after the owner's free releases the slot. The quarantine counter
  // returns to 0, the cumulative counter keeps 1, and allocated_bytes falls by the 64-byte slot.
  BrpReleaseAndMaybeFree(Address(block));
  EXPECT_EQ(0, root->brp_quarantined_count.load());
  EXPECT_EQ(1, root->cumulative_brp_quarantined_count.load());
  EXPECT_EQ(allocated - 64, root->allocated_bytes.load());
}

TEST(BackupRefCountTest, TheLastOfSeveralReferencesFrees) {
  SlabwickRoot* root = NewBrpRoot();
  void* block = root->Allocate(200);
  const int64_t allocated = root->allocated_bytes.load();
  BrpAcquire(Address(block));
  BrpAcquire(Address(block) + 100);
  // After two acquires and one release, one reference remains, so the Free keeps the block
  // allocated. Only the release through +5 frees it.
  BrpReleaseAndMaybeFree(Address(block));
  root->Free(block);
  EXPECT_EQ(allocated, root->allocated_bytes.load());
  BrpReleaseAndMaybeFree(Address(block) + 5);
  EXPECT_LT(root->allocated_bytes.load(), allocated);
}

TEST(BackupRefCountTest, PageAlignedSlotsKeepTheirCountInTheSideTable) {
  SlabwickRoot* root = NewBrpRoot();
  void* block = root->Allocate(4096 - 4);  // Slot 4,096, on a page boundary.
  ASSERT_EQ(0u, Address(block) % 4096);
  // A page-aligned slot keeps its count outside the slot, in the side table, so all 4,092 usable
  // bytes can be written without touching it.
  memset(block, 0x22, 4092);
  InSlotRefCount* count = RefCountOf(Address(block), 4096);
  EXPECT_EQ((Address(block) & kSuperPageBaseMask) + 8192 + ((Address(block) >> 12) & 511) * 8,
            reinterpret_cast<uintptr_t>(count));
  EXPECT_EQ(1u, count->load());
  BrpAcquire(Address(block));
  // One acquire adds kRefCountUnit to the alive bit: 1 + 2 = 3.
  EXPECT_EQ(3u, count->load());
  BrpReleaseAndMaybeFree(Address(block));
  root->Free(block);
}

TEST(BackupRefCountTest, SlotStartFromAnyInteriorAddress) {
  SlabwickRoot* root = NewBrpRoot();
  void* blocks[3];
  for (auto& block : blocks)
    block = root->Allocate(300);  // Slot 320.
  uintptr_t start;
  size_t size;
  // An address 317 bytes into the third 320-byte block maps back to that block's own start.
  SlotStartAndSize(Address(blocks[2]) + 317, kBrpPool, &start, &size);
  EXPECT_EQ(Address(blocks[2]), start);
  EXPECT_EQ(320u, size);
  void* large = root->Allocate(3 << 20);
  // An address more than 2 MiB into a 3 MiB block still maps back to the block's start, which
  // exercises the lookup far inside a large block.
  SlotStartAndSize(Address(large) + (2 << 20) + 5, kBrpPool, &start, &size);
  EXPECT_EQ(Address(large), start);
  for (auto& block : blocks)
    root->Free(block);
  root->Free(large);
}

TEST(BackupRefCountTest, PointerArithmeticStaysInsideTheBlock) {
  SlabwickRoot* root = NewBrpRoot();
  void* block = root->Allocate(100);  // Usable 108.
  const uintptr_t start = Address(block);
  // The usable end itself is inside and one byte further is outside. An address before the block
  // is outside whichever interior address it is compared with.
  EXPECT_FALSE(IsOutsideAllocation(start, start + 108));
  EXPECT_TRUE(IsOutsideAllocation(start, start + 109));
  EXPECT_TRUE(IsOutsideAllocation(start + 50, start - 1));
  BrpCheckSameAllocation(start, start + 108);
  EXPECT_IMMEDIATE_CRASH(BrpCheckSameAllocation(start, start + 109));
  root->Free(block);
}

void* g_reported = nullptr;
void RecordReport(void* count) {
  g_reported = count;
}

TEST(BackupRefCountTest, DanglingReceiversAreReportedOnlyWhenDetectionIsOn) {
  g_reported = nullptr;  // An earlier run of this test in the process left its report.
  SlabwickRoot* root = NewBrpRoot();
  void* block = root->Allocate(40);
  BrpAcquire(Address(block));
  root->Free(block);
  DanglingPointerReportHook previous = SetDanglingPointerReportHook(&RecordReport);
  // With detection off, the check returns before reading the count, so nothing is recorded even
  // though the block has been freed.
  BrpCheckDanglingUnretained(Address(block));
  EXPECT_EQ(nullptr, g_reported);
  SetDanglingPointerDetectionForTesting(true);
  BrpCheckDanglingUnretained(Address(block));
  SetDanglingPointerDetectionForTesting(false);
  SetDanglingPointerReportHook(previous);
  // The 40-byte request plus its 4-byte count takes a 48-byte slot, so the report carries the
  // count at the end of that slot.
  EXPECT_EQ(static_cast<void*>(RefCountOf(Address(block), 48)), g_reported);
  // Dropping the test's reference frees the block.
  BrpReleaseAndMaybeFree(Address(block));
}

TEST(BackupRefCountDeathTest, DoubleFreeIsDiagnosed) {
  // The second Free hits a block that is already free. The expected output is what the installed
  // printer shows of the crash records, including slot size 0x70 (112, the slot of a 100-byte
  // block).
  EXPECT_EXIT(
      {
        testing_support::InstallCrashRecordPrinter();
        SlabwickRoot* root = NewBrpRoot();
        void* keep = root->Allocate(100);
        void* block = root->Allocate(100);
        root->Free(block);
        root->Free(block);
        root->Free(keep);
      },
      testing::ExitedWithCode(3), "refcount=0x\\w+ slotsize=0x70 .*crash=80000003");
}

}  // namespace
}  // namespace slabwick
