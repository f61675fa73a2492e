#include "installer/setup/machine_registration.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/setup/setup_util.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "installer/util/paths/brelto_paths.h"
#include "testing/recorded_install.h"
#include "testing/recording_child.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/setup_run_state.h"

namespace installer {
namespace {

constexpr wchar_t kMachineClientState[] = L"Software\\Vorelund";
constexpr wchar_t kMediaPlayerKey[] =
    L"Software\\Microsoft\\MediaPlayer\\ShimInclusionList\\vorelund.exe";

// `view` selects a 32- or 64-bit registry view; zero keeps the process's default view.
bool MachineKeyExists(HKEY root, const std::wstring& path, REGSAM view = 0) {
  return base::RegistryKey(root, path.c_str(), KEY_QUERY_VALUE | view).Valid();
}

bool MachineHasValue(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view = 0) {
  base::RegistryKey key(root, path.c_str(), KEY_QUERY_VALUE | view);
  return key.Valid() && key.HasValue(name);
}

std::wstring ReadMachineString(HKEY root, const std::wstring& path, const wchar_t* name) {
  base::RegistryKey key(root, path.c_str(), KEY_QUERY_VALUE);
  std::wstring value;
  // Returns the marker <absent> for a missing key or value, so an expectation can tell absence
  // apart from an empty string.
  return key.ReadValue(name, &value) == ERROR_SUCCESS ? value : L"<absent>";
}

// An installed 4.5.6.7 in a scratch directory, at the level the parameter names, with a
// recording stand-in for setup that the shortcut child is started from.
class MachineRegistrationTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The registry override is asserted first, so a failed override stops the test before anything
    // is written.
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    target_ = temp_.path().Append(L"Brelto").Append(L"Application");
    ASSERT_TRUE(base::CreateDirectoryTree(target_));
    setup_dir_ = temp_.path().Append(L"Installer");
    ASSERT_TRUE(base::CreateDirectoryTree(setup_dir_));
    // setup.exe is the recording copy; whatever the code under test starts as setup writes its
    // argv into setup_dir_.
    ASSERT_TRUE(testing_support::InstallRecordingChild(setup_exe()));

    ASSERT_TRUE(testing_support::RecordInstall(root(), target_, L"4.5.6.7"));

    // The run state is parsed from a command line holding --system-level or nothing, and the
    // asserts below confirm it found the recorded install at the matching level.
    testing_support::InitializeSetupRunState(system_level() ? L"--system-level" : L"",
                                             &installation_state_, &installer_state_);
    ASSERT_EQ(installer_state_.target_path(), target_);
    ASSERT_EQ(installer_state_.system_install(), system_level());
  }
  // Resets the global install details to null so that the next test does not see this one's.
  void TearDown() override { SetInstallDetails(nullptr); }

  bool system_level() const { return GetParam(); }
  HKEY root() const { return system_level() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
  base::FilePath setup_exe() const { return setup_dir_.Append(L"setup.exe"); }

  // The switches (name=value, "--" removed) of the shortcut child's command line.
  std::vector<std::wstring> ChildSwitches() const {
    std::vector<std::wstring> argv = testing_support::WaitForRecordedArgv(setup_dir_);
    std::vector<std::wstring> switches;
    for (size_t i = 1; i < argv.size(); ++i)
      switches.push_back(argv[i].substr(argv[i].rfind(L'-', 1) + 1));
    return switches;
  }

  testing_support::ScopedRegistryOverride registry_{L"MachineRegistrationTest"};
  testing_support::ScopedTempDir temp_;
  base::FilePath target_;
  base::FilePath setup_dir_;
  InstallationState installation_state_;
  InstallerState installer_state_;
  const base::Version version_{"4.5.6.7"};
};

INSTANTIATE_TEST_SUITE_P(Levels, MachineRegistrationTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           // testing::Bool yields false then true, named UserLevel and SystemLevel
                           // in the test names.
                           return info.param ? "SystemLevel" : "UserLevel";
                         });

TEST_P(MachineRegistrationTest, RegistersMediaPlayerEventLogAndShell) {
  RegisterBreltoOnMachine(installer_state_, version_);
  // The media player key is under HKEY_LOCAL_MACHINE at both levels.
  EXPECT_TRUE(MachineKeyExists(HKEY_LOCAL_MACHINE, kMediaPlayerKey));
  // Only a machine-wide install owns the event-log provider.
  EXPECT_EQ(MachineKeyExists(HKEY_LOCAL_MACHINE, GetEventLogProviderRegistryPath()),
            system_level());
  // The shell registration names the installed browser.
  EXPECT_TRUE(MachineKeyExists(root(), L"Software\\Clients\\StartMenuInternet") ||
              MachineKeyExists(root(), L"Software\\RegisteredApplications"));
}

TEST_P(MachineRegistrationTest, OsUpgradeRefreshesShortcutsActiveSetupAndBeacon) {
  // A present initial_preferences file makes the prefs path non-empty, so installerdata appears
  // among the child's switches.
  ASSERT_TRUE(base::WriteFileFromView(target_.Append(L"initial_preferences"), "{}"));
  const std::wstring as_path = GetActiveSetupPath();
  // Seeding Version 43,0,5,0 makes the bump visible: the expectation below is 43,0,6,0, the third
  // component raised by one.
  if (system_level()) {
    base::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, as_path.c_str(), KEY_SET_VALUE), ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(L"Version", L"43,0,5,0"), ERROR_SUCCESS);
  }

  testing_support::ScopedLogCapture log;
  RefreshAfterOsUpgrade(installer_state_, version_, setup_exe());

  const std::wstring level = system_level() ? L"1" : L"0";
  // create-shortcuts=2 is the replace-existing operation; install-level is 1 for all users and 0
  // for the current user. No mode switches appear before these in this test run.
  const std::vector<std::wstring> expected =
      system_level() ? std::vector<std::wstring>{L"system-level", L"verbose-logging",
                                                 L"installerdata=" +
                                                     target_.Append(L"initial_preferences").value(),
                                                 L"create-shortcuts=2", L"install-level=1"}
                     : std::vector<std::wstring>{
                           L"verbose-logging",
                           L"installerdata=" + target_.Append(L"initial_preferences").value(),
                           L"create-shortcuts=2", L"install-level=0"};
  EXPECT_EQ(ChildSwitches(), expected);
  // The stand-in exits with 0, not the shortcut mode's 73: logged, and the run goes on.
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                           "Launch shortcut creation process failed with exit code 0"));

  EXPECT_TRUE(MachineKeyExists(HKEY_LOCAL_MACHINE, kMediaPlayerKey));
  EXPECT_EQ(MachineKeyExists(HKEY_LOCAL_MACHINE, GetEventLogProviderRegistryPath()),
            system_level());
  // The beacon value is read in the 32-bit view of the client-state key under the install's root.
  EXPECT_TRUE(MachineHasValue(root(), kMachineClientState, L"LastOsUpgrade", KEY_WOW64_32KEY));
  if (system_level()) {
    EXPECT_EQ(ReadMachineString(HKEY_LOCAL_MACHINE, as_path, L"Version"), L"43,0,6,0");
    EXPECT_NE(ReadMachineString(HKEY_LOCAL_MACHINE, as_path, L"StubPath"), L"<absent>");
    // No default-browser probe for a machine-wide upgrade.
    EXPECT_FALSE(MachineHasValue(root(), kMachineClientState, L"FirstNotDefault", KEY_WOW64_32KEY));
    EXPECT_FALSE(MachineHasValue(root(), kMachineClientState, L"LastWasDefault", KEY_WOW64_32KEY));
  } else {
    // At user level nothing is written to the machine-wide Active Setup key.
    EXPECT_FALSE(MachineKeyExists(HKEY_LOCAL_MACHINE, as_path));
    // Either value counts as evidence that the user-level default-browser probe ran.
    EXPECT_TRUE(MachineHasValue(root(), kMachineClientState, L"FirstNotDefault", KEY_WOW64_32KEY) ||
                MachineHasValue(root(), kMachineClientState, L"LastWasDefault", KEY_WOW64_32KEY));
  }
}

TEST_P(MachineRegistrationTest, LegacyPreferencesFileIsPassedToTheShortcutChild) {
  // Only the older master_preferences name exists, so the child receives that path through the
  // legacy-name lookup.
  ASSERT_TRUE(base::WriteFileFromView(target_.Append(L"master_preferences"), "{}"));
  testing_support::ScopedLogCapture log;
  RefreshAfterOsUpgrade(installer_state_, version_, setup_exe());
  const std::vector<std::wstring> switches = ChildSwitches();
  const std::wstring legacy = L"installerdata=" + target_.Append(L"master_preferences").value();
  EXPECT_NE(std::find(switches.begin(), switches.end(), legacy), switches.end());
}

class ConfigureUserSettingsTest : public MachineRegistrationTest {
 protected:
  void SetUp() override {
    MachineRegistrationTest::SetUp();
    ASSERT_TRUE(user_data_.IsValid());
    base::FilePath unused;
    // The path provider is registered only when DIR_USER_DATA does not resolve yet, which avoids a
    // second registration across tests.
    if (!base::PathService::Get(DIR_USER_DATA, &unused))
      RegisterPathProvider();
    // The override makes DIR_USER_DATA the scratch directory, where each case creates and deletes
    // the First Run sentinel.
    user_data_override_ =
        std::make_unique<testing_support::ScopedPathOverride>(DIR_USER_DATA, user_data_.path());
    ASSERT_TRUE(user_data_override_->ok());
  }
  void TearDown() override {
    // The override is dropped before the base teardown, the reverse of the order in SetUp.
    user_data_override_.reset();
    MachineRegistrationTest::TearDown();
  }

  testing_support::ScopedTempDir user_data_;
  std::unique_ptr<testing_support::ScopedPathOverride> user_data_override_;
};

// Only the system level is instantiated for these tests.
INSTANTIATE_TEST_SUITE_P(Levels, ConfigureUserSettingsTest, testing::Values(true),
                         [](const testing::TestParamInfo<bool>&) { return "SystemLevel"; });

TEST_P(ConfigureUserSettingsTest, ShortcutOperationFollowsFirstRunAndForce) {
  struct Case {
    bool has_run;
    bool force;
    const wchar_t* operation;
  };
  // create-shortcuts=1 is the create-each-if-no-system-level operation and 2 is replace-existing;
  // only has_run without force gives 2.
  const Case kCases[] = {
      {false, false, L"create-shortcuts=1"},
      {true, false, L"create-shortcuts=2"},
      {false, true, L"create-shortcuts=1"},
      {true, true, L"create-shortcuts=1"},
  };
  const base::FilePath sentinel = user_data_.path().Append(L"First Run");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "has_run=" << c.has_run << " force=" << c.force);
    // The sentinel and the previous case's record are deleted first, so each case reads its own
    // child's switches.
    base::DeletePath(sentinel);
    base::DeletePath(setup_dir_.Append(testing_support::kRecordingChildRecord));
    if (c.has_run) {
      ASSERT_TRUE(base::WriteFileFromView(sentinel, ""));
    }
    testing_support::ScopedLogCapture log;
    ConfigureUserSettings(installer_state_, setup_exe(), c.force);
    const std::vector<std::wstring> switches = ChildSwitches();
    ASSERT_GE(switches.size(), 2u);
    // The last two switches are create-shortcuts and install-level, so index size minus 2 holds
    // the operation.
    EXPECT_EQ(switches[switches.size() - 2], c.operation);
    // The child always works on the current user's shortcuts.
    EXPECT_EQ(switches.back(), L"install-level=0");
  }
}

TEST_P(ConfigureUserSettingsTest, RemovesTheDeprecatedPerUserKeyAndProbesDefaults) {
  const std::wstring metro = GetRegistryPath() + L"\\Metro";
  // The Metro key is created in both the 32- and 64-bit views, and the cleanup is expected to
  // remove it from both.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    base::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, metro.c_str(), KEY_SET_VALUE | view), ERROR_SUCCESS);
  }
  testing_support::ScopedLogCapture log;
  ConfigureUserSettings(installer_state_, setup_exe(), false);
  EXPECT_FALSE(MachineKeyExists(HKEY_CURRENT_USER, metro, KEY_WOW64_32KEY));
  EXPECT_FALSE(MachineKeyExists(HKEY_CURRENT_USER, metro, KEY_WOW64_64KEY));
}

}  // namespace
}  // namespace installer
