/*
 * Checks the text form against fixed words and checks SeedSequence against std::seed_seq for 0 to
 * 9 seeds and several output counts. It also checks that ten new identifiers made 1 ms apart all
 * differ.
 */
#include "tracing/base/uuid.h"

#include <windows.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace lumetra {
namespace {

TEST(UuidTest, TextIsBytesFifteenDownToZeroInGroups) {
  Uuid uuid;
  uuid.first = 0x0011223344556677ull;
  uuid.second = 0x8899AABBCCDDEEFFull;
  EXPECT_EQ("8899aabb-ccdd-eeff-0011-223344556677", UuidToText(uuid));
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", UuidToText(Uuid()));
}

TEST(UuidTest, SeedSequenceMatchesTheStandardLibrarysMixing) {
  // The C++ library's seed_seq runs the same published algorithm: an independent reference.
  std::mt19937 random(7);
  for (size_t seeds = 0; seeds < 10; ++seeds) {
    // These counts reach every lag branch below 623 words: (n-1)/2 for 1, 2 and 4, then 3, 5 and 7
    // for 7, 39 and 68; 100 also gets 7.
    for (size_t outputs : {1u, 2u, 4u, 7u, 39u, 68u, 100u}) {
      std::vector<uint32_t> in(seeds);
      for (uint32_t& v : in)
        v = random();
      std::seed_seq reference(in.begin(), in.end());
      std::vector<uint32_t> expected(outputs);
      reference.generate(expected.begin(), expected.end());
      std::vector<uint32_t> actual(outputs);
      internal::SeedSequence(in.data(), in.size(), actual.data(), outputs);
      EXPECT_EQ(expected, actual) << seeds << " seeds, " << outputs << " outputs";
    }
  }
}

TEST(UuidTest, NewIdentifiersDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    seen.insert(UuidToText(NewRandomUuid()));
    Sleep(1);  // a new clock reading for the next seed
  }
  EXPECT_EQ(10u, seen.size());
}

}  // namespace
}  // namespace lumetra
