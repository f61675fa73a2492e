/*
 * Tests SecurityDescriptor against descriptors built from SDDL strings, a raw descriptor, a
 * registry key and the Windows directory. FromSddl turns an SDDL string into a system descriptor
 * and reads it through FromPointer, which gives most tests their input. The mapping functions
 * SecurityInfoForWrite and ToSeObjectType are checked case by case. RegistryKeySecurityTest writes
 * through WriteToHandle and reads the key back with GetSecurityInfo to check that changes persist.
 * Failure tests clear the last error first, so a nonzero value afterwards comes from the call
 * under test.
 */
#include "base/win/security_descriptor.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "gtest/gtest.h"

#include "base/files/file_path.h"

namespace base::win {
namespace {

// One entry, as a vector (entries are move-only, so no initializer list).
std::vector<ExplicitAccessEntry> OneDescriptorEntry(Sid sid, SecurityAccessMode mode, uint32_t mask,
                                                    uint32_t inheritance) {
  std::vector<ExplicitAccessEntry> entries;
  entries.emplace_back(std::move(sid), mode, mask, inheritance);
  return entries;
}

std::optional<SecurityDescriptor> FromSddl(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Returns nothing when the SDDL cannot be parsed; otherwise the system-allocated descriptor is
  // freed once FromPointer has copied it.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return std::nullopt;
  }
  std::optional<SecurityDescriptor> result = SecurityDescriptor::FromPointer(sd);
  ::LocalFree(sd);
  return result;
}

// A volatile registry key under HKCU, deleted at the end: registry keys keep their ACLs under
// Wine, files do not. (Wine does not keep the DACL protection bit; the protection flags of a
// write are covered by WriteFlagsCarryTheDescriptorsProtection.) The key is the test's own:
// the shards of this program run at the same time, and a DACL that another process writes
// between this test's write and its read-back, or its removal of the key, would fail it.
class RegistryKeySecurityTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id together with this per-process counter gives every key its own name, across
    // tests in one run and across shards running at once.
    static int counter = 0;
    key_name_ = std::wstring(L"Software\\BreltoSecurityDescriptorTest_") +
                std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
    // REG_OPTION_VOLATILE keeps the key in memory only, so it is gone after the next restart even
    // if TearDown never runs.
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(HKEY_CURRENT_USER, key_name_.c_str(), 0, nullptr,
                                REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_, nullptr));
  }
  void TearDown() override {
    ::RegCloseKey(key_);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, key_name_.c_str());
  }

  // Reads the named parts of the key's descriptor as Windows now stores them, through the same
  // FromPointer path as production reads, and frees the system buffer afterwards.
  std::optional<SecurityDescriptor> ReadBack(uint32_t info) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(key_, SE_REGISTRY_KEY, info, nullptr, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::optional<SecurityDescriptor> result = SecurityDescriptor::FromPointer(sd);
    ::LocalFree(sd);
    return result;
  }

  std::wstring key_name_;
  HKEY key_ = nullptr;
};

TEST(SecurityDescriptorTest, FromPointerReadsEveryPart) {
  // Owner BA and group SY become the SIDs checked below; D:P marks the DACL protected and gives it
  // two ACEs; with no S: part, the SACL is absent and unprotected.
  std::optional<SecurityDescriptor> sd = FromSddl(L"O:BAG:SYD:P(A;OICI;GA;;;AU)(D;;0x20;;;WD)");
  ASSERT_TRUE(sd);
  ASSERT_TRUE(sd->owner());
  EXPECT_EQ(L"S-1-5-32-544", *sd->owner()->ToSddlString());
  ASSERT_TRUE(sd->group());
  EXPECT_EQ(L"S-1-5-18", *sd->group()->ToSddlString());
  ASSERT_TRUE(sd->dacl());
  EXPECT_FALSE(sd->dacl()->is_null());
  EXPECT_EQ(2, static_cast<PACL>(sd->dacl()->GetPACL())->AceCount);
  EXPECT_TRUE(sd->dacl_protected());
  EXPECT_FALSE(sd->sacl());
  EXPECT_FALSE(sd->sacl_protected());
}

TEST(SecurityDescriptorTest, NullDaclIsPresentButNull) {
  // The DACL is marked present but its pointer is null; FromPointer must keep it as a null ACL
  // rather than drop it.
  SECURITY_DESCRIPTOR raw;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&raw, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&raw, TRUE, nullptr, FALSE));
  std::optional<SecurityDescriptor> sd = SecurityDescriptor::FromPointer(&raw);
  ASSERT_TRUE(sd);
  ASSERT_TRUE(sd->dacl());
  EXPECT_TRUE(sd->dacl()->is_null());
  EXPECT_FALSE(sd->owner());

  // With no D: part the DACL is not present, so dacl() has no value at all, the other side of that
  // distinction.
  std::optional<SecurityDescriptor> without = FromSddl(L"O:BA");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->dacl());
}

TEST(SecurityDescriptorTest, InvalidDescriptorIsRefused) {
  ::SetLastError(0);
  EXPECT_FALSE(SecurityDescriptor::FromPointer(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR), ::GetLastError());
  // Bytes that fail IsValidSecurityDescriptor take the same refusal path as null.
  uint8_t garbage[64] = {7};
  ::SetLastError(0);
  EXPECT_FALSE(SecurityDescriptor::FromPointer(garbage));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR), ::GetLastError());
}

TEST(SecurityDescriptorTest, SetDaclEntriesStartsFromAnEmptyDacl) {
  SecurityDescriptor sd;
  EXPECT_FALSE(sd.dacl());
  // An empty entry list on an absent DACL still creates an ACL, with zero ACEs.
  EXPECT_TRUE(sd.SetDaclEntries({}));
  ASSERT_TRUE(sd.dacl());
  EXPECT_EQ(0, static_cast<PACL>(sd.dacl()->GetPACL())->AceCount);
  // This second call works on the ACL created above and leaves it with one ACE.
  ASSERT_TRUE(sd.SetDaclEntries(OneDescriptorEntry(Sid::FromKnownSid(WellKnownSid::kWorld),
                                                   SecurityAccessMode::kGrant, GENERIC_READ, 0)));
  EXPECT_EQ(1, static_cast<PACL>(sd.dacl()->GetPACL())->AceCount);
}

TEST(SecurityDescriptorTest, CloneCopiesEveryPart) {
  std::optional<SecurityDescriptor> sd = FromSddl(L"O:BAG:SYD:P(A;;GA;;;AU)");
  ASSERT_TRUE(sd);
  SecurityDescriptor clone = sd->Clone();
  EXPECT_EQ(*sd->owner(), *clone.owner());
  EXPECT_EQ(*sd->group(), *clone.group());
  // Different ACL pointers show that the clone owns its own DACL memory rather than sharing the
  // original's.
  EXPECT_NE(sd->dacl()->GetPACL(), clone.dacl()->GetPACL());
  EXPECT_TRUE(clone.dacl_protected());
}

TEST(SecurityDescriptorTest, WriteFlagsCarryTheDescriptorsProtection) {
  // Each case gives the caller's flags, the descriptor's two protection flags and the flags that
  // must reach Windows; the last case shows that protection bits are added only for ACLs the flags
  // name.
  const struct {
    uint32_t flags;
    bool dacl_protected;
    bool sacl_protected;
    uint32_t expected;
  } kCases[] = {
      {DACL_SECURITY_INFORMATION, true, false,
       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION},
      {DACL_SECURITY_INFORMATION, false, true,
       DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION},
      // The caller's protection bits are dropped in favour of the descriptor's.
      {DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, false, false,
       DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION},
      {SACL_SECURITY_INFORMATION, false, true,
       SACL_SECURITY_INFORMATION | PROTECTED_SACL_SECURITY_INFORMATION},
      {SACL_SECURITY_INFORMATION | UNPROTECTED_SACL_SECURITY_INFORMATION, false, false,
       SACL_SECURITY_INFORMATION | UNPROTECTED_SACL_SECURITY_INFORMATION},
      {OWNER_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, true, true,
       OWNER_SECURITY_INFORMATION},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected,
              internal::SecurityInfoForWrite(c.flags, c.dacl_protected, c.sacl_protected))
        << std::hex << c.flags;
  }
}

TEST(SecurityDescriptorTest, ObjectTypes) {
  EXPECT_EQ(SE_FILE_OBJECT, internal::ToSeObjectType(SecurityObjectType::kFile));
  EXPECT_EQ(SE_REGISTRY_KEY, internal::ToSeObjectType(SecurityObjectType::kRegistry));
  EXPECT_EQ(SE_WINDOW_OBJECT, internal::ToSeObjectType(SecurityObjectType::kWindowStation));
  EXPECT_EQ(SE_WINDOW_OBJECT, internal::ToSeObjectType(SecurityObjectType::kDesktop));
  EXPECT_EQ(SE_KERNEL_OBJECT, internal::ToSeObjectType(SecurityObjectType::kKernel));
  // 9 is outside the enum, so the switch falls through to the final return.
  EXPECT_EQ(SE_UNKNOWN_OBJECT_TYPE, internal::ToSeObjectType(static_cast<SecurityObjectType>(9)));
}

TEST_F(RegistryKeySecurityTest, DaclRoundTrips) {
  // A protected DACL with two allow entries; writing only DACL_SECURITY_INFORMATION leaves the
  // key's owner and group as they are.
  std::optional<SecurityDescriptor> sd = FromSddl(L"D:P(A;;KA;;;BA)(A;;KR;;;AU)");
  ASSERT_TRUE(sd);
  ASSERT_TRUE(sd->WriteToHandle(key_, SecurityObjectType::kRegistry, DACL_SECURITY_INFORMATION));
  std::optional<SecurityDescriptor> read = ReadBack(DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->dacl());
  const PACL written = static_cast<PACL>(sd->dacl()->GetPACL());
  const PACL stored = static_cast<PACL>(read->dacl()->GetPACL());
  // Size first, then a byte comparison: the stored DACL must match the written one exactly, ACE
  // order included.
  ASSERT_EQ(written->AclSize, stored->AclSize);
  EXPECT_EQ(0, memcmp(written, stored, written->AclSize));
}

TEST_F(RegistryKeySecurityTest, EntriesAddedToTheReadDaclArePersisted) {
  // Starts from the DACL the key got when it was created, which checks that a read-back DACL can
  // be edited and written back.
  std::optional<SecurityDescriptor> sd = ReadBack(DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(sd);
  ASSERT_TRUE(sd->SetDaclEntries(OneDescriptorEntry(Sid::FromKnownSid(WellKnownSid::kBuiltinGuests),
                                                    SecurityAccessMode::kDeny, KEY_WRITE, 0)));
  ASSERT_TRUE(sd->WriteToHandle(key_, SecurityObjectType::kRegistry, DACL_SECURITY_INFORMATION));
  std::optional<SecurityDescriptor> read = ReadBack(DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(read && read->dacl());
  PACL acl = static_cast<PACL>(read->dacl()->GetPACL());
  ASSERT_NE(nullptr, acl);
  bool found = false;
  // Each ACE is viewed as ACCESS_DENIED_ACE to reach its SID; the type check keeps only deny
  // entries, and S-1-5-32-546 is the Guests SID added above.
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(acl, i, &ace));
    auto* denied = static_cast<ACCESS_DENIED_ACE*>(ace);
    std::optional<Sid> sid = Sid::FromPSID(&denied->SidStart);
    if (denied->Header.AceType == ACCESS_DENIED_ACE_TYPE && sid &&
        sid->ToSddlString() == L"S-1-5-32-546") {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(SecurityDescriptorTest, WriteToAnInvalidHandleFails) {
  SecurityDescriptor sd;
  // An empty DACL gives the write a real ACL to send, so the failure comes from the null handle.
  ASSERT_TRUE(sd.SetDaclEntries({}));
  ::SetLastError(0);
  // Only a nonzero last error is required; the exact code is left to Windows.
  EXPECT_FALSE(sd.WriteToHandle(nullptr, SecurityObjectType::kKernel, DACL_SECURITY_INFORMATION));
  EXPECT_NE(0u, ::GetLastError());
}

TEST(SecurityDescriptorTest, FromExistingFileReadsADacl) {
  // The system's Windows directory serves as an existing file-system object to read.
  wchar_t windows_dir[MAX_PATH];
  ASSERT_NE(0u, ::GetWindowsDirectoryW(windows_dir, MAX_PATH));
  std::optional<SecurityDescriptor> sd = SecurityDescriptor::FromFile(
      FilePath(windows_dir), DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION);
  ASSERT_TRUE(sd);
  EXPECT_TRUE(sd->dacl());
  EXPECT_TRUE(sd->owner());
}

TEST(SecurityDescriptorTest, FromMissingFileFails) {
  ::SetLastError(0);
  // A path that does not exist makes GetNamedSecurityInfoW fail, and FromFile passes its error on
  // as the last error.
  EXPECT_FALSE(
      SecurityDescriptor::FromFile(FilePath(L"C:\\no\\such\\file"), DACL_SECURITY_INFORMATION));
  EXPECT_NE(0u, ::GetLastError());
}

}  // namespace
}  // namespace base::win
