/*
 * Checks InstallerState against per-level client-state records and install directories made in a
 * temporary folder. RecordProduct writes a record the way an install would, optionally with the
 * version folder that makes it genuine. Initialize reproduces setup's start-up order, filling both
 * machine_state_ and the state under test. The cases cover construction, switch parsing, stale
 * records, MSI, re-initialization, the current and critical versions, and then the progress and
 * result values. A suite parameterized on the level confirms those values land only under the
 * run's own root.
 */
#include "installer/setup/installer_state.h"

#include <windows.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/setup/install_status.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "testing/recorded_install.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/setup_run_state.h"
#include "testing/versioned_file.h"

namespace installer {
namespace {

// The key Initialize is expected to report as state_key(). Every read and write here uses
// KEY_WOW64_32KEY, so all of them address the same registry view.
constexpr wchar_t kStateKey[] = L"Software\\Vorelund";

// Mirrors the level-to-root mapping Initialize makes, so expectations are computed the same way as
// the code under test.
HKEY RootFor(bool system_level) {
  return system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

class InstallerStateTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every case writes registry values and files, so a failed override or temporary folder stops
    // the test before anything is written.
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
  }
  // Clears the install details each run sets, so no test inherits the previous test's.
  void TearDown() override { SetInstallDetails(nullptr); }

  // The directory a product recorded at the level is installed in.
  base::FilePath InstallDir(bool system_level) const {
    // For a record that is not stale, tests expect target_path() to equal this directory.
    return temp_.path().Append(system_level ? L"machine" : L"user").Append(L"Application");
  }

  // Records a product at the level as an install would: its versions, MSI flag and the
  // uninstall command that names setup inside the install directory, and (with `files`) the
  // copy of setup there. Without it the record is stale: its directory holds no install.
  void RecordProduct(bool system_level, const char* version, const char* old_version = nullptr,
                     DWORD msi = 0, bool files = true) {
    // The directory must exist before the version folder or setup copy can be written into it.
    ASSERT_TRUE(base::CreateDirectoryTree(InstallDir(system_level)));
    base::RegistryKey key(RootFor(system_level), kStateKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    ASSERT_TRUE(key.Valid());
    // Widens byte by byte, which suits the plain ASCII version strings the tests pass.
    const std::wstring wide_version(version, version + strlen(version));
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"pv", wide_version.c_str()));
    if (old_version) {
      const std::wstring wide_old(old_version, old_version + strlen(old_version));
      ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"opv", wide_old.c_str()));
    }
    // Written every time, as 0 when not MSI, so a looping test overwrites the previous case's flag
    // rather than keeping it.
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"msi", msi));
    const base::FilePath setup =
        InstallDir(system_level).Append(wide_version).Append(L"Installer").Append(L"setup.exe");
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"UninstallString", setup.value().c_str()));
    // With files false the record still points here, but the directory holds no install, so the
    // record is stale.
    if (files) {
      ASSERT_TRUE(
          testing_support::WriteInstalledVersionFolder(InstallDir(system_level), wide_version));
    }
  }

  // Setup's start-up order: preferences from the switches, the install details, what is
  // installed, then the state.
  void Initialize(const wchar_t* switches, InstallerState* state) {
    testing_support::InitializeSetupRunState(switches, &machine_state_, state);
  }

  // Declared first so it is set up before the folder and the installation state, and torn down
  // after them.
  testing_support::ScopedRegistryOverride registry_{L"InstallerStateTest"};
  testing_support::ScopedTempDir temp_;
  InstallationState machine_state_;
};

TEST_F(InstallerStateTest, ConstructedEmpty) {
  InstallerState state;
  EXPECT_EQ(state.operation(), InstallerState::UNINITIALIZED);
  EXPECT_EQ(state.level(), InstallerState::UNKNOWN_LEVEL);
  EXPECT_EQ(state.root_key(), nullptr);
  EXPECT_TRUE(state.target_path().empty());
  EXPECT_TRUE(state.state_key().empty());
  EXPECT_FALSE(state.critical_update_version().IsValid());
  EXPECT_EQ(state.stage(), NO_STAGE);
  EXPECT_FALSE(state.is_msi());
  EXPECT_FALSE(state.verbose_logging());
  EXPECT_FALSE(state.system_install());
}

// --- Level, operation, target and critical version ---------------------------------------

TEST_F(InstallerStateTest, DerivesLevelOperationAndTargetFromTheSwitches) {
  // Both levels are recorded so each case must pick its own level's directory and not the other's.
  RecordProduct(false, "1.0.0.0");
  RecordProduct(true, "2.0.0.0");
  struct Case {
    const wchar_t* switches;
    bool system_level;
    InstallerState::Operation operation;
    const char* critical;  // "" for an invalid version
  };
  // "10" parses as a valid version, while "abc", an empty value and "1.-2" do not. A value after
  // --uninstall is ignored, because only the switch's presence counts.
  const Case kCases[] = {
      {L"", false, InstallerState::SINGLE_INSTALL_OR_UPDATE, ""},
      {L"--system-level", true, InstallerState::SINGLE_INSTALL_OR_UPDATE, ""},
      {L"--uninstall", false, InstallerState::UNINSTALL, ""},
      {L"--system-level --uninstall --critical-update-version=10.0.1.2", true,
       InstallerState::UNINSTALL, "10.0.1.2"},
      {L"--critical-update-version=10", false, InstallerState::SINGLE_INSTALL_OR_UPDATE, "10"},
      {L"--critical-update-version=abc", false, InstallerState::SINGLE_INSTALL_OR_UPDATE, ""},
      {L"--critical-update-version=", false, InstallerState::SINGLE_INSTALL_OR_UPDATE, ""},
      {L"--critical-update-version=1.-2", false, InstallerState::SINGLE_INSTALL_OR_UPDATE, ""},
      // A value does not turn the switch off.
      {L"--uninstall=no", false, InstallerState::UNINSTALL, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "switches: " << c.switches);
    InstallerState state;
    Initialize(c.switches, &state);
    EXPECT_EQ(state.system_install(), c.system_level);
    EXPECT_EQ(state.level(),
              c.system_level ? InstallerState::SYSTEM_LEVEL : InstallerState::USER_LEVEL);
    EXPECT_EQ(state.root_key(), RootFor(c.system_level));
    EXPECT_EQ(state.operation(), c.operation);
    // The records have their files, so install and uninstall alike resolve to the recorded
    // directory.
    EXPECT_EQ(state.target_path(), InstallDir(c.system_level));
    EXPECT_EQ(state.state_key(), kStateKey);
    EXPECT_EQ(state.critical_update_version().IsValid()
                  ? state.critical_update_version().GetString()
                  : std::string(),
              c.critical);
  }
}

// Only a system-level record exists, so a user-level run must get a user-level directory and never
// the machine one.
TEST_F(InstallerStateTest, TargetIgnoresAProductOfTheOtherLevel) {
  RecordProduct(true, "2.0.0.0");
  InstallerState state;
  Initialize(L"", &state);
  EXPECT_FALSE(state.target_path().empty());
  EXPECT_NE(state.target_path(), InstallDir(true));
  EXPECT_EQ(state.target_path().BaseName().value(), L"Application");
}

// A record whose directory holds no install of the product (a user's folder, named by a
// stale or forged client state) is no install: the run installs as new in the default place.
// An uninstall goes where the record points; it judges there what it may delete.
TEST_F(InstallerStateTest, AStaleRecordIsNoInstallButToAnUninstall) {
  for (bool system_level : {false, true}) {
    SCOPED_TRACE(testing::Message() << "system " << system_level);
    // Removes whatever the other iteration or an earlier step left, so only this record exists at
    // the level.
    base::DeleteRegistryKeyTree(RootFor(system_level), kStateKey, KEY_WOW64_32KEY);
    // A stale record that also claims MSI shows that a stale record's flag is not taken.
    RecordProduct(system_level, "1.0.41.0", nullptr, /*msi=*/1, /*files=*/false);
    // A version-named folder without the recorded version's setup does not make the directory hold
    // the install.
    ASSERT_TRUE(base::CreateDirectoryTree(InstallDir(system_level).Append(L"2024.1.15.3")));
    const std::wstring level = system_level ? L"--system-level" : L"";
    {
      testing_support::ScopedLogCapture log;
      InstallerState state;
      Initialize(level.c_str(), &state);
      EXPECT_NE(state.target_path(), InstallDir(system_level));
      EXPECT_EQ(state.target_path().BaseName().value(), L"Application");
      // Stale means no product, no current version and no MSI flag, and a warning is logged.
      EXPECT_EQ(state.GetInstalledProduct(machine_state_), nullptr);
      EXPECT_FALSE(state.GetCurrentVersion(machine_state_).IsValid());
      EXPECT_FALSE(state.is_msi());
      EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "the record is stale"));
    }
    InstallerState uninstall;
    // The same record seen by an uninstall is honored: its directory, its version and its MSI
    // flag.
    Initialize((level + L" --uninstall").c_str(), &uninstall);
    EXPECT_EQ(uninstall.target_path(), InstallDir(system_level));
    EXPECT_NE(uninstall.GetInstalledProduct(machine_state_), nullptr);
    EXPECT_EQ(uninstall.GetCurrentVersion(machine_state_).GetString(), "1.0.41.0");
    EXPECT_TRUE(uninstall.is_msi());

    // The browser executable alone makes the directory the install's.
    ASSERT_TRUE(testing_support::WriteProductExecutable(
        InstallDir(system_level).Append(L"vorelund.exe"), L"1.0.41.0"));
    InstallerState installed;
    Initialize(level.c_str(), &installed);
    EXPECT_EQ(installed.target_path(), InstallDir(system_level));
    EXPECT_EQ(installed.GetCurrentVersion(machine_state_).GetString(), "1.0.41.0");
    // Removes this level's files so nothing of them reaches the next iteration.
    ASSERT_TRUE(base::DeletePathRecursively(InstallDir(system_level)));
  }
}

TEST_F(InstallerStateTest, MsiFromThePreferenceOrTheProductAtThisLevel) {
  struct Case {
    const wchar_t* switches;
    bool user_product_msi;
    bool system_product_msi;
    bool expected;
  };
  const Case kCases[] = {
      {L"", false, false, false},
      {L"--msi", false, false, true},
      {L"", true, false, true},   // installed by MSI, preference absent
      {L"", false, true, false},  // the other level's product does not count
      {L"--system-level", false, true, true},
      {L"--system-level", true, false, false},
      {L"--system-level --msi", false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.switches << " user msi " << c.user_product_msi
                                    << " system msi " << c.system_product_msi);
    // Both levels are re-recorded each case; the msi value is rewritten, so only this case's flags
    // apply.
    RecordProduct(false, "1.0.0.0", nullptr, c.user_product_msi ? 1 : 0);
    RecordProduct(true, "1.0.0.0", nullptr, c.system_product_msi ? 1 : 0);
    InstallerState state;
    Initialize(c.switches, &state);
    EXPECT_EQ(state.is_msi(), c.expected);
  }
}

TEST_F(InstallerStateTest, VerboseLoggingFollowsThePreference) {
  InstallerState state;
  // The same object is initialized twice, so the second call must turn the flag back off.
  Initialize(L"--verbose-logging", &state);
  EXPECT_TRUE(state.verbose_logging());
  Initialize(L"", &state);
  EXPECT_FALSE(state.verbose_logging());
}

// A second Initialize (after the setup singleton is taken) must not keep anything of the
// first but the stage.
TEST_F(InstallerStateTest, InitializeAgainStartsFromAClearState) {
  RecordProduct(false, "1.0.0.0");
  InstallerState state;
  Initialize(L"--system-level --uninstall --msi --verbose-logging --critical-update-version=2.0",
             &state);
  ASSERT_TRUE(state.system_install());
  // Written at system level; the second Initialize must keep this stage but nothing else.
  state.SetStage(UNPACKING);

  Initialize(L"", &state);
  EXPECT_FALSE(state.system_install());
  EXPECT_EQ(state.root_key(), HKEY_CURRENT_USER);
  EXPECT_EQ(state.operation(), InstallerState::SINGLE_INSTALL_OR_UPDATE);
  EXPECT_EQ(state.target_path(), InstallDir(false));
  EXPECT_FALSE(state.is_msi());
  EXPECT_FALSE(state.verbose_logging());
  EXPECT_FALSE(state.critical_update_version().IsValid());
  EXPECT_EQ(state.stage(), UNPACKING);
}

TEST_F(InstallerStateTest, InstallerDirectoryIsInsideTheVersionDirectory) {
  RecordProduct(false, "1.0.0.0");
  InstallerState state;
  Initialize(L"", &state);
  EXPECT_EQ(state.GetInstallerDirectory(base::Version("3.4.5.6")),
            InstallDir(false).Append(L"3.4.5.6").Append(L"Installer"));
}

// --- Versions ------------------------------------------------------------------------------

TEST_F(InstallerStateTest, CurrentVersionIsTheOneInPlace) {
  struct Case {
    const char* version;      // null: nothing recorded at this level
    const char* old_version;  // null: none recorded
    bool staged_exe;          // "new_brelto.exe" waits in the install directory
    const char* expected;     // "" for an invalid version
  };
  // An old version counts only when an update is staged. An old version that is not a version
  // string leaves the recorded one.
  const Case kCases[] = {
      {nullptr, nullptr, false, ""},
      {"2.0.0.0", nullptr, false, "2.0.0.0"},
      {"2.0.0.0", "1.0.0.0", false, "2.0.0.0"},  // nothing staged: the old value is stale
      {"2.0.0.0", "1.0.0.0", true, "1.0.0.0"},   // the running executable is the old one
      {"2.0.0.0", nullptr, true, "2.0.0.0"},     // staged but no old version recorded
      {"2.0.0.0", "garbage", true, "2.0.0.0"},
  };
  for (bool system_level : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message()
                   << "system " << system_level << " pv " << (c.version ? c.version : "-")
                   << " opv " << (c.old_version ? c.old_version : "-") << " staged "
                   << c.staged_exe);
      // Each case begins without the level's key and directory, so no record, version folder or
      // staged file carries over.
      base::DeleteRegistryKeyTree(RootFor(system_level), kStateKey, KEY_WOW64_32KEY);
      ASSERT_TRUE(
          base::DeletePathRecursively(temp_.path().Append(system_level ? L"machine" : L"user")));
      if (c.version)
        RecordProduct(system_level, c.version, c.old_version);
      // The other level always has something that must not be taken.
      RecordProduct(!system_level, "9.9.9.9", "8.8.8.8");
      InstallerState state;
      Initialize(system_level ? L"--system-level" : L"", &state);
      if (c.staged_exe) {
        // The staged file must go where GetCurrentVersion looks, so the target must be the
        // recorded directory.
        ASSERT_EQ(state.target_path(), InstallDir(system_level));
        // Only the file's existence matters to GetCurrentVersion, not its content.
        ASSERT_TRUE(base::WriteFileFromView(state.target_path().Append(L"new_brelto.exe"), "x"));
      }
      base::Version current = state.GetCurrentVersion(machine_state_);
      EXPECT_EQ(current.IsValid() ? current.GetString() : std::string(), c.expected);
      if (c.staged_exe) {
        ASSERT_TRUE(base::DeletePathRecursively(state.target_path().Append(L"new_brelto.exe")));
      }
    }
  }
}

TEST_F(InstallerStateTest, CriticalVersionOnlyWhenTheUpdateCrossesIt) {
  struct Case {
    const char* current;  // "" for an invalid version
    const char* next;
    const char* expected;
  };
  // Equal versions and a current version past the critical one give no result, as does a new
  // version below it or an invalid new version.
  const Case kCases[] = {
      {"9.0", "10.0", "10.0"},  {"", "10.0", "10.0"},  // nothing installed yet
      {"9.0", "11.0", "10.0"},  {"10.0", "10.0", ""},  // already at the critical version
      {"10.0.0.1", "11.0", ""},                        // already past it
      {"9.0", "9.5", ""},                              // the new version does not reach it
      {"9.0", "", ""},
  };
  InstallerState state;
  Initialize(L"--critical-update-version=10.0", &state);
  ASSERT_TRUE(state.critical_update_version().IsValid());
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "current " << c.current << " new " << c.next);
    base::Version result =
        state.DetermineCriticalVersion(base::Version(c.current), base::Version(c.next));
    EXPECT_EQ(result.IsValid() ? result.GetString() : std::string(), c.expected);
  }

  // Without the switch there is never a critical version.
  Initialize(L"", &state);
  // An invalid critical version makes every comparison fail, so even a large update has none.
  EXPECT_FALSE(state.DetermineCriticalVersion(base::Version(), base::Version("99.0")).IsValid());
}

// --- Reporting to the update client ------------------------------------------------------

class InstallerStateReportTest : public InstallerStateTest,
                                 public testing::WithParamInterface<bool> {
 protected:
  bool system_level() const { return GetParam(); }
  const wchar_t* switches() const { return system_level() ? L"--system-level" : L""; }
};

TEST_P(InstallerStateReportTest, EachStageWritesItsProgressAtTheRunsLevel) {
  // From the progress formula; for example stage 5 gives (950 + 11) / 22 = 43, so 48.
  const DWORD kExpected[NUM_STAGES] = {5, 14, 22, 31, 40, 48, 57, 65, 74, 83, 91, 100};
  InstallerState state;
  Initialize(switches(), &state);
  // NO_STAGE is included, and SetStage writes it as 5 like any other stage.
  for (int stage = NO_STAGE; stage < NUM_STAGES; ++stage) {
    SCOPED_TRACE(testing::Message() << "stage " << stage);
    state.SetStage(static_cast<InstallerStage>(stage));
    EXPECT_EQ(state.stage(), stage);
    base::RegistryKey key(RootFor(system_level()), kStateKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    DWORD progress = 0;
    ASSERT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"InstallerProgress", &progress));
    EXPECT_EQ(progress, kExpected[stage]);
  }
  base::RegistryKey other(RootFor(!system_level()), kStateKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  // Passes when the other level's key is absent or lacks the value.
  EXPECT_FALSE(other.Valid() && other.HasValue(L"InstallerProgress"));
}

TEST_P(InstallerStateReportTest, ResultValuesLandAtTheRunsLevel) {
  InstallerState state;
  Initialize(switches(), &state);
  const std::wstring launch = L"\"C:\\V\\vorelund.exe\" --from-installer";
  // A zero message id leaves out the UI string; the launch command is written because a pointer is
  // given.
  state.WriteInstallerResult(INSTALL_FAILED, 0, &launch);

  base::RegistryKey key(RootFor(system_level()), kStateKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  DWORD result = 99;
  DWORD error = 99;
  std::wstring text;
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"InstallerResult", &result));
  // This failure is reported as result 1, with the status itself as the error value.
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"InstallerError", &error));
  EXPECT_EQ(error, static_cast<DWORD>(INSTALL_FAILED));
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"InstallerSuccessLaunchCmdLine", &text));
  EXPECT_EQ(text, launch);
  EXPECT_FALSE(key.HasValue(L"InstallerResultUIString"));

  // A later success without a launch command overwrites the outcome.
  state.WriteInstallerResult(NEW_VERSION_UPDATED, 0, nullptr);
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"InstallerResult", &result));
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"InstallerError", &error));
  EXPECT_EQ(error, static_cast<DWORD>(NEW_VERSION_UPDATED));

  base::RegistryKey other(RootFor(!system_level()), kStateKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  // Results written at one level must never appear under the other root.
  EXPECT_FALSE(other.Valid() && other.HasValue(L"InstallerError"));
}

INSTANTIATE_TEST_SUITE_P(Levels, InstallerStateReportTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           // Names each instantiation after its level so failures show which root
                           // was used.
                           return info.param ? "SystemLevel" : "UserLevel";
                         });

}  // namespace
}  // namespace installer
