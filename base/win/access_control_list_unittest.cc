/*
 * Checks AccessControlList by reading back the ACEs that Windows stores. The tests cover the
 * default empty ACL and FromPACL on null, invalid and real input. They show how SetEntries turns
 * each entry and mode into ACEs, that the no-entry and failure cases leave the list as it was, and
 * that a clone has its own bytes. ReadAces is the shared view most tests use.
 */
#include "base/win/access_control_list.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::win {
namespace {

// One entry, as a vector (entries are move-only, so no initializer list).
std::vector<ExplicitAccessEntry> OneEntry(Sid sid, SecurityAccessMode mode, uint32_t mask,
                                          uint32_t inheritance) {
  std::vector<ExplicitAccessEntry> entries;
  entries.emplace_back(std::move(sid), mode, mask, inheritance);
  return entries;
}

struct AceView {
  uint8_t type;
  uint8_t flags;
  uint32_t mask;
  std::wstring sid;
};

// Walks AceCount entries with GetAce; a null ACL gives no entries, and a SID that cannot be read
// or printed becomes an empty string.
std::vector<AceView> ReadAces(const AccessControlList& acl) {
  std::vector<AceView> result;
  PACL pacl = static_cast<PACL>(acl.GetPACL());
  if (!pacl)
    return result;
  for (DWORD i = 0; i < pacl->AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(::GetAce(pacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Allowed and denied ACEs share one layout: header, mask, SID.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    std::optional<Sid> sid = Sid::FromPSID(&allowed->SidStart);
    result.push_back({header->AceType, header->AceFlags, allowed->Mask,
                      sid ? sid->ToSddlString().value_or(L"") : L""});
  }
  return result;
}

TEST(AccessControlListTest, DefaultIsTheEmptyAcl) {
  AccessControlList acl;
  ASSERT_FALSE(acl.is_null());
  PACL pacl = static_cast<PACL>(acl.GetPACL());
  ASSERT_NE(nullptr, pacl);
  EXPECT_EQ(ACL_REVISION, pacl->AclRevision);
  // 8 is sizeof(ACL): a header with no room for ACEs.
  EXPECT_EQ(8, pacl->AclSize);
  EXPECT_EQ(0, pacl->AceCount);
  EXPECT_TRUE(::IsValidAcl(pacl));
}

TEST(AccessControlListTest, FromPACL) {
  std::optional<AccessControlList> null_acl = AccessControlList::FromPACL(nullptr);
  ASSERT_TRUE(null_acl);
  EXPECT_TRUE(null_acl->is_null());
  EXPECT_EQ(nullptr, null_acl->GetPACL());

  uint8_t bad[8] = {0x55, 0, 8, 0, 0, 0, 0, 0};  // Unknown revision.
  ::SetLastError(0);
  EXPECT_EQ(std::nullopt, AccessControlList::FromPACL(bad));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ACL), ::GetLastError());

  AccessControlList source;
  ASSERT_TRUE(source.SetEntries(OneEntry(Sid::FromKnownSid(WellKnownSid::kWorld),
                                         SecurityAccessMode::kGrant, GENERIC_READ, 0)));
  std::optional<AccessControlList> copy = AccessControlList::FromPACL(source.GetPACL());
  ASSERT_TRUE(copy);
  // Different pointers show that the copy owns separate bytes rather than pointing at the source.
  EXPECT_NE(source.GetPACL(), copy->GetPACL());
  EXPECT_EQ(1u, ReadAces(*copy).size());
}

TEST(AccessControlListTest, NoEntriesChangeNothing) {
  std::optional<AccessControlList> null_acl = AccessControlList::FromPACL(nullptr);
  // SetEntries returns before calling Windows when there are no entries, so a null ACL is not
  // turned into an empty one.
  EXPECT_TRUE(null_acl->SetEntries({}));
  EXPECT_TRUE(null_acl->is_null());
  AccessControlList empty;
  EXPECT_TRUE(empty.SetEntries({}));
  EXPECT_TRUE(ReadAces(empty).empty());
}

TEST(AccessControlListTest, EntriesBecomeAces) {
  AccessControlList acl;
  std::vector<ExplicitAccessEntry> entries;
  entries.emplace_back(Sid::FromKnownSid(WellKnownSid::kAuthenticatedUser),
                       SecurityAccessMode::kGrant, FILE_GENERIC_READ,
                       OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  entries.emplace_back(Sid::FromKnownSid(WellKnownSid::kWorld), SecurityAccessMode::kDeny, 0x20, 0);
  ASSERT_TRUE(acl.SetEntries(entries));
  ASSERT_TRUE(::IsValidAcl(static_cast<PACL>(acl.GetPACL())));
  const std::vector<AceView> aces = ReadAces(acl);
  ASSERT_EQ(2u, aces.size());
  // ACEs are matched by SID text rather than position, so the test does not depend on the order
  // Windows stores them in.
  for (const AceView& ace : aces) {
    // S-1-1-0 is World, which was given kDeny with mask 0x20 and no inheritance flags.
    if (ace.sid == L"S-1-1-0") {
      EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, ace.type);
      EXPECT_EQ(0x20u, ace.mask);
      EXPECT_EQ(0, ace.flags);
    } else {
      EXPECT_EQ(L"S-1-5-11", ace.sid);
      EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace.type);
      EXPECT_EQ(static_cast<uint32_t>(FILE_GENERIC_READ), ace.mask);
      // The inheritance value passes through unchanged as the ACE flags.
      EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, ace.flags);
    }
  }
}

TEST(AccessControlListTest, NullAclGetsJustTheNewEntries) {
  std::optional<AccessControlList> acl = AccessControlList::FromPACL(nullptr);
  ASSERT_TRUE(acl->SetEntries(OneEntry(Sid::FromKnownSid(WellKnownSid::kBuiltinUsers),
                                       SecurityAccessMode::kGrant, GENERIC_ALL, 0)));
  ASSERT_FALSE(acl->is_null());
  const std::vector<AceView> aces = ReadAces(*acl);
  ASSERT_EQ(1u, aces.size());
  // S-1-5-32-545 is the built-in Users SID; the null ACL contributed nothing besides this entry.
  EXPECT_EQ(L"S-1-5-32-545", aces[0].sid);
}

TEST(AccessControlListTest, SetAndRevokeReplaceEarlierEntries) {
  AccessControlList acl;
  ASSERT_TRUE(acl.SetEntries(OneEntry(Sid::FromKnownSid(WellKnownSid::kWorld),
                                      SecurityAccessMode::kGrant, GENERIC_READ, 0)));
  ASSERT_TRUE(acl.SetEntries(
      OneEntry(Sid::FromKnownSid(WellKnownSid::kWorld), SecurityAccessMode::kRevoke, 0, 0)));
  EXPECT_TRUE(ReadAces(acl).empty());
}

TEST(AccessControlListTest, FailureKeepsTheList) {
  AccessControlList acl;
  ASSERT_TRUE(acl.SetEntries(OneEntry(Sid::FromKnownSid(WellKnownSid::kWorld),
                                      SecurityAccessMode::kGrant, GENERIC_READ, 0)));
  // An empty SID is no trustee.
  EXPECT_FALSE(acl.SetEntries(OneEntry(Sid::FromKnownSid(static_cast<WellKnownSid>(99)),
                                       SecurityAccessMode::kGrant, GENERIC_READ, 0)));
  // The rejected call left the earlier single ACE in place.
  EXPECT_EQ(1u, ReadAces(acl).size());
}

TEST(AccessControlListTest, CloneIsIndependent) {
  AccessControlList acl;
  AccessControlList clone = acl.Clone();
  ASSERT_TRUE(clone.SetEntries(OneEntry(Sid::FromKnownSid(WellKnownSid::kWorld),
                                        SecurityAccessMode::kGrant, GENERIC_READ, 0)));
  // The entry added to the clone does not appear in the source.
  EXPECT_TRUE(ReadAces(acl).empty());
  EXPECT_EQ(1u, ReadAces(clone).size());
}

}  // namespace
}  // namespace base::win
