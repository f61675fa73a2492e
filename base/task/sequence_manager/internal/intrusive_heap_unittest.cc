/*
 * Tests IntrusiveHeap with elements whose index writer stores each position into an Owner the
 * element points to, so every owner's recorded index can be compared with the storage vector.
 * ExpectConsistent checks positions and the parent-not-greater rule after each step. A randomized
 * run checks the top against a shadow list of keys, and two small cases cover equal keys and
 * Rebuild after bulk removal.
 */
#include "base/task/sequence_manager/internal/intrusive_heap.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

#include "base/rand_util.h"

namespace base::sequence_manager::internal {
namespace {

// index is kNoIndex until the heap places the element and again once it leaves; the random test
// uses this to tell which owners are present.
struct Owner {
  size_t index = kNoIndex;
};

struct Element {
  int key;
  int serial;
  // serial is the owner's slot in the random test's owners vector.
  Owner* owner;
};
struct ElementGreater {
  // Only key orders elements; serial plays no part, so ties are settled by the heap's own moves.
  bool operator()(const Element& a, const Element& b) const { return a.key > b.key; }
};
struct ElementIndex {
  static void Set(Element& e, size_t index) { e.owner->index = index; }
};
using Heap = IntrusiveHeap<Element, ElementGreater, ElementIndex>;

// The parent of position i is (i - 1) / 2, e.g. 4 has parent 1; every parent's key must be at most
// its child's.
void ExpectConsistent(const Heap& heap) {
  const auto& data = heap.data();
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i].owner->index, i);
    if (i > 0) {
      EXPECT_LE(data[(i - 1) / 2].key, data[i].key);
    }
  }
}

// Random inserts, erases at random positions, re-keys and top replacements, checked against
// a sorted copy after every step: the heap order holds and every owner knows its position.
TEST(IntrusiveHeapTest, RandomOperationsKeepOrderAndPositions) {
  FastRandomGenerator random(12345, 67890);
  Heap heap;
  std::vector<std::unique_ptr<Owner>> owners;
  // Shadow copy of the heap's contents, used to find the expected minimum.
  std::vector<int> keys;  // key of owner i, or -1 when not in the heap
  for (int step = 0; step < 4000; ++step) {
    const uint64_t op = random.Next() % 4;
    std::vector<size_t> present;
    for (size_t i = 0; i < owners.size(); ++i) {
      if (owners[i]->index != kNoIndex)
        present.push_back(i);
    }
    // An empty heap also forces an insert, since every other operation needs a present element.
    if (op == 0 || present.empty()) {
      owners.push_back(std::make_unique<Owner>());
      const int key = static_cast<int>(random.Next() % 100);
      heap.Insert({key, static_cast<int>(owners.size() - 1), owners.back().get()});
      keys.push_back(key);
    } else {
      const size_t who = present[random.Next() % present.size()];
      Owner* owner = owners[who].get();
      if (op == 1) {
        Element out = heap.TakeAt(owner->index);
        EXPECT_EQ(out.serial, static_cast<int>(who));
        EXPECT_EQ(owner->index, kNoIndex);
        keys[who] = -1;
      } else if (op == 2) {
        const int key = static_cast<int>(random.Next() % 100);
        heap.ReplaceAt(owner->index, {key, static_cast<int>(who), owner});
        keys[who] = key;
      } else {
        const Element& top = heap.top();
        const int key = static_cast<int>(random.Next() % 100);
        // The serial is copied before ReplaceTop overwrites the slot that top refers to.
        const int serial = top.serial;
        heap.ReplaceTop({key, serial, top.owner});
        keys[serial] = key;
      }
    }
    ExpectConsistent(heap);
    if (!heap.empty()) {
      // Keys are 0..99, so 1000 is above any of them.
      int min_key = 1000;
      for (int k : keys) {
        if (k >= 0)
          min_key = std::min(min_key, k);
      }
      ASSERT_EQ(heap.top().key, min_key);
    }
  }
}

// SiftUp stops when the parent is not greater, so the first of several equal keys stays at the
// root.
TEST(IntrusiveHeapTest, EqualKeysKeepInsertionOrderAtTheTop) {
  Heap heap;
  Owner a, b, c;
  heap.Insert({5, 0, &a});
  heap.Insert({5, 1, &b});
  heap.Insert({5, 2, &c});
  EXPECT_EQ(heap.TakeTop().serial, 0);
}

// Keys 9..1 are inserted; dropping the even ones through mutable_data leaves 9, 7, 5, 3, 1
// unordered until Rebuild.
TEST(IntrusiveHeapTest, RebuildRestoresOrderAfterBulkRemoval) {
  Heap heap;
  std::vector<Owner> owners(9);
  for (int i = 0; i < 9; ++i)
    heap.Insert({9 - i, i, &owners[i]});
  auto& data = heap.mutable_data();
  data.erase(
      std::remove_if(data.begin(), data.end(), [](const Element& e) { return e.key % 2 == 0; }),
      data.end());
  heap.Rebuild();
  ExpectConsistent(heap);
  std::vector<int> order;
  while (!heap.empty())
    order.push_back(heap.TakeTop().key);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5, 7, 9}));
}

}  // namespace
}  // namespace base::sequence_manager::internal
