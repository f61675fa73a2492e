/*
 * Checks the Sid wrapper against the system's own SID conversions: each well-known enumerator maps
 * to its expected SDDL text and bytes, values past the table give an empty Sid, copies from a PSID
 * own their storage, string lists convert all-or-nothing, and enumerator vectors keep their order.
 */
#include "base/win/sid.h"

#include <windows.h>
#include <sddl.h>

#include "gtest/gtest.h"

namespace base::win {
namespace {

// Index i of kExpected must be the text of enumerator i, so the table order follows the
// enumeration; its 26 entries cover the values 0 to 25.
TEST(SidTest, KnownSidsHaveTheirTexts) {
  const wchar_t* const kExpected[] = {
      L"S-1-0-0",      L"S-1-1-0",      L"S-1-3-0",  L"S-1-5-2",     L"S-1-5-3",
      L"S-1-5-4",      L"S-1-5-6",      L"S-1-5-7",  L"S-1-5-10",    L"S-1-5-11",
      L"S-1-5-12",     L"S-1-5-18",     L"S-1-5-19", L"S-1-5-20",    L"S-1-5-32-544",
      L"S-1-5-32-545", L"S-1-5-32-546", L"S-1-16-0", L"S-1-16-4096", L"S-1-16-8192",
      L"S-1-16-12288", L"S-1-16-16384", L"S-1-5-33", L"S-1-3-4",     L"S-1-15-2-1",
      L"S-1-15-2-2",
  };
  for (int i = 0; i < static_cast<int>(std::size(kExpected)); ++i) {
    const Sid sid = Sid::FromKnownSid(static_cast<WellKnownSid>(i));
    EXPECT_TRUE(::IsValidSid(sid.GetPSID())) << i;
    EXPECT_EQ(std::optional<std::wstring>(kExpected[i]), sid.ToSddlString()) << i;
    // The same bytes as the system's own conversion of the text.
    std::optional<std::vector<Sid>> parsed = Sid::SidsFromStrings({kExpected[i]});
    ASSERT_TRUE(parsed) << i;
    EXPECT_EQ(sid.bytes(), (*parsed)[0].bytes()) << i;
  }
}

TEST(SidTest, OutOfRangeKnownSidIsEmpty) {
  // 26 is one past the last entry of the table in the previous test, so it is the first value
  // outside the range.
  const Sid sid = Sid::FromKnownSid(static_cast<WellKnownSid>(26));
  EXPECT_TRUE(sid.empty());
  EXPECT_EQ(nullptr, sid.GetPSID());
  EXPECT_EQ(std::nullopt, sid.ToSddlString());
}

TEST(SidTest, FromPSIDCopiesValidSidsOnly) {
  EXPECT_EQ(std::nullopt, Sid::FromPSID(nullptr));
  const uint8_t garbage[16] = {9, 9, 9, 9};
  EXPECT_EQ(std::nullopt, Sid::FromPSID(garbage));

  PSID psid = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-21-1-2-3-1001", &psid));
  std::optional<Sid> sid = Sid::FromPSID(psid);
  ::LocalFree(psid);
  // The system buffer was freed just above, so a usable result here shows that FromPSID made its
  // own copy.
  ASSERT_TRUE(sid);
  EXPECT_EQ(std::optional<std::wstring>(L"S-1-5-21-1-2-3-1001"), sid->ToSddlString());
  const Sid clone = sid->Clone();
  EXPECT_EQ(*sid, clone);
  // Equal contents at different addresses show that Clone gives the copy its own storage.
  EXPECT_NE(sid->GetPSID(), clone.GetPSID());
}

TEST(SidTest, SidsFromStringsIsAllOrNothing) {
  std::optional<std::vector<Sid>> sids =
      Sid::SidsFromStrings({L"S-1-5-11", L"WD", L"S-1-15-3-1024-1"});
  ASSERT_TRUE(sids);
  ASSERT_EQ(3u, sids->size());
  EXPECT_EQ(L"S-1-5-11", *(*sids)[0].ToSddlString());
  EXPECT_EQ(L"S-1-1-0", *(*sids)[1].ToSddlString());
  EXPECT_EQ(L"S-1-15-3-1024-1", *(*sids)[2].ToSddlString());

  // One bad entry in the middle fails the whole call, and no partial vector comes back.
  EXPECT_EQ(std::nullopt, Sid::SidsFromStrings({L"S-1-5-11", L"not a sid", L"WD"}));
  // No input is a success that yields an empty vector, not nullopt.
  EXPECT_TRUE(Sid::SidsFromStrings({})->empty());
}

TEST(SidTest, KnownSidVectorKeepsTheOrder) {
  const std::vector<Sid> sids = Sid::FromKnownSidVector(
      {WellKnownSid::kBuiltinUsers, WellKnownSid::kWorld, WellKnownSid::kHighLabel});
  ASSERT_EQ(3u, sids.size());
  EXPECT_EQ(L"S-1-5-32-545", *sids[0].ToSddlString());
  EXPECT_EQ(L"S-1-1-0", *sids[1].ToSddlString());
  EXPECT_EQ(L"S-1-16-12288", *sids[2].ToSddlString());
}

}  // namespace
}  // namespace base::win
