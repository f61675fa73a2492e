#include "base/win/security_util.h"

#include <windows.h>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "testing/scoped_temp_dir.h"

namespace base::win {
namespace {

// Wine does not store file ACLs (the calls succeed and reads come from the Unix mode bits),
// so these tests cover the paths that do not depend on the stored result; the ACL building
// itself is covered by the AccessControlList and SecurityDescriptor tests.

TEST(SecurityUtilTest, NoSidsSucceedsWithoutTouchingThePath) {
  const FilePath missing(L"C:\\no\\such\\path");
  EXPECT_TRUE(AddACEToPath(missing, {}, GENERIC_READ, 0, false, SecurityAccessMode::kGrant));
  EXPECT_TRUE(AddAllowEntriesToPath(missing, {}, GENERIC_READ, 0, true));
  EXPECT_TRUE(AddDenyEntriesToPath(missing, {}, GENERIC_READ, 0, false));
}

TEST(SecurityUtilTest, MissingPathFails) {
  const FilePath missing(L"C:\\no\\such\\path");
  std::vector<Sid> sids;
  sids.push_back(Sid::FromKnownSid(WellKnownSid::kAuthenticatedUser));
  for (bool recursive : {false, true}) {
    EXPECT_FALSE(AddAllowEntriesToPath(missing, sids, GENERIC_READ, 3, recursive));
    EXPECT_FALSE(AddDenyEntriesToPath(missing, sids, GENERIC_READ, 0, recursive));
  }
}

TEST(SecurityUtilTest, ExistingFilesAndDirectoriesAccept) {
  testing_support::ScopedTempDir dir;
  ASSERT_TRUE(dir.IsValid());
  const FilePath file = dir.path().Append(L"f");
  ASSERT_TRUE(WriteFileFromView(file, "x"));
  std::vector<Sid> sids =
      Sid::FromKnownSidVector({WellKnownSid::kAuthenticatedUser, WellKnownSid::kBuiltinUsers});
  for (bool recursive : {false, true}) {
    EXPECT_TRUE(AddAllowEntriesToPath(dir.path(), sids, GENERIC_READ | GENERIC_EXECUTE,
                                      OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, recursive));
    EXPECT_TRUE(AddDenyEntriesToPath(file, sids, 0x20, 0, recursive));
  }
  // The file is still usable by its owner.
  std::string contents;
  EXPECT_TRUE(ReadFileToString(file, &contents));
  EXPECT_EQ("x", contents);
}

}  // namespace
}  // namespace base::win
