#include "installer/setup/uninstall.h"

#include <windows.h>
#include <wctype.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/metrics/statistics_recorder.h"
#include "base/path_service.h"
#include "base/win/administrator_api.h"
#include "base/win/com_initializer.h"
#include "base/win/registry.h"
#include "base/win/shortcut.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "installer/util/installed_files.h"
#include "installer/util/paths/brelto_paths.h"
#include "installer/util/shell_registration_api.h"
#include "installer/util/shell_util.h"
#include "installer/util/taskbar_pin.h"
#include "testing/recorded_install.h"
#include "testing/recording_child.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_product_services_lock.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_shortcut_folders.h"
#include "testing/scoped_temp_dir.h"
#include "testing/versioned_file.h"

namespace installer {
namespace {

constexpr wchar_t kUninstallClientState[] = L"Software\\Vorelund";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kVersion[] = L"1.2.3.4";

bool UninstallKeyExists(HKEY root, const std::wstring& path, REGSAM view = 0) {
  return base::RegistryKey(root, path.c_str(), KEY_QUERY_VALUE | view).Valid();
}

void WriteUninstallString(HKEY root, const std::wstring& path, const wchar_t* name,
                          const wchar_t* value, REGSAM view = 0) {
  base::RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(root, path.c_str(), KEY_SET_VALUE | view));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(name, value));
}

void Touch(const base::FilePath& path) {
  ASSERT_TRUE(base::CreateDirectoryTree(path.DirName()));
  ASSERT_TRUE(base::WriteFileFromView(path, "MZ"));
}

void MakeShortcut(const base::FilePath& lnk, const base::FilePath& target) {
  base::ShellLinkProperties link;
  link.set_target(target);
  ASSERT_TRUE(base::CreateOrUpdateShortcutLink(lnk, link, base::SHORTCUT_CREATE_ALWAYS));
}

// Plays an answer-nothing pinned list and, when asked, a non-administrator whose elevated
// relaunches are recorded.
class FakeShell : public ShellRegistrationApi, public TaskbarPinApi, public base::AdministratorApi {
 public:
  bool IsUserAnAdmin() override { return admin; }
  void NotifyAssociationsChanged() override {}
  bool LaunchElevatedAndWait(const base::CommandLine& command_line, DWORD* exit_code) override {
    elevated.push_back(command_line);
    *exit_code = 19;
    return true;
  }
  HRESULT ModifyPinnedList(const base::FilePath*, const base::FilePath*) override { return E_FAIL; }

  bool admin = true;
  std::vector<base::CommandLine> elevated;
};

// A browser 1.2.3.4 installed in the level's own install directory (its base directory
// redirected into a temporary tree) at the level the parameter names, with its registry state,
// shortcuts, an auto-launch value and a profile; the browser's answer to the confirmation is played
// by `browser_answer_`.
class UninstallTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The flow reports its progress through verbose lines.
    base::SetMinLogLevel(-1);
    ASSERT_TRUE(pending_renames_lock_.held());
    ASSERT_TRUE(services_lock_.held());
    ASSERT_TRUE(com_.Succeeded());
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(folders_.ok());
    ASSERT_TRUE(temp_.IsValid());
    // The level's base directory lies in the temporary tree for the test.
    base_dir_.emplace(base_dir_key(), temp_.path().Append(L"Base"));
    ASSERT_TRUE(base_dir_->ok());
    target_ = temp_.path().Append(L"Base\\Vorelund\\Vorelund\\Application");
    installer_dir_ = target_.Append(kVersion).Append(L"Installer");
    Touch(target_.Append(L"vorelund.exe"));
    Touch(target_.Append(L"brelto_proxy.exe"));
    Touch(target_.Append(kVersion).Append(L"resources.pak"));
    Touch(target_.Append(kVersion).Append(L"Locales\\en-US.pak"));
    Touch(setup_exe());
    Touch(temp_.path().Append(L"Base\\Vorelund\\Vorelund\\Temp\\leftover.tmp"));

    user_data_ = temp_.path().Append(L"Local\\Vorelund\\Vorelund\\User Data");
    user_data_override_.emplace(DIR_USER_DATA, user_data_);
    ASSERT_TRUE(user_data_override_->ok());
    Touch(user_data_.Append(L"Local State"));
    Touch(user_data_.Append(L"Default\\Preferences"));

    WriteUninstallString(root(), kUninstallClientState, L"pv", kVersion, KEY_WOW64_32KEY);
    WriteUninstallString(root(), kUninstallClientState, L"UninstallString",
                         setup_exe().value().c_str(), KEY_WOW64_32KEY);

    const base::CommandLine command_line = CommandLine(L"");
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    ConfigureInstallDetailsForSetup(command_line, prefs);
    WriteUninstallString(root(), GetUninstallRegistryPath(), L"DisplayName", L"Tamsolin",
                         KEY_WOW64_32KEY);
    WriteUninstallString(HKEY_CURRENT_USER, GetRegistryPath() + L"\\BLBeacon", L"state", L"1");
    WriteUninstallString(HKEY_CURRENT_USER, GetRegistryPath() + L"\\NativeMessagingHosts\\x", L"",
                         L"y");
    WriteUninstallString(HKEY_CURRENT_USER, kRunKey, GetAutoLaunchValueName().c_str(), L"x");
    WriteUninstallString(HKEY_CURRENT_USER, kRunKey, L"Other", L"y");
    if (system_level())
      WriteUninstallString(HKEY_LOCAL_MACHINE, GetActiveSetupPath(), L"Version", L"1,2,3,4");

    MakeShortcut(folders_.Folder(desktop_key()).Append(L"Tamsolin.lnk"), browser_exe());
    MakeShortcut(folders_.Folder(desktop_key()).Append(L"Proxy.lnk"),
                 target_.Append(L"brelto_proxy.exe"));
    MakeShortcut(folders_.Folder(desktop_key()).Append(L"Other.lnk"),
                 temp_.path().Append(L"other.exe"));
    // Quick Launch is per user at both levels.
    MakeShortcut(folders_.Folder(base::QUICK_LAUNCH_DIR).Append(L"Tamsolin.lnk"), browser_exe());
    ResetStates(command_line);
  }
  void TearDown() override {
    user_data_override_.reset();
    base_dir_.reset();
    SetInstallDetails(nullptr);
    base::SetMinLogLevel(previous_log_level_);
  }

  bool system_level() const { return GetParam(); }
  int base_dir_key() const {
    return system_level() ? base::PROGRAM_FILES_DIR : base::LOCAL_APP_DATA_DIR;
  }
  HKEY root() const { return system_level() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
  int desktop_key() const {
    return system_level() ? base::COMMON_DESKTOP_DIR : base::USER_DESKTOP_DIR;
  }
  base::FilePath browser_exe() const { return target_.Append(L"vorelund.exe"); }
  base::FilePath setup_exe() const { return installer_dir_.Append(L"setup.exe"); }
  base::CommandLine CommandLine(const std::wstring& switches) const {
    return base::CommandLine::FromString(L"setup.exe --uninstall" +
                                         std::wstring(system_level() ? L" --system-level" : L"") +
                                         switches);
  }
  void ResetStates(const base::CommandLine& command_line, bool at_target = true) {
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    installation_ = std::make_unique<InstallationState>();
    installation_->Initialize();
    installer_state_.Initialize(command_line, prefs, *installation_);
    if (at_target) {
      ASSERT_EQ(target_, installer_state_.target_path());
    }
  }

  // The whole uninstall run, started from `setup` (by default the installed setup's place,
  // which holds a stand-in that is no product executable).
  InstallStatus Uninstall(const std::wstring& switches = L"",
                          const base::FilePath& setup = base::FilePath()) {
    return internal::RunUninstall(
        *installation_, installer_state_, setup.empty() ? setup_exe() : setup,
        CommandLine(switches),
        [this](const base::FilePath& dir, const base::CommandLine& options, int* exit_code) {
          asked_.push_back(dir.Append(L"vorelund.exe").value() + L" " +
                           options.GetArgumentsString());
          *exit_code = browser_answer_;
          return browser_started_;
        });
  }

  // Whether the install's record is there: its version value or its uninstall entry.
  bool Recorded() const {
    return Installed() || UninstallKeyExists(root(), GetUninstallRegistryPath(), KEY_WOW64_32KEY);
  }

  bool Installed() const { return ProductState().Initialize(system_level()); }

  // The flow records histograms with verbose logging on; a recorder of the test's own keeps
  // them apart from other tests and means none is first made here, where no at-exit manager
  // lives to take the verbose dump of histograms at exit.
  base::StatisticsRecorder::ScopedTemporaryRecorder recorder_;
  // The flow schedules leftovers for deletion at the next restart, which rewrites the
  // machine-wide pending-rename list that tests of other processes check.
  testing_support::ScopedPendingRenamesLock pending_renames_lock_;
  // A system-level uninstall deletes the product's services, which the service manager of the
  // prefix holds for every test process. Taken after the pending-rename lock, as everywhere.
  testing_support::ScopedProductServicesLock services_lock_;
  base::ComInitializer com_{/*block_premature_uninit=*/false};
  testing_support::ScopedRegistryOverride registry_{L"UninstallTest"};
  testing_support::ScopedShortcutFolders folders_;
  testing_support::ScopedTempDir temp_;
  FakeShell shell_;
  ScopedShellRegistrationApiForTesting shell_scope_{&shell_};
  base::ScopedAdministratorApiForTesting admin_scope_{&shell_};
  ScopedTaskbarPinApiForTesting pins_scope_{&shell_};
  base::FilePath target_;
  base::FilePath installer_dir_;
  base::FilePath user_data_;
  std::unique_ptr<InstallationState> installation_;
  InstallerState installer_state_;
  int browser_answer_ = 0;
  bool browser_started_ = true;
  std::vector<std::wstring> asked_;
  std::optional<testing_support::ScopedPathOverride> base_dir_;
  std::optional<testing_support::ScopedPathOverride> user_data_override_;
  const int32_t previous_log_level_ = base::GetMinLogLevel();
};

INSTANTIATE_TEST_SUITE_P(Levels, UninstallTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "SystemLevel" : "UserLevel";
                         });

// Folders a run kept aside after a damaged journal go with the install, but only those that
// hold the record of a run for this install: a folder of the user's named like one stays.
TEST_P(UninstallTest, RemovesOnlySetupsOwnKeptAsideFolders) {
  const base::FilePath beside = target_.DirName();
  const base::FilePath own = beside.Append(L"Temp.damaged.0");
  const base::FilePath users = beside.Append(L"Temp.damaged.1");
  const base::FilePath others = beside.Append(L"Temp.damaged.2");
  Touch(own.Append(L"setup_journal"));
  Touch(own.Append(L"source\\brelto.7z"));
  Touch(users.Append(L"notes.txt"));
  Touch(others.Append(L"setup_journal"));
  ASSERT_TRUE(MarkKeptAsideFolder(own, target_));
  ASSERT_TRUE(MarkKeptAsideFolder(others, temp_.path().Append(L"Elsewhere\\Application")));
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall());
  EXPECT_FALSE(base::PathExists(own));
  EXPECT_TRUE(base::PathExists(users.Append(L"notes.txt")));
  EXPECT_TRUE(base::PathExists(others.Append(L"setup_journal")));
}

TEST_P(UninstallTest, RemovesTheInstallAndKeepsTheProfile) {
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall());

  ASSERT_EQ(1u, asked_.size());
  EXPECT_EQ(browser_exe().value() + L" --uninstall", asked_[0]);
  // Every file of the install is gone but the installer directory setup runs from.
  EXPECT_FALSE(base::PathExists(browser_exe()));
  EXPECT_FALSE(base::PathExists(target_.Append(kVersion).Append(L"Locales")));
  EXPECT_FALSE(base::PathExists(target_.Append(kVersion).Append(L"resources.pak")));
  EXPECT_TRUE(base::PathExists(setup_exe()));
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"Base\\Vorelund\\Vorelund\\Temp")));
  // The profile stays, and with it the browser's extension registrations.
  EXPECT_TRUE(base::PathExists(user_data_.Append(L"Default\\Preferences")));
  EXPECT_TRUE(
      UninstallKeyExists(HKEY_CURRENT_USER, GetRegistryPath() + L"\\NativeMessagingHosts\\x"));
  EXPECT_FALSE(base::RegistryKey(HKEY_CURRENT_USER, GetRegistryPath().c_str(), KEY_QUERY_VALUE)
                   .HasValue(L"InstallerPinned"));

  EXPECT_FALSE(Installed());
  EXPECT_FALSE(UninstallKeyExists(root(), GetUninstallRegistryPath(), KEY_WOW64_32KEY));
  EXPECT_FALSE(UninstallKeyExists(HKEY_CURRENT_USER, GetRegistryPath() + L"\\BLBeacon"));
  EXPECT_FALSE(UninstallKeyExists(HKEY_LOCAL_MACHINE, GetActiveSetupPath()));
  base::RegistryKey run(HKEY_CURRENT_USER, kRunKey, KEY_QUERY_VALUE);
  EXPECT_FALSE(run.HasValue(GetAutoLaunchValueName().c_str()));
  EXPECT_TRUE(run.HasValue(L"Other"));

  // Only the shortcuts to this install's executables go.
  EXPECT_EQ(std::vector<std::wstring>{L"Other.lnk"}, folders_.Names(desktop_key()));
  EXPECT_TRUE(folders_.Names(base::QUICK_LAUNCH_DIR).empty());
  EXPECT_TRUE(log.Contains(base::LOGGING_VERBOSE,
                           "Uninstallation complete. Launching post-uninstall operations."));
  EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, "Failed to delete"));
}

TEST_P(UninstallTest, NothingOfTheBrowsersIsLeftWhenItNeverRan) {
  ASSERT_TRUE(base::DeletePathRecursively(user_data_));
  // The browser's key holds only what the installer wrote there.
  base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, GetRegistryPath().c_str(), 0);
  ASSERT_EQ(ERROR_SUCCESS,
            base::RegistryKey(HKEY_CURRENT_USER, GetRegistryPath().c_str(), KEY_SET_VALUE)
                .WriteValueDW(L"InstallerPinned", 1));
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall());
  // The user-data lookup made the directory; being empty, it went again.
  EXPECT_FALSE(base::PathExists(user_data_));
  EXPECT_FALSE(UninstallKeyExists(HKEY_CURRENT_USER, GetRegistryPath()));
  // The company key above it held nothing else, at either level.
  EXPECT_FALSE(UninstallKeyExists(HKEY_CURRENT_USER, kUninstallClientState));
}

// A system-level uninstall takes from the user's hive only what is its own: a user-level
// install's record in the same company key stays.
TEST_P(UninstallTest, SystemLevelKeepsTheUsersOwnInstallRecord) {
  if (!system_level())
    GTEST_SKIP() << "at user level that record is the one uninstalled";
  WriteUninstallString(HKEY_CURRENT_USER, kUninstallClientState, L"pv", L"9.8.7.6",
                       KEY_WOW64_32KEY);
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall());
  EXPECT_TRUE(
      base::RegistryKey(HKEY_CURRENT_USER, kUninstallClientState, KEY_QUERY_VALUE | KEY_WOW64_32KEY)
          .HasValue(L"pv"));
}

TEST_P(UninstallTest, TheBrowsersAnswerDecides) {
  const struct {
    int answer;
    bool started;
    const wchar_t* switches;
    InstallStatus status;
    bool profile_kept;
  } kCases[] = {
      {2, true, L"", UNINSTALL_CANCELLED, true},
      {10, true, L"", UNINSTALL_CANCELLED, true},
      {11, true, L" --delete-profile", UNINSTALL_CANCELLED, true},
      {12, true, L"", UNINSTALL_SUCCESSFUL, false},
      {0, true, L" --delete-profile", UNINSTALL_SUCCESSFUL, false},
      {12, false, L"", UNINSTALL_SUCCESSFUL, true},  // not started: 12 means nothing
      {1, true, L"", UNINSTALL_SUCCESSFUL, true},
  };
  if (system_level())
    GTEST_SKIP() << "the answer is read the same way at both levels";
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.answer << " " << c.started << c.switches);
    SetUp();
    browser_answer_ = c.answer;
    browser_started_ = c.started;
    EXPECT_EQ(c.status, Uninstall(c.switches));
    EXPECT_EQ(c.status == UNINSTALL_CANCELLED, Installed());
    EXPECT_EQ(c.status == UNINSTALL_CANCELLED, base::PathExists(browser_exe()));
    EXPECT_EQ(c.profile_kept, base::PathExists(user_data_));
    if (!c.profile_kept) {
      // The profile's parents go when empty; the extension registrations stay.
      EXPECT_FALSE(base::PathExists(user_data_.DirName()));
      EXPECT_FALSE(UninstallKeyExists(HKEY_CURRENT_USER, GetRegistryPath() + L"\\BLBeacon"));
      EXPECT_TRUE(
          UninstallKeyExists(HKEY_CURRENT_USER, GetRegistryPath() + L"\\NativeMessagingHosts"));
    }
  }
}

TEST_P(UninstallTest, NothingInstalledUnlessForced) {
  base::DeleteRegistryKeyTree(root(), kUninstallClientState, KEY_WOW64_32KEY);
  ResetStates(CommandLine(L""), /*at_target=*/false);
  {
    testing_support::ScopedLogCapture log;
    EXPECT_EQ(BROWSER_NOT_INSTALLED, Uninstall());
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Brelto not found for uninstall."));
    EXPECT_TRUE(base::PathExists(browser_exe()));
  }
  // Forced: the browser is not asked and the whole removal runs (on the level's default
  // directory, since nothing names another).
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall(L" --force-uninstall"));
  EXPECT_TRUE(asked_.empty());
  EXPECT_FALSE(UninstallKeyExists(root(), GetUninstallRegistryPath(), KEY_WOW64_32KEY));
  EXPECT_TRUE(log.Contains(base::LOGGING_VERBOSE, "UninstallProduct: Brelto"));
  EXPECT_FALSE(log.Contains(base::LOGGING_VERBOSE, "Uninstallation complete."));
}

TEST_P(UninstallTest, DeletionNeedsAPlainAbsoluteTarget) {
  for (const wchar_t* bad :
       {L"", L"relative\\Application", L"C:\\", L"C:\\a\\..\\b", L"C:\\a\\*", L"C:\\a\\.\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsPlainAbsolutePath(base::FilePath(bad)));
  }
  EXPECT_TRUE(IsPlainAbsolutePath(target_));

  const InstallerState no_target;
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(DeleteBreltoFilesAndFolders(
      no_target, setup_exe(), ProveUninstallDirectory(installer_state_, nullptr), L""));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                           "DeleteBreltoFilesAndFolders: no installation destination path."));
  EXPECT_TRUE(base::PathExists(browser_exe()));
}

TEST_P(UninstallTest, TheInstallerDirectoryIsKeptWhateverTheCaseOfItsPath) {
  std::wstring upper = setup_exe().value();
  for (wchar_t& c : upper)
    c = static_cast<wchar_t>(::towupper(c));
  EXPECT_TRUE(DeleteBreltoFilesAndFolders(installer_state_, base::FilePath(upper),
                                          ProveUninstallDirectory(installer_state_, nullptr), L""));
  EXPECT_TRUE(base::PathExists(setup_exe()));
  EXPECT_FALSE(base::PathExists(browser_exe()));
  EXPECT_FALSE(base::PathExists(target_.Append(kVersion).Append(L"resources.pak")));
}

// The registry names the install directory. One that is not the level's own loses only what
// setup installed there; one that holds no install is not touched at all.
TEST_P(UninstallTest, AnInstallElsewhereLosesOnlyWhatSetupInstalled) {
  const base::FilePath moved = temp_.path().Append(L"Apps\\Brelto");
  const base::FilePath moved_setup = moved.Append(kVersion).Append(L"Installer\\setup.exe");
  for (const wchar_t* name : {L"vorelund.exe", L"new_brelto.exe", L"old_brelto2.exe",
                              L"brelto.VisualElementsManifest.xml", L"initial_preferences",
                              L"SetupMetrics\\a.pma", L"1.2.3.4\\resources.pak"}) {
    Touch(moved.Append(name));
  }
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(moved, kVersion));
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(moved, L"1.0.0.0"));
  // The user's own things in and beside that folder, some named like setup's: a version-named
  // folder with a text file called setup.exe is not setup's.
  const base::FilePath kept[] = {moved.Append(L"notes.txt"),
                                 moved.Append(L"2.0.0.0\\mine.txt"),
                                 moved.Append(L"3.0.0.0\\Installer\\setup.exe"),
                                 moved.Append(L"3.0.0.0\\projects\\thesis.docx"),
                                 moved.Append(L"Documents\\vorelund.exe"),
                                 moved.DirName().Append(L"Temp\\keep.txt")};
  for (const base::FilePath& path : kept)
    Touch(path);
  WriteUninstallString(root(), kUninstallClientState, L"UninstallString",
                       moved_setup.value().c_str(), KEY_WOW64_32KEY);
  ResetStates(CommandLine(L""), /*at_target=*/false);
  ASSERT_EQ(moved, installer_state_.target_path());

  // setup runs from outside the install, as a copy the user started would.
  const base::FilePath outside_setup = temp_.path().Append(L"setup.exe");
  Touch(outside_setup);
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(UNINSTALL_SUCCESSFUL,
            RunUninstall(*installation_, installer_state_, outside_setup, CommandLine(L"")));
  for (const base::FilePath& path : kept)
    EXPECT_TRUE(base::PathExists(path)) << path.value();
  for (const wchar_t* name : {L"vorelund.exe", L"new_brelto.exe", L"old_brelto2.exe",
                              L"brelto.VisualElementsManifest.xml", L"initial_preferences",
                              L"SetupMetrics", L"1.2.3.4", L"1.0.0.0"}) {
    EXPECT_FALSE(base::PathExists(moved.Append(name))) << name;
  }
  EXPECT_FALSE(Installed());
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "only the files setup installed there go"));
  // The untouched install in the level's own directory is no part of this one.
  EXPECT_TRUE(base::PathExists(browser_exe()));

  // Once setup's files were all it held, the folder goes, but not the folder above it.
  ASSERT_TRUE(base::DeletePathRecursively(moved.DirName()));
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(moved, kVersion));
  Touch(moved.Append(L"vorelund.exe"));
  WriteUninstallString(root(), kUninstallClientState, L"pv", kVersion, KEY_WOW64_32KEY);
  WriteUninstallString(root(), kUninstallClientState, L"UninstallString",
                       moved_setup.value().c_str(), KEY_WOW64_32KEY);
  ResetStates(CommandLine(L""), /*at_target=*/false);
  EXPECT_EQ(UNINSTALL_SUCCESSFUL,
            RunUninstall(*installation_, installer_state_, outside_setup, CommandLine(L"")));
  EXPECT_FALSE(base::PathExists(moved));
  EXPECT_TRUE(base::DirectoryExists(moved.DirName()));
}

// Elsewhere than the level's own directory only setup's layout goes: a copy of setup in the
// installed version's folder keeps only itself, one in a folder of the user's (named like a
// version, with an Installer folder) keeps that folder whole.
TEST_P(UninstallTest, ACopyOfSetupInAMovedInstallKeepsItselfOrTheUsersFolder) {
  const base::FilePath moved = temp_.path().Append(L"Apps\\Brelto");
  const struct {
    const wchar_t* place;
    const wchar_t* users_file;  // beside the copy, the user's; empty when the folder is setup's
  } kCases[] = {
      {L"setup.exe", L""},
      {L"1.2.3.4\\setup.exe", L""},
      {L"2024.1.15.3\\Installer\\setup.exe", L"2024.1.15.3\\tax.pdf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.place);
    SetUp();
    ASSERT_TRUE(base::DeletePathRecursively(moved));
    ASSERT_TRUE(testing_support::RecordInstall(root(), moved, kVersion));
    Touch(moved.Append(L"vorelund.exe"));
    Touch(moved.Append(L"1.2.3.4\\resources.pak"));
    const base::FilePath copy = moved.Append(c.place);
    ASSERT_TRUE(base::CreateDirectoryTree(copy.DirName()));
    ASSERT_TRUE(testing_support::WriteProductExecutable(copy, L"2024.1.15.3"));
    if (*c.users_file)
      Touch(moved.Append(c.users_file));
    ResetStates(CommandLine(L""), /*at_target=*/false);
    ASSERT_EQ(moved, installer_state_.target_path());

    EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall(L" --force-uninstall", copy));
    EXPECT_TRUE(base::PathExists(copy));
    if (*c.users_file) {
      EXPECT_TRUE(base::PathExists(moved.Append(c.users_file)));
    }
    EXPECT_FALSE(base::PathExists(moved.Append(L"vorelund.exe")));
    EXPECT_FALSE(base::PathExists(moved.Append(L"1.2.3.4\\resources.pak")));
    EXPECT_FALSE(base::PathExists(moved.Append(L"1.2.3.4\\Installer")));
    EXPECT_FALSE(Recorded());
    // The level's own install is no part of this one.
    EXPECT_TRUE(base::PathExists(browser_exe()));
  }
}

// An install elsewhere (in a folder of its own, or in one that also holds the user's files) is
// setup's by its version folder's own setup.exe. An uninstall stopped short by a file another
// program holds keeps that proof with the record, whichever copy of setup it ran from: once
// the file is free, an uninstall from a fresh copy finishes it, and the user's files stay.
TEST_P(UninstallTest, AnUninstallStoppedByAHeldFileKeepsTheProofForTheNextRun) {
  if (system_level())
    GTEST_SKIP() << "the order is the same at both levels";
  const struct {
    const wchar_t* folder;
    bool users_files;
  } kLayouts[] = {{L"Apps\\Brelto", false}, {L"Documents", true}};
  // Copies below the install directory, or (a leading '>') below the temporary tree.
  const wchar_t* const kCopies[] = {L"1.2.3.4\\Installer\\setup.exe",
                                    L"setup.exe",
                                    L"1.2.3.4\\setup.exe",
                                    L"1.0.0.0\\Installer\\setup.exe",
                                    L"Downloads\\setup.exe",
                                    L">installer\\setup.exe",
                                    L">Desktop\\setup.exe"};
  const wchar_t* const kHeld[] = {L"1.2.3.4\\resources.pak", L"1.2.3.4\\Locales\\en-US.pak"};
  const base::FilePath fresh = temp_.path().Append(L"fresh\\setup.exe");
  ASSERT_TRUE(base::CreateDirectoryTree(fresh.DirName()));
  ASSERT_TRUE(testing_support::WriteProductExecutable(fresh, kVersion));
  int held_index = 0;
  for (const auto& layout : kLayouts) {
    for (const wchar_t* place : kCopies) {
      const wchar_t* held_name = kHeld[held_index++ % 2];
      SCOPED_TRACE(testing::Message()
                   << layout.folder << ", copy at " << place << ", holding " << held_name);
      const base::FilePath dir = temp_.path().Append(layout.folder);
      ASSERT_TRUE(base::DeletePathRecursively(dir));
      ASSERT_TRUE(testing_support::RecordInstall(root(), dir, kVersion));
      ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(dir, L"1.0.0.0"));
      ASSERT_TRUE(testing_support::WriteProductExecutable(dir.Append(L"vorelund.exe"), kVersion));
      const base::FilePath install_files[] = {
          dir.Append(L"vorelund.exe"), dir.Append(L"1.2.3.4\\resources.pak"),
          dir.Append(L"1.2.3.4\\Locales\\en-US.pak"), dir.Append(L"1.2.3.4\\Installer\\brelto.7z")};
      for (const base::FilePath& file : install_files) {
        if (!base::PathExists(file))
          Touch(file);
      }
      std::vector<base::FilePath> users_files = {dir.DirName().Append(L"beside.txt")};
      if (layout.users_files) {
        for (const wchar_t* name : {L"notes.txt", L"Photos\\beach.jpg", L"2.0.0.0\\mine.txt"})
          users_files.push_back(dir.Append(name));
      }
      for (const base::FilePath& file : users_files)
        Touch(file);
      const base::FilePath copy =
          place[0] == L'>' ? temp_.path().Append(place + 1) : dir.Append(place);
      if (!base::PathExists(copy)) {
        ASSERT_TRUE(base::CreateDirectoryTree(copy.DirName()));
        ASSERT_TRUE(testing_support::WriteProductExecutable(copy, kVersion));
        // Where no run of setup puts it, the copy is the user's (but in the version folder,
        // which goes whole with the install).
        if (std::wstring(place) != L"1.2.3.4\\setup.exe")
          users_files.push_back(copy);
      }
      ResetStates(CommandLine(L""), /*at_target=*/false);
      ASSERT_EQ(dir, installer_state_.target_path());

      // Held open without delete sharing: the run stops short there.
      const base::FilePath held = dir.Append(held_name);
      HANDLE handle = ::CreateFileW(held.value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, handle);
      const InstallStatus stopped = Uninstall(L" --force-uninstall", copy);
      ::CloseHandle(handle);
      EXPECT_EQ(UNINSTALL_FAILED, stopped);
      EXPECT_TRUE(Installed());
      EXPECT_TRUE(base::PathExists(dir.Append(L"1.2.3.4\\Installer\\setup.exe")));

      ResetStates(CommandLine(L""), /*at_target=*/false);
      ASSERT_EQ(dir, installer_state_.target_path());
      EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall(L" --force-uninstall", fresh));
      EXPECT_FALSE(Recorded());
      for (const base::FilePath& file : install_files)
        EXPECT_FALSE(base::PathExists(file)) << file.value();
      EXPECT_FALSE(base::PathExists(dir.Append(L"1.2.3.4\\Installer")));
      for (const base::FilePath& file : users_files)
        EXPECT_TRUE(base::PathExists(file)) << file.value();
      // The level's own install is no part of this one.
      EXPECT_TRUE(base::PathExists(browser_exe()));
    }
  }
}

// A record naming a folder that holds nothing of the install (a folder of the user's, or one
// an earlier run emptied as far as the install's proof) goes alone: no file is touched, only
// the version's folders that run emptied go, and the folder with them when nothing else is
// in it.
TEST_P(UninstallTest, ARecordWithNothingBehindItGoesAloneAndTouchesNoFile) {
  const struct {
    const wchar_t* folder;
    std::vector<const wchar_t*> files;    // planted, and stay
    std::vector<const wchar_t*> emptied;  // empty folders planted, which go
    bool folder_goes;
  } kStates[] = {
      {L"victim",
       {L"unrelated.txt", L"1.0.42.7\\resources.pak", L"1.0.42.7\\Installer\\notes.txt"},
       {},
       false},
      {L"Apps\\Brelto", {L"notes.txt"}, {L"1.0.42.7\\Installer"}, false},
      {L"Apps\\Emptied", {}, {L"1.0.42.7\\Installer"}, true},
  };
  for (const auto& state : kStates) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(testing::Message() << state.folder << (force ? ", forced" : ""));
      const base::FilePath dir = temp_.path().Append(state.folder);
      ASSERT_TRUE(base::DeletePathRecursively(dir));
      std::vector<base::FilePath> kept = {dir.DirName().Append(L"Temp\\keep.txt")};
      for (const wchar_t* file : state.files)
        kept.push_back(dir.Append(file));
      for (const base::FilePath& path : kept)
        Touch(path);
      for (const wchar_t* folder : state.emptied)
        ASSERT_TRUE(base::CreateDirectoryTree(dir.Append(folder)));
      WriteUninstallString(root(), kUninstallClientState, L"pv", L"1.0.42.7", KEY_WOW64_32KEY);
      WriteUninstallString(root(), kUninstallClientState, L"UninstallString",
                           dir.Append(L"1.0.42.7\\Installer\\setup.exe").value().c_str(),
                           KEY_WOW64_32KEY);
      WriteUninstallString(root(), GetUninstallRegistryPath(), L"DisplayName", L"Tamsolin",
                           KEY_WOW64_32KEY);
      ResetStates(CommandLine(L""), /*at_target=*/false);
      ASSERT_EQ(dir, installer_state_.target_path());
      ASSERT_TRUE(Installed());

      testing_support::ScopedLogCapture log;
      const std::wstring switches = force ? L" --force-uninstall" : L"";
      EXPECT_EQ(UNINSTALL_SUCCESSFUL,
                RunUninstall(*installation_, installer_state_, setup_exe(), CommandLine(switches)));
      for (const base::FilePath& path : kept)
        EXPECT_TRUE(base::PathExists(path)) << path.value();
      for (const wchar_t* folder : state.emptied)
        EXPECT_FALSE(base::PathExists(dir.Append(folder).DirName())) << folder;
      EXPECT_EQ(state.folder_goes, !base::PathExists(dir));
      EXPECT_TRUE(base::DirectoryExists(dir.DirName()));
      EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "holds nothing of the install"));
      EXPECT_FALSE(Recorded());
      // Registry only: the shortcuts and the install in the level's own directory stay.
      EXPECT_TRUE(base::PathExists(browser_exe()));
      EXPECT_EQ(3u, folders_.Names(desktop_key()).size());
    }
  }
}

// An install elsewhere whose version folder lost its Installer folder (an earlier setup
// removed that first) is still proven by its browser: the uninstall removes what it can prove,
// the browser last but the record, and the user's files stay.
TEST_P(UninstallTest, AnInstallElsewhereWithoutItsInstallerFolderIsProvenByItsBrowser) {
  const base::FilePath moved = temp_.path().Append(L"Apps\\Brelto");
  ASSERT_TRUE(base::CreateDirectoryTree(moved));
  ASSERT_TRUE(testing_support::WriteProductExecutable(moved.Append(L"vorelund.exe"), kVersion));
  Touch(moved.Append(L"brelto_proxy.exe"));
  Touch(moved.Append(L"notes.txt"));
  WriteUninstallString(root(), kUninstallClientState, L"UninstallString",
                       moved.Append(L"1.2.3.4\\Installer\\setup.exe").value().c_str(),
                       KEY_WOW64_32KEY);
  ResetStates(CommandLine(L""), /*at_target=*/false);
  ASSERT_EQ(moved, installer_state_.target_path());

  const base::FilePath outside_setup = temp_.path().Append(L"installer\\setup.exe");
  Touch(outside_setup);
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall(L" --force-uninstall", outside_setup));
  EXPECT_FALSE(base::PathExists(moved.Append(L"vorelund.exe")));
  EXPECT_FALSE(base::PathExists(moved.Append(L"brelto_proxy.exe")));
  EXPECT_TRUE(base::PathExists(moved.Append(L"notes.txt")));
  EXPECT_FALSE(Recorded());
  EXPECT_TRUE(base::PathExists(browser_exe()));
}

// An entry that will not go fails the uninstall, which keeps the record: the next uninstall,
// once the entry can go, finds the install and finishes it.
TEST_P(UninstallTest, AnEntryThatWillNotGoFailsAndKeepsTheRecordForTheNextRun) {
  // Held open without delete sharing: both tries fail.
  const base::FilePath locked = target_.Append(kVersion).Append(L"resources.pak");
  HANDLE handle = ::CreateFileW(locked.value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  {
    testing_support::ScopedLogCapture log;
    const InstallStatus status = Uninstall();
    ::CloseHandle(handle);
    EXPECT_EQ(UNINSTALL_FAILED, status);
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed to delete path (2nd try): "));
  }
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(UninstallKeyExists(root(), GetUninstallRegistryPath(), KEY_WOW64_32KEY));
  EXPECT_TRUE(base::PathExists(locked));

  ResetStates(CommandLine(L""));
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall());
  EXPECT_FALSE(base::PathExists(locked));
  EXPECT_FALSE(Recorded());
}

// The removal of the browser's files and registrations leaves the record naming the install;
// only the whole run, its files gone, takes it.
TEST_P(UninstallTest, TheRecordOutlivesTheFilesUntilTheRunEnds) {
  const UninstallParams params{installer_state_, *installation_, setup_exe()};
  EXPECT_EQ(UNINSTALL_SUCCESSFUL,
            internal::UninstallProduct(
                params, /*remove_all=*/true, /*force=*/true, CommandLine(L" --force-uninstall"),
                [](const base::FilePath&, const base::CommandLine&, int*) { return false; }));
  EXPECT_FALSE(base::PathExists(browser_exe()));
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(UninstallKeyExists(root(), GetUninstallRegistryPath(), KEY_WOW64_32KEY));
  // The shortcuts and registrations went before the files.
  EXPECT_EQ(std::vector<std::wstring>{L"Other.lnk"}, folders_.Names(desktop_key()));
}

// A copy of setup started from inside the install (the user's file) keeps only itself and the
// folders it lies in: everything else of the install goes, and success means it is gone.
TEST_P(UninstallTest, ACopyOfSetupInsideTheInstallKeepsOnlyItself) {
  for (const wchar_t* place : {L"setup.exe", L"1.2.3.4\\setup.exe", L"Downloads\\setup.exe"}) {
    SCOPED_TRACE(place);
    SetUp();
    Touch(target_.Append(L"Downloads\\notes.txt"));
    const base::FilePath copy = target_.Append(place);
    Touch(copy);
    EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall(L" --force-uninstall", copy));
    EXPECT_TRUE(base::PathExists(copy));
    EXPECT_FALSE(base::PathExists(browser_exe()));
    EXPECT_FALSE(base::PathExists(target_.Append(kVersion).Append(L"resources.pak")));
    EXPECT_FALSE(base::PathExists(installer_dir_));
    EXPECT_FALSE(base::PathExists(target_.Append(L"Downloads\\notes.txt")));
    EXPECT_FALSE(Recorded());
  }
}

TEST_P(UninstallTest, NonAdministratorAsksAnElevatedSetupForTheMachineRegistration) {
  // The browser registered for this user without suffix and machine-wide, as an earlier
  // registration left it.
  const std::wstring command = L"\"" + browser_exe().value() + L"\"";
  WriteUninstallString(HKEY_CURRENT_USER, L"Software\\Classes\\TamsolinHTM\\shell\\open\\command",
                       L"", command.c_str());
  const std::wstring machine_key =
      ShellUtil::GetStartMenuInternetKey(L"") + L"\\shell\\open\\command";
  WriteUninstallString(HKEY_LOCAL_MACHINE, machine_key, L"", command.c_str());

  shell_.admin = false;
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Uninstall(L" --verbose-logging"));
  ASSERT_EQ(1u, shell_.elevated.size());
  const base::CommandLine& elevated = shell_.elevated[0];
  for (const char* name :
       {"uninstall", "verbose-logging", "run-as-admin", "remove-brelto-registration"}) {
    EXPECT_TRUE(elevated.HasSwitch(name)) << name;
  }
  EXPECT_FALSE(elevated.HasSwitch("register-brelto-browser-suffix"));

  // An administrator, or the elevated copy itself, removes it in process.
  for (const wchar_t* switches : {L"", L" --run-as-admin"}) {
    SetUp();
    WriteUninstallString(HKEY_CURRENT_USER, L"Software\\Classes\\TamsolinHTM\\shell\\open\\command",
                         L"", command.c_str());
    WriteUninstallString(HKEY_LOCAL_MACHINE, machine_key, L"", command.c_str());
    shell_.admin = *switches == L'\0';
    shell_.elevated.clear();
    Uninstall(switches);
    EXPECT_TRUE(shell_.elevated.empty()) << switches;
    EXPECT_FALSE(UninstallKeyExists(HKEY_LOCAL_MACHINE, machine_key)) << switches;
  }
}

TEST_P(UninstallTest, RunUninstallStartsTheSystemBrowserAfterASelfDestruct) {
  if (system_level())
    GTEST_SKIP() << "self-destruct is a user-level uninstall";
  const base::FilePath system_dir = temp_.path().Append(L"Program Files\\Application");
  ASSERT_TRUE(base::CreateDirectoryTree(system_dir.Append(L"9.0.0.0\\Installer")));
  ASSERT_TRUE(testing_support::InstallRecordingChild(system_dir.Append(L"vorelund.exe")));
  ASSERT_TRUE(
      testing_support::MarkAsProductExecutable(system_dir.Append(L"vorelund.exe"), L"9.0.0.0"));
  WriteUninstallString(HKEY_LOCAL_MACHINE, kUninstallClientState, L"pv", L"9.0.0.0",
                       KEY_WOW64_32KEY);
  WriteUninstallString(HKEY_LOCAL_MACHINE, kUninstallClientState, L"UninstallString",
                       system_dir.Append(L"9.0.0.0\\Installer\\setup.exe").value().c_str(),
                       KEY_WOW64_32KEY);
  // A user shortcut with arguments follows the browser to the system-level install.
  const base::FilePath lnk = folders_.Folder(base::USER_DESKTOP_DIR).Append(L"Profile 2.lnk");
  base::ShellLinkProperties link;
  link.set_target(browser_exe());
  link.set_arguments(L"--profile-directory=\"Profile 2\"");
  ASSERT_TRUE(base::CreateOrUpdateShortcutLink(lnk, link, base::SHORTCUT_CREATE_ALWAYS));

  // setup runs from outside the install here, so nothing of its own is removed.
  const base::FilePath outside_setup = temp_.path().Append(L"setup.exe");
  Touch(outside_setup);
  const InstallStatus status = RunUninstall(*installation_, installer_state_, outside_setup,
                                            CommandLine(L" --self-destruct"));
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, status);
  EXPECT_FALSE(base::PathExists(target_));  // emptied, then removed with its parents
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"Base\\Vorelund")));
  base::FilePath retargeted;
  ASSERT_TRUE(base::ResolveShortcutTarget(lnk, &retargeted, nullptr));
  EXPECT_EQ(system_dir.Append(L"vorelund.exe"), retargeted);
  const std::vector<std::wstring> argv = testing_support::WaitForRecordedArgv(system_dir);
  EXPECT_EQ(std::vector<std::wstring>{system_dir.Append(L"vorelund.exe").value()}, argv);
}

}  // namespace
}  // namespace installer
