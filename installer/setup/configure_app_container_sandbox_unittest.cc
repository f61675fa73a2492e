/*
 * Tests drive the internal overload through GrantRecorder, a fake ACL seam that installs itself
 * when constructed and records each call with its SIDs turned back into text. Its results vector
 * lets a test script which grants fail. Other tests check that the SID strings parse into the
 * expected binary shape, build a real ACL from the same mask and inheritance to see the entries
 * Windows would get, and run the public function against a temporary directory. A recorder must
 * live in the same scope as the call it observes, since its seam is removed when it is destroyed.
 */
#include "installer/setup/configure_app_container_sandbox.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/win/access_control_list.h"
#include "base/win/sid.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using base::FilePath;
using base::win::SecurityAccessMode;
using base::win::Sid;

// One recorded AddAceToPath call, with the SIDs held as SDDL text so they compare directly against
// CapabilitySids().
struct GrantCall {
  FilePath path;
  std::vector<std::wstring> sids;
  uint32_t access_mask;
  uint32_t inheritance;
  bool recursive;
  SecurityAccessMode mode;
};

// Records every grant and answers with the next entry of `results` (true once they run out);
// installed as the process's ACL calls for its lifetime.
class GrantRecorder : public AppContainerAclApi {
 public:
  explicit GrantRecorder(std::vector<bool> results = {}) : results_(std::move(results)) {}

  bool AddAceToPath(const FilePath& path, const std::vector<Sid>& sids, uint32_t access_mask,
                    uint32_t inheritance, bool recursive, SecurityAccessMode mode) override {
    // A SID that cannot be rendered still adds a marker, so the recorded count always matches the
    // count passed in.
    GrantCall call{path, {}, access_mask, inheritance, recursive, mode};
    for (const Sid& sid : sids)
      call.sids.push_back(sid.ToSddlString().value_or(L"<unconvertible>"));
    calls_.push_back(std::move(call));
    // Zero-based position of this call; with results {true, false}, the third call has index 2 and
    // answers true.
    size_t index = calls_.size() - 1;
    return index < results_.size() ? results_[index] : true;
  }

  const std::vector<GrantCall>& calls() const { return calls_; }

 private:
  std::vector<bool> results_;
  std::vector<GrantCall> calls_;
  // Declared last, so the seam is installed after results_ and calls_ exist and removed before
  // they are destroyed.
  ScopedAppContainerAclApiForTesting scope_{this};
};

std::vector<std::wstring> CapabilitySids() {
  return {kAppContainerCapabilitySids[0], kAppContainerCapabilitySids[1]};
}

TEST(ConfigureAppContainerSandboxTest, CapabilitySidsAreEightPartCapabilityIdentifiers) {
  std::optional<std::vector<Sid>> sids = Sid::SidsFromStrings(CapabilitySids());
  ASSERT_TRUE(sids.has_value());
  ASSERT_EQ(2u, sids->size());
  for (size_t i = 0; i < sids->size(); ++i) {
    // The text survives a round trip through the binary form: no digit is out of range.
    EXPECT_EQ(std::wstring(kAppContainerCapabilitySids[i]), (*sids)[i].ToSddlString());
    // Revision 1, 10 sub-authorities (1024 + eight values after the app-capability base),
    // identifier authority 15.
    const std::vector<uint8_t>& bytes = (*sids)[i].bytes();
    // A SID has an 8-byte header, then 4 bytes per sub-authority: 8 + 10 × 4 = 48. bytes[7] is the
    // low byte of the six-byte authority that ends the header.
    ASSERT_EQ(8u + 10u * 4u, bytes.size());
    EXPECT_EQ(1, bytes[0]);
    EXPECT_EQ(10, bytes[1]);
    EXPECT_EQ(15, bytes[7]);
  }
}

TEST(ConfigureAppContainerSandboxTest, GrantsBothCapabilitiesToEveryPathInOrder) {
  GrantRecorder recorder;
  std::vector<FilePath> paths = {FilePath(L"C:\\Program Files\\Vorelund\\Brelto"),
                                 FilePath(L"C:\\Windows\\Temp\\brelto_install")};
  EXPECT_TRUE(internal::ConfigureAppContainerSandbox(paths, CapabilitySids()));
  ASSERT_EQ(2u, recorder.calls().size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const GrantCall& call = recorder.calls()[i];
    EXPECT_EQ(paths[i], call.path);
    EXPECT_EQ(CapabilitySids(), call.sids);
    // A literal rather than kAppContainerAccessMask, so a change to the constant fails this test.
    EXPECT_EQ(0x1200A9u, call.access_mask);
    EXPECT_EQ(static_cast<uint32_t>(CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE), call.inheritance);
    EXPECT_TRUE(call.recursive);
    EXPECT_EQ(SecurityAccessMode::kGrant, call.mode);
  }
}

TEST(ConfigureAppContainerSandboxTest, AnyFailedGrantFailsButEveryPathIsTried) {
  struct Case {
    std::vector<bool> grant_results;
    bool expected;
  };
  // Each case gives one result per path; any false must make the whole call false, while the call
  // count stays at three.
  const Case kCases[] = {
      {{true, true, true}, true},   {{false, true, true}, false},   {{true, false, true}, false},
      {{true, true, false}, false}, {{false, false, false}, false},
  };
  std::vector<FilePath> paths = {FilePath(L"C:\\a"), FilePath(L"C:\\b"), FilePath(L"C:\\c")};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "first result " << c.grant_results[0] << ", second "
                                    << c.grant_results[1] << ", third " << c.grant_results[2]);
    GrantRecorder recorder(c.grant_results);
    EXPECT_EQ(c.expected, internal::ConfigureAppContainerSandbox(paths, CapabilitySids()));
    ASSERT_EQ(3u, recorder.calls().size());
    for (size_t i = 0; i < paths.size(); ++i)
      EXPECT_EQ(paths[i], recorder.calls()[i].path);
  }
}

TEST(ConfigureAppContainerSandboxTest, EmptyListSucceedsWithoutGrants) {
  GrantRecorder recorder;
  // No paths means the loop never runs, so the call succeeds without a grant.
  EXPECT_TRUE(internal::ConfigureAppContainerSandbox({}, CapabilitySids()));
  EXPECT_TRUE(recorder.calls().empty());
}

TEST(ConfigureAppContainerSandboxTest, UnconvertibleSidTouchesNoPath) {
  GrantRecorder recorder;
  EXPECT_FALSE(internal::ConfigureAppContainerSandbox(
      {FilePath(L"C:\\a")}, {kAppContainerCapabilitySids[0], L"S-1-15-3-not-a-number"}));
  EXPECT_TRUE(recorder.calls().empty());
}

// The entries the grant merges into a directory's list: one inheritable allow entry per
// capability, carrying exactly read and execute.
TEST(ConfigureAppContainerSandboxTest, GrantEntriesBuildInheritableReadExecuteAces) {
  std::optional<std::vector<Sid>> sids = Sid::SidsFromStrings(CapabilitySids());
  ASSERT_TRUE(sids.has_value());
  std::vector<base::win::ExplicitAccessEntry> entries;
  for (const Sid& sid : *sids) {
    // Clone gives each entry its own SID, so *sids stays usable for the EqualSid check below.
    entries.emplace_back(sid.Clone(), SecurityAccessMode::kGrant, kAppContainerAccessMask,
                         kAppContainerAccessInheritance);
  }
  base::win::AccessControlList acl;
  ASSERT_TRUE(acl.SetEntries(entries));
  ACL* pacl = static_cast<ACL*>(acl.GetPACL());
  ASSERT_NE(nullptr, pacl);
  // Entries keep their input order, so ACE i is checked against SID i.
  ASSERT_EQ(2u, pacl->AceCount);
  for (DWORD i = 0; i < pacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(pacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
    EXPECT_EQ(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, allowed->Mask);
    // An exact match means no flag beyond the two inheritance bits is set.
    EXPECT_EQ(CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE, allowed->Header.AceFlags);
    EXPECT_TRUE(::EqualSid(&allowed->SidStart, (*sids)[i].GetPSID()));
  }
}

// This goes through the real seam, so it checks only that the call reports success on an existing
// directory, not the ACL that results.
TEST(ConfigureAppContainerSandboxTest, RealGrantOnExistingDirectoriesSucceeds) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  EXPECT_TRUE(ConfigureAppContainerSandbox({temp.path()}));
}

TEST(ConfigureAppContainerSandboxTest, RealGrantOnMissingDirectoryFails) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  // The missing path comes first, and the existing one after it is still tried; the result is
  // false anyway.
  EXPECT_FALSE(ConfigureAppContainerSandbox({temp.path().Append(L"missing"), temp.path()}));
}

}  // namespace
}  // namespace installer
