/*
 * Tests the installer's path provider with local and roaming app data pointed at scratch folders.
 * The tests check each key's path and whether fetching it creates the folder, how an override of
 * DIR_USER_DATA reaches the keys built on it, which keys must already exist, which keys the
 * provider refuses, and the shell-folder, module-relative and updater paths. The fixture sets
 * install details and redirections before each test and removes them after it, newest first.
 */
#include "installer/util/paths/brelto_paths.h"

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "installer/util/install_details.h"
#include "installer/util/paths/win_path_util.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// Points the application-data and program-files keys at scratch directories and puts the
// old answers back afterwards.
class BreltoPathsTest : public ::testing::Test {
 protected:
  // SetUpTestSuite runs again for each repetition of the suite, so the function-local flag stops
  // the provider from being registered a second time in one process.
  static void SetUpTestSuite() {
    static bool registered = false;
    if (!registered)
      RegisterPathProvider();
    registered = true;
  }

  // Install details are set before any lookup; local and roaming app data then point at two
  // subfolders of the scratch directory.
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
    local_ = temp_.path().Append(L"local");
    roaming_ = temp_.path().Append(L"roaming");
    Redirect(base::LOCAL_APP_DATA_DIR, local_);
    Redirect(base::ROAMING_APP_DATA_DIR, roaming_);
  }

  // Overrides are removed in reverse order of creation, so a key redirected twice gets each value
  // back in turn, and the original value is restored last.
  void TearDown() override {
    while (!overrides_.empty())
      overrides_.pop_back();  // The latest first.
    SetInstallDetails(nullptr);
  }

  // A failed ASSERT here ends only this helper; the calling test goes on with the failure
  // recorded.
  void Redirect(int key, const base::FilePath& path) {
    overrides_.push_back(std::make_unique<testing_support::ScopedPathOverride>(key, path, true));
    ASSERT_TRUE(overrides_.back()->ok());
  }

  // A failed lookup is reported with the key's number and returns an empty path, so the caller's
  // comparison fails as well.
  static base::FilePath Get(int key) {
    base::FilePath path;
    EXPECT_TRUE(base::PathService::Get(key, &path)) << key;
    return path;
  }

  base::FilePath UserData() const { return local_.Append(L"Vorelund\\Vorelund\\User Data"); }

  testing_support::ScopedTempDir temp_;
  base::FilePath local_, roaming_;
  std::vector<std::unique_ptr<testing_support::ScopedPathOverride>> overrides_;
};

// The folder must be absent first, so the test proves that asking for DIR_USER_DATA creates it;
// the next two keys resolve to that same folder.
TEST_F(BreltoPathsTest, UserDataIsCreatedOnFirstRequest) {
  ASSERT_FALSE(base::PathExists(UserData()));
  EXPECT_EQ(UserData(), Get(DIR_USER_DATA));
  EXPECT_TRUE(base::DirectoryExists(UserData()));
  EXPECT_EQ(UserData(), Get(DIR_APP_USER_DATA));
  EXPECT_EQ(UserData(), Get(DIR_LOGS));
}

// Each case gives a key, its expected path and whether the lookup leaves that path existing: the
// two files and the diagnostics folder are only named, while the other folders are created,
// roaming user data included.
TEST_F(BreltoPathsTest, KeysFollowTheirExistenceRules) {
  struct Case {
    int key;
    base::FilePath expected;
    bool created;
  } cases[] = {
      {FILE_LOCAL_STATE, UserData().Append(L"Local State"), false},
      {FILE_RECORDED_SCRIPT, UserData().Append(L"script.log"), false},
      {DIR_LOCAL_TRACES, UserData().Append(L"Local Traces"), true},
      {DIR_CRASH_DUMPS, UserData().Append(L"Snagwell"), true},
      {DIR_DIAGNOSTICS, UserData().Append(L"Diagnostics"), false},
      {DIR_PREDICTION_MODELS, UserData().Append(L"Prediction Models"), true},
      {DIR_ROAMING_USER_DATA, roaming_.Append(L"Vorelund\\Vorelund\\User Data"), true},
  };
  for (const Case& c : cases) {
    // Tags any failure with the key's number, since every case runs through these same lines.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.expected, Get(c.key));
    EXPECT_EQ(c.created, base::PathExists(c.expected));
  }
}

TEST_F(BreltoPathsTest, UserDataOverrideMovesOnlyDerivedKeys) {
  const base::FilePath custom = temp_.path().Append(L"custom");
  Redirect(DIR_USER_DATA, custom);
  EXPECT_EQ(custom, Get(DIR_APP_USER_DATA));
  EXPECT_EQ(custom.Append(L"Local State"), Get(FILE_LOCAL_STATE));
  EXPECT_EQ(custom.Append(L"Local Traces"), Get(DIR_LOCAL_TRACES));
  // These two start from the default user data directory, whatever the override.
  EXPECT_EQ(UserData().Append(L"Snagwell"), Get(DIR_CRASH_DUMPS));
  EXPECT_EQ(UserData().Append(L"Diagnostics"), Get(DIR_DIAGNOSTICS));
}

// DIR_TEST_DATA lies under the output root; its lookup fails while the folder is missing and does
// not create it, and once the tree exists the same lookup succeeds.
TEST_F(BreltoPathsTest, TestDataMustExist) {
  const base::FilePath output_root = temp_.path().Append(L"out");
  Redirect(base::OUTPUT_ROOT_DIR, output_root);
  base::FilePath path;
  EXPECT_FALSE(base::PathService::Get(DIR_TEST_DATA, &path));
  EXPECT_FALSE(base::PathExists(output_root.Append(L"test_data")));
  ASSERT_TRUE(base::CreateDirectoryTree(output_root.Append(L"test_data")));
  EXPECT_EQ(output_root.Append(L"test_data"), Get(DIR_TEST_DATA));
}

// PathProvider is called directly with keys just outside its range, with PATH_END itself and with
// a key of the base provider; each must be refused and must leave the output path as it was.
TEST_F(BreltoPathsTest, OnlyItsOwnKeysAreHandled) {
  base::FilePath path(L"untouched");
  for (int key :
       {PATH_START - 1, static_cast<int>(PATH_END), PATH_END + 1, static_cast<int>(base::TEMP_DIR)})
    EXPECT_FALSE(PathProvider(key, &path)) << key;
  EXPECT_EQ(L"untouched", path.value());
}

// Documents come from the shell's current personal folder; the safe downloads default is a
// Downloads folder inside it, while DIR_DEFAULT_DOWNLOADS must equal what
// GetUserDownloadsDirectory reports.
TEST_F(BreltoPathsTest, ShellFolders) {
  wchar_t documents[MAX_PATH];
  ASSERT_TRUE(SUCCEEDED(
      ::SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents)));
  EXPECT_EQ(base::FilePath(documents), Get(DIR_USER_DOCUMENTS));
  EXPECT_EQ(base::FilePath(documents).Append(L"Downloads"), Get(DIR_DEFAULT_DOWNLOADS_SAFE));
  base::FilePath downloads;
  ASSERT_TRUE(GetUserDownloadsDirectory(&downloads));
  EXPECT_FALSE(downloads.empty());
  EXPECT_EQ(downloads, Get(DIR_DEFAULT_DOWNLOADS));
}

TEST_F(BreltoPathsTest, ModuleRelativeKeys) {
  const base::FilePath module_dir = Get(base::MODULE_DIR);
  EXPECT_EQ(module_dir.Append(L"resources"), Get(DIR_RESOURCES));
  EXPECT_EQ(module_dir.Append(L"resources.pak"), Get(FILE_RESOURCES_PACK));
  EXPECT_EQ(module_dir.Append(L"default_apps"), Get(DIR_DEFAULT_APPS));
  EXPECT_EQ(module_dir, Get(DIR_INTERNAL_PLUGINS));
}

// The system scope resolves under the 32-bit program files override set here, and the user scope
// under the local app data redirected in SetUp.
TEST_F(BreltoPathsTest, UpdaterFilesPerScope) {
  const base::FilePath x86 = temp_.path().Append(L"pf86");
  Redirect(base::PROGRAM_FILES_X86_DIR, x86);
  EXPECT_EQ(x86.Append(L"Tamsolin\\TamsolinUpdater\\updater.log"),
            GetUpdaterLogFilePath(UpdaterScope::kSystem));
  EXPECT_EQ(local_.Append(L"Tamsolin\\TamsolinUpdater\\updater_history.jsonl"),
            GetUpdaterHistoryFilePath(UpdaterScope::kUser));
  EXPECT_EQ(local_.Append(L"Tamsolin\\TamsolinUpdater"),
            GetUpdaterInstallDirectory(UpdaterScope::kUser));
}

}  // namespace
}  // namespace installer
