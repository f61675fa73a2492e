/*
 * Tests how the installer reads its per-level product record from the registry, how it finds MSI
 * uninstall entries by display name, and how it settles the recorded, installed and target browser
 * directories. The fixture clears the product's registry keys around each test and points the
 * program-files and local-app-data directories at subfolders of a scratch directory. Each test
 * writes values under the state key in the 32-bit registry view, then checks what `ProductState`,
 * `InstallationState` or the directory functions report. Tests that depend on the level call
 * `SetLevel` first, because the global install details decide which level's directories are used.
 */
#include "installer/util/installation_state.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/install_util.h"
#include "testing/recorded_install.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_product_keys.h"
#include "testing/scoped_temp_dir.h"
#include "testing/versioned_file.h"

namespace installer {
namespace {

// The product's state key; `StateKey` opens it under the level's hive in the 32-bit view.
constexpr wchar_t kStateKey[] = L"Software\\Vorelund";
// The machine's uninstall root; `AddUninstallEntry` creates entries below it and the MSI lookups
// search it.
constexpr wchar_t kUninstallRoot[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// A bare GUID; tests brace it to name uninstall entries and expect it back without braces.
constexpr wchar_t kGuid[] = L"12345678-9ABC-DEF0-1234-56789ABCDEF0";

// The product's registry keys cleared around each test, install details, and the program-files and
// application-data directories pointed at a scratch directory.
class InstallationStateTest : public ::testing::Test {
 protected:
  // Each ASSERT here ends the test early. User-level details are set first so any code that asks
  // for install details finds some before the paths are overridden.
  void SetUp() override {
    ASSERT_TRUE(keys_.ok());
    ASSERT_TRUE(temp_.IsValid());
    SetLevel(false);
    for (int key : kOverriddenKeys) {
      overrides_.push_back(
          std::make_unique<testing_support::ScopedPathOverride>(key, BaseDir(key)));
      ASSERT_TRUE(overrides_.back()->ok());
    }
  }
  // Destroying each override restores the directory it replaced, so the order of removal matters.
  void TearDown() override {
    // Newest first, so each puts back what it found.
    while (!overrides_.empty())
      overrides_.pop_back();
    // Clears the global details so the next test starts without any.
    SetInstallDetails(nullptr);
  }

  // Replaces the global install details with the primary mode at `system_level`; `AppDir` and the
  // directory functions under test read the level from them.
  void SetLevel(bool system_level) {
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    details->set_system_level(system_level);
    SetInstallDetails(std::move(details));
  }

  // `PROGRAM_FILES_DIR` maps to `<temp>\pf`, `PROGRAM_FILES_X86_DIR` to `<temp>\pf86`, and any
  // other key (here local app data) to `<temp>\local`.
  base::FilePath BaseDir(int key) const {
    return temp_.path().Append(key == base::PROGRAM_FILES_DIR       ? L"pf"
                               : key == base::PROGRAM_FILES_X86_DIR ? L"pf86"
                                                                    : L"local");
  }
  // base + "Vorelund\Vorelund\Application".
  base::FilePath AppDir(bool system_level) const {
    // System level installs under program files and user level under local app data; for example,
    // user level gives `<temp>\local\Vorelund\Vorelund\Application`.
    return BaseDir(system_level ? base::PROGRAM_FILES_DIR : base::LOCAL_APP_DATA_DIR)
        .Append(L"Vorelund\\Vorelund\\Application");
  }

  // HKLM for system level, HKCU for user level, always in the 32-bit view; values written in the
  // 64-bit view are not read as the product's (see
  // `ValuesInTheSixtyFourBitViewAreNotTheProducts`).
  static base::RegistryKey StateKey(bool system_level) {
    return base::RegistryKey(system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kStateKey,
                             KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  }

  // `view` 0 opens the process's default view; `KEY_WOW64_32KEY` places the entry in the 32-bit
  // view.
  void AddUninstallEntry(const std::wstring& name, const std::wstring& display_name,
                         REGSAM view = 0) {
    const std::wstring path = std::wstring(kUninstallRoot) + L"\\" + name;
    // Registered for deletion before it is created, so the entry is removed even if a later
    // assertion fails.
    keys_.DeleteAtEnd(HKEY_LOCAL_MACHINE, path);
    base::RegistryKey entry(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS | view);
    ASSERT_TRUE(entry.Valid());
    ASSERT_EQ(ERROR_SUCCESS, entry.WriteValue(L"DisplayName", display_name.c_str()));
  }

  // The directories `SetUp` overrides, in order; `TearDown` undoes them in reverse.
  static constexpr int kOverriddenKeys[] = {base::PROGRAM_FILES_DIR, base::PROGRAM_FILES_X86_DIR,
                                            base::LOCAL_APP_DATA_DIR};

  // Must report ok before any test runs; it also deletes the uninstall entries registered through
  // `DeleteAtEnd`.
  testing_support::ScopedProductKeys keys_;
  testing_support::ScopedTempDir temp_;
  // Owns each override; popping one destroys it and restores the previous path.
  std::vector<std::unique_ptr<testing_support::ScopedPathOverride>> overrides_;
};

// With an empty registry, `Initialize` fails at both levels and every accessor is empty or null.
// The getters taking an out-parameter return false, and nullptr is accepted when there is nothing
// to write.
TEST_F(InstallationStateTest, NothingInstalled) {
  for (bool system_level : {false, true}) {
    ProductState state;
    EXPECT_FALSE(state.Initialize(system_level));
    EXPECT_EQ(nullptr, state.version());
    EXPECT_EQ(nullptr, state.old_version());
    EXPECT_TRUE(state.channel().empty());
    EXPECT_TRUE(state.brand().empty());
    EXPECT_FALSE(state.GetOemInstall(nullptr));
    EXPECT_FALSE(state.GetEulaAccepted(nullptr));
    EXPECT_FALSE(state.GetUsageStats(nullptr));
    EXPECT_FALSE(state.is_msi());
    EXPECT_TRUE(state.uninstall_command().GetProgram().empty());
    EXPECT_TRUE(state.product_guid().empty());
    EXPECT_TRUE(state.commands().commands().empty());
  }
  // `InstallationState` keeps no state for a level whose record is missing.
  InstallationState installation;
  installation.Initialize();
  EXPECT_EQ(nullptr, installation.GetProductState(false));
  EXPECT_EQ(nullptr, installation.GetProductState(true));
}

// Writes every value the record can hold at one level, checks that each is read back, and checks
// that the other level stays empty.
TEST_F(InstallationStateTest, ReadsEveryValueOfItsOwnLevel) {
  for (bool system_level : {false, true}) {
    SetLevel(system_level);
    {
      base::RegistryKey key = StateKey(system_level);
      ASSERT_TRUE(key.Valid());
      key.WriteValue(L"pv", L"2.0.1.5");
      key.WriteValue(L"opv", L"1.9.0.0");
      key.WriteValue(L"channel", L"beta");
      key.WriteValue(L"brand", L"VRLD");
      key.WriteValue(L"oeminstall", L"1");
      key.WriteValue(L"UninstallString", L"C:\\Program Files\\V\\2.0.1.5\\Installer\\setup.exe");
      key.WriteValue(L"UninstallArguments", L"--uninstall --channel=beta");
      // These three are DWORDs; the bad-values test shows that text under these names is ignored.
      key.WriteValueDW(L"usagestats", 1);
      // Zero is still reported as present: `GetEulaAccepted` returns true and yields 0, so the
      // getter tells presence, not acceptance.
      key.WriteValueDW(L"eulaaccepted", 0);
      key.WriteValueDW(L"msi", 1);
      // The GUID comes from the value's name after the prefix; the data stays empty.
      key.WriteValue((std::wstring(L"EnterpriseProduct") + kGuid).c_str(), L"");
      // Each subkey of `Commands` is one command, looked up by the subkey's name, with its line in
      // `CommandLine`.
      base::RegistryKey command(key.Handle(), L"Commands\\cmd", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
      command.WriteValue(L"CommandLine", L"\"C:\\setup.exe\" --rename-brelto-exe");
    }
    InstallationState installation;
    installation.Initialize();
    // A record at one level must not show up at the other.
    ASSERT_EQ(nullptr, installation.GetProductState(!system_level));
    const ProductState* state = installation.GetProductState(system_level);
    ASSERT_NE(nullptr, state);
    EXPECT_EQ("2.0.1.5", state->version()->GetString());
    ASSERT_NE(nullptr, state->old_version());
    EXPECT_EQ("1.9.0.0", state->old_version()->GetString());
    EXPECT_EQ(L"beta", state->channel());
    EXPECT_EQ(L"VRLD", state->brand());
    std::wstring oem;
    EXPECT_TRUE(state->GetOemInstall(&oem));
    EXPECT_EQ(L"1", oem);
    // Preset to 99 so the test proves the getter overwrote it.
    DWORD number = 99;
    EXPECT_TRUE(state->GetUsageStats(&number));
    EXPECT_EQ(1u, number);
    EXPECT_TRUE(state->GetEulaAccepted(&number));
    EXPECT_EQ(0u, number);
    EXPECT_TRUE(state->is_msi());
    EXPECT_EQ(kGuid, state->product_guid());
    EXPECT_EQ(L"C:\\Program Files\\V\\2.0.1.5\\Installer\\setup.exe",
              state->uninstall_command().GetProgram().value());
    // `UninstallArguments` is parsed onto the program from `UninstallString`, so its switches
    // appear on the command.
    EXPECT_TRUE(state->uninstall_command().HasSwitch("uninstall"));
    EXPECT_EQ("beta", state->uninstall_command().GetSwitchValueASCII("channel"));
    ASSERT_NE(nullptr, state->commands().Get(L"cmd"));
    EXPECT_EQ(L"\"C:\\setup.exe\" --rename-brelto-exe",
              state->commands().Get(L"cmd")->command_line());
    // Deleting the whole key tree leaves the next iteration's level clean.
    ASSERT_EQ(ERROR_SUCCESS, StateKey(system_level).DeleteKey(L"", true));
  }
}

// The two hives are read separately: the brand written only at system level does not leak into the
// user-level state.
TEST_F(InstallationStateTest, BothLevelsAreKeptApart) {
  StateKey(false).WriteValue(L"pv", L"1.0.0.1");
  StateKey(true).WriteValue(L"pv", L"2.0.0.2");
  StateKey(true).WriteValue(L"brand", L"SYST");
  InstallationState installation;
  installation.Initialize();
  ASSERT_NE(nullptr, installation.GetProductState(false));
  ASSERT_NE(nullptr, installation.GetProductState(true));
  EXPECT_EQ("1.0.0.1", installation.GetProductState(false)->version()->GetString());
  EXPECT_EQ("2.0.0.2", installation.GetProductState(true)->version()->GetString());
  EXPECT_TRUE(installation.GetProductState(false)->brand().empty());
  EXPECT_EQ(L"SYST", installation.GetProductState(true)->brand());
}

// A version written in the 64-bit view of the machine key leaves the system-level state
// uninstalled.
TEST_F(InstallationStateTest, ValuesInTheSixtyFourBitViewAreNotTheProducts) {
  base::RegistryKey key(HKEY_LOCAL_MACHINE, kStateKey, KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  ASSERT_TRUE(key.Valid());
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"pv", L"9.9.9.9"));
  ProductState state;
  EXPECT_FALSE(state.Initialize(true));
}

// Reusing one `ProductState` after the record is deleted must clear every field. A stale channel,
// guid or command would otherwise survive from the first read.
TEST_F(InstallationStateTest, ReinitializingForgetsEverythingOfTheLastRead) {
  {
    base::RegistryKey key = StateKey(false);
    key.WriteValue(L"pv", L"5.0");
    key.WriteValue(L"opv", L"4.0");
    key.WriteValue(L"channel", L"beta");
    key.WriteValue(L"brand", L"VRLD");
    key.WriteValue(L"oeminstall", L"1");
    key.WriteValue(L"UninstallString", L"C:\\x\\setup.exe");
    key.WriteValueDW(L"usagestats", 1);
    key.WriteValueDW(L"eulaaccepted", 1);
    key.WriteValueDW(L"msi", 1);
    // Under the prefix rule, this name yields the guid "X".
    key.WriteValue(L"EnterpriseProductX", L"");
    base::RegistryKey(key.Handle(), L"Commands\\cmd", KEY_ALL_ACCESS | KEY_WOW64_32KEY)
        .WriteValue(L"CommandLine", L"x");
  }
  ProductState state;
  ASSERT_TRUE(state.Initialize(false));
  // Confirms the first read filled the fields that the second read must clear.
  ASSERT_EQ(1u, state.commands().commands().size());
  ASSERT_EQ(ERROR_SUCCESS, StateKey(false).DeleteKey(L"", true));

  EXPECT_FALSE(state.Initialize(false));
  EXPECT_EQ(nullptr, state.version());
  EXPECT_EQ(nullptr, state.old_version());
  EXPECT_TRUE(state.channel().empty());
  EXPECT_TRUE(state.brand().empty());
  EXPECT_FALSE(state.GetOemInstall(nullptr));
  EXPECT_FALSE(state.GetUsageStats(nullptr));
  EXPECT_FALSE(state.GetEulaAccepted(nullptr));
  EXPECT_FALSE(state.is_msi());
  EXPECT_TRUE(state.uninstall_command().GetProgram().empty());
  EXPECT_TRUE(state.product_guid().empty());
  EXPECT_TRUE(state.commands().commands().empty());
}

// Each case writes a valid "pv" plus one value of the wrong type or with unparsable text. The
// install still counts (`Initialize` is true), but the bad value leaves its field empty, and every
// other field is checked too.
TEST_F(InstallationStateTest, BadValuesFromEarlierInstallsLeaveFieldsEmpty) {
  struct Case {
    // Printed with each failure to name the case.
    const char* label;
    const wchar_t* name;
    // Selects text (`text`) or a DWORD (`number`) as the written value.
    bool as_text;
    const wchar_t* text;
    DWORD number;
  };
  // For example, "msi zero" writes a DWORD 0, which must read as not MSI, and "opv non-ASCII
  // digits" must not parse as a version.
  const Case kCases[] = {
      {"opv not a version", L"opv", true, L"1..2", 0},
      {"opv a number", L"opv", false, nullptr, 7},
      {"opv non-ASCII digits", L"opv", true, L"\u0131\u012e2", 0},
      {"channel a number", L"channel", false, nullptr, 3},
      {"brand a number", L"brand", false, nullptr, 3},
      {"oeminstall a number", L"oeminstall", false, nullptr, 1},
      {"usagestats text", L"usagestats", true, L"1", 0},
      {"eulaaccepted text", L"eulaaccepted", true, L"1", 0},
      {"msi text", L"msi", true, L"1", 0},
      {"msi zero", L"msi", false, nullptr, 0},
      {"UninstallString a number", L"UninstallString", false, nullptr, 5},
  };
  for (const Case& c : kCases) {
    {
      base::RegistryKey key = StateKey(false);
      ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"pv", L"3.0"));
      if (c.as_text)
        ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(c.name, c.text));
      else
        ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(c.name, c.number));
    }
    ProductState state;
    EXPECT_TRUE(state.Initialize(false)) << c.label;
    EXPECT_EQ(nullptr, state.old_version()) << c.label;
    EXPECT_TRUE(state.channel().empty()) << c.label;
    EXPECT_TRUE(state.brand().empty()) << c.label;
    EXPECT_FALSE(state.GetOemInstall(nullptr)) << c.label;
    EXPECT_FALSE(state.GetUsageStats(nullptr)) << c.label;
    EXPECT_FALSE(state.GetEulaAccepted(nullptr)) << c.label;
    EXPECT_FALSE(state.is_msi()) << c.label;
    EXPECT_TRUE(state.uninstall_command().GetProgram().empty()) << c.label;
    ASSERT_EQ(ERROR_SUCCESS, StateKey(false).DeleteKey(L"", true));
  }
}

// An unparsable "pv" (letters, empty text, a negative component, or a DWORD) means no install.
// Both `InstallationState` and `Initialize` report none, yet the other values are still read.
TEST_F(InstallationStateTest, UnparsableVersionCountsAsNoInstall) {
  const struct {
    bool as_text;
    const wchar_t* text;
  } kCases[] = {{true, L"abc"}, {true, L""}, {true, L"1.2.-3"}, {false, nullptr}};
  for (const auto& c : kCases) {
    {
      base::RegistryKey key = StateKey(false);
      if (c.as_text)
        key.WriteValue(L"pv", c.text);
      else
        key.WriteValueDW(L"pv", 1);
      key.WriteValue(L"brand", L"VRLD");
      key.WriteValue(L"opv", L"1.0");
    }
    InstallationState installation;
    installation.Initialize();
    // Labels the DWORD case, which has no text.
    EXPECT_EQ(nullptr, installation.GetProductState(false)) << (c.text ? c.text : L"DWORD");
    ProductState state;
    EXPECT_FALSE(state.Initialize(false));
    // The other values are still read.
    EXPECT_EQ(L"VRLD", state.brand());
    ASSERT_EQ(ERROR_SUCCESS, StateKey(false).DeleteKey(L"", true));
  }
}

// The "EnterpriseProduct" prefix matches in any letter case, and the guid is the rest of the name.
// "NotEnterpriseProduct" does not start with the prefix. Of the two names that match, the test
// expects the second one written, giving "{second}".
TEST_F(InstallationStateTest, LastEnterpriseProductValueWinsWhateverItsCase) {
  base::RegistryKey key = StateKey(false);
  key.WriteValue(L"pv", L"1.0");
  key.WriteValue(L"EnterpriseProductfirst", L"");
  key.WriteValue(L"eNTERPRISEpRODUCT{second}", L"");
  key.WriteValue(L"NotEnterpriseProduct", L"");
  ProductState state;
  ASSERT_TRUE(state.Initialize(false));
  EXPECT_EQ(L"{second}", state.product_guid());
}

// An empty "UninstallString" gives a command only when the recorded version's folder under the
// level's default directory holds an installed version; checked at both levels.
TEST_F(InstallationStateTest, MissingUninstallCommandIsBuiltFromTheVersionDirectory) {
  for (bool system_level : {false, true}) {
    SetLevel(system_level);
    const base::FilePath version_dir = AppDir(system_level).Append(L"4.5.6.7");
    {
      base::RegistryKey key = StateKey(system_level);
      key.WriteValue(L"pv", L"4.5.6.7");
      key.WriteValue(L"UninstallString", L"");
    }
    ProductState state;
    ASSERT_TRUE(state.Initialize(system_level));
    // No version directory yet: the command stays empty.
    EXPECT_TRUE(state.uninstall_command().GetProgram().empty());

    // A folder merely named like the version names no setup to run.
    ASSERT_TRUE(base::CreateDirectoryTree(version_dir.Append(L"Installer")));
    ASSERT_TRUE(state.Initialize(system_level));
    EXPECT_TRUE(state.uninstall_command().GetProgram().empty());

    ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(version_dir.DirName(), L"4.5.6.7"));
    ASSERT_TRUE(state.Initialize(system_level));
    // The built command is `<version_dir>\Installer\setup.exe --uninstall --verbose-logging`, plus
    // `--system-level` only at system level, with no channel and no positional arguments.
    const base::CommandLine& command = state.uninstall_command();
    EXPECT_EQ(version_dir.Append(L"Installer\\setup.exe"), command.GetProgram());
    EXPECT_TRUE(command.HasSwitch("uninstall"));
    EXPECT_TRUE(command.HasSwitch("verbose-logging"));
    EXPECT_EQ(system_level, command.HasSwitch("system-level"));
    EXPECT_FALSE(command.HasSwitch("channel"));
    EXPECT_TRUE(command.GetArgs().empty());

    // A channel in the record is carried on the command.
    StateKey(system_level).WriteValue(L"channel", L"dev");
    // Each `Initialize` rebuilds the command from the current record, so the new channel shows up
    // as `--channel=dev`.
    ASSERT_TRUE(state.Initialize(system_level));
    EXPECT_EQ("dev", state.uninstall_command().GetSwitchValueASCII("channel"));
    ASSERT_EQ(ERROR_SUCCESS, StateKey(system_level).DeleteKey(L"", true));
  }
}

// `UninstallEntryHasDisplayName` compares the display name exactly and in letter case, and takes
// the entry as one key name. `FindMsiProductCodeByDisplayName` returns an unbraced GUID.
TEST_F(InstallationStateTest, DisplayNameMatchIsExactAndPerEntry) {
  // Five entries: the target, a GUID entry whose name differs only in case, two entries that are
  // not GUIDs, and a key nested under the target.
  AddUninstallEntry(L"{" + std::wstring(kGuid) + L"}", L"Tamsolin");
  AddUninstallEntry(L"{AAAAAAAA-0000-0000-0000-000000000000}", L"tamsolin");
  AddUninstallEntry(L"NotAGuid", L"Tamsolin");
  AddUninstallEntry(L"{short}", L"Tamsolin");
  AddUninstallEntry(L"{" + std::wstring(kGuid) + L"}\\{nested}", L"Tamsolin");

  struct Case {
    const wchar_t* entry;
    const wchar_t* product;
    bool expected;
  };
  // For example, "Tamsolin " with a trailing space or "Tamsoli" fails against "Tamsolin", and
  // "{missing}" names no entry.
  const Case kCases[] = {
      {L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", L"Tamsolin", true},
      {L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", L"TAMSOLIN", false},
      {L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", L"Tamsolin ", false},
      {L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", L"Tamsoli", false},
      {L"{AAAAAAAA-0000-0000-0000-000000000000}", L"Tamsolin", false},
      {L"{missing}", L"Tamsolin", false},
      // One key name only: a path to a deeper key never matches.
      {L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}\\{nested}", L"Tamsolin", false},
      {L"", L"Tamsolin", false},
  };
  for (const Case& c : kCases) {
    // The first argument is the registry view; 0 is the default view.
    EXPECT_EQ(c.expected, UninstallEntryHasDisplayName(0, c.entry, c.product)) << c.entry;
    // The entries live in the 64-bit view only.
    EXPECT_FALSE(UninstallEntryHasDisplayName(KEY_WOW64_32KEY, c.entry, c.product)) << c.entry;
  }

  // The search skips entries that are not a braced GUID, whatever their display name.
  EXPECT_EQ(kGuid, FindMsiProductCodeByDisplayName(L"Tamsolin", L""));
  // The lowercase name finds only the entry whose display name is lowercase, because matching is
  // exact.
  EXPECT_EQ(L"AAAAAAAA-0000-0000-0000-000000000000",
            FindMsiProductCodeByDisplayName(L"tamsolin", L""));
  EXPECT_EQ(L"", FindMsiProductCodeByDisplayName(L"Other", L""));
  // A candidate whose entry matches is returned as given; one that does not is searched past.
  EXPECT_EQ(kGuid, FindMsiProductCodeByDisplayName(L"Tamsolin", kGuid));
  EXPECT_EQ(kGuid,
            FindMsiProductCodeByDisplayName(L"Tamsolin", L"AAAAAAAA-0000-0000-0000-000000000000"));
  // A candidate that would, once braced, reach the nested key is not accepted; the walk of the
  // entries still finds `kGuid`.
  EXPECT_EQ(kGuid, FindMsiProductCodeByDisplayName(L"Tamsolin", L"x}\\{nested"));
}

// Entries written only in the 32-bit view are missed by the default-view check but found by the
// search.
TEST_F(InstallationStateTest, MsiEntriesOfTheThirtyTwoBitViewAreFoundToo) {
  const std::wstring guid32 = L"BBBBBBBB-1111-2222-3333-444444444444";
  AddUninstallEntry(L"{" + guid32 + L"}", L"Tamsolin 32", KEY_WOW64_32KEY);
  EXPECT_FALSE(UninstallEntryHasDisplayName(0, L"{" + guid32 + L"}", L"Tamsolin 32"));
  EXPECT_TRUE(UninstallEntryHasDisplayName(KEY_WOW64_32KEY, L"{" + guid32 + L"}", L"Tamsolin 32"));
  // Found by the candidate check and by the walk of the 32-bit view.
  EXPECT_EQ(guid32, FindMsiProductCodeByDisplayName(L"Tamsolin 32", guid32));
  EXPECT_EQ(guid32, FindMsiProductCodeByDisplayName(L"Tamsolin 32", L""));
  // An entry in both views: the default view answers first.
  const std::wstring guid64 = L"CCCCCCCC-1111-2222-3333-444444444444";
  // The same display name now also exists in the default view, and `guid64` wins over `guid32`.
  AddUninstallEntry(L"{" + guid64 + L"}", L"Tamsolin 32");
  EXPECT_EQ(guid64, FindMsiProductCodeByDisplayName(L"Tamsolin 32", L""));
}

// At system level, the install counts as MSI when an uninstall entry's display name equals the
// product name. `Initialize` then records the GUID and adds `--msi` to the uninstall command,
// keeping the switches already there.
TEST_F(InstallationStateTest, SystemLevelMsiIsFoundByDisplayName) {
  SetLevel(true);
  // The name the lookup compares against; the test fails early if it is empty.
  const std::wstring product_name = InstallUtil::GetProductName();
  ASSERT_FALSE(product_name.empty());
  {
    base::RegistryKey key = StateKey(true);
    key.WriteValue(L"pv", L"1.0");
    key.WriteValue(L"UninstallString", L"C:\\x\\setup.exe");
    key.WriteValue(L"UninstallArguments", L"--uninstall --system-level");
  }
  ProductState state;
  ASSERT_TRUE(state.Initialize(true));
  EXPECT_FALSE(state.is_msi());
  EXPECT_FALSE(state.uninstall_command().HasSwitch("msi"));

  AddUninstallEntry(L"{" + std::wstring(kGuid) + L"}", product_name);
  ASSERT_TRUE(state.Initialize(true));
  EXPECT_TRUE(state.is_msi());
  EXPECT_EQ(kGuid, state.product_guid());
  EXPECT_TRUE(state.uninstall_command().HasSwitch("msi"));
  EXPECT_TRUE(state.uninstall_command().HasSwitch("system-level"));

  // An "msi" switch already on the command is not added twice.
  StateKey(true).WriteValue(L"UninstallArguments", L"--uninstall --msi");
  ASSERT_TRUE(state.Initialize(true));
  // A doubled switch would show up as "--msi --msi" in the command-line string.
  EXPECT_EQ(std::wstring::npos,
            state.uninstall_command().GetCommandLineString().find(L"--msi --msi"));
  EXPECT_TRUE(state.uninstall_command().HasSwitch("msi"));

  // User level never searches the machine's uninstall entries.
  {
    base::RegistryKey key = StateKey(false);
    key.WriteValue(L"pv", L"1.0");
  }
  // The machine's entry for the product still exists, yet the user-level read stays non-MSI with
  // no guid.
  ProductState user_state;
  ASSERT_TRUE(user_state.Initialize(false));
  EXPECT_FALSE(user_state.is_msi());
  EXPECT_TRUE(user_state.product_guid().empty());
}

TEST_F(InstallationStateTest, RecordedBrowserDirComesFromAUsableUninstallProgram) {
  const base::FilePath app_dir = AppDir(false);
  const base::FilePath setup = app_dir.Append(L"1.0.0.0\\Installer\\setup.exe");
  // Only the folders are created, not setup.exe, so the "usable" case shows that the program file
  // itself need not exist.
  ASSERT_TRUE(base::CreateDirectoryTree(setup.DirName()));
  const base::FilePath home = temp_.path().Append(L"home");
  ASSERT_TRUE(base::CreateDirectoryTree(home.Append(L"Documents\\tools")));
  ASSERT_TRUE(base::CreateDirectoryTree(home.Append(L"Documents\\Installer")));
  struct Case {
    const char* label;
    std::wstring program;
    bool found;
  };
  // Each case names one program. The `Installer` folder is matched ignoring case. A relative path,
  // `..`, a missing directory, a drive root, a folder not named `Installer`, a non-version parent
  // or a root as the result is rejected.
  const Case kCases[] = {
      {"usable", setup.value(), true},
      {"relative", L"Application\\1.0.0.0\\Installer\\setup.exe", false},
      {"parent reference",
       app_dir.Append(L"..\\Application\\1.0.0.0\\Installer\\setup.exe").value(), false},
      {"drive root", L"C:\\setup.exe", false},
      {"missing directory", temp_.path().Append(L"gone\\1.0\\Installer\\setup.exe").value(), false},
      {"installer folder in other case", app_dir.Append(L"1.0.0.0\\installer\\setup.exe").value(),
       true},
      // Three levels up from a program elsewhere is some other folder of the user's.
      {"not in an Installer folder", home.Append(L"Documents\\tools\\setup.exe").value(), false},
      {"no version folder", home.Append(L"Documents\\Installer\\setup.exe").value(), false},
      {"version folder directly in a root", L"C:\\1.0.0.0\\Installer\\setup.exe", false},
      {"Installer is the last component", app_dir.Append(L"1.0.0.0\\Installer").value(), false},
  };
  for (const Case& c : kCases) {
    {
      base::RegistryKey key = StateKey(false);
      key.WriteValue(L"pv", L"1.0.0.0");
      key.WriteValue(L"UninstallString", c.program.c_str());
    }
    const base::FilePath dir = GetRecordedBrowserDir(false);
    if (c.found)
      EXPECT_EQ(app_dir, dir) << c.label;
    else
      EXPECT_TRUE(dir.empty()) << c.label << ": " << dir.value().size();
  }
  // Without a version nothing is installed, whatever the command says.
  StateKey(false).DeleteValue(L"pv");
  EXPECT_TRUE(GetRecordedBrowserDir(false).empty());
}

// A recorded directory is the installed browser's only when it holds the install: the
// browser executable, or the recorded version's folder with its own Installer\setup.exe. Any
// other folder the record names (a user's photos, a profile) is a stale record's.
TEST_F(InstallationStateTest, InstalledBrowserDirHoldsTheInstall) {
  struct Case {
    const char* label;
    std::vector<const wchar_t*> files;  // relative to the recorded directory
    std::vector<const wchar_t*> dirs;
    bool installed;
    // When false, each file gets the text "x", so only its name resembles the product's.
    bool product_files = true;  // the files are the product's executables, else text
  };
  const Case kCases[] = {
      {"nothing of the product", {L"2024.1.15.3\\photo.jpg"}, {}, false},
      {"the browser executable", {L"vorelund.exe"}, {}, true},
      {"a text file named like the browser", {L"vorelund.exe"}, {}, false, false},
      {"the recorded version with its setup", {L"1.0.41.0\\Installer\\setup.exe"}, {}, true},
      {"the recorded version with a text file named like setup",
       {L"1.0.41.0\\Installer\\setup.exe"},
       {},
       false,
       false},
      {"the recorded version's empty Installer folder", {}, {L"1.0.41.0\\Installer"}, false},
      {"another version with its setup", {L"2024.1.15.3\\Installer\\setup.exe"}, {}, false},
      {"a folder named like the browser", {}, {L"vorelund.exe"}, false},
      {"a folder named like setup", {}, {L"1.0.41.0\\Installer\\setup.exe"}, false},
  };
  for (const Case& c : kCases) {
    // A fresh scratch directory per case keeps one case's files out of the next.
    testing_support::ScopedTempDir photos;
    ASSERT_TRUE(photos.IsValid());
    const base::FilePath dir = photos.path().Append(L"Photos");
    ASSERT_TRUE(base::CreateDirectoryTree(dir));
    for (const wchar_t* file : c.files) {
      ASSERT_TRUE(base::CreateDirectoryTree(dir.Append(file).DirName()));
      ASSERT_TRUE(c.product_files
                      ? testing_support::WriteProductExecutable(dir.Append(file), L"1.0.41.0")
                      : base::WriteFileFromView(dir.Append(file), "x"));
    }
    for (const wchar_t* sub : c.dirs)
      ASSERT_TRUE(base::CreateDirectoryTree(dir.Append(sub)));
    {
      base::RegistryKey key = StateKey(false);
      key.WriteValue(L"pv", L"1.0.41.0");
      // Every case records the same setup path under `dir`, so the recorded directory is always
      // `dir` and only its contents differ.
      key.WriteValue(L"UninstallString",
                     dir.Append(L"1.0.41.0\\Installer\\setup.exe").value().c_str());
    }
    // Empty preferences, so the install directory is decided by the record and the level alone.
    InitialPreferences none;
    ASSERT_TRUE(none.Parse("{}"));
    EXPECT_EQ(dir, GetRecordedBrowserDir(false)) << c.label;
    // Started after `GetRecordedBrowserDir`, so it captures only what the next calls log.
    testing_support::ScopedLogCapture log;
    if (c.installed) {
      EXPECT_EQ(dir, GetInstalledBrowserDir(false)) << c.label;
      EXPECT_EQ(dir, GetInstallDirectoryForLevel(false, none)) << c.label;
      EXPECT_FALSE(log.Contains(base::LOGGING_WARNING, "stale")) << c.label;
    } else {
      EXPECT_TRUE(GetInstalledBrowserDir(false).empty()) << c.label;
      // The run goes on as for a new install, in the default place, and says why.
      EXPECT_EQ(AppDir(false), GetInstallDirectoryForLevel(false, none)) << c.label;
      EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "the record is stale")) << c.label;
    }
  }
}

// Decides where an install goes. An existing install's directory comes first. Otherwise, at system
// level, a "program_files_dir" preference naming one of the two program-files directories is used;
// failing both, the level's default applies.
TEST_F(InstallationStateTest, InstallDirectoryForLevel) {
  // Preferences whose "program_files_dir" is `dir`.
  auto prefs_for = [](const base::FilePath& dir) {
    std::string escaped;
    for (wchar_t c : base::WideToUTF8(dir.value())) {
      if (c == '\\')
        escaped += '\\';
      escaped += static_cast<char>(c);
    }
    auto prefs = std::make_unique<InitialPreferences>();
    EXPECT_TRUE(prefs->Parse("{\"distribution\": {\"program_files_dir\": \"" + escaped + "\"}}"));
    return prefs;
  };
  InitialPreferences none;
  ASSERT_TRUE(none.Parse("{}"));
  const base::FilePath pf = BaseDir(base::PROGRAM_FILES_DIR);
  const base::FilePath pf86 = BaseDir(base::PROGRAM_FILES_X86_DIR);
  const std::wstring tail = L"Vorelund\\Vorelund\\Application";

  // No preference: the level's default directory.
  EXPECT_EQ(pf.Append(tail), GetInstallDirectoryForLevel(true, none));
  EXPECT_EQ(AppDir(false), GetInstallDirectoryForLevel(false, none));

  // A system-level preference naming either program-files directory, in any letter case.
  const base::FilePath upper(base::ToUpperAsciiWide(pf86.value()));
  // The preference is the x86 directory upper-cased, and it still selects that directory.
  EXPECT_EQ(pf86.Append(tail), GetInstallDirectoryForLevel(true, *prefs_for(upper)));
  EXPECT_EQ(pf.Append(tail), GetInstallDirectoryForLevel(true, *prefs_for(pf)));
  // Naming neither: the default.
  EXPECT_EQ(pf.Append(tail),
            GetInstallDirectoryForLevel(true, *prefs_for(temp_.path().Append(L"other"))));
  // User level ignores the preference.
  EXPECT_EQ(AppDir(false), GetInstallDirectoryForLevel(false, *prefs_for(pf86)));

  // An existing install keeps its directory over any preference.
  const base::FilePath installed = temp_.path().Append(L"elsewhere\\Application");
  // Makes `installed\2.0` a real installed version, so the system-level record below names a
  // directory that holds the install.
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(installed, L"2.0"));
  {
    base::RegistryKey key = StateKey(true);
    key.WriteValue(L"pv", L"2.0");
    key.WriteValue(L"UninstallString",
                   installed.Append(L"2.0\\Installer\\setup.exe").value().c_str());
  }
  // The recorded directory wins even though the preference names the x86 program files.
  EXPECT_EQ(installed, GetInstallDirectoryForLevel(true, *prefs_for(pf86)));
}

}  // namespace
}  // namespace installer
