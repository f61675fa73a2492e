/*
 * Checks FragmentVector's growth rule by pushing 129 fragments and reading each one back, so every
 * copy made while growing is verified too.
 */
#include "tracing/service/fragment_vector.h"

#include "gtest/gtest.h"

namespace lumetra {
namespace {

TEST(FragmentVectorTest, InlineUpToEightThen128ThenDoubles) {
  FragmentVector fragments;
  uint8_t bytes[300];
  for (uint64_t i = 0; i < 8; ++i)
    fragments.push_back({bytes + i, i, i * 16});
  EXPECT_TRUE(fragments.is_inline());
  // The ninth push finds the inline array full; doubling 8 gives 16, which is below 128, so Grow
  // jumps straight to 128.
  fragments.push_back({bytes + 8, 8, 128});
  EXPECT_FALSE(fragments.is_inline());
  EXPECT_EQ(fragments.capacity(), 128u);
  for (uint64_t i = 9; i < 129; ++i)
    fragments.push_back({bytes + i, i, i * 16});
  EXPECT_EQ(fragments.capacity(), 256u);
  ASSERT_EQ(fragments.size(), 129u);
  for (uint64_t i = 0; i < 129; ++i) {
    EXPECT_EQ(fragments[i].data, bytes + i);
    EXPECT_EQ(fragments[i].size, i);
    EXPECT_EQ(fragments[i].record_offset, i * 16);
  }
}

}  // namespace
}  // namespace lumetra
