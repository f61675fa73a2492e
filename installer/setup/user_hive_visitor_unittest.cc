/*
 * Tests ForEachUserHive against a redirected HKEY_LOCAL_MACHINE, with hive calls going through
 * FakeUserHives. The tests check which profiles are visited, in what order, and that each load is
 * matched by an unload. Each test writes profile-list entries that point at numbered directories
 * in a temporary folder, with or without an ntuser.dat, and some mark a SID as logged on. Walk
 * binds Record as the visitor and returns the SID and Marker pairs it saw. Log captures check
 * which failures are reported as errors.
 */
#include "installer/setup/user_hive_visitor.h"

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "testing/fake_user_hives.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scratch_registry_key.h"

namespace installer {
namespace {

// What the visitor saw: per call the SID and the "Marker" value of the hive root (the
// loaded user's marker, or the hive file of a mounted hive).
struct Visit {
  std::wstring sid;
  std::wstring marker;
  bool operator==(const Visit&) const = default;
};

// Appends the visit, then answers false exactly when this is the answer_false_at-th call. With the
// default 0, the size after push_back is at least 1, so it never answers false.
bool Record(std::vector<Visit>* visits, int answer_false_at, const wchar_t* sid,
            const base::RegistryKey& key) {
  std::wstring marker;
  // A missing Marker leaves the string empty rather than failing the test.
  key.ReadValue(L"Marker", &marker);
  visits->push_back({sid, marker});
  return static_cast<int>(visits->size()) != answer_false_at;
}

class UserHiveVisitorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
  }

  // A profile-list entry; `with_hive_file` writes its "ntuser.dat".
  base::FilePath AddProfile(const std::wstring& sid, bool with_hive_file) {
    // Each call gets its own directory, profile1, profile2 and so on, from the running counter.
    const base::FilePath dir = temp_.path().Append(L"profile" + std::to_wstring(++profiles_));
    EXPECT_TRUE(base::CreateDirectoryTree(dir));
    if (with_hive_file) {
      // Only the file's existence matters here: the walk checks PathExists before asking for a
      // load.
      const uint8_t bytes[] = {'r', 'e', 'g', 'f'};
      EXPECT_TRUE(base::WriteFile(dir.Append(L"ntuser.dat"), bytes));
    }
    SetProfilePath(sid, dir.value());
    // Returns the hive file path even when no file was written, so a test can compare it with the
    // marker of a mounted hive.
    return dir.Append(L"ntuser.dat");
  }
  void SetProfilePath(const std::wstring& sid, const std::wstring& path) {
    // With KEY_ALL_ACCESS the profile key is created when absent, as the Valid assertion for a new
    // SID shows.
    base::RegistryKey key(HKEY_LOCAL_MACHINE,
                          (std::wstring(internal::kProfileListKey) + L"\\" + sid).c_str(),
                          KEY_ALL_ACCESS);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"ProfileImagePath", path.c_str()));
  }

  std::vector<Visit> Walk(int answer_false_at = 0) {
    std::vector<Visit> visits;
    ForEachUserHive(base::BindRepeating(&Record, &visits, answer_false_at));
    return visits;
  }

  // Members are destroyed in reverse order, so this registry override is torn down after the temp
  // dir and the hives.
  testing_support::ScopedRegistryOverride registry_{L"UserHiveVisitorTest"};
  testing_support::ScopedTempDir temp_;
  testing_support::FakeUserHives hives_;
  int profiles_ = 0;
};

TEST_F(UserHiveVisitorTest, TemporaryHiveNamesAreSixteenBase32CharactersAndDiffer) {
  std::set<std::wstring> names;
  // Eight names of 80 random bits each; a set that ends with 8 entries means no two were equal.
  for (int i = 0; i < 8; ++i) {
    const std::wstring name = internal::MakeTemporaryHiveName();
    ASSERT_EQ(16u, name.size());
    // Only the 32 base32 letters and digits may appear.
    EXPECT_EQ(std::wstring::npos, name.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
    names.insert(name);
  }
  EXPECT_EQ(8u, names.size());
}

TEST_F(UserHiveVisitorTest, LoggedOnUserIsVisitedInPlaceWithoutLoadingAnything) {
  AddProfile(L"S-1-5-21-1", /*with_hive_file=*/true);
  hives_.AddLoadedUser(L"S-1-5-21-1", L"live");

  EXPECT_EQ((std::vector<Visit>{{L"S-1-5-21-1", L"live"}}), Walk());
  // Visited in place, so no load was requested.
  EXPECT_TRUE(hives_.loads.empty());
}

TEST_F(UserHiveVisitorTest, UnloadedUserIsLoadedFromHiveFileVisitedAndUnloaded) {
  const base::FilePath hive_file = AddProfile(L"S-1-5-21-2", /*with_hive_file=*/true);

  // A mounted hive's marker is its file path, so this shows the profile's own ntuser.dat was the
  // one loaded.
  EXPECT_EQ((std::vector<Visit>{{L"S-1-5-21-2", hive_file.value()}}), Walk());
  ASSERT_EQ(1u, hives_.loads.size());
  EXPECT_EQ(hives_.loads, hives_.unloads);
  EXPECT_FALSE(hives_.AnyMounted());
}

TEST_F(UserHiveVisitorTest, VisitsEveryProfileFromLastSubkeyDown) {
  AddProfile(L"S-1-5-21-1", true);
  AddProfile(L"S-1-5-21-2", true);
  AddProfile(L"S-1-5-21-3", true);
  hives_.AddLoadedUser(L"S-1-5-21-2", L"live");

  const std::vector<Visit> visits = Walk();
  ASSERT_EQ(3u, visits.size());
  // S-1-5-21-3 comes first because the walk goes from the last subkey down.
  EXPECT_EQ(L"S-1-5-21-3", visits[0].sid);
  EXPECT_EQ((Visit{L"S-1-5-21-2", L"live"}), visits[1]);
  EXPECT_EQ(L"S-1-5-21-1", visits[2].sid);
  // Two unloads, for profiles 1 and 3, which were loaded from their files; profile 2 was visited
  // in place.
  EXPECT_EQ(2u, hives_.unloads.size());
}

TEST_F(UserHiveVisitorTest, ProfilesThatCannotBeVisitedAreSkippedAndTheWalkGoesOn) {
  AddProfile(L"S-1-5-21-1", /*with_hive_file=*/true);
  AddProfile(L"S-1-5-21-2", /*with_hive_file=*/false);  // no ntuser.dat
  SetProfilePath(L"S-1-5-21-3", L"");                   // empty profile path
  {
    // No ProfileImagePath at all.
    base::RegistryKey key(HKEY_LOCAL_MACHINE,
                          (std::wstring(internal::kProfileListKey) + L"\\S-1-5-21-4").c_str(),
                          KEY_ALL_ACCESS);
    ASSERT_TRUE(key.Valid());
  }
  AddProfile(L"S-1-5-21-5", /*with_hive_file=*/true);

  testing_support::ScopedLogCapture log;
  const std::vector<Visit> visits = Walk();
  // Tracing the walk: 5 is visited, 4 logs the failed read, 3 is skipped silently for its empty
  // path, 2 has no hive file, and 1 is visited.
  ASSERT_EQ(2u, visits.size());
  EXPECT_EQ(L"S-1-5-21-5", visits[0].sid);
  EXPECT_EQ(L"S-1-5-21-1", visits[1].sid);
  EXPECT_EQ(2u, hives_.loads.size());
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed reading ProfileImagePath value of \""));
  // A missing hive file is only a verbose message, so no error line names S-1-5-21-2.
  EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, "S-1-5-21-2"));
}

TEST_F(UserHiveVisitorTest, VisitorAnsweringFalseEndsTheWalkAfterUnloading) {
  AddProfile(L"S-1-5-21-1", true);
  AddProfile(L"S-1-5-21-2", true);

  // The first visit, S-1-5-21-2, answers false and ends the walk. Its hive is still unloaded
  // before ForEachUserHive returns.
  const std::vector<Visit> visits = Walk(/*answer_false_at=*/1);
  ASSERT_EQ(1u, visits.size());
  EXPECT_EQ(L"S-1-5-21-2", visits[0].sid);
  EXPECT_EQ(hives_.loads, hives_.unloads);
  EXPECT_FALSE(hives_.AnyMounted());
}

TEST_F(UserHiveVisitorTest, FailedLoadIsLoggedPerProfileWhileLoadedHivesAreStillVisited) {
  AddProfile(L"S-1-5-21-1", true);
  AddProfile(L"S-1-5-21-2", true);
  hives_.AddLoadedUser(L"S-1-5-21-2", L"live");
  // Every load now fails, as it would without the backup and restore privileges.
  hives_.load_error = ERROR_PRIVILEGE_NOT_HELD;

  testing_support::ScopedLogCapture log;
  EXPECT_EQ((std::vector<Visit>{{L"S-1-5-21-2", L"live"}}), Walk());
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed loading user hive file \""));
  // Each failed load cleared its temporary name, so no unload was asked for.
  EXPECT_TRUE(hives_.unloads.empty());  // nothing was loaded, nothing to unload
}

TEST_F(UserHiveVisitorTest, TraversingProfileNamesAreNeverUsed) {
  // A subkey name cannot hold a backslash, but wildcards must not reach HKEY_USERS, and a
  // profile path climbing out with ".." is not loaded.
  AddProfile(L"S-1-5-21-*", true);
  AddProfile(L"S-1-5-21-?", true);
  // The counter makes this profile3, so its path becomes ...\profile3\..\profile3. That names the
  // same directory but contains a ".." component.
  const base::FilePath climbing = AddProfile(L"S-1-5-21-6", true);
  SetProfilePath(L"S-1-5-21-6",
                 climbing.DirName().value() + L"\\..\\" + climbing.DirName().BaseName().value());
  AddProfile(L"S-1-5-21-7", true);

  testing_support::ScopedLogCapture log;
  const std::vector<Visit> visits = Walk();
  // Only S-1-5-21-7 is visited. The two wildcard SIDs are dropped by the name check, and
  // S-1-5-21-6 is refused with an error.
  ASSERT_EQ(1u, visits.size());
  EXPECT_EQ(L"S-1-5-21-7", visits[0].sid);
  EXPECT_EQ(1u, hives_.loads.size());
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Refusing profile path"));
}

}  // namespace
}  // namespace installer
