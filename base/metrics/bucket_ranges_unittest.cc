/*
 * Checks BucketRanges::Equals over a table of pairs, in both argument orders, with checksums set
 * by hand rather than computed, so that checksum and boundaries can disagree.
 */
#include "base/metrics/bucket_ranges.h"

#include <initializer_list>
#include <memory>

#include "gtest/gtest.h"

namespace base {
namespace {

// Builds ranges without the checks FromSpan makes, so negative or unordered boundaries are
// accepted as given.
std::unique_ptr<BucketRanges> Make(std::initializer_list<BucketRanges::Sample> bounds,
                                   uint32_t checksum) {
  auto ranges = std::make_unique<BucketRanges>(bounds.size());
  size_t i = 0;
  for (BucketRanges::Sample b : bounds)
    ranges->set_range(i++, b);
  // ResetChecksum is never called here. Equals compares the stored checksum first, so {0, 1, 5,
  // 10} with 7 and with 8 differ.
  ranges->set_checksum(checksum);
  return ranges;
}

TEST(BucketRangesEqualsTest, ComparesChecksumLengthAndBoundaries) {
  struct Case {
    const char* what;
    std::initializer_list<BucketRanges::Sample> a;
    uint32_t checksum_a;
    std::initializer_list<BucketRanges::Sample> b;
    uint32_t checksum_b;
    bool equal;
  };
  // The third case passes the checksum test and fails on length before any memcmp. The empty case
  // returns true without calling memcmp.
  const Case kCases[] = {
      {"same boundaries, same checksum", {0, 1, 5, 10}, 7, {0, 1, 5, 10}, 7, true},
      {"same boundaries, other checksum", {0, 1, 5, 10}, 7, {0, 1, 5, 10}, 8, false},
      {"same checksum, other length", {0, 1, 5}, 7, {0, 1, 5, 10}, 7, false},
      {"same checksum, one boundary differs", {0, 1, 5, 10}, 7, {0, 1, 6, 10}, 7, false},
      {"two empty arrays", {}, 3, {}, 3, true},
      {"negative boundaries compared exactly", {-5, -1, 0}, 1, {-5, -1, 0}, 1, true},
  };
  for (const Case& c : kCases) {
    auto a = Make(c.a, c.checksum_a);
    auto b = Make(c.b, c.checksum_b);
    EXPECT_EQ(a->Equals(b.get()), c.equal) << c.what;
    EXPECT_EQ(b->Equals(a.get()), c.equal) << c.what << " (reversed)";
  }
}

}  // namespace
}  // namespace base
