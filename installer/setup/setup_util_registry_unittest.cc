// Tests of the registry helpers of setup_util.h, on scratch keys that stand in for the
// machine and user hives.

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/logging.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/setup/setup_util.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

// Product key under HKEY_CURRENT_USER that each partial-deletion test builds in SetUp and then
// deletes from.
constexpr wchar_t kKey[] = L"Software\\Vorelund\\Product";

// True when the key opens for reading under HKEY_CURRENT_USER; this is how tests tell deleted keys
// from kept ones.
bool KeyExists(const std::wstring& path) {
  base::RegistryKey key;
  return key.Open(HKEY_CURRENT_USER, path.c_str(), KEY_READ) == ERROR_SUCCESS;
}

// Creates the key path and writes one value named data, so a kept subtree can be shown to still
// hold its contents.
void MakeKey(const std::wstring& path) {
  base::RegistryKey key(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS);
  // A fatal assertion in a void helper returns only from the helper, and the calling test
  // continues.
  ASSERT_TRUE(key.Valid()) << base::FilePath(path);
  ASSERT_EQ(key.WriteValue(L"data", L"x"), ERROR_SUCCESS);
}

// Lists immediate subkey names in enumeration order using a fixed 256-character buffer. It stops
// at the first failure, so a missing key yields an empty list.
std::vector<std::wstring> SubkeysOf(const std::wstring& path) {
  std::vector<std::wstring> names;
  base::RegistryKey key;
  if (key.Open(HKEY_CURRENT_USER, path.c_str(), KEY_READ) != ERROR_SUCCESS)
    return names;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD length = 256;
    if (::RegEnumKeyExW(key.Handle(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    names.emplace_back(name, length);
  }
  return names;
}

// Counts the values held directly in the key. A missing key or a count error reads as 0, so a
// result of 0 does not prove the key exists.
DWORD ValueCount(const std::wstring& path) {
  base::RegistryKey key;
  if (key.Open(HKEY_CURRENT_USER, path.c_str(), KEY_READ) != ERROR_SUCCESS)
    return 0;
  base::RegistryKey::ValueCount count = key.GetValueCount();
  return count.is_error ? 0 : count.number;
}

class DeleteRegistryKeyPartialTest : public testing::Test {
 protected:
  void SetUp() override {
    // Stops the test when the registry override reports a failure, before any key is written.
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    base::RegistryKey key(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
    ASSERT_TRUE(key.Valid());
    // Four values, including the default with the empty name; a partial deletion must remove all
    // of them.
    for (const wchar_t* value : {L"pv", L"name", L"UninstallString", L""})
      ASSERT_EQ(key.WriteValue(value, L"text"), ERROR_SUCCESS);
    // Enough subkeys that deletions reorder the enumeration in the middle of a pass.
    for (int i = 0; i < 12; ++i)
      MakeKey(std::wstring(kKey) + L"\\Sub" + std::to_wstring(i));
    // Upper-case COMMANDS with a nested subtree checks the case-insensitive match and that a
    // preserved subkey keeps its depth.
    MakeKey(std::wstring(kKey) + L"\\COMMANDS\\cmd\\deep");
    MakeKey(std::wstring(kKey) + L"\\Extensions\\one");
  }

  // This member is constructed before SetUp runs, so every key the fixture writes goes under its
  // override.
  testing_support::ScopedRegistryOverride registry_{L"DeleteRegistryKeyPartial"};
};

// No log line may be captured, because a missing key returns without logging; the unrelated kKey
// must be untouched.
TEST_F(DeleteRegistryKeyPartialTest, MissingKeyIsLeftAloneSilently) {
  testing_support::ScopedLogCapture log;
  DeleteRegistryKeyPartial(HKEY_CURRENT_USER, L"Software\\Vorelund\\Missing", {L"Commands"});
  EXPECT_TRUE(log.captured().empty());
  EXPECT_TRUE(KeyExists(kKey));
}

// With an empty preserve list every subkey goes and the key itself is deleted, while its parent
// stays.
TEST_F(DeleteRegistryKeyPartialTest, NothingToPreserveDeletesTheKey) {
  DeleteRegistryKeyPartial(HKEY_CURRENT_USER, kKey, {});
  EXPECT_FALSE(KeyExists(kKey));
  EXPECT_TRUE(KeyExists(L"Software\\Vorelund"));
}

// NotThere matches nothing and does no harm. Commands matches COMMANDS, whose deep subkey keeps
// its one data value, while kKey loses all four of its values.
TEST_F(DeleteRegistryKeyPartialTest, PreservedSubkeysStayWithTheirContentsAndValuesGo) {
  DeleteRegistryKeyPartial(HKEY_CURRENT_USER, kKey, {L"Commands", L"NotThere"});
  EXPECT_EQ(SubkeysOf(kKey), std::vector<std::wstring>{L"COMMANDS"});
  EXPECT_TRUE(KeyExists(std::wstring(kKey) + L"\\COMMANDS\\cmd\\deep"));
  EXPECT_EQ(ValueCount(std::wstring(kKey) + L"\\COMMANDS\\cmd\\deep"), 1u);
  EXPECT_EQ(ValueCount(kKey), 0u);
}

// Lower-case names match COMMANDS, Extensions and Sub7, which keep their own spelling. Sorting
// takes enumeration order out of the comparison.
TEST_F(DeleteRegistryKeyPartialTest, SeveralPreservedNamesMatchIgnoringAsciiCase) {
  DeleteRegistryKeyPartial(HKEY_CURRENT_USER, kKey, {L"extensions", L"commands", L"sub7"});
  std::vector<std::wstring> left = SubkeysOf(kKey);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::wstring>{L"COMMANDS", L"Extensions", L"Sub7"}));
  EXPECT_EQ(ValueCount(kKey), 0u);
}

// A subkey whose security allows no one to open it for deletion.
bool MakeUndeletable(const std::wstring& path) {
  // Opens or creates the given key and then creates a child named locked, which gets an empty
  // DACL.
  base::RegistryKey key(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS);
  if (!key.Valid())
    return false;
  HKEY child = nullptr;
  if (::RegCreateKeyExW(key.Handle(), L"locked", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child,
                        nullptr) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR descriptor;
  // An ACL initialized to just its own size has room for no entries. An empty DACL grants no
  // access, unlike a null DACL.
  ACL empty_dacl;
  bool ok = ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            ::InitializeAcl(&empty_dacl, sizeof(empty_dacl), ACL_REVISION) &&
            ::SetSecurityDescriptorDacl(&descriptor, TRUE, &empty_dacl, FALSE) &&
            ::RegSetKeySecurity(child, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
  ::RegCloseKey(child);
  return ok;
}

// Gives the locked subkey back a security that lets the scratch keys be cleaned up; its
// owner may always rewrite its access list.
void MakeDeletable(const std::wstring& path) {
  HKEY locked = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, (path + L"\\locked").c_str(), 0, WRITE_DAC, &locked) !=
      ERROR_SUCCESS)
    return;
  SECURITY_DESCRIPTOR descriptor;
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);  // no list: full access
  ::RegSetKeySecurity(locked, DACL_SECURITY_INFORMATION, &descriptor);
  ::RegCloseKey(locked);
}

// Sub3 cannot be deleted because its locked child cannot be, so kKey stays with Sub3 alone and no
// values.
TEST_F(DeleteRegistryKeyPartialTest, UndeletableSubkeyKeepsTheKeyAndTheValuesGo) {
  const std::wstring blocked = std::wstring(kKey) + L"\\Sub3";
  ASSERT_TRUE(MakeUndeletable(blocked));
  // If the locked child can still be deleted, access control is not enforced here and the
  // expectations cannot hold, so the test is skipped.
  if (base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, (blocked + L"\\locked").c_str(), 0) ==
      ERROR_SUCCESS) {
    GTEST_SKIP() << "key security is not enforced here";
  }
  testing_support::ScopedLogCapture log;
  DeleteRegistryKeyPartial(HKEY_CURRENT_USER, kKey, {});
  EXPECT_EQ(SubkeysOf(kKey), std::vector<std::wstring>{L"Sub3"});
  EXPECT_EQ(ValueCount(kKey), 0u);
  // Counts the failure lines logged for Sub3. Exactly one shows that later passes skip it through
  // to_skip instead of retrying it.
  int reports = 0;
  for (const auto& line : log.captured()) {
    if (line.text.find("Failed to delete subkey Sub3 under path") != std::string::npos)
      ++reports;
  }
  EXPECT_EQ(reports, 1);  // skipped, not retried, in later passes

  // Opens up the locked child's access so the whole tree can be deleted afterwards.
  MakeDeletable(blocked);
  EXPECT_EQ(base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, kKey, 0), ERROR_SUCCESS);
}

// --- Event-log provider ---------------------------------------------------------------------

class EventLogProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    // Primary mode at system level; the event-log path reads the mode through the global install
    // details.
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    details->set_system_level(true);
    SetInstallDetails(std::move(details));
  }
  // Clears the global details so later tests start without them.
  void TearDown() override { SetInstallDetails(nullptr); }

  testing_support::ScopedRegistryOverride registry_{L"EventLogProvider"};
};

TEST_F(EventLogProviderTest, RegistersTheProviderDllOfTheVersion) {
  const std::wstring key_path = GetEventLogProviderRegistryPath();
  // The primary mode appends an empty suffix, so the path ends at the product name.
  EXPECT_EQ(key_path, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vorelund");

  RegisterEventLogProvider(base::FilePath(L"C:\\Program Files\\Vorelund\\Application"),
                           base::Version("120.0.1.2"));
  base::RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, key_path.c_str(), KEY_READ), ERROR_SUCCESS);
  DWORD number = 0;
  EXPECT_EQ(key.ReadValueDW(L"CategoryCount", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(key.ReadValueDW(L"TypesSupported", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 7u);
  for (const wchar_t* name :
       {L"CategoryMessageFile", L"EventMessageFile", L"ParameterMessageFile"}) {
    std::wstring text;
    EXPECT_EQ(key.ReadValue(name, &text), ERROR_SUCCESS);
    EXPECT_EQ(text, L"C:\\Program Files\\Vorelund\\Application\\120.0.1.2\\eventlog_provider.dll");
  }

  // Deregistering removes the key, so it no longer opens.
  DeRegisterEventLogProvider();
  EXPECT_NE(key.Open(HKEY_LOCAL_MACHINE, key_path.c_str(), KEY_READ), ERROR_SUCCESS);
}

// A second registration replaces the first one's DLL path instead of failing on the existing key.
TEST_F(EventLogProviderTest, RegistrationOverwritesAnOlderVersion) {
  const std::wstring key_path = GetEventLogProviderRegistryPath();
  RegisterEventLogProvider(base::FilePath(L"C:\\B"), base::Version("1.0.0.0"));
  RegisterEventLogProvider(base::FilePath(L"C:\\B"), base::Version("2.0.0.0"));
  base::RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, key_path.c_str(), KEY_READ), ERROR_SUCCESS);
  std::wstring text;
  EXPECT_EQ(key.ReadValue(L"EventMessageFile", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"C:\\B\\2.0.0.0\\eventlog_provider.dll");
}

// --- Retired keys ---------------------------------------------------------------------------

class RemoveLegacyRegistryKeysTest : public EventLogProviderTest {
 protected:
  // The primary mode's retired class key, which the function must delete.
  const std::wstring delegate_key_ =
      std::wstring(L"Software\\Classes\\CLSID\\") +
      kInstallModes[PRIMARY_INSTALL_INDEX].legacy_command_execute_clsid;
  // A different class key that must survive, showing that only the mode's own class is removed.
  const std::wstring other_class_key_ =
      L"Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}";
  const std::wstring binaries_key_ = L"Software\\Tamsolin Binaries";

  // Each key gets a LocalServer32 subkey, so a deletion must take the whole subtree.
  void MakeLegacyKeys() {
    for (const std::wstring* path : {&delegate_key_, &other_class_key_, &binaries_key_})
      MakeKey(*path + L"\\LocalServer32");
  }
};

TEST_F(RemoveLegacyRegistryKeysTest, SuccessfulRunsDeleteTheRetiredKeysOnly) {
  // Statuses that the test expects to map to exit code 0. The keys are recreated on each iteration
  // because the previous one deleted them.
  for (int32_t status : {0, 1, 2, 30, 58, 59}) {
    MakeLegacyKeys();
    // HKEY_CURRENT_USER is the root, that is, the run's level.
    RemoveLegacyRegistryKeys(HKEY_CURRENT_USER, static_cast<InstallStatus>(status));
    EXPECT_FALSE(KeyExists(delegate_key_)) << status;
    EXPECT_FALSE(KeyExists(binaries_key_)) << status;
    EXPECT_TRUE(KeyExists(other_class_key_)) << status;
  }
}

// The keys are made once. None of these statuses may delete them, so they must still exist after
// every call.
TEST_F(RemoveLegacyRegistryKeysTest, FailedRunsDeleteNothing) {
  MakeLegacyKeys();
  for (int32_t status : {3, 4, 7, 31, 60}) {
    RemoveLegacyRegistryKeys(HKEY_CURRENT_USER, static_cast<InstallStatus>(status));
    EXPECT_TRUE(KeyExists(delegate_key_)) << status;
    EXPECT_TRUE(KeyExists(binaries_key_)) << status;
  }
}

// --- Downgrade record ----------------------------------------------------------------------

class DowngradeVersionItemTest : public testing::Test {
 protected:
  // User-level primary mode; the client-state key path is derived from these details.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    details->set_system_level(false);
    SetInstallDetails(std::move(details));
  }
  void TearDown() override { SetInstallDetails(nullptr); }

  // Writes the record or, when given null, deletes it, so each case starts from its own state.
  void SetRecord(const wchar_t* version) {
    base::RegistryKey key(HKEY_CURRENT_USER, GetClientStateKeyPath().c_str(),
                          KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    ASSERT_TRUE(key.Valid());
    if (version)
      ASSERT_EQ(key.WriteValue(L"DowngradeVersion", version), ERROR_SUCCESS);
    else
      key.DeleteValue(L"DowngradeVersion");
  }
  // Reads the record from the 32-bit view. It returns none when the key or the value is missing.
  std::wstring Record() {
    base::RegistryKey key;
    std::wstring value;
    if (key.Open(HKEY_CURRENT_USER, GetClientStateKeyPath().c_str(),
                 KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS ||
        key.ReadValue(L"DowngradeVersion", &value) != ERROR_SUCCESS) {
      return L"none";
    }
    return value;
  }

  testing_support::ScopedRegistryOverride registry_{L"DowngradeVersionItem"};
};

TEST_F(DowngradeVersionItemTest, RecordFollowsDowngradesAndUpdates) {
  struct Case {
    const char* installed;  // "" for no install
    const char* installing;
    const wchar_t* record_before;  // null for none
    size_t items;
    const wchar_t* record_after;
  };
  // Each row gives the installed version (empty makes an invalid version), the installing version,
  // the record before, the expected item count and the record after.
  const Case kCases[] = {
      {"11.0", "10.0", nullptr, 1, L"11.0"},  // first downgrade records what it left
      {"10.0", "9.0", L"11.0", 0, L"11.0"},   // a further downgrade keeps the record
      {"9.0", "11.0", L"11.0", 1, L"none"},   // back at the recorded version
      {"9.0", "12.0", L"11.0", 1, L"none"},   // past it
      {"9.0", "10.5", L"11.0", 0, L"11.0"},   // still below it
      {"", "10.0", L"11.0", 1, L"none"},      // first install
      {"", "10.0", nullptr, 1, L"none"},
      {"10.0", "10.0", nullptr, 1, L"none"},           // repair
      {"10.0", "11.0", L"not a version", 1, L"none"},  // an unreadable record counts as none
  };
  // The cases run in order on the same key, but SetRecord resets the record before each one.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.installed) + " -> " + c.installing);
    SetRecord(c.record_before);
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddUpdateDowngradeVersionItem(HKEY_CURRENT_USER, base::Version(c.installed),
                                  base::Version(c.installing), list.get());
    // The item count is checked before Do: 0 means nothing was appended, and 1 means a set or a
    // delete was.
    EXPECT_EQ(list->items_to_run_count(), c.items);
    // Do applies the appended item, so Record then shows its effect.
    ASSERT_TRUE(list->Do());
    EXPECT_EQ(Record(), c.record_after);
  }
}

}  // namespace
}  // namespace installer
