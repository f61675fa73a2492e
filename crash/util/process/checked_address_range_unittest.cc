/*
 * Checks CheckedAddressRange validity against a table of base and size pairs in both widths,
 * covering values past 32 bits and sums that wrap, then checks containment at the edges and the
 * text form.
 */
#include "crash/util/process/checked_address_range.h"

#include "gtest/gtest.h"

namespace snagwell {
namespace {

TEST(CheckedAddressRangeTest, ValidityInEachWidth) {
  struct Case {
    bool is_64_bit;
    uint64_t base;
    uint64_t size;
    bool valid;
  };
  // Each width's boundary is tried from both sides: 0xFFFFF000 + 0xfff ends at 0xFFFFFFFF and
  // fits, + 0x1000 reaches 2^32 and wraps to 0; in 64 bits ~0 - 0xfff + 0x1000 wraps to 0 the same
  // way.
  const Case cases[] = {
      {false, 0, 0, true},
      {false, 0xFFFFFFFF0, 0x10, false},  // Base beyond 32 bits.
      {true, 0xFFFFFFFF0, 0x10, true},
      {false, 0xFFFFF000, 0x2000, false},  // Wraps in 32 bits.
      {true, 0xFFFFF000, 0x2000, true},
      {false, 0xFFFFF000, 0x1000, false},  // Ends at 2^32: wraps to 0.
      {false, 0xFFFFF000, 0xfff, true},
      {false, 0x1000, uint64_t{1} << 32, false},
      {true, ~uint64_t{0} - 0xfff, 0xfff, true},
      {true, ~uint64_t{0} - 0xfff, 0x1000, false},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's base, size and width.
    SCOPED_TRACE(testing::Message() << std::hex << c.base << " + " << c.size << " " << c.is_64_bit);
    EXPECT_EQ(c.valid, CheckedAddressRange(c.is_64_bit, c.base, c.size).IsValid());
  }
  EXPECT_TRUE(CheckedAddressRange().IsValid());
  EXPECT_FALSE(CheckedAddressRange().Is64Bit());
}

TEST(CheckedAddressRangeTest, ContainmentAndText) {
  const CheckedAddressRange parent(true, 0x1000, 0x1000);
  EXPECT_TRUE(parent.ContainsRange(CheckedAddressRange(true, 0x1000, 0x1000)));
  EXPECT_TRUE(parent.ContainsRange(CheckedAddressRange(true, 0x1800, 0x800)));
  // 0x1800 + 0x801 ends at 0x2001, one past the parent's end of 0x2000.
  EXPECT_FALSE(parent.ContainsRange(CheckedAddressRange(true, 0x1800, 0x801)));
  EXPECT_FALSE(parent.ContainsRange(CheckedAddressRange(true, 0xfff, 0x10)));
  EXPECT_TRUE(parent.ContainsValue(0x1fff));
  EXPECT_FALSE(parent.ContainsValue(0x2000));

  const CheckedAddressRange narrow(false, 0, 0xffffffff);
  // The 64-bit child at 2^32 is refused by the 32-bit parent, although its truncated base of 0 and
  // size of 1 would lie inside.
  EXPECT_FALSE(narrow.ContainsRange(CheckedAddressRange(true, uint64_t{1} << 32, 1)));
  EXPECT_FALSE(narrow.ContainsValue(uint64_t{1} << 32));

  EXPECT_EQ("0x1000 + 0x1000 (64)", parent.AsString());
  // An invalid 32-bit range still prints, showing only the low 32 bits it kept.
  EXPECT_EQ("0xfffffff0 + 0x10 (32)", CheckedAddressRange(false, 0xFFFFFFFF0, 0x10).AsString());
}

}  // namespace
}  // namespace snagwell
