/*
 * Exercises shortcut folders, default properties, creation with optional pinning, and the batch
 * removal, unpinning and retargeting, all against a temporary tree. The fixture overrides each
 * path-service folder key with a fresh subdirectory, swaps the shortcut shell API for a fake that
 * keeps property-store values in memory, and sets user-level install details. Tests that pin also
 * fake the OS version and the taskbar's pinned list. Shortcuts are written and read back directly
 * through the link helpers, so each test checks the files on disk. TearDown removes the shell fake
 * and clears the install details.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/win/com_initializer.h"
#include "base/win/shortcut.h"
#include "base/win/windows_version.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/install_util.h"
#include "installer/util/shell_util.h"
#include "installer/util/taskbar_pin.h"
#include "testing/fake_property_store.h"
#include "testing/os_version_info.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using Properties = ShellUtil::ShortcutProperties;

// Plays the shell's pinned list.
class FakePinnedList : public TaskbarPinApi {
 public:
  // Records each path asked to be pinned or unpinned, in call order, and answers every call with
  // `result`, so a test can make the shell refuse.
  HRESULT ModifyPinnedList(const base::FilePath* unpin, const base::FilePath* pin) override {
    if (pin)
      pinned.push_back(pin->value());
    if (unpin)
      unpinned.push_back(unpin->value());
    return result;
  }

  HRESULT result = S_OK;
  std::vector<std::wstring> pinned;
  std::vector<std::wstring> unpinned;
};

// Keeps the shortcuts' property-store values in memory (Wine drops them).
class FakeShortcutShell : public base::ShortcutShellApi {
 public:
  // Hands out one store shared by every link and adds a reference for the caller, so values
  // written through one link object are read back through the next.
  HRESULT GetPropertyStore(IShellLinkW*, IPropertyStore** store) override {
    store_.AddRef();
    *store = &store_;
    return S_OK;
  }
  // Drops shell notifications so tests do not reach the real shell.
  void NotifyShell(LONG, const base::FilePath&) override {}

 private:
  base::FakePropertyStore store_;
};

// Each shortcut folder of both levels is a fresh directory of a temporary tree.
class ShortcutsTest : public ::testing::Test {
 protected:
  // COM and the temp directory must be ready before any folder is overridden; SetLevel(false)
  // makes the install per-user unless a test changes it.
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    ASSERT_TRUE(temp_.IsValid());
    SetLevel(false);
    for (const auto& [key, name] : kFolders) {
      const base::FilePath folder = temp_.path().Append(name);
      // Each override also creates its folder, so every location starts as an empty existing
      // directory except the apps subfolder and the per-app shortcuts folders.
      ASSERT_TRUE(base::PathService::OverrideAndCreateIfNeeded(key, folder, true, true));
      folders_[key] = folder;
    }
    // The fake shell is installed for the whole test and removed in TearDown, before shell_ is
    // destroyed.
    shell_scope_.emplace(&shell_);
    // The two executables share a file name but not a folder; tests expect shortcuts to other_exe_
    // not to match exe_.
    exe_ = MakeFile(L"Application\\vorelund.exe");
    other_exe_ = MakeFile(L"Other\\vorelund.exe");
  }

  void TearDown() override {
    shell_scope_.reset();
    SetInstallDetails(nullptr);
  }

  // Replaces the global install details; the level decides which app id
  // FillDefaultShortcutProperties stores.
  static void SetLevel(bool system_level) {
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    details->set_system_level(system_level);
    SetInstallDetails(std::move(details));
  }

  base::FilePath MakeFile(const std::wstring& relative) {
    const base::FilePath path = temp_.path().Append(relative);
    EXPECT_TRUE(base::CreateDirectoryTree(path.DirName()));
    EXPECT_TRUE(base::WriteFileFromView(path, "MZ"));
    return path;
  }

  // at() throws for a key not in kFolders instead of inserting an empty path.
  base::FilePath Folder(int key) const { return folders_.at(key); }

  // Writes a shortcut to `target` with `arguments` straight through the link object.
  static void WriteLink(const base::FilePath& lnk, const base::FilePath& target,
                        const std::wstring& arguments, const base::FilePath& icon = {}) {
    // Bypasses ShellUtil so a test controls exactly what the shortcut holds; an icon, when given,
    // always has index 3, which the retarget test checks is kept.
    base::ShellLinkProperties link;
    link.set_target(target);
    if (!arguments.empty())
      link.set_arguments(arguments);
    if (!icon.empty())
      link.set_icon(icon, 3);
    ASSERT_TRUE(base::CreateOrUpdateShortcutLink(lnk, link, base::SHORTCUT_CREATE_ALWAYS));
  }

  // An unresolvable shortcut records a test failure and returns an empty path.
  static base::FilePath TargetOf(const base::FilePath& lnk, std::wstring* arguments = nullptr) {
    base::FilePath target;
    EXPECT_TRUE(base::ResolveShortcutTarget(lnk, &target, arguments));
    return target;
  }

  // Sorted base names of files and subfolders, so comparisons do not depend on enumeration order.
  static std::vector<std::wstring> Names(const base::FilePath& folder) {
    std::vector<std::wstring> names;
    base::FileEnumerator e(folder, false,
                           base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES);
    for (base::FilePath path = e.Next(); !path.empty(); path = e.Next())
      names.push_back(path.BaseName().value());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The shortcut the browser makes by default: exe_ as target and icon, the app id of the current
  // install level and the default description.
  Properties BrowserShortcut(ShellUtil::ShortcutLevel level) const {
    Properties properties(level);
    ShellUtil::FillDefaultShortcutProperties(exe_, &properties);
    return properties;
  }

  // Mirrors the localized subfolder name GetShortcutFolder appends for the apps folder, as the
  // tests expect it here.
  base::FilePath AppsFolder(bool user) const {
    return Folder(user ? base::USER_PROGRAMS_DIR : base::COMMON_PROGRAMS_DIR)
        .Append(L"Tamsolin Apps");
  }

  // Nine keys, with user and common variants in separate folders; Quick Launch, taskbar pins and
  // app shortcuts get one folder each since they have no per-level key.
  static constexpr std::pair<int, const wchar_t*> kFolders[] = {
      {base::USER_DESKTOP_DIR, L"UserDesktop"},       {base::COMMON_DESKTOP_DIR, L"CommonDesktop"},
      {base::QUICK_LAUNCH_DIR, L"QuickLaunch"},       {base::USER_PROGRAMS_DIR, L"UserPrograms"},
      {base::COMMON_PROGRAMS_DIR, L"CommonPrograms"}, {base::TASKBAR_PINS_DIR, L"TaskBar"},
      {base::APP_SHORTCUTS_DIR, L"AppShortcuts"},     {base::USER_STARTUP_DIR, L"UserStartup"},
      {base::COMMON_STARTUP_DIR, L"CommonStartup"},
  };

  base::ComInitializer com_{/*block_premature_uninit=*/false};
  testing_support::ScopedTempDir temp_;
  std::map<int, base::FilePath> folders_;
  FakeShortcutShell shell_;
  // Optional so the scope begins in SetUp and ends in TearDown rather than with the fixture's
  // construction.
  std::optional<base::ScopedShortcutShellApiForTesting> shell_scope_;
  base::FilePath exe_;
  base::FilePath other_exe_;
};

// ---- Folders ------------------------------------------------------------------------------

TEST_F(ShortcutsTest, EachLocationResolvesToItsFolderPerLevel) {
  // App shortcuts are left out because that folder resolves only once its per-app subfolder
  // exists, which the next test covers.
  const struct {
    ShellUtil::ShortcutLocation location;
    int user_key;
    int system_key;
    const wchar_t* subfolder;
  } kCases[] = {
      {ShellUtil::kShortcutDesktop, base::USER_DESKTOP_DIR, base::COMMON_DESKTOP_DIR, nullptr},
      {ShellUtil::kShortcutQuickLaunch, base::QUICK_LAUNCH_DIR, base::QUICK_LAUNCH_DIR, nullptr},
      {ShellUtil::kShortcutStartMenuRoot, base::USER_PROGRAMS_DIR, base::COMMON_PROGRAMS_DIR,
       nullptr},
      {ShellUtil::kShortcutStartMenuAppsFolder, base::USER_PROGRAMS_DIR, base::COMMON_PROGRAMS_DIR,
       L"Tamsolin Apps"},
      {ShellUtil::kShortcutTaskbarPins, base::TASKBAR_PINS_DIR, base::TASKBAR_PINS_DIR, nullptr},
      {ShellUtil::kShortcutStartup, base::USER_STARTUP_DIR, base::COMMON_STARTUP_DIR, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.location));
    base::FilePath user, system;
    ASSERT_TRUE(ShellUtil::GetShortcutFolder(c.location, ShellUtil::kCurrentUser, &user));
    ASSERT_TRUE(ShellUtil::GetShortcutFolder(c.location, ShellUtil::kSystemLevel, &system));
    base::FilePath expected_user = Folder(c.user_key);
    base::FilePath expected_system = Folder(c.system_key);
    if (c.subfolder) {
      expected_user = expected_user.Append(c.subfolder);
      expected_system = expected_system.Append(c.subfolder);
    }
    EXPECT_EQ(user.value(), expected_user.value());
    EXPECT_EQ(system.value(), expected_system.value());
  }

  // Two unknown locations, 7 and -1, must fail and leave the output path as it was.
  base::FilePath untouched(L"untouched");
  EXPECT_FALSE(ShellUtil::GetShortcutFolder(static_cast<ShellUtil::ShortcutLocation>(7),
                                            ShellUtil::kCurrentUser, &untouched));
  EXPECT_FALSE(ShellUtil::GetShortcutFolder(static_cast<ShellUtil::ShortcutLocation>(-1),
                                            ShellUtil::kSystemLevel, &untouched));
  EXPECT_EQ(untouched.value(), L"untouched");
}

TEST_F(ShortcutsTest, AppShortcutsFolderIsPerAppIdAndMustExist) {
  const std::wstring user_id = ShellUtil::GetAppUserModelId(true);
  const std::wstring machine_id = ShellUtil::GetAppUserModelId(false);
  // The per-user and machine-wide ids must differ, or the test could not tell the two folders
  // apart.
  ASSERT_NE(user_id, machine_id);

  base::FilePath folder;
  {
    testing_support::ScopedLogCapture log;
    // The app-shortcuts root exists, but the per-app subfolder does not yet, so this fails; the
    // capture keeps its log line out of the output.
    EXPECT_FALSE(ShellUtil::GetShortcutFolder(ShellUtil::kShortcutAppShortcuts,
                                              ShellUtil::kCurrentUser, &folder));
  }
  const base::FilePath user_folder = Folder(base::APP_SHORTCUTS_DIR).Append(user_id);
  const base::FilePath machine_folder = Folder(base::APP_SHORTCUTS_DIR).Append(machine_id);
  ASSERT_TRUE(base::CreateDirectoryTree(user_folder));
  ASSERT_TRUE(ShellUtil::GetShortcutFolder(ShellUtil::kShortcutAppShortcuts,
                                           ShellUtil::kCurrentUser, &folder));
  EXPECT_EQ(folder.value(), user_folder.value());
  // Creating the per-user folder does not satisfy the system level, which looks for the
  // machine-wide id.
  EXPECT_FALSE(ShellUtil::GetShortcutFolder(ShellUtil::kShortcutAppShortcuts,
                                            ShellUtil::kSystemLevel, &folder));
  ASSERT_TRUE(base::CreateDirectoryTree(machine_folder));
  ASSERT_TRUE(ShellUtil::GetShortcutFolder(ShellUtil::kShortcutAppShortcuts,
                                           ShellUtil::kSystemLevel, &folder));
  EXPECT_EQ(folder.value(), machine_folder.value());
}

// ---- Default properties -------------------------------------------------------------------

TEST_F(ShortcutsTest, DefaultPropertiesFillOnlyWhatIsUnset) {
  Properties defaults(ShellUtil::kCurrentUser);
  ShellUtil::FillDefaultShortcutProperties(exe_, &defaults);
  // Exactly these four bits; the name bit stays clear, so the file name will fall back to the
  // product name.
  EXPECT_EQ(defaults.options, Properties::kPropertyTarget | Properties::kPropertyIcon |
                                  Properties::kPropertyAppId | Properties::kPropertyDescription);
  EXPECT_EQ(defaults.target.value(), exe_.value());
  EXPECT_EQ(defaults.icon.value(), exe_.value());
  EXPECT_EQ(defaults.icon_index, GetAppIconIndex());
  EXPECT_EQ(defaults.app_id, ShellUtil::GetAppUserModelId(true));
  EXPECT_EQ(defaults.description, L"Access the Internet");
  EXPECT_TRUE(defaults.shortcut_name.empty());

  // Target, description and icon set by the caller survive; only the app id is filled in.
  Properties preset(ShellUtil::kSystemLevel);
  preset.set_target(other_exe_);
  preset.set_description(L"mine");
  preset.set_icon(other_exe_, 9);
  ShellUtil::FillDefaultShortcutProperties(exe_, &preset);
  EXPECT_EQ(preset.target.value(), other_exe_.value());
  EXPECT_EQ(preset.description, L"mine");
  EXPECT_EQ(preset.icon.value(), other_exe_.value());
  EXPECT_EQ(preset.icon_index, 9);

  // A system-level install stores the machine-wide app id.
  SetLevel(true);
  // The properties' own level plays no part: preset above was kSystemLevel too, under a user-level
  // install.
  Properties system(ShellUtil::kSystemLevel);
  ShellUtil::FillDefaultShortcutProperties(exe_, &system);
  EXPECT_EQ(system.app_id, ShellUtil::GetAppUserModelId(false));
}

// ---- Creation -----------------------------------------------------------------------------

TEST_F(ShortcutsTest, CreatesAtTheRequestedLevelWithTheProductNameByDefault) {
  // A user-level desktop request writes only the per-user desktop; the common desktop stays empty.
  Properties user = BrowserShortcut(ShellUtil::kCurrentUser);
  user.set_arguments(L"--profile-directory=Default");
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutDesktop, user,
                                                ShellUtil::kCreateAlways));
  std::wstring arguments;
  const base::FilePath user_lnk = Folder(base::USER_DESKTOP_DIR).Append(L"Tamsolin.lnk");
  EXPECT_EQ(TargetOf(user_lnk, &arguments).value(), exe_.value());
  EXPECT_EQ(arguments, L"--profile-directory=Default");
  EXPECT_TRUE(Names(Folder(base::COMMON_DESKTOP_DIR)).empty());

  base::ShellLinkProperties read;
  ASSERT_TRUE(
      base::ResolveShortcutProperties(user_lnk,
                                      base::ShellLinkProperties::PROPERTIES_WORKING_DIR |
                                          base::ShellLinkProperties::PROPERTIES_DESCRIPTION |
                                          base::ShellLinkProperties::PROPERTIES_ICON,
                                      &read));
  // ToLinkProperties derives the working directory from the target's folder.
  EXPECT_EQ(read.working_dir.value(), exe_.DirName().value());
  EXPECT_EQ(read.description, L"Access the Internet");
  EXPECT_EQ(read.icon.value(), exe_.value());
  EXPECT_EQ(read.icon_index, GetAppIconIndex());

  // A system-level apps-folder request puts the subfolder under the common programs folder, and no
  // per-user one appears.
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutStartMenuAppsFolder,
                                                BrowserShortcut(ShellUtil::kSystemLevel),
                                                ShellUtil::kCreateAlways));
  EXPECT_EQ(TargetOf(AppsFolder(false).Append(L"Tamsolin.lnk")).value(), exe_.value());
  EXPECT_FALSE(base::PathExists(AppsFolder(true)));

  // Quick Launch has one folder for both levels.
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutQuickLaunch,
                                                BrowserShortcut(ShellUtil::kCurrentUser),
                                                ShellUtil::kCreateAlways));
  EXPECT_EQ(Names(Folder(base::QUICK_LAUNCH_DIR)), std::vector<std::wstring>{L"Tamsolin.lnk"});
  // ... but it takes only per-user requests: there is no all-users Quick Launch shortcut.
  Properties system_quick_launch = BrowserShortcut(ShellUtil::kSystemLevel);
  // A distinct name, so a stray write would show as a second file rather than overwriting the
  // first.
  system_quick_launch.set_shortcut_name(L"System");
  // Quick Launch has no all-users path, and a system request gets no user path, so there is
  // nothing to write and the call fails.
  EXPECT_FALSE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutQuickLaunch,
                                                 system_quick_launch, ShellUtil::kCreateAlways));
  EXPECT_EQ(Names(Folder(base::QUICK_LAUNCH_DIR)), std::vector<std::wstring>{L"Tamsolin.lnk"});
}

TEST_F(ShortcutsTest, ShortcutNameGetsTheLinkExtensionUnlessItHasOne) {
  // Expected file names: the suffix check ignores case, so any casing of .lnk is kept, while
  // .lnk2, or a space in place of the dot, gets .lnk appended.
  const struct {
    const wchar_t* name;
    const wchar_t* file;
  } kCases[] = {
      {L"Brelto", L"Brelto.lnk"},           {L"Brelto.lnk", L"Brelto.lnk"},
      {L"Brelto.LNK", L"Brelto.LNK"},       {L"Brelto.LnK", L"Brelto.LnK"},
      {L"Brelto.lnk2", L"Brelto.lnk2.lnk"}, {L"Brelto lnk", L"Brelto lnk.lnk"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Properties properties = BrowserShortcut(ShellUtil::kCurrentUser);
    properties.set_shortcut_name(c.name);
    ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutStartMenuRoot, properties,
                                                  ShellUtil::kCreateAlways));
    // Each case deletes its shortcut below, so the folder holds exactly one file at the next
    // check.
    EXPECT_EQ(Names(Folder(base::USER_PROGRAMS_DIR)), std::vector<std::wstring>{c.file});
    // The shell may still be reading the shortcut it was just told about (a short sharing
    // violation, as the product's own removal allows for).
    const base::FilePath made = Folder(base::USER_PROGRAMS_DIR).Append(c.file);
    bool deleted = base::DeletePath(made);
    for (int attempt = 1; !deleted && ::GetLastError() == ERROR_SHARING_VIOLATION && attempt < 10;
         ++attempt) {
      ::Sleep(50);
      deleted = base::DeletePath(made);
    }
    ASSERT_TRUE(deleted);
  }
}

TEST_F(ShortcutsTest, OnlyDesktopQuickLaunchAndStartMenuTakeNewShortcuts) {
  // 4 to 6 are taskbar pins, app shortcuts and startup, 7 is past the last location and -1 is
  // below the first; all are refused before any file is written.
  for (int location : {4, 5, 6, 7, -1}) {
    SCOPED_TRACE(location);
    EXPECT_FALSE(ShellUtil::CreateOrUpdateShortcut(
        static_cast<ShellUtil::ShortcutLocation>(location),
        BrowserShortcut(ShellUtil::kCurrentUser), ShellUtil::kCreateAlways));
  }
  for (int key : {base::TASKBAR_PINS_DIR, base::APP_SHORTCUTS_DIR, base::USER_STARTUP_DIR})
    EXPECT_TRUE(Names(Folder(key)).empty());
}

TEST_F(ShortcutsTest, UserShortcutDefersToAnExistingAllUsersShortcut) {
  // Build 19045 is past the 17763 minimum, so the pin request is acted on.
  auto version = testing_support::MakeOsVersionInfo(10, 19045);
  base::ScopedOsVersionInfoForTesting scoped_version(version.get());
  FakePinnedList pins;
  ScopedTaskbarPinApiForTesting scoped_pins(&pins);

  const base::FilePath system_lnk = Folder(base::COMMON_DESKTOP_DIR).Append(L"Tamsolin.lnk");
  // The existing all-users shortcut points at another executable, so leaving it untouched can be
  // seen.
  WriteLink(system_lnk, other_exe_, L"");

  Properties properties = BrowserShortcut(ShellUtil::kCurrentUser);
  properties.set_pin_to_taskbar(true);
  bool pinned = false;
  // The user request defers: no per-user file is written, yet the pin goes to the all-users
  // shortcut and is reported.
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutDesktop, properties,
                                                ShellUtil::kCreateIfNoSystemLevel, &pinned));
  EXPECT_TRUE(Names(Folder(base::USER_DESKTOP_DIR)).empty());
  EXPECT_EQ(TargetOf(system_lnk).value(), other_exe_.value());  // Left as it was.
  EXPECT_TRUE(pinned);
  EXPECT_EQ(pins.pinned, std::vector<std::wstring>{system_lnk.value()});

  // Without the all-users shortcut the user's own is written (and pinned).
  ASSERT_TRUE(base::DeletePath(system_lnk));
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutDesktop, properties,
                                                ShellUtil::kCreateIfNoSystemLevel, &pinned));
  const base::FilePath user_lnk = Folder(base::USER_DESKTOP_DIR).Append(L"Tamsolin.lnk");
  EXPECT_EQ(TargetOf(user_lnk).value(), exe_.value());
  EXPECT_EQ(pins.pinned.back(), user_lnk.value());

  // A system-level request ignores the condition and writes the all-users shortcut.
  Properties system = BrowserShortcut(ShellUtil::kSystemLevel);
  // Rewrites the all-users shortcut so the system-level request has one to overwrite; at that
  // level kCreateIfNoSystemLevel acts as create-always.
  WriteLink(system_lnk, other_exe_, L"");
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutDesktop, system,
                                                ShellUtil::kCreateIfNoSystemLevel));
  EXPECT_EQ(TargetOf(system_lnk).value(), exe_.value());
}

TEST_F(ShortcutsTest, OnlyCreationPinsAndOnlyWhereTheTaskbarSupportsIt) {
  // Pins happen only for the two create operations, only when asked, and only from build 17763;
  // 17134 is below it, and replace or update never pin.
  const struct {
    ShellUtil::ShortcutOperation operation;
    DWORD build;
    bool pin_requested;
    bool expect_pin;
  } kCases[] = {
      {ShellUtil::kCreateAlways, 19045, true, true},
      {ShellUtil::kCreateIfNoSystemLevel, 17763, true, true},
      {ShellUtil::kCreateAlways, 19045, false, false},
      {ShellUtil::kCreateAlways, 17134, true, false},
      {ShellUtil::kReplaceExisting, 19045, true, false},
      {ShellUtil::kUpdateExisting, 19045, true, false},
  };
  const base::FilePath lnk = Folder(base::USER_DESKTOP_DIR).Append(L"Tamsolin.lnk");
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.operation << " " << c.build);
    auto version = testing_support::MakeOsVersionInfo(10, c.build);
    base::ScopedOsVersionInfoForTesting scoped_version(version.get());
    FakePinnedList pins;
    ScopedTaskbarPinApiForTesting scoped_pins(&pins);
    // Each case starts from a shortcut to the other executable, so replace and update have a file
    // to change and every case must end pointing at exe_.
    WriteLink(lnk, other_exe_, L"--old");

    Properties properties = BrowserShortcut(ShellUtil::kCurrentUser);
    properties.set_pin_to_taskbar(c.pin_requested);
    bool pinned = false;
    ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutDesktop, properties,
                                                  c.operation, &pinned));
    EXPECT_EQ(TargetOf(lnk).value(), exe_.value());
    EXPECT_EQ(pinned, c.expect_pin);
    EXPECT_EQ(pins.pinned.size(), c.expect_pin ? 1u : 0u);
  }
}

TEST_F(ShortcutsTest, ReplaceAndUpdateNeedAnExistingShortcut) {
  // With no shortcut present, replace and update fail and create nothing.
  for (auto operation : {ShellUtil::kReplaceExisting, ShellUtil::kUpdateExisting}) {
    EXPECT_FALSE(ShellUtil::CreateOrUpdateShortcut(
        ShellUtil::kShortcutDesktop, BrowserShortcut(ShellUtil::kCurrentUser), operation));
    EXPECT_TRUE(Names(Folder(base::USER_DESKTOP_DIR)).empty());
  }
  // Updating changes just what is set.
  const base::FilePath lnk = Folder(base::USER_DESKTOP_DIR).Append(L"Tamsolin.lnk");
  WriteLink(lnk, other_exe_, L"--kept");
  // Only the target bit is set, so the update leaves the existing arguments in place.
  Properties retarget(ShellUtil::kCurrentUser);
  retarget.set_target(exe_);
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutDesktop, retarget,
                                                ShellUtil::kUpdateExisting));
  std::wstring arguments;
  EXPECT_EQ(TargetOf(lnk, &arguments).value(), exe_.value());
  EXPECT_EQ(arguments, L"--kept");
}

TEST_F(ShortcutsTest, FailedPinStillCreatesAndIsReported) {
  auto version = testing_support::MakeOsVersionInfo(10, 19045);
  base::ScopedOsVersionInfoForTesting scoped_version(version.get());
  FakePinnedList pins;
  // The fake shell refuses the pin.
  pins.result = E_FAIL;
  ScopedTaskbarPinApiForTesting scoped_pins(&pins);

  Properties properties = BrowserShortcut(ShellUtil::kCurrentUser);
  properties.set_pin_to_taskbar(true);
  // Starts true so the call must actively report the failed pin.
  bool pinned = true;
  testing_support::ScopedLogCapture log;
  ASSERT_TRUE(ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutDesktop, properties,
                                                ShellUtil::kCreateAlways, &pinned));
  EXPECT_FALSE(pinned);
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed to pin to taskbar "));
  EXPECT_TRUE(base::PathExists(Folder(base::USER_DESKTOP_DIR).Append(L"Tamsolin.lnk")));
}

// ---- Batch actions ------------------------------------------------------------------------

TEST_F(ShortcutsTest, RemoveDeletesOnlyShortcutsToTheGivenTargets) {
  // Three shortcuts to three executables plus a non-shortcut file: only a and b match the given
  // targets, and notes.txt is not even listed by *.lnk.
  const base::FilePath third_exe = MakeFile(L"Third\\third.exe");
  const base::FilePath desktop = Folder(base::USER_DESKTOP_DIR);
  WriteLink(desktop.Append(L"a.lnk"), exe_, L"");
  WriteLink(desktop.Append(L"b.lnk"), other_exe_, L"--x");
  WriteLink(desktop.Append(L"c.lnk"), third_exe, L"");
  ASSERT_TRUE(base::WriteFileFromView(desktop.Append(L"notes.txt"), "keep"));

  // b.lnk goes even though it has arguments, since removal does not require them.
  EXPECT_TRUE(ShellUtil::RemoveShortcuts(ShellUtil::kShortcutDesktop, ShellUtil::kCurrentUser,
                                         {exe_, other_exe_}));
  EXPECT_EQ(Names(desktop), (std::vector<std::wstring>{L"c.lnk", L"notes.txt"}));
  // The all-users desktop is its own folder.
  WriteLink(Folder(base::COMMON_DESKTOP_DIR).Append(L"a.lnk"), exe_, L"");
  EXPECT_TRUE(
      ShellUtil::RemoveShortcuts(ShellUtil::kShortcutDesktop, ShellUtil::kSystemLevel, {exe_}));
  EXPECT_TRUE(Names(Folder(base::COMMON_DESKTOP_DIR)).empty());
  // The per-user desktop still holds c.lnk and notes.txt.
  EXPECT_EQ(Names(desktop).size(), 2u);
}

// A shortcut another process keeps open without delete sharing stays, and the removal says
// so, after its retries; the other shortcuts of the folder still go.
TEST_F(ShortcutsTest, AShortcutHeldOpenStaysAndFailsTheRemoval) {
  const base::FilePath desktop = Folder(base::USER_DESKTOP_DIR);
  WriteLink(desktop.Append(L"held.lnk"), exe_, L"");
  WriteLink(desktop.Append(L"free.lnk"), exe_, L"");
  // Sharing read but not delete makes every removal attempt hit a sharing violation, so all
  // retries run out.
  const HANDLE holder =
      ::CreateFileW(desktop.Append(L"held.lnk").value().c_str(), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(
      ShellUtil::RemoveShortcuts(ShellUtil::kShortcutDesktop, ShellUtil::kCurrentUser, {exe_}));
  // free.lnk is removed in the same batch; only the held one stays.
  EXPECT_EQ(Names(desktop), std::vector<std::wstring>{L"held.lnk"});
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed to remove "));

  ::CloseHandle(holder);
  // Once the handle is closed, the same call succeeds.
  EXPECT_TRUE(
      ShellUtil::RemoveShortcuts(ShellUtil::kShortcutDesktop, ShellUtil::kCurrentUser, {exe_}));
  EXPECT_TRUE(Names(desktop).empty());
}

TEST_F(ShortcutsTest, UnreadableShortcutFailsTheBatchButTheRestIsProcessed) {
  const base::FilePath desktop = Folder(base::USER_DESKTOP_DIR);
  // Plain text under a .lnk name cannot be resolved.
  ASSERT_TRUE(base::WriteFileFromView(desktop.Append(L"broken.lnk"), "not a shell link"));
  // Names sorting on both sides of broken.lnk, so both are removed whatever the enumeration order.
  WriteLink(desktop.Append(L"z.lnk"), exe_, L"");
  WriteLink(desktop.Append(L"0.lnk"), exe_, L"");

  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(
      ShellUtil::RemoveShortcuts(ShellUtil::kShortcutDesktop, ShellUtil::kCurrentUser, {exe_}));
  // Only the unreadable file stays, and the error names the shortcut it could not resolve.
  EXPECT_EQ(Names(desktop), std::vector<std::wstring>{L"broken.lnk"});
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Cannot resolve shortcut at "));
}

TEST_F(ShortcutsTest, TaskbarPinsAreUnpinnedNotDeletedAndNeverFail) {
  // A pinnable build, so unpin calls reach the fake.
  auto version = testing_support::MakeOsVersionInfo(10, 19045);
  base::ScopedOsVersionInfoForTesting scoped_version(version.get());
  const base::FilePath pins_folder = Folder(base::TASKBAR_PINS_DIR);
  WriteLink(pins_folder.Append(L"Tamsolin.lnk"), exe_, L"");
  WriteLink(pins_folder.Append(L"Other.lnk"), other_exe_, L"");

  // Whether the shell accepts or refuses, removal reports success and deletes neither file.
  for (HRESULT shell_answer : {S_OK, E_FAIL}) {
    FakePinnedList pins;
    pins.result = shell_answer;
    ScopedTaskbarPinApiForTesting scoped_pins(&pins);
    EXPECT_TRUE(ShellUtil::RemoveShortcuts(ShellUtil::kShortcutTaskbarPins, ShellUtil::kCurrentUser,
                                           {exe_}));
    // Only the shortcut to exe_ is unpinned; Other.lnk points at another executable.
    EXPECT_EQ(pins.unpinned,
              std::vector<std::wstring>{pins_folder.Append(L"Tamsolin.lnk").value()});
    EXPECT_EQ(Names(pins_folder).size(), 2u);
  }
  // Nothing pinned at all is fine too.
  FakePinnedList pins;
  ScopedTaskbarPinApiForTesting scoped_pins(&pins);
  // A target no pin starts: no unpin call is made, and the call still succeeds.
  EXPECT_TRUE(ShellUtil::RemoveShortcuts(ShellUtil::kShortcutTaskbarPins, ShellUtil::kSystemLevel,
                                         {MakeFile(L"none.exe")}));
  EXPECT_TRUE(pins.unpinned.empty());
}

TEST_F(ShortcutsTest, RemovingTheLastAppsFolderShortcutRemovesTheFolder) {
  const base::FilePath apps = AppsFolder(true);
  WriteLink(apps.Append(L"Tamsolin.lnk"), exe_, L"");
  WriteLink(apps.Append(L"Other.lnk"), other_exe_, L"");

  // Other.lnk remains, so the folder is kept.
  EXPECT_TRUE(ShellUtil::RemoveShortcuts(ShellUtil::kShortcutStartMenuAppsFolder,
                                         ShellUtil::kCurrentUser, {exe_}));
  EXPECT_EQ(Names(apps), std::vector<std::wstring>{L"Other.lnk"});
  // The last shortcut goes and the empty subfolder is removed, while the programs folder above it
  // stays.
  EXPECT_TRUE(ShellUtil::RemoveShortcuts(ShellUtil::kShortcutStartMenuAppsFolder,
                                         ShellUtil::kCurrentUser, {other_exe_}));
  EXPECT_FALSE(base::PathExists(apps));
  EXPECT_TRUE(base::DirectoryExists(Folder(base::USER_PROGRAMS_DIR)));

  // Gone already: the folder cannot be found, which the caller hears about.
  testing_support::ScopedLogCapture log;
  // The per-app shortcuts folder was never created, so the batch cannot find it; location 5 in the
  // warning is kShortcutAppShortcuts.
  EXPECT_FALSE(ShellUtil::RemoveShortcuts(ShellUtil::kShortcutAppShortcuts, ShellUtil::kCurrentUser,
                                          {exe_}));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "Cannot find path at location 5"));
}

TEST_F(ShortcutsTest, RemoveAllCoversEveryLocationWhateverFails) {
  auto version = testing_support::MakeOsVersionInfo(10, 19045);
  base::ScopedOsVersionInfoForTesting scoped_version(version.get());
  FakePinnedList pins;
  ScopedTaskbarPinApiForTesting scoped_pins(&pins);
  // The per-user app id, matching the user-level install and the kCurrentUser request below.
  const base::FilePath app_shortcuts =
      Folder(base::APP_SHORTCUTS_DIR).Append(ShellUtil::GetAppUserModelId(true));
  const std::vector<base::FilePath> folders = {Folder(base::USER_DESKTOP_DIR),
                                               Folder(base::QUICK_LAUNCH_DIR),
                                               Folder(base::USER_PROGRAMS_DIR),
                                               AppsFolder(true),
                                               app_shortcuts,
                                               Folder(base::USER_STARTUP_DIR)};
  // One shortcut to exe_ in each per-user location; the taskbar one is written apart since it is
  // unpinned, not deleted.
  for (const base::FilePath& folder : folders)
    WriteLink(folder.Append(L"Tamsolin.lnk"), exe_, L"");
  WriteLink(Folder(base::TASKBAR_PINS_DIR).Append(L"Tamsolin.lnk"), exe_, L"");
  // The desktop's broken shortcut fails that location but not the others.
  ASSERT_TRUE(base::WriteFileFromView(Folder(base::USER_DESKTOP_DIR).Append(L"x.lnk"), "?"));

  // Returns nothing; each location is checked on disk below.
  ShellUtil::RemoveAllShortcuts(ShellUtil::kCurrentUser, {exe_});
  // The broken x.lnk fails the desktop and stays, while the desktop's good shortcut goes and later
  // locations still run.
  EXPECT_EQ(Names(Folder(base::USER_DESKTOP_DIR)), std::vector<std::wstring>{L"x.lnk"});
  EXPECT_TRUE(Names(Folder(base::QUICK_LAUNCH_DIR)).empty());
  EXPECT_TRUE(Names(Folder(base::USER_PROGRAMS_DIR)).empty());  // Apps folder removed too.
  // Emptied, so RemoveShortcuts removed the per-app folder itself.
  EXPECT_FALSE(base::PathExists(app_shortcuts));
  EXPECT_TRUE(Names(Folder(base::USER_STARTUP_DIR)).empty());
  // The pinned shortcut was unpinned once and, not being deleted, stays on disk.
  EXPECT_EQ(pins.unpinned.size(), 1u);
}

TEST_F(ShortcutsTest, SystemLevelQuickLaunchIsSkipped) {
  WriteLink(Folder(base::QUICK_LAUNCH_DIR).Append(L"Tamsolin.lnk"), exe_, L"");
  // Counts filter calls to show the folder is never enumerated.
  int filtered = 0;
  // The action would fail if reached; success proves the early return.
  EXPECT_TRUE(ShellUtil::BatchShortcutAction(
      [&](const base::FilePath&, const std::wstring&) { return ++filtered, true; },
      [](const base::FilePath&) { return false; }, ShellUtil::kShortcutQuickLaunch,
      ShellUtil::kSystemLevel, nullptr));
  EXPECT_EQ(filtered, 0);
  EXPECT_TRUE(
      ShellUtil::RemoveShortcuts(ShellUtil::kShortcutQuickLaunch, ShellUtil::kSystemLevel, {exe_}));
  EXPECT_EQ(Names(Folder(base::QUICK_LAUNCH_DIR)).size(), 1u);
}

TEST_F(ShortcutsTest, BatchReportsFailedActionsAndStopsWhenCancelled) {
  const base::FilePath desktop = Folder(base::USER_DESKTOP_DIR);
  for (const wchar_t* name : {L"a.lnk", L"b.lnk", L"c.lnk"})
    WriteLink(desktop.Append(name), exe_, L"--n");

  std::vector<std::wstring> acted;
  // Accepts every shortcut written above, since all three carry --n.
  auto accept_all = [](const base::FilePath&, const std::wstring& arguments) {
    return arguments == L"--n";
  };
  // One failing action fails the batch, and the others still run.
  EXPECT_FALSE(ShellUtil::BatchShortcutAction(
      accept_all,
      [&](const base::FilePath& path) {
        acted.push_back(path.BaseName().value());
        // Fails only for a.lnk, yet all three actions run.
        return path.BaseName().value() != L"a.lnk";
      },
      ShellUtil::kShortcutDesktop, ShellUtil::kCurrentUser, nullptr));
  EXPECT_EQ(acted.size(), 3u);

  std::atomic<bool> cancel{false};
  acted.clear();
  EXPECT_FALSE(ShellUtil::BatchShortcutAction(
      accept_all,
      [&](const base::FilePath& path) {
        acted.push_back(path.BaseName().value());
        // Sets cancel during the first action; the check before the next shortcut ends the batch
        // with false.
        cancel = true;
        return true;
      },
      ShellUtil::kShortcutDesktop, ShellUtil::kCurrentUser, &cancel));
  EXPECT_EQ(acted.size(), 1u);

  // A folder that cannot be found.
  testing_support::ScopedLogCapture log;
  // No machine-wide per-app folder exists, so the batch fails before any shortcut.
  EXPECT_FALSE(ShellUtil::BatchShortcutAction(
      accept_all, [](const base::FilePath&) { return true; }, ShellUtil::kShortcutAppShortcuts,
      ShellUtil::kSystemLevel, nullptr));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "Cannot find path at location 5"));
}

TEST_F(ShortcutsTest, RetargetMovesShortcutsWithArgumentsAndTheirOwnIcon) {
  const base::FilePath new_exe = MakeFile(L"System\\vorelund.exe");
  const base::FilePath icon_file = MakeFile(L"icons.dll");
  const base::FilePath desktop = Folder(base::USER_DESKTOP_DIR);
  // Four cases: arguments with the old icon, arguments with a foreign icon, no arguments, and
  // another executable.
  WriteLink(desktop.Append(L"profile.lnk"), exe_, L"--profile-directory=P1", exe_);
  WriteLink(desktop.Append(L"custom_icon.lnk"), exe_, L"--app=x", icon_file);
  WriteLink(desktop.Append(L"plain.lnk"), exe_, L"", exe_);
  WriteLink(desktop.Append(L"other.lnk"), other_exe_, L"--y", other_exe_);

  EXPECT_TRUE(ShellUtil::RetargetShortcutsWithArgs(ShellUtil::kShortcutDesktop,
                                                   ShellUtil::kCurrentUser, exe_, new_exe));
  // profile.lnk has both target and icon moved, custom_icon.lnk keeps its icon file, and plain.lnk
  // (no arguments) and other.lnk (another target) stay unchanged.
  const struct {
    const wchar_t* name;
    base::FilePath target;
    base::FilePath icon;
    const wchar_t* arguments;
  } kExpected[] = {
      {L"profile.lnk", new_exe, new_exe, L"--profile-directory=P1"},
      {L"custom_icon.lnk", new_exe, icon_file, L"--app=x"},
      {L"plain.lnk", exe_, exe_, L""},
      {L"other.lnk", other_exe_, other_exe_, L"--y"},
  };
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.name);
    base::ShellLinkProperties read;
    ASSERT_TRUE(base::ResolveShortcutProperties(desktop.Append(e.name),
                                                base::ShellLinkProperties::PROPERTIES_TARGET |
                                                    base::ShellLinkProperties::PROPERTIES_ICON |
                                                    base::ShellLinkProperties::PROPERTIES_ARGUMENTS,
                                                &read));
    EXPECT_EQ(read.target.value(), e.target.value());
    EXPECT_EQ(read.icon.value(), e.icon.value());
    // Index 3 from WriteLink survives whether or not the icon path moved.
    EXPECT_EQ(read.icon_index, 3);
    EXPECT_EQ(read.arguments, e.arguments);
  }
}

using ShortcutsDeathTest = ShortcutsTest;

// Out-of-range locations hit the CHECK in both batch entry points.
TEST_F(ShortcutsDeathTest, BatchOperationsRejectUnknownLocations) {
  EXPECT_IMMEDIATE_CRASH(ShellUtil::RemoveShortcuts(static_cast<ShellUtil::ShortcutLocation>(7),
                                                    ShellUtil::kCurrentUser, {exe_}));
  EXPECT_IMMEDIATE_CRASH(ShellUtil::RetargetShortcutsWithArgs(
      static_cast<ShellUtil::ShortcutLocation>(-1), ShellUtil::kCurrentUser, exe_, other_exe_));
}

}  // namespace
}  // namespace installer
