/*
 * Tests the Active Setup and OS-upgrade clean-up. Each test runs once at user level and once at
 * system level against an overridden registry. `HivesWithKeys` stands in for the hives of users
 * who are not logged on. It writes the Active Setup keys into each hive file when the file is
 * loaded and counts, at unload, how many of those keys remained. That way a deletion made in a
 * hive that is later unloaded can still be checked. Users who are logged on are simulated as hives
 * already present under `Loaded(sid)`.
 */
#include "installer/setup/uninstall_active_setup.h"

#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/setup/user_hive_visitor.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "testing/fake_user_hives.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// The registry root of the fake hives. Loaded users sit under "Users\\<sid>" and hives mounted
// from files sit under "Mounted\\<name>".
constexpr wchar_t kHivesRoot[] = L"Software\\BreltoHiveTest";

// `view` lets a caller check the 32-bit view by passing KEY_WOW64_32KEY.
bool ActiveSetupKeyExists(HKEY root, const std::wstring& path, REGSAM view = 0) {
  return base::RegistryKey(root, path.c_str(), KEY_QUERY_VALUE | view).Valid();
}

void MakeActiveSetupKey(HKEY root, const std::wstring& path, REGSAM view = 0) {
  base::RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(root, path.c_str(), KEY_SET_VALUE | view));
  // Writes a value so that the key holds content, as a real component key would.
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"Version", L"1,0,0,0"));
}

// Hives whose freshly loaded files already hold the Active Setup keys; notes at unload
// whether they were still there.
class HivesWithKeys : public testing_support::FakeUserHives {
 public:
  LONG LoadHive(const std::wstring& name, const base::FilePath& hive_file) override {
    const LONG result = FakeUserHives::LoadHive(name, hive_file);
    // Seeds the keys only when the load succeeded, so a failed load leaves nothing to count.
    if (result == ERROR_SUCCESS) {
      for (const std::wstring& path : paths)
        MakeActiveSetupKey(HKEY_CURRENT_USER, Mounted(name) + path);
    }
    return result;
  }
  LONG UnloadHive(const std::wstring& name) override {
    // Counts the keys before the base unload, because after it the hive's contents can no longer
    // be read.
    for (const std::wstring& path : paths)
      left_at_unload += ActiveSetupKeyExists(HKEY_CURRENT_USER, Mounted(name) + path) ? 1 : 0;
    return FakeUserHives::UnloadHive(name);
  }
  static std::wstring Mounted(const std::wstring& name) {
    return std::wstring(kHivesRoot) + L"\\Mounted\\" + name + L"\\";
  }
  static std::wstring Loaded(const std::wstring& sid) {
    return std::wstring(kHivesRoot) + L"\\Users\\" + sid + L"\\";
  }

  std::vector<std::wstring> paths;
  // Across all unloads, the number of Active Setup keys still present. Zero means every loaded
  // hive lost both keys.
  int left_at_unload = 0;
};

// The parameter is true for a system-level run.
class UninstallActiveSetupTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    const base::CommandLine command_line = base::CommandLine::FromString(
        system_level() ? L"setup.exe --uninstall --system-level" : L"setup.exe --uninstall");
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    ConfigureInstallDetailsForSetup(command_line, prefs);
    InstallationState machine;
    machine.Initialize();
    state_.Initialize(command_line, prefs, machine);
    active_setup_ = GetActiveSetupPath();
    // The same two paths that `RemoveActiveSetupEntries` builds for each user hive.
    hives_.paths = {active_setup_, internal::GetWow6432NodePath(active_setup_)};
  }
  void TearDown() override { SetInstallDetails(nullptr); }

  bool system_level() const { return GetParam(); }

  // A profile-list entry with an "ntuser.dat" that only the fake loads.
  void AddUnloadedProfile(const std::wstring& sid) {
    const base::FilePath dir = temp_.path().Append(sid);
    ASSERT_TRUE(base::CreateDirectoryTree(dir));
    // Any file content serves here, because only the fake loads this file.
    ASSERT_TRUE(base::WriteFileFromView(dir.Append(L"ntuser.dat"), "regf"));
    base::RegistryKey key(HKEY_LOCAL_MACHINE,
                          (std::wstring(internal::kProfileListKey) + L"\\" + sid).c_str(),
                          KEY_ALL_ACCESS);
    // Lists the profile with the folder that holds its hive file, so the visitor has a file to
    // load.
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"ProfileImagePath", dir.value().c_str()));
  }
  void AddLoadedProfile(const std::wstring& sid, bool with_keys) {
    hives_.AddLoadedUser(sid, L"live");
    base::RegistryKey key(HKEY_LOCAL_MACHINE,
                          (std::wstring(internal::kProfileListKey) + L"\\" + sid).c_str(),
                          KEY_ALL_ACCESS);
    // This path has no hive file behind it; this user is reached through the hive that is already
    // loaded.
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"ProfileImagePath", L"C:\\nowhere"));
    if (with_keys) {
      for (const std::wstring& path : hives_.paths)
        MakeActiveSetupKey(HKEY_CURRENT_USER, HivesWithKeys::Loaded(sid) + path);
    }
  }

  testing_support::ScopedRegistryOverride registry_{L"UninstallActiveSetupTest"};
  testing_support::ScopedTempDir temp_;
  HivesWithKeys hives_;
  InstallerState state_;
  std::wstring active_setup_;
};

INSTANTIATE_TEST_SUITE_P(Levels, UninstallActiveSetupTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           // Names the two runs "UserLevel" and "SystemLevel".
                           return info.param ? "SystemLevel" : "UserLevel";
                         });

TEST(UninstallActiveSetupPathTest, InsertsWow6432NodeAfterSoftware) {
  EXPECT_EQ(L"Software\\Wow6432Node\\Microsoft\\Active Setup",
            internal::GetWow6432NodePath(L"Software\\Microsoft\\Active Setup"));
  // Covers an upper-case prefix, a path shorter than the prefix, and a path under another root.
  EXPECT_EQ(L"SOFTWARE\\Wow6432Node\\X", internal::GetWow6432NodePath(L"SOFTWARE\\X"));
  EXPECT_EQ(L"Soft", internal::GetWow6432NodePath(L"Soft"));
  EXPECT_EQ(L"System\\X", internal::GetWow6432NodePath(L"System\\X"));
}

TEST_P(UninstallActiveSetupTest, RemovesTheComponentFromTheMachineAndEveryHive) {
  MakeActiveSetupKey(HKEY_LOCAL_MACHINE, active_setup_);
  // There are three users: one logged on with the keys, one logged on without them, and one whose
  // hive file must be loaded.
  AddLoadedProfile(L"S-1-5-21-1", /*with_keys=*/true);
  AddLoadedProfile(L"S-1-5-21-2", /*with_keys=*/false);
  AddUnloadedProfile(L"S-1-5-21-3");

  testing_support::ScopedLogCapture log;
  RemoveActiveSetupEntries(state_);

  // At system level the machine key must be gone. At user level it must be untouched.
  EXPECT_EQ(!system_level(), ActiveSetupKeyExists(HKEY_LOCAL_MACHINE, active_setup_));
  for (const std::wstring& path : hives_.paths) {
    EXPECT_EQ(!system_level(),
              ActiveSetupKeyExists(HKEY_CURRENT_USER, HivesWithKeys::Loaded(L"S-1-5-21-1") + path))
        << path;
  }
  if (system_level()) {
    // The unloaded user's hive file was loaded and lost both keys before it was unloaded.
    EXPECT_EQ(1u, hives_.loads.size());
    EXPECT_EQ(hives_.loads, hives_.unloads);
    EXPECT_EQ(0, hives_.left_at_unload);
  } else {
    // A user-level uninstall touches no hive.
    EXPECT_TRUE(hives_.loads.empty());
  }
  // Hives without the keys are no error.
  for (const auto& line : log.captured())
    EXPECT_LT(line.severity, base::LOGGING_ERROR) << line.text;
}

TEST_P(UninstallActiveSetupTest, OsUpgradeCommandAndMetroKeysGo) {
  const HKEY root = state_.root_key();
  const std::wstring command_key = GetClientStateKeyPath() + L"\\Commands\\on-os-upgrade";
  // Created in the 32-bit view, which is where the test expects the command to be.
  MakeActiveSetupKey(root, command_key, KEY_WOW64_32KEY);
  // A sibling command that must survive, showing that only "on-os-upgrade" is removed.
  MakeActiveSetupKey(root, GetClientStateKeyPath() + L"\\Commands\\keep", KEY_WOW64_32KEY);
  MakeActiveSetupKey(HKEY_CURRENT_USER, GetRegistryPath() + L"\\Metro", KEY_WOW64_32KEY);

  RemoveOsUpgradeRegistrations(state_);

  EXPECT_FALSE(ActiveSetupKeyExists(root, command_key, KEY_WOW64_32KEY));
  EXPECT_TRUE(
      ActiveSetupKeyExists(root, GetClientStateKeyPath() + L"\\Commands\\keep", KEY_WOW64_32KEY));
  EXPECT_FALSE(
      ActiveSetupKeyExists(HKEY_CURRENT_USER, GetRegistryPath() + L"\\Metro", KEY_WOW64_32KEY));
}

}  // namespace
}  // namespace installer
