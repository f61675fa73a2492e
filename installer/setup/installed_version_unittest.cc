/*
 * Tests GetVersionForInstall against real files and registry values. Each case builds a user-level
 * install in a scratch directory, with registry writes redirected. It lays out version folders
 * with and without setup's copy, may record a version in the client state, and places setup.exe
 * inside or outside the install. Then it checks the returned version against the expected string.
 * It also checks whether a warning naming setup's own version was logged, and that an error is
 * logged when nothing is found.
 */
#include "installer/setup/installed_version.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "testing/recorded_install.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/setup_run_state.h"

namespace installer {
namespace {

// A user-level install in its default directory (local application data pointed at a
// scratch directory): "vorelund.exe", version folders as the case lists them (each with
// setup's own copy unless it is bare), and its client state.
class GetVersionForInstallTest : public testing::Test {
 protected:
  // Local application data is redirected before the target is computed, so InstallerState resolves
  // the default user-level target inside the scratch directory; the loop asserts this.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    local_.emplace(base::LOCAL_APP_DATA_DIR, temp_.path().Append(L"local"));
    ASSERT_TRUE(local_->ok());
    target_ = temp_.path().Append(L"local\\Vorelund\\Vorelund\\Application");
  }
  // The path override is dropped and install details are cleared, so later tests start without
  // them.
  void TearDown() override {
    local_.reset();
    SetInstallDetails(nullptr);
  }

  // The target is deleted and recreated for each case, so folders from an earlier case never leak
  // into the next.
  void MakeInstall() {
    ASSERT_TRUE(base::DeletePathRecursively(target_));
    ASSERT_TRUE(base::CreateDirectoryTree(target_));
    ASSERT_TRUE(base::WriteFileFromView(target_.Append(L"vorelund.exe"), "browser"));
  }
  // A bare folder has its Installer directory but no setup copy. The "holds no setup" cases expect
  // such a folder to be passed over.
  void MakeVersionFolder(const wchar_t* name, bool with_setup) {
    if (with_setup) {
      ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(target_, name));
    } else {
      ASSERT_TRUE(base::CreateDirectoryTree(target_.Append(name).Append(L"Installer")));
    }
  }

  // The client state of `pv` in the target path, without touching its folder.
  void Record(const wchar_t* pv) {
    // Writes pv and an UninstallString pointing at that version's setup without creating the
    // folder, so a case can record a version whose folder is missing or bare.
    base::RegistryKey key(HKEY_CURRENT_USER, L"Software\\Vorelund",
                          KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"pv", pv));
    const base::FilePath setup = target_.Append(pv).Append(L"Installer\\setup.exe");
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"UninstallString", setup.value().c_str()));
  }

  // Declared first, so it is built before the other members and destroyed after them.
  testing_support::ScopedRegistryOverride registry_{L"GetVersionForInstallTest"};
  testing_support::ScopedTempDir temp_;
  // Optional so it can be created in SetUp once temp_ is valid, and reset in TearDown.
  std::optional<testing_support::ScopedPathOverride> local_;
  base::FilePath target_;
};

// Setup's own version is the one the mode would use; whatever it is, the answer is a version
// folder that the install holds, taken from the install where the two differ.
TEST_F(GetVersionForInstallTest, AnswersOnlyAVersionFolderTheInstallHolds) {
  struct Case {
    const char* label;
    const char* own;
    std::vector<const wchar_t*> folders;       // with setup's own copy
    std::vector<const wchar_t*> bare_folders;  // named like a version, without it
    const wchar_t* pv;
    const wchar_t* running;  // setup's path relative to the target; null: elsewhere
    const char* expected;    // "" for an invalid version
    bool logs_difference;
  };
  const Case kCases[] = {
      {"own version installed",
       "1.0.42.7",
       {L"1.0.42.7"},
       {},
       L"1.0.42.7",
       nullptr,
       "1.0.42.7",
       false},
      {"built 1.0.0.0, installed 1.0.42.7",
       "1.0.0.0",
       {L"1.0.42.7"},
       {},
       L"1.0.42.7",
       L"1.0.42.7\\Installer\\setup.exe",
       "1.0.42.7",
       true},
      {"an old folder of the own version stays behind",
       "1.0.0.0",
       {L"1.0.0.0", L"1.0.42.7"},
       {},
       L"1.0.42.7",
       nullptr,
       "1.0.42.7",
       true},
      {"the record's folder is gone: the running copy's",
       "1.0.0.0",
       {L"1.0.43.0"},
       {},
       L"1.0.42.7",
       L"1.0.43.0\\Installer\\setup.exe",
       "1.0.43.0",
       true},
      {"the record's folder holds no setup",
       "1.0.0.0",
       {L"1.0.43.0"},
       {L"1.0.42.7"},
       L"1.0.42.7",
       L"1.0.43.0\\Installer\\setup.exe",
       "1.0.43.0",
       true},
      {"no record, no running copy: the own version's folder",
       "1.0.0.0",
       {L"1.0.0.0"},
       {},
       nullptr,
       nullptr,
       "1.0.0.0",
       false},
      {"nothing held",
       "1.0.0.0",
       {},
       {L"1.0.0.0", L"1.0.42.7"},
       L"1.0.42.7",
       L"1.0.42.7\\Installer\\setup.exe",
       "",
       false},
      {"the running copy's folder holds no setup",
       "1.0.0.0",
       {},
       {L"1.0.43.0"},
       nullptr,
       L"1.0.43.0\\Installer\\setup.exe",
       "",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    MakeInstall();
    // Clears the client state between cases, so a case with a null pv sees no record.
    base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, L"Software\\Vorelund", KEY_WOW64_32KEY);
    for (const wchar_t* name : c.folders)
      MakeVersionFolder(name, true);
    for (const wchar_t* name : c.bare_folders)
      MakeVersionFolder(name, false);
    if (c.pv)
      Record(c.pv);
    InstallationState installation_state;
    InstallerState installer_state;
    testing_support::InitializeSetupRunState(L"", &installation_state, &installer_state);
    ASSERT_EQ(target_, installer_state.target_path());
    // With no running path, setup sits in the scratch directory outside the target, so
    // RunningVersionFolder yields an invalid version.
    const base::FilePath setup_exe =
        c.running ? target_.Append(c.running) : temp_.path().Append(L"Installer\\setup.exe");

    testing_support::ScopedLogCapture log;
    const base::Version version =
        GetVersionForInstall(base::Version(c.own), installer_state, installation_state, setup_exe);
    EXPECT_EQ(version.IsValid() ? version.GetString() : std::string(), c.expected);
    // The warning text includes setup's own version, so the substring matches only the difference
    // warning of this case.
    EXPECT_EQ(log.Contains(base::LOGGING_WARNING, std::string("carries version ") + c.own),
              c.logs_difference);
    // The error is checked only for invalid results; valid ones are not checked for its absence.
    if (!version.IsValid()) {
      EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "No version folder of Brelto found"));
    }
  }
}

}  // namespace
}  // namespace installer
