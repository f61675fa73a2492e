/*
 * Tests for the builders that append registry work items. Each fixture test builds the run's state
 * from command-line switches, makes InstallParams, appends items to a fresh WorkItemList, runs Do
 * and reads the values back through the 32-bit registry view. Most tests then call Rollback and
 * compare snapshots of both hives with the state taken before Do. The registry override member
 * sends every test's writes to scratch hives. The pure helpers (language tag, brand conversions,
 * token check) are checked directly against case tables. EnterpriseTokenItemsTest seeds a brand
 * and a DM token and counts the items the builder appends.
 */
#include "installer/setup/install_registry_items.h"

#include <windows.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/setup/install_params.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/l10n_string_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/scoped_registry_override.h"
#include "testing/scratch_registry_key.h"
#include "testing/setup_run_state.h"

namespace installer {
namespace {

// The client-state key that every builder writes under. root() picks whether it is in the user or
// the machine hive.
constexpr wchar_t kRegItemsClientState[] = L"Software\\Vorelund";
// The Windows uninstall entry. The tests expect it to exist only for installs that are not
// MSI-driven.
constexpr wchar_t kRegItemsUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vorelund Vorelund";

// Both hives below "Software": the whole state a list may touch.
struct RegItemsRegistryState {
  testing_support::RegistrySnapshot machine;
  testing_support::RegistrySnapshot user;
  bool operator==(const RegItemsRegistryState&) const = default;
};

RegItemsRegistryState TakeRegItemsRegistryState() {
  return {testing_support::Snapshot(HKEY_LOCAL_MACHINE, L"Software", KEY_WOW64_32KEY),
          testing_support::Snapshot(HKEY_CURRENT_USER, L"Software", KEY_WOW64_32KEY)};
}

// A failed read returns the marker "<absent>" instead of an empty string. A missing value then
// fails EXPECT_EQ visibly, even when the expected value is empty.
std::wstring ReadRegItemsString(HKEY root, const wchar_t* key_path, const wchar_t* name) {
  base::RegistryKey key(root, key_path, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  std::wstring value;
  if (key.ReadValue(name, &value) != ERROR_SUCCESS)
    return L"<absent>";
  return value;
}

DWORD ReadDword(HKEY root, const wchar_t* key_path, const wchar_t* name) {
  base::RegistryKey key(root, key_path, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  // The value starts as a non-zero marker, so a read that leaves it untouched cannot match any
  // expected number the tests use (such as 1, 3, 4, 7, 20 or 123456).
  DWORD value = 0xDEADBEEF;
  key.ReadValueDW(name, &value);
  return value;
}

bool RegItemsHasValue(HKEY root, const wchar_t* key_path, const wchar_t* name) {
  base::RegistryKey key(root, key_path, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  // Valid() is checked first, so a key that does not exist reports no value instead of querying an
  // unopened key.
  return key.Valid() && key.HasValue(name);
}

class InstallRegistryItemsTest : public testing::Test {
 protected:
  // The test stops here if the registry override failed, before any item can write outside the
  // scratch hives.
  void SetUp() override { ASSERT_TRUE(registry_.ok()) << registry_.error(); }
  // Clears the global install details so nothing set up for this test carries into the next one.
  void TearDown() override { SetInstallDetails(nullptr); }

  // Builds the run's state the way setup's start-up does, from `switches`.
  void Initialize(const std::wstring& switches) {
    testing_support::InitializeSetupRunState(switches, &installation_state_, &installer_state_);
    // The expected UninstallString, InstallLocation and DisplayIcon are all built from the target
    // path, so an empty path would make those checks meaningless.
    ASSERT_FALSE(installer_state_.target_path().empty());
  }

  // The version is kept in the fixture member new_version_, which outlives the returned params.
  // size_kib defaults to 0 for tests that never check EstimatedSize; a test passing 123456 expects
  // EstimatedSize 123456.
  std::unique_ptr<InstallParams> MakeParams(const base::Version& new_version,
                                            uint32_t size_kib = 0) {
    new_version_ = new_version;
    return std::make_unique<InstallParams>(installer_state_, installation_state_, setup_path_,
                                           current_version_, src_path_, temp_path_, new_version_,
                                           size_kib);
  }

  // The tests use HKEY_LOCAL_MACHINE here with --system-level and HKEY_CURRENT_USER otherwise.
  HKEY root() const { return installer_state_.root_key(); }

  // setup.exe inside the installer directory of `version`.
  std::wstring SetupCopy(const char* version) const {
    return installer_state_.target_path()
        .Append(base::ASCIIToWide(version))
        .Append(L"Installer")
        .Append(L"setup.exe")
        .value();
  }

  testing_support::ScopedRegistryOverride registry_{L"InstallRegistryItemsTest"};
  InstallationState installation_state_;
  InstallerState installer_state_;
  // Setup runs from some download location; only its name lands in the entry.
  const base::FilePath setup_path_{L"C:\\Downloads\\unpacked\\setup.exe"};
  const base::Version current_version_;
  const base::FilePath src_path_{L"C:\\Temp\\source"};
  const base::FilePath temp_path_{L"C:\\Temp\\backup"};
  base::Version new_version_;
};

struct EntryCase {
  const wchar_t* switches;
  const wchar_t* arguments;  // the expected "UninstallArguments"
  bool writes_windows_entry;
};

TEST_F(InstallRegistryItemsTest, UninstallEntryCarriesTheRunsSwitchesAndRollsBack) {
  // Each expected argument string starts with a space. The Windows entry's UninstallString is the
  // quoted setup path followed directly by it, for example "\"...\\setup.exe\" --uninstall
  // --system-level". Switch order in the arguments follows AppendUninstallCommandLineFlags, not
  // the order given on the command line.
  const EntryCase kCases[] = {
      {L"", L" --uninstall", true},
      {L"--system-level", L" --uninstall --system-level", true},
      {L"--verbose-logging", L" --uninstall --verbose-logging", true},
      {L"--system-level --verbose-logging", L" --uninstall --system-level --verbose-logging", true},
      // The MSI package owns the Windows uninstall entry.
      {L"--msi", L" --uninstall --msi", false},
      {L"--msi --system-level", L" --uninstall --msi --system-level", false},
  };
  // Every case re-initializes and takes its own snapshot. The rollback at the end of the case
  // restores the hives, so the next case starts from the same state.
  for (const EntryCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "switches: " << c.switches);
    Initialize(c.switches);
    const RegItemsRegistryState before = TakeRegItemsRegistryState();
    auto params = MakeParams(base::Version("1.2.3.4"), 123456);
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddUninstallEntryWorkItems(*params, list.get());
    ASSERT_TRUE(list->Do());

    const std::wstring setup_copy = SetupCopy("1.2.3.4");
    EXPECT_EQ(setup_copy, ReadRegItemsString(root(), kRegItemsClientState, L"UninstallString"));
    EXPECT_EQ(c.arguments, ReadRegItemsString(root(), kRegItemsClientState, L"UninstallArguments"));
    EXPECT_EQ(c.writes_windows_entry,
              testing_support::KeyExists(root(), kRegItemsUninstallKey, KEY_WOW64_32KEY));
    if (c.writes_windows_entry) {
      const std::wstring target = installer_state_.target_path().value();
      EXPECT_EQ(L"\"" + setup_copy + L"\"" + c.arguments,
                ReadRegItemsString(root(), kRegItemsUninstallKey, L"UninstallString"));
      EXPECT_EQ(InstallUtil::GetProductName(),
                ReadRegItemsString(root(), kRegItemsUninstallKey, L"DisplayName"));
      EXPECT_EQ(InstallUtil::GetCompanyDisplayName(),
                ReadRegItemsString(root(), kRegItemsUninstallKey, L"Publisher"));
      EXPECT_EQ(target, ReadRegItemsString(root(), kRegItemsUninstallKey, L"InstallLocation"));
      // DisplayIcon is the executable path, a comma, then the app icon index.
      EXPECT_EQ(target + L"\\vorelund.exe," + std::to_wstring(GetAppIconIndex()),
                ReadRegItemsString(root(), kRegItemsUninstallKey, L"DisplayIcon"));
      EXPECT_EQ(123456u, ReadDword(root(), kRegItemsUninstallKey, L"EstimatedSize"));
      EXPECT_EQ(1u, ReadDword(root(), kRegItemsUninstallKey, L"NoModify"));
      EXPECT_EQ(1u, ReadDword(root(), kRegItemsUninstallKey, L"NoRepair"));
      EXPECT_EQ(L"1.2.3.4", ReadRegItemsString(root(), kRegItemsUninstallKey, L"Version"));
      EXPECT_EQ(L"1.2.3.4", ReadRegItemsString(root(), kRegItemsUninstallKey, L"DisplayVersion"));
      EXPECT_EQ(InstallUtil::GetCurrentDate(),
                ReadRegItemsString(root(), kRegItemsUninstallKey, L"InstallDate"));
      // Besides equalling the current date, InstallDate must be exactly eight characters long.
      EXPECT_EQ(8u, ReadRegItemsString(root(), kRegItemsUninstallKey, L"InstallDate").size());
      EXPECT_EQ(3u, ReadDword(root(), kRegItemsUninstallKey, L"VersionMajor"));
      EXPECT_EQ(4u, ReadDword(root(), kRegItemsUninstallKey, L"VersionMinor"));
    }
    // Nothing lands in the other level's hive.
    const HKEY other = root() == HKEY_LOCAL_MACHINE ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    EXPECT_FALSE(testing_support::KeyExists(other, kRegItemsClientState, KEY_WOW64_32KEY));

    list->Rollback();
    EXPECT_EQ(before, TakeRegItemsRegistryState());
  }
}

TEST_F(InstallRegistryItemsTest, VersionPartsOnlyForFourComponentVersions) {
  Initialize(L"");
  // Versions with three components and one component still write DisplayVersion as given, but
  // write neither VersionMajor nor VersionMinor.
  for (const char* version : {"1.2.3", "5"}) {
    SCOPED_TRACE(version);
    auto params = MakeParams(base::Version(version));
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddUninstallEntryWorkItems(*params, list.get());
    ASSERT_TRUE(list->Do());
    EXPECT_EQ(base::ASCIIToWide(version),
              ReadRegItemsString(root(), kRegItemsUninstallKey, L"DisplayVersion"));
    EXPECT_FALSE(RegItemsHasValue(root(), kRegItemsUninstallKey, L"VersionMajor"));
    EXPECT_FALSE(RegItemsHasValue(root(), kRegItemsUninstallKey, L"VersionMinor"));
    // The rollback after each version keeps the first iteration's entry from leaking into the
    // second.
    list->Rollback();
  }
}

TEST_F(InstallRegistryItemsTest, UpdateReplacesThePreviousEntryAndRollbackRestoresIt) {
  Initialize(L"");
  {
    auto params = MakeParams(base::Version("1.0.0.1"), 10);
    std::unique_ptr<WorkItemList> first(WorkItem::CreateWorkItemList());
    AddUninstallEntryWorkItems(*params, first.get());
    ASSERT_TRUE(first->Do());
  }
  const RegItemsRegistryState before = TakeRegItemsRegistryState();
  auto params = MakeParams(base::Version("2.0.0.7"), 20);
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddUninstallEntryWorkItems(*params, list.get());
  ASSERT_TRUE(list->Do());
  EXPECT_EQ(SetupCopy("2.0.0.7"),
            ReadRegItemsString(root(), kRegItemsClientState, L"UninstallString"));
  EXPECT_EQ(7u, ReadDword(root(), kRegItemsUninstallKey, L"VersionMinor"));
  EXPECT_EQ(20u, ReadDword(root(), kRegItemsUninstallKey, L"EstimatedSize"));
  list->Rollback();
  EXPECT_EQ(before, TakeRegItemsRegistryState());
}

// The match ignores ASCII case, but the result keeps the input's first two characters as written
// ("EN-US" gives "EN"). Longer tags such as "en-us-x" and the empty tag pass through unchanged.
TEST(LanguageTagForUpdateClientTest, ShortensOnlyAmericanEnglish) {
  const struct {
    const wchar_t* tag;
    const wchar_t* expected;
  } kCases[] = {
      {L"en-us", L"en"}, {L"EN-US", L"EN"},        {L"En-uS", L"En"}, {L"en-gb", L"en-gb"},
      {L"fr", L"fr"},    {L"en-us-x", L"en-us-x"}, {L"", L""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected, internal::LanguageTagForUpdateClient(c.tag)) << c.tag;
  }
}

// oopcrashes and an old pv are seeded first, to show the delete and the overwrite. lang is absent,
// so this run writes it.
TEST_F(InstallRegistryItemsTest, VersionKeyAtUserLevelKeepsAnExistingLanguage) {
  Initialize(L"");
  testing_support::WriteRaw(HKEY_CURRENT_USER, kRegItemsClientState, KEY_WOW64_32KEY, L"oopcrashes",
                            REG_DWORD, {1, 0, 0, 0});
  testing_support::WriteRaw(HKEY_CURRENT_USER, kRegItemsClientState, KEY_WOW64_32KEY, L"pv", REG_SZ,
                            testing_support::Utf16Bytes(L"1.0.0.0"));
  const RegItemsRegistryState before = TakeRegItemsRegistryState();

  auto params = MakeParams(base::Version("1.2.3.4"));
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddVersionKeyWorkItems(*params, list.get());
  ASSERT_TRUE(list->Do());
  EXPECT_EQ(InstallUtil::GetProductName(),
            ReadRegItemsString(HKEY_CURRENT_USER, kRegItemsClientState, L"name"));
  EXPECT_EQ(L"1.2.3.4", ReadRegItemsString(HKEY_CURRENT_USER, kRegItemsClientState, L"pv"));
  EXPECT_FALSE(RegItemsHasValue(HKEY_CURRENT_USER, kRegItemsClientState, L"oopcrashes"));
  // The expected language comes through the same helper from the selected tag, so the test holds
  // for any selected language.
  EXPECT_EQ(internal::LanguageTagForUpdateClient(GetSelectedLanguageTag()),
            ReadRegItemsString(HKEY_CURRENT_USER, kRegItemsClientState, L"lang"));
  // The rollback must restore the seeded oopcrashes and pv and remove the lang value it added.
  list->Rollback();
  EXPECT_EQ(before, TakeRegItemsRegistryState());

  // A language the update client already records stays.
  testing_support::WriteRaw(HKEY_CURRENT_USER, kRegItemsClientState, KEY_WOW64_32KEY, L"lang",
                            REG_SZ, testing_support::Utf16Bytes(L"de"));
  // The params from the first run are reused. This list is not rolled back, and the seeded "de"
  // must survive its Do.
  std::unique_ptr<WorkItemList> again(WorkItem::CreateWorkItemList());
  AddVersionKeyWorkItems(*params, again.get());
  ASSERT_TRUE(again->Do());
  EXPECT_EQ(L"de", ReadRegItemsString(HKEY_CURRENT_USER, kRegItemsClientState, L"lang"));
}

// At system level pv goes to the machine hive, no lang is written, and the user hive gets no
// client-state key at all.
TEST_F(InstallRegistryItemsTest, VersionKeyAtSystemLevelWritesNoLanguage) {
  Initialize(L"--system-level");
  auto params = MakeParams(base::Version("1.2.3.4"));
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddVersionKeyWorkItems(*params, list.get());
  ASSERT_TRUE(list->Do());
  EXPECT_EQ(L"1.2.3.4", ReadRegItemsString(HKEY_LOCAL_MACHINE, kRegItemsClientState, L"pv"));
  EXPECT_FALSE(RegItemsHasValue(HKEY_LOCAL_MACHINE, kRegItemsClientState, L"lang"));
  EXPECT_FALSE(
      testing_support::KeyExists(HKEY_CURRENT_USER, kRegItemsClientState, KEY_WOW64_32KEY));
}

TEST_F(InstallRegistryItemsTest, MetroKeyIsRemovedAndRestoredOnRollback) {
  Initialize(L"");
  // A subkey holding a value is seeded, so the deletion must remove the whole subtree and the
  // rollback must restore it.
  const std::wstring metro = GetRegistryPath() + L"\\Metro";
  testing_support::WriteRaw(HKEY_CURRENT_USER, metro + L"\\Sub", KEY_WOW64_32KEY, L"v", REG_SZ,
                            testing_support::Utf16Bytes(L"kept"));
  const RegItemsRegistryState before = TakeRegItemsRegistryState();

  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddMetroKeyCleanupWorkItems(list.get());
  EXPECT_EQ(2u, list->items_to_run_count());
  ASSERT_TRUE(list->Do());
  EXPECT_FALSE(testing_support::KeyExists(HKEY_CURRENT_USER, metro, KEY_WOW64_32KEY));
  EXPECT_FALSE(testing_support::KeyExists(HKEY_CURRENT_USER, metro, KEY_WOW64_64KEY));
  list->Rollback();
  EXPECT_EQ(before, TakeRegItemsRegistryState());

  // Nothing to remove is no failure.
  std::unique_ptr<WorkItemList> again(WorkItem::CreateWorkItemList());
  AddMetroKeyCleanupWorkItems(again.get());
  EXPECT_TRUE(again->Do());
}

// Only exact, case-sensitive, whole-string codes convert. A code already in the requested form, a
// lowercase or longer code, or an empty code gives an empty result.
TEST(ConvertBrandTest, DeviceCodesConvertBothWaysExactly) {
  EXPECT_EQ(L"VORM", ConvertBrandForDevice(L"VORA", true));
  EXPECT_EQ(L"VORA", ConvertBrandForDevice(L"VORM", false));
  EXPECT_EQ(L"VORP", ConvertBrandForDevice(L"VORC", true));
  // Already in the right form, another case, or unknown: no conversion.
  EXPECT_EQ(L"", ConvertBrandForDevice(L"VORM", true));
  EXPECT_EQ(L"", ConvertBrandForDevice(L"VORA", false));
  EXPECT_EQ(L"", ConvertBrandForDevice(L"vora", true));
  EXPECT_EQ(L"", ConvertBrandForDevice(L"VORAX", true));
  EXPECT_EQ(L"", ConvertBrandForDevice(L"", true));
}

// Only the first two characters change, BR to BC and back. The cases accept third characters A, H
// and E and fourth characters 1, 7 and 9. Any other length, lowercase, a fourth character 'Z' or
// an unknown prefix gives an empty result.
TEST(ConvertBrandTest, CloudPrefixesKeepTheFourthCharacter) {
  const struct {
    const wchar_t* brand;
    bool cloud_managed;
    const wchar_t* expected;
  } kCases[] = {
      {L"BRA1", true, L"BCA1"},  {L"BRH7", true, L"BCH7"}, {L"BCA1", false, L"BRA1"},
      {L"BCE9", false, L"BRE9"}, {L"BCA1", true, L""},     {L"BRA1", false, L""},
      {L"bra1", true, L""},      {L"BRA12", true, L""},    {L"BRA", true, L""},
      {L"BRHZ", true, L""},      {L"XYZ1", true, L""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected, ConvertBrandForCloudManagement(c.brand, c.cloud_managed))
        << c.brand << " cloud_managed=" << c.cloud_managed;
  }
}

// Trimming removes spaces, CR, LF and tabs only at the ends. Extra text after the marker makes the
// token valid again. The same text stored as REG_SZ is rejected on its type alone.
TEST(DmTokenTest, OnlyNonEmptyBinaryTokensOtherThanTheInvalidMarkerCount) {
  const struct {
    DWORD type;
    const char* data;
    bool valid;
  } kCases[] = {
      {REG_BINARY, "token", true},
      {REG_BINARY, "INVALID_DM_TOKEN", false},
      {REG_BINARY, " \r\nINVALID_DM_TOKEN\t\n ", false},
      {REG_BINARY, "INVALID_DM_TOKENX", true},
      {REG_BINARY, "", false},
      {REG_SZ, "token", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.valid, internal::IsDmTokenValid(c.type, c.data)) << c.data;
  }
}

class EnterpriseTokenItemsTest : public InstallRegistryItemsTest {
 protected:
  void SetBrand(const wchar_t* brand) {
    // The brand always goes to the user hive, matching the user-level Initialize(L"") in the only
    // test that uses this helper.
    testing_support::WriteRaw(HKEY_CURRENT_USER, kRegItemsClientState, KEY_WOW64_32KEY, L"brand",
                              REG_SZ, testing_support::Utf16Bytes(brand));
  }
  void SetDmToken(const std::string& token) {
    const RegistryValueLocation location = GetDmTokenLocation(false);
    // The token is written to the machine hive as REG_BINARY, so only its content decides whether
    // IsDmTokenValid accepts it.
    testing_support::WriteRaw(HKEY_LOCAL_MACHINE, location.first, KEY_WOW64_32KEY,
                              location.second.c_str(), REG_BINARY,
                              std::vector<uint8_t>(token.begin(), token.end()));
  }
  // Runs the builder's items; returns how many it appended.
  size_t Run() {
    // The list is destroyed without a rollback, so each Run's writes stay in place for the next
    // step of the test. The count is read before Do, so it reports the appended items even when Do
    // fails.
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddEnterpriseTokenWorkItems(installer_state_, list.get());
    const size_t count = list->items_to_run_count();
    EXPECT_TRUE(list->Do());
    return count;
  }
};

TEST_F(EnterpriseTokenItemsTest, BrandFollowsCloudManagement) {
  Initialize(L"");
  // Without any brand there is nothing to convert.
  EXPECT_EQ(0u, Run());

  // A cloud-managed code on a machine without a token goes back to the unmanaged code.
  SetBrand(L"BCB4");
  // BCB4 with no token present converts to the unmanaged code BRB4 in one item.
  EXPECT_EQ(1u, Run());
  EXPECT_EQ(L"BRB4", ReadRegItemsString(HKEY_CURRENT_USER, kRegItemsClientState, L"brand"));
  // Now in the right form: no item, the value stays.
  EXPECT_EQ(0u, Run());
  EXPECT_EQ(L"BRB4", ReadRegItemsString(HKEY_CURRENT_USER, kRegItemsClientState, L"brand"));

  // The invalid-token marker does not make the machine cloud-managed.
  SetDmToken("  INVALID_DM_TOKEN\r\n");
  // The trimmed marker counts as no token. BRB4 is already the unmanaged form, so no item is
  // appended.
  EXPECT_EQ(0u, Run());
  // A real token (longer than the first read buffer) does.
  SetDmToken(std::string(700, 'k'));
  // With a valid token, BRB4 converts back to the cloud-managed BCB4.
  EXPECT_EQ(1u, Run());
  EXPECT_EQ(L"BCB4", ReadRegItemsString(HKEY_CURRENT_USER, kRegItemsClientState, L"brand"));

  // A brand of no table is left alone.
  SetBrand(L"ZZZZ");
  // ZZZZ matches neither conversion, so even with a token present nothing is appended.
  EXPECT_EQ(0u, Run());
  EXPECT_EQ(L"ZZZZ", ReadRegItemsString(HKEY_CURRENT_USER, kRegItemsClientState, L"brand"));
}

}  // namespace
}  // namespace installer
