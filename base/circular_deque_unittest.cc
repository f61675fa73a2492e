/*
 * Tests CircularDeque against its promises: stack order, agreement with std::deque under a random
 * mix of pushes and pops at both ends, the sizes it grows and shrinks to, destruction of held
 * elements, and the immediate crash when popping an empty deque.
 */
#include "base/circular_deque.h"

#include <deque>
#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

TEST(CircularDequeTest, StackOrder) {
  CircularDeque<std::string> deque;
  EXPECT_TRUE(deque.empty());
  for (int i = 0; i < 100; ++i)
    deque.push_back(std::to_string(i));
  EXPECT_EQ(100u, deque.size());
  for (int i = 99; i >= 0; --i) {
    EXPECT_EQ(std::to_string(i), deque.back());
    deque.pop_back();
  }
  EXPECT_TRUE(deque.empty());
}

TEST(CircularDequeTest, MatchesAStandardDequeUnderMixedOperations) {
  CircularDeque<int> deque;
  std::deque<int> model;
  // The fixed seed and linear congruential step give the same operation sequence on every run; ops
  // 0 and 1 both push back, so pushes outnumber pops, and a pop on an empty model becomes a push.
  uint32_t state = 12345;
  for (int step = 0; step < 5000; ++step) {
    state = state * 1103515245 + 12345;
    const uint32_t op = (state >> 16) % 5;
    if (op <= 1 || model.empty()) {
      deque.push_back(step);
      model.push_back(step);
    } else if (op == 2) {
      deque.push_front(step);
      model.push_front(step);
    } else if (op == 3) {
      deque.pop_back();
      model.pop_back();
    } else {
      deque.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(model.size(), deque.size());
    if (!model.empty()) {
      ASSERT_EQ(model.front(), deque.front());
      ASSERT_EQ(model.back(), deque.back());
    }
  }
  for (size_t i = 0; i < model.size(); ++i)
    EXPECT_EQ(model[i], deque[i]);
}

TEST(CircularDequeTest, GrowsByAQuarterAndShrinksWhenHalfEmpty) {
  CircularDeque<int> deque;
  deque.push_back(0);
  EXPECT_EQ(3u, deque.capacity());  // At least four slots, one always free.
  for (int i = 1; i < 4; ++i)
    deque.push_back(i);
  EXPECT_EQ(4u, deque.capacity());  // max(count + 1, 3 + 3 / 4).
  for (int i = 4; i < 40; ++i)
    deque.push_back(i);
  const size_t peak = deque.capacity();
  EXPECT_GE(peak, 40u);
  EXPECT_LE(peak, 40u + 40u / 4);
  // Popping down to 5 elements leaves far more than half of the buffer empty, so ShrinkIfSparse
  // must have reallocated to below half the peak.
  while (deque.size() > 5)
    deque.pop_back();
  EXPECT_LT(deque.capacity(), peak / 2);
  EXPECT_EQ(4, deque.back());
}

TEST(CircularDequeTest, DestroysItsElements) {
  auto counter = std::make_shared<int>(0);
  {
    CircularDeque<std::shared_ptr<int>> deque;
    for (int i = 0; i < 20; ++i)
      deque.push_back(counter);
    // The local counter holds one reference of its own, so 20 copies make 21.
    EXPECT_EQ(21, counter.use_count());
    for (int i = 0; i < 5; ++i)
      deque.pop_back();
    EXPECT_EQ(16, counter.use_count());
  }
  EXPECT_EQ(1, counter.use_count());
}

TEST(CircularDequeDeathTest, PopFromEmptyIsFatal) {
  CircularDeque<int> deque;
  EXPECT_IMMEDIATE_CRASH(deque.pop_back());
}

}  // namespace
}  // namespace base
