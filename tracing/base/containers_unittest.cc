/*
 * Tests how CircularQueue grows, keeps its order, inserts, copies and moves, and how FlatHashMap
 * grows, probes, handles duplicate keys and reuses tombstones. A long random run then checks the
 * map against std::map.
 */
#include <stdint.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/base/circular_queue.h"
#include "tracing/base/flat_hash_map.h"

namespace lumetra {
namespace {

TEST(CircularQueueTest, GrowsByDoublingAndKeepsOrderAcrossTheWrap) {
  CircularQueue<int> queue(64);
  for (int i = 0; i < 40; ++i)
    queue.emplace_back(i);
  // After 40 pushes and 30 erases, begin is 30 and end is 40, so positions 64..93 map to slots
  // 0..29.
  queue.erase_front(30);  // begin now sits mid-array, so the next pushes wrap
  for (int i = 40; i < 94; ++i)
    queue.emplace_back(i);
  EXPECT_EQ(queue.size(), 64u);
  EXPECT_EQ(queue.capacity(), 64u);
  // Size 64 equals capacity 64, so Grow doubles the capacity to 128, and ChangeCapacity moves the
  // wrapped elements into slots 0..63 in order, oldest first.
  queue.emplace_back(94);
  EXPECT_EQ(queue.capacity(), 128u);
  ASSERT_EQ(queue.size(), 65u);
  for (size_t i = 0; i < queue.size(); ++i)
    EXPECT_EQ(queue[i], static_cast<int>(30 + i));
}

TEST(CircularQueueTest, CapacityOneDoublesToTwo) {
  CircularQueue<int> queue(1);
  queue.emplace_back(1);
  // With its one slot full, the queue doubles from 1 to 2 before this push.
  queue.emplace_back(2);
  EXPECT_EQ(queue.capacity(), 2u);
  EXPECT_EQ(queue[0], 1);
  EXPECT_EQ(queue[1], 2);
}

TEST(CircularQueueTest, InsertKeepsPositionsAndCopiesAndMovesHoldTheElements) {
  CircularQueue<std::string> queue(4);
  queue.emplace_back("a");
  queue.emplace_back("c");
  // Insert appends, then swaps backwards, so [a, c, b] becomes [a, b, c].
  queue.insert(1, "b");
  queue.insert(0, "0");
  // Size 4 equals capacity 4, so this append grows the ring to 8, and at pos 4 no swap happens.
  queue.insert(4, "d");
  std::vector<std::string> seen;
  for (size_t i = 0; i < queue.size(); ++i)
    seen.push_back(queue[i]);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "a", "b", "c", "d"}));

  CircularQueue<std::string> copy(queue);
  // The copy constructor grows to the source's capacity, 8, before copying the elements.
  EXPECT_EQ(copy.capacity(), queue.capacity());
  EXPECT_EQ(copy[4], "d");
  CircularQueue<std::string> moved(std::move(queue));
  EXPECT_EQ(moved.size(), 5u);
  // The move constructor swaps the storage, then gives the source a fresh ring of the default
  // capacity.
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.capacity(), CircularQueue<std::string>::kDefaultCapacity);
}

TEST(CircularQueueDeathTest, GrowRefusesNonPowersAndShrinking) {
  CircularQueue<int> queue(64);
  // The patterns match the text of Grow's two checks: 3 is not a power of two, and 64 does not
  // exceed the current 64.
  EXPECT_DEATH(queue.Grow(3), "new_capacity & \\(new_capacity - 1\\)");
  EXPECT_DEATH(queue.Grow(64), "new_capacity > capacity_");
  queue.Grow(0);
  EXPECT_EQ(queue.capacity(), 128u);
}

struct Fat {
  uint8_t bytes[176];
};

TEST(FlatHashMapTest, GrowsTo1024ThenBy8WhileSmallThenBy2) {
  FlatHashMap<uint32_t, Fat> map;
  EXPECT_EQ(map.capacity(), 0u);
  map.Insert(1, Fat{});
  EXPECT_EQ(map.capacity(), 1024u);
  uint32_t key = 2;
  while (map.capacity() == 1024u)
    map.Insert(key++, Fat{});
  // 1024 * 180 = 184320 bytes, which is under 1048576, so this growth multiplies the capacity by
  // 8.
  EXPECT_EQ(map.capacity(), 8192u);  // 1024 * 180 bytes is below 1 MiB
  EXPECT_EQ(map.size(), 769u);       // grew when the 769th found size at the 768 limit
  while (map.capacity() == 8192u)
    map.Insert(key++, Fat{});
  EXPECT_EQ(map.capacity(), 16384u);
  for (uint32_t k = 1; k < key; ++k)
    ASSERT_NE(map.Find(k), nullptr) << k;
}

TEST(FlatHashMapTest, ProbeVisitsEverySlotOnce) {
  FlatHashMap<uint64_t, int> map(8);
  std::vector<size_t> slots;
  for (size_t i = 0; i < 8; ++i)
    slots.push_back(map.ProbeSlot(0, i));
  // Each listed number mod 8 gives its slot, e.g. 21 mod 8 = 5 and 105 mod 8 = 1, so all eight
  // slots appear once.
  EXPECT_EQ(slots, (std::vector<size_t>{0, 3, 2, 5, 4, 7, 6, 1}));  // 0,3,10,21,36,55,78,105
}

TEST(FlatHashMapTest, PresentKeyKeepsItsValueAndIsNotInserted) {
  FlatHashMap<std::string, uint64_t> map;
  auto first = map.Insert("key", 1);
  EXPECT_TRUE(first.second);
  auto second = map.Insert("key", 2);
  EXPECT_FALSE(second.second);
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(*map.Find("key"), 1u);
  EXPECT_EQ(map.Find("other"), nullptr);
}

TEST(FlatHashMapTest, InsertionReusesTombstonesAndRehashDropsThem) {
  FlatHashMap<uint64_t, uint64_t> map(1024);
  for (uint64_t k = 0; k < 300; ++k)
    map.Insert(k, k);
  for (uint64_t k = 0; k < 200; ++k)
    ASSERT_TRUE(map.Erase(k));
  EXPECT_EQ(map.tombstones(), 200u);
  EXPECT_EQ(map.Find(0), nullptr);
  // Keys hash to themselves: key 0's probe meets tombstones before a free slot.
  map.Insert(0, 7);
  // The erases left 100 live entries and 200 tombstones; reusing one tombstone makes 101 live and
  // 199 tombstones.
  EXPECT_EQ(map.tombstones(), 199u);
  for (uint64_t k = 600; k < 628; ++k)
    map.Insert(k, k);
  EXPECT_EQ(map.size(), 129u);
  // Keys 600..627 hash to slots never used, so these 28 insertions leave the tombstones alone.
  EXPECT_EQ(map.tombstones(), 199u);
  // Tombstones outnumber 129 live entries: the next insertion rehashes at the same capacity.
  map.Insert(628, 628);
  EXPECT_EQ(map.tombstones(), 0u);
  EXPECT_EQ(map.capacity(), 1024u);
  EXPECT_EQ(map.size(), 130u);
  EXPECT_EQ(*map.Find(0), 7u);
  for (uint64_t k = 200; k < 300; ++k)
    ASSERT_EQ(*map.Find(k), k);
}

TEST(FlatHashMapTest, RandomOperationsMatchStdMap) {
  std::mt19937_64 rng(42);
  FlatHashMap<uint64_t, uint64_t> map;
  std::map<uint64_t, uint64_t> reference;
  for (int i = 0; i < 50000; ++i) {
    // Keys collide on their low bits so probes get long.
    const uint64_t key = (rng() % 4096) << 20 | (rng() % 4);
    // About a third of the operations are erases, and each result must match std::map's.
    if (rng() % 3 == 0) {
      EXPECT_EQ(map.Erase(key), reference.erase(key) == 1);
    } else {
      const bool inserted = map.Insert(key, i).second;
      EXPECT_EQ(inserted, reference.emplace(key, i).second);
    }
  }
  EXPECT_EQ(map.size(), reference.size());
  for (const auto& [key, value] : reference)
    ASSERT_EQ(*map.Find(key), value);
  size_t visited = 0;
  map.ForEach([&](uint64_t key, uint64_t value) {
    ++visited;
    EXPECT_EQ(reference.at(key), value);
  });
  EXPECT_EQ(visited, reference.size());
}

}  // namespace
}  // namespace lumetra
