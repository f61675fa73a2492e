/*
 * Tests CaptureMemory against a delegate that records every range it is asked to add. Its readable
 * space is everything outside one hole, and its readable bytes are a vector placed at memory_base.
 * It also tests the merged-range rule of memory snapshots, with and without logging.
 */
#include "crash/snapshot/capture_memory.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"

#include "crash/snapshot/memory_snapshot.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

// Everything is readable except what lies in [hole_start, hole_end); reads give the bytes
// of `memory` starting at `memory_base`.
class FakeDelegate : public CaptureMemory::Delegate {
 public:
  explicit FakeDelegate(bool is_64_bit) : is_64_bit_(is_64_bit) {}

  bool Is64Bit() const override { return is_64_bit_; }
  bool ReadMemory(uint64_t address, uint64_t size, void* buffer) const override {
    if (address < memory_base || address + size > memory_base + memory.size())
      return false;
    memcpy(buffer, memory.data() + (address - memory_base), size);
    return true;
  }
  // Splits the request around [hole_start, hole_end) into a piece below the hole and a piece above
  // it, skipping either one when it is empty.
  std::vector<CheckedAddressRange> GetReadableRanges(
      const CheckedAddressRange& range) const override {
    std::vector<CheckedAddressRange> ranges;
    uint64_t start = range.Base();
    const uint64_t end = range.End();
    if (start < hole_start) {
      const uint64_t piece_end = std::min(end, hole_start);
      ranges.emplace_back(is_64_bit_, start, piece_end - start);
    }
    start = std::max(start, hole_end);
    if (start < end)
      ranges.emplace_back(is_64_bit_, start, end - start);
    return ranges;
  }
  void AddNewMemorySnapshot(const CheckedAddressRange& range) override {
    added.push_back({range.Base(), range.Size()});
  }

  uint64_t hole_start = 0;
  uint64_t hole_end = 0;
  uint64_t memory_base = 0;
  std::vector<uint8_t> memory;
  std::vector<std::pair<uint64_t, uint64_t>> added;

 private:
  bool is_64_bit_;
};

class RangeSnapshot : public MemorySnapshot {
 public:
  RangeSnapshot(uint64_t address, size_t size) : address_(address), size_(size) {}
  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }
  // Only Address and Size matter in these tests; reading and merging are not exercised.
  bool Read(Delegate*) const override { return false; }
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot*) const override {
    return nullptr;
  }

 private:
  uint64_t address_;
  size_t size_;
};

TEST(CaptureMemoryTest, RegisterValuesOutsideTheEdgesOfTheAddressSpaceAreIgnored) {
  struct Case {
    bool is_64_bit;
    uint64_t value;
    std::vector<std::pair<uint64_t, uint64_t>> expected;
  };
  // The first 64 KiB are unreadable in the fake, as on the system.
  const Case cases[] = {
      {true, 0x10000, {{0x10000, 0x180}}},
      {true, 0xFFFF, {}},
      {true, 0xFFFFFFFFFFFEFFFFull, {{0xFFFFFFFFFFFEFF7Full, 512}}},
      {true, 0xFFFFFFFFFFFF0000ull, {}},
      {false, 0xFFFEFFFF, {{0xFFFEFF7F, 512}}},
      {false, 0xFFFF0000, {}},
      {true, 0x12345678, {{0x123455F8, 512}}},
  };
  // For 0x10000 the window 0xFF80..0x10180 loses its part below 0x10000 to the hole, leaving 0x180
  // bytes at 0x10000. 0xFFFF and values above the top limits yield nothing. 0x12345678 gives a
  // window at 0x12345678 - 0x80 = 0x123455F8.
  for (const Case& c : cases) {
    FakeDelegate delegate(c.is_64_bit);
    delegate.hole_start = 0;
    delegate.hole_end = 0x10000;
    CPUContextX86_64 x64 = {};
    CPUContextX86 x86 = {};
    CPUContext context;
    if (c.is_64_bit) {
      context.architecture = CPUArchitecture::kX86_64;
      context.x86_64 = &x64;
      x64.r13 = c.value;
      x64.rsp = 0x7777000;  // The stack pointer is never a candidate.
    } else {
      context.architecture = CPUArchitecture::kX86;
      context.x86 = &x86;
      // The 32-bit case puts the value in ebp, truncated to 32 bits; every 32-bit case value fits.
      x86.ebp = static_cast<uint32_t>(c.value);
      x86.esp = 0x7777000;
    }
    CaptureMemory::PointedToByContext(context, &delegate);
    EXPECT_EQ(delegate.added, c.expected) << std::hex << c.value;
  }
}

TEST(CaptureMemoryTest, MemoryRangeIsScannedWordByWord) {
  FakeDelegate delegate(true);
  delegate.memory_base = 0x50000;
  const uint64_t words[] = {0x20000, 0x10, 0x30000};
  delegate.memory.resize(sizeof(words));
  memcpy(delegate.memory.data(), words, sizeof(words));

  // 0x20000 and 0x30000 become windows at 0x1FF80 and 0x2FF80; 0x10 lies below 64 KiB and is
  // skipped.
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x50000, sizeof(words)), &delegate);
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0x1FF80, 512}, {0x2FF80, 512}};
  EXPECT_EQ(delegate.added, expected);

  // Unaligned, empty and unreadable ranges scan nothing.
  delegate.added.clear();
  // 20 is not a multiple of 8 and 0x50004 is not 8-aligned. Size 0 returns early, and 0x60000 lies
  // outside the fake's bytes, so its read fails.
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x50000, 20), &delegate);
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x50004, 16), &delegate);
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x50000, 0), &delegate);
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x60000, 8), &delegate);
  EXPECT_TRUE(delegate.added.empty());

  // A 32-bit process reads 4-byte words.
  FakeDelegate narrow(false);
  narrow.memory_base = 0x50000;
  const uint32_t narrow_words[] = {0x20000, 0x30000};
  narrow.memory.resize(sizeof(narrow_words));
  memcpy(narrow.memory.data(), narrow_words, sizeof(narrow_words));
  // The same values read as 4-byte words give the same windows.
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x50000, 8), &narrow);
  EXPECT_EQ(narrow.added, expected);
}

// Each pair either merges into the smallest range covering both, or fails. For example, 0x1000
// size 0x100 with 0x1080 size 0x100 gives 0x1000 size 0x180. A one-byte gap, an empty range, or a
// range whose end wraps past 2^64 fails. The logging form logs exactly one message on failure and
// none on success; the plain form logs nothing and accepts a null output.
TEST(MemorySnapshotTest, MergedRangeRule) {
  struct Case {
    uint64_t a_address;
    size_t a_size;
    uint64_t b_address;
    size_t b_size;
    bool merges;
    uint64_t base;
    uint64_t size;
    const char* error;
  };
  const Case cases[] = {
      {0x1000, 0x100, 0x1100, 0x100, true, 0x1000, 0x200, nullptr},  // B follows A
      {0x1100, 0x100, 0x1000, 0x100, true, 0x1000, 0x200, nullptr},  // A follows B
      {0x1000, 0x200, 0x1080, 0x20, true, 0x1000, 0x200, nullptr},   // B inside A
      {0x1000, 0x100, 0x1080, 0x100, true, 0x1000, 0x180, nullptr},  // overlap
      {0x1000, 0x100, 0x1101, 0x100, false, 0, 0,
       "ranges not overlapping or abutting: (0x1000, size 256) and (0x1101, size 256)"},
      {0x1000, 0, 0x1000, 0x100, false, 0, 0, "invalid empty range at 0x1000"},
      {0x1000, 0x100, 0x2000, 0, false, 0, 0, "invalid empty range at 0x2000"},
      {0xFFFFFFFFFFFFFF00ull, 0x200, 0x1000, 0x100, false, 0, 0,
       "invalid range at 0xffffffffffffff00, size 512"},
  };
  for (const Case& c : cases) {
    RangeSnapshot a(c.a_address, c.a_size);
    RangeSnapshot b(c.b_address, c.b_size);
    CheckedAddressRange merged;
    {
      testing_support::ScopedLogCapture log;
      EXPECT_EQ(LoggingDetermineMergedRange(&a, &b, &merged), c.merges) << std::hex << c.a_address;
      if (c.error) {
        ASSERT_EQ(log.captured().size(), 1u);
        EXPECT_EQ(log.captured()[0].text, c.error);
      } else {
        EXPECT_TRUE(log.captured().empty());
      }
    }
    {
      testing_support::ScopedLogCapture log;
      EXPECT_EQ(DetermineMergedRange(&a, &b, nullptr), c.merges);
      EXPECT_TRUE(log.captured().empty());
    }
    // Only the logging call fills `merged`, so it is checked only for pairs that merge.
    if (c.merges) {
      EXPECT_EQ(merged.Base(), c.base);
      EXPECT_EQ(merged.Size(), c.size);
    }
  }
}

}  // namespace
}  // namespace snagwell
