/*
 * Tests shortcut creation at install time. The fixture gives CreateOrUpdateShortcuts scratch
 * shortcut folders and a scratch registry, a browser file to point at, a fake taskbar pin list and
 * a Windows build that pins. Each test then calls it with preferences parsed from JSON and checks
 * which .lnk files exist, where they point, what was pinned and the InstallerPinned registry
 * value. Other tests check the log line that describes one shortcut operation. The last test
 * checks the child command line and the error logging of LaunchShortcutCreationProcess, which
 * starts setup again with --create-shortcuts.
 */
#include "installer/setup/create_shortcuts.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/win/com_initializer.h"
#include "base/win/registry.h"
#include "base/win/shortcut.h"
#include "base/win/windows_version.h"
#include "installer/setup/install_status.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "installer/util/taskbar_pin.h"
#include "testing/os_version_info.h"
#include "testing/recording_child.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_shortcut_folders.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// The file name every test expects in each shortcut folder; it matches the default shortcut name
// "Tamsolin" that the operation lines print.
constexpr wchar_t kLink[] = L"Tamsolin.lnk";

// Plays the shell's pinned list.
class FakePinnedList : public TaskbarPinApi {
 public:
  // The first argument is ignored and only a non-null `pin` path is recorded, so `pinned` lists
  // what would have been pinned, in call order; every call answers with `result`.
  HRESULT ModifyPinnedList(const base::FilePath*, const base::FilePath* pin) override {
    if (pin)
      pinned.push_back(*pin);
    return result;
  }
  HRESULT result = S_OK;
  std::vector<base::FilePath> pinned;
};

// Parses `json` as initial preferences; a parse failure is a non-fatal test failure that names the
// JSON, and the object is still returned.
std::unique_ptr<InitialPreferences> Prefs(const char* json) {
  auto prefs = std::make_unique<InitialPreferences>();
  EXPECT_TRUE(prefs->Parse(json)) << json;
  return prefs;
}

// Scratch shortcut folders and registry, a browser file, a pinned list that says yes, and a
// Windows build that pins.
class CreateShortcutsTest : public testing::Test {
 protected:
  // Install details come from a bare "setup.exe" command line, so the code under test sees default
  // details. The browser file holds just the bytes "MZ" so that it exists as a shortcut target.
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(folders_.ok());
    ASSERT_TRUE(temp_.IsValid());
    const base::CommandLine command_line = base::CommandLine::FromString(L"setup.exe");
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    ConfigureInstallDetailsForSetup(command_line, prefs);
    browser_exe_ = temp_.path().Append(L"Application\\vorelund.exe");
    ASSERT_TRUE(base::CreateDirectoryTree(browser_exe_.DirName()));
    ASSERT_TRUE(base::WriteFileFromView(browser_exe_, "MZ"));
  }
  // Clears the install details that SetUp put in place, so the next test does not inherit them.
  void TearDown() override { SetInstallDetails(nullptr); }

  base::FilePath Link(int key) const { return folders_.Folder(key).Append(kLink); }
  // Returns 99 when the value cannot be read, so a test that expects 0 or 1 can tell a written
  // value from an absent one.
  DWORD InstallerPinned() const {
    base::RegistryKey key(HKEY_CURRENT_USER, GetRegistryPath().c_str(), KEY_QUERY_VALUE);
    DWORD value = 99;
    return key.ReadValueDW(L"InstallerPinned", &value) == ERROR_SUCCESS ? value : 99;
  }
  // The resolve result is ignored: a missing shortcut yields an empty path, which fails any
  // comparison with browser_exe_.
  base::FilePath TargetOf(int key) const {
    base::FilePath target;
    base::ResolveShortcutTarget(Link(key), &target, nullptr);
    return target;
  }

  // Members are built in declaration order and destroyed in reverse. Each scope is therefore
  // created after the object it points at and ends before it: version_ before version_scope_,
  // pins_ before pins_scope_.
  base::ComInitializer com_{/*block_premature_uninit=*/false};
  testing_support::ScopedRegistryOverride registry_{L"CreateShortcutsTest"};
  testing_support::ScopedShortcutFolders folders_;
  testing_support::ScopedTempDir temp_;
  // Windows 10 build 19045 is one that pins to the taskbar; OperationLines swaps in build 17134 to
  // get the line without pinning.
  std::unique_ptr<base::OsVersionInfo> version_ = testing_support::MakeOsVersionInfo(10, 19045);
  base::ScopedOsVersionInfoForTesting version_scope_{version_.get()};
  FakePinnedList pins_;
  ScopedTaskbarPinApiForTesting pins_scope_{&pins_};
  base::FilePath browser_exe_;
};

// With empty preferences, a per-user install makes the desktop, Quick Launch and Start menu
// shortcuts and leaves the all-users folders empty. It pins only the Start menu shortcut and
// records InstallerPinned as 1.
TEST_F(CreateShortcutsTest, UserLevelCreatesAllThreeAndPinsTheStartMenuOne) {
  CreateOrUpdateShortcuts(browser_exe_, *Prefs("{}"), INSTALL_SHORTCUT_LEVEL_CURRENT_USER,
                          INSTALL_SHORTCUT_CREATE_ALL);
  for (int key : {base::USER_DESKTOP_DIR, base::QUICK_LAUNCH_DIR, base::USER_PROGRAMS_DIR})
    EXPECT_EQ(browser_exe_, TargetOf(key)) << key;
  EXPECT_TRUE(folders_.Names(base::COMMON_DESKTOP_DIR).empty());
  EXPECT_TRUE(folders_.Names(base::COMMON_PROGRAMS_DIR).empty());
  ASSERT_EQ(1u, pins_.pinned.size());
  EXPECT_EQ(Link(base::USER_PROGRAMS_DIR), pins_.pinned[0]);
  EXPECT_EQ(1u, InstallerPinned());
}

// Even with the taskbar shortcut asked for, an all-users install pins nothing. InstallerPinned
// reads 0 here, not the 99 of an absent value.
TEST_F(CreateShortcutsTest, SystemLevelWritesAllUsersShortcutsAndNeverPins) {
  CreateOrUpdateShortcuts(browser_exe_, *Prefs(R"({"distribution":
                              {"do_not_create_taskbar_shortcut": false}})"),
                          INSTALL_SHORTCUT_LEVEL_ALL_USERS, INSTALL_SHORTCUT_CREATE_ALL);
  EXPECT_EQ(browser_exe_, TargetOf(base::COMMON_DESKTOP_DIR));
  EXPECT_EQ(browser_exe_, TargetOf(base::COMMON_PROGRAMS_DIR));
  // Quick Launch has no all-users folder.
  EXPECT_EQ(browser_exe_, TargetOf(base::QUICK_LAUNCH_DIR));
  EXPECT_TRUE(folders_.Names(base::USER_DESKTOP_DIR).empty());
  EXPECT_TRUE(pins_.pinned.empty());
  EXPECT_EQ(0u, InstallerPinned());
}

// Each case gives the JSON, the per-user folders that should hold the shortcut afterwards, and the
// pin count. Leaving out the desktop still pins one shortcut; leaving out the taskbar pins none.
TEST_F(CreateShortcutsTest, PreferencesLeaveOutLocations) {
  const struct {
    const char* json;
    std::vector<int> present;
    size_t pins;
  } kCases[] = {
      {R"({"distribution": {"do_not_create_any_shortcuts": true}})", {}, 0},
      {R"({"distribution": {"do_not_create_desktop_shortcut": true}})",
       {base::QUICK_LAUNCH_DIR, base::USER_PROGRAMS_DIR},
       1},
      {R"({"distribution": {"do_not_create_quick_launch_shortcut": true,
                            "do_not_create_taskbar_shortcut": true}})",
       {base::USER_DESKTOP_DIR, base::USER_PROGRAMS_DIR},
       0},
  };
  for (const auto& c : kCases) {
    // Each case gets fresh shortcut folders so that shortcuts from an earlier case do not count;
    // the pin record is cleared for the same reason.
    testing_support::ScopedShortcutFolders folders;
    ASSERT_TRUE(folders.ok());
    pins_.pinned.clear();
    CreateOrUpdateShortcuts(browser_exe_, *Prefs(c.json), INSTALL_SHORTCUT_LEVEL_CURRENT_USER,
                            INSTALL_SHORTCUT_CREATE_ALL);
    for (int key : {base::USER_DESKTOP_DIR, base::QUICK_LAUNCH_DIR, base::USER_PROGRAMS_DIR}) {
      const bool expected = std::find(c.present.begin(), c.present.end(), key) != c.present.end();
      EXPECT_EQ(expected, base::PathExists(folders.Folder(key).Append(kLink)))
          << c.json << " " << key;
    }
    EXPECT_EQ(c.pins, pins_.pinned.size()) << c.json;
  }
}

// A desktop shortcut to old.exe exists first. Replacing must retarget it to the browser even
// though the preferences leave out the desktop, must not create the missing shortcuts, and must
// not pin.
TEST_F(CreateShortcutsTest, ReplaceRefreshesWhatExistsDespitePreferencesAndPinsNothing) {
  const base::FilePath old_target = temp_.path().Append(L"old.exe");
  base::ShellLinkProperties old_link;
  old_link.set_target(old_target);
  ASSERT_TRUE(base::CreateOrUpdateShortcutLink(Link(base::USER_DESKTOP_DIR), old_link,
                                               base::SHORTCUT_CREATE_ALWAYS));

  testing_support::ScopedLogCapture log;
  CreateOrUpdateShortcuts(browser_exe_, *Prefs(R"({"distribution":
                              {"do_not_create_desktop_shortcut": true}})"),
                          INSTALL_SHORTCUT_LEVEL_CURRENT_USER, INSTALL_SHORTCUT_REPLACE_EXISTING);
  EXPECT_EQ(browser_exe_, TargetOf(base::USER_DESKTOP_DIR));
  // The missing ones stay missing, each with its warning.
  EXPECT_FALSE(base::PathExists(Link(base::QUICK_LAUNCH_DIR)));
  EXPECT_FALSE(base::PathExists(Link(base::USER_PROGRAMS_DIR)));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING,
                           "Failed: Overwriting (maybe the shortcut doesn't exist?) per-user "
                           "Quick Launch \"Tamsolin\" shortcut to " +
                               browser_exe_.AsUTF8Unsafe() + "."));
  EXPECT_TRUE(pins_.pinned.empty());
  EXPECT_EQ(0u, InstallerPinned());
}

// An all-users desktop shortcut already pointing at the browser means no per-user desktop shortcut
// is made. The other two locations, which have no all-users shortcut here, are still created.
TEST_F(CreateShortcutsTest, EachIfNoSystemLevelSkipsWhatAllUsersHave) {
  base::ShellLinkProperties link;
  link.set_target(browser_exe_);
  ASSERT_TRUE(base::CreateOrUpdateShortcutLink(Link(base::COMMON_DESKTOP_DIR), link,
                                               base::SHORTCUT_CREATE_ALWAYS));
  CreateOrUpdateShortcuts(browser_exe_, *Prefs("{}"), INSTALL_SHORTCUT_LEVEL_CURRENT_USER,
                          INSTALL_SHORTCUT_CREATE_EACH_IF_NO_SYSTEM_LEVEL);
  EXPECT_FALSE(base::PathExists(Link(base::USER_DESKTOP_DIR)));
  EXPECT_TRUE(base::PathExists(Link(base::QUICK_LAUNCH_DIR)));
  EXPECT_TRUE(base::PathExists(Link(base::USER_PROGRAMS_DIR)));
}

// The line is built as follows: "Failed: " when the last argument is true, then the verb (Creating
// for both create modes, Overwriting for replace), the level and the location. Next come the
// quoted name (Tamsolin unless set), "shortcut to", the target with the arguments appended as
// given, and " and pinning to the taskbar" only when pinning is asked for on a build that pins.
TEST_F(CreateShortcutsTest, OperationLines) {
  ShellUtil::ShortcutProperties properties(ShellUtil::kSystemLevel);
  properties.set_target(base::FilePath(L"C:\\B\\vorelund.exe"));
  EXPECT_EQ("Creating all-users Desktop \"Tamsolin\" shortcut to C:\\B\\vorelund.exe.",
            internal::GetShortcutOperationLine(ShellUtil::kShortcutDesktop, properties,
                                               ShellUtil::kCreateAlways, false));
  properties.level = ShellUtil::kCurrentUser;
  properties.set_shortcut_name(L"Other");
  properties.set_arguments(L" --x");
  properties.set_pin_to_taskbar(true);
  EXPECT_EQ(
      "Failed: Creating per-user Start menu \"Other\" shortcut to C:\\B\\vorelund.exe --x"
      " and pinning to the taskbar.",
      internal::GetShortcutOperationLine(ShellUtil::kShortcutStartMenuRoot, properties,
                                         ShellUtil::kCreateIfNoSystemLevel, true));
  // Before build 17763 nothing is pinned, so the line does not promise it.
  const std::unique_ptr<base::OsVersionInfo> old = testing_support::MakeOsVersionInfo(10, 17134);
  base::ScopedOsVersionInfoForTesting old_scope(old.get());
  EXPECT_EQ("Overwriting per-user Start menu \"Other\" shortcut to C:\\B\\vorelund.exe --x.",
            internal::GetShortcutOperationLine(ShellUtil::kShortcutStartMenuRoot, properties,
                                               ShellUtil::kReplaceExisting, false));
}

// The parent side, against a copy of the test executable that exits with 0.
TEST_F(CreateShortcutsTest, LauncherLogsAChildThatDidNotSucceed) {
  // InstallRecordingChild places at setup_exe a program whose argv WaitForRecordedArgv later reads
  // back from the same directory.
  const base::FilePath setup_exe = temp_.path().Append(L"Installer\\setup.exe");
  ASSERT_TRUE(base::CreateDirectoryTree(setup_exe.DirName()));
  ASSERT_TRUE(testing_support::InstallRecordingChild(setup_exe));
  InstallationState machine;
  machine.Initialize();
  const base::CommandLine command_line = base::CommandLine::FromString(L"setup.exe");
  InstallerState state;
  state.Initialize(command_line, *Prefs("{}"), machine);
  {
    testing_support::ScopedLogCapture log;
    LaunchShortcutCreationProcess(state, setup_exe, base::FilePath(L"C:\\p\\initial_preferences"),
                                  INSTALL_SHORTCUT_LEVEL_CURRENT_USER,
                                  INSTALL_SHORTCUT_CREATE_EACH_IF_NO_SYSTEM_LEVEL);
    // A child exit code of 0 is logged as a failure, so the launcher's success code is some other
    // value.
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                             "Launch shortcut creation process failed with exit code 0"));
  }
  const std::vector<std::wstring> argv = testing_support::WaitForRecordedArgv(setup_exe.DirName());
  // CREATE_EACH_IF_NO_SYSTEM_LEVEL travels as --create-shortcuts=1 and the per-user level as
  // --install-level=0. They follow --verbose-logging and the preferences path given to
  // --installerdata.
  const std::vector<std::wstring> expected = {setup_exe.value(), L"--verbose-logging",
                                              L"--installerdata=C:\\p\\initial_preferences",
                                              L"--create-shortcuts=1", L"--install-level=0"};
  EXPECT_EQ(expected, argv);

  testing_support::ScopedLogCapture log;
  // A setup path that does not exist fails at launch, and the error log quotes the command.
  LaunchShortcutCreationProcess(state, temp_.path().Append(L"missing.exe"), base::FilePath(),
                                INSTALL_SHORTCUT_LEVEL_CURRENT_USER, INSTALL_SHORTCUT_CREATE_ALL);
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed to launch \""));
}

}  // namespace
}  // namespace installer
