/*
 * Tests the integration builders against a private registry override. Each test initialises setup
 * state from a switch string, builds a list, runs it and reads the values back. Most tests then
 * roll back and compare snapshots of both Software keys taken before and after, which checks that
 * every change is undone, including values seeded beforehand. The notification fixture also
 * manages COM on the thread and tears it down by hand to provoke probe failures. Install details
 * set by Initialize are cleared in TearDown and at the end of each loop iteration.
 */
#include "installer/setup/install_integration_items.h"

#include <windows.h>
#include <objbase.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"
#include "testing/scratch_registry_key.h"
#include "testing/setup_run_state.h"

namespace installer {
namespace {

// The on-os-upgrade command key. The same path is read under HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE depending on the level.
constexpr wchar_t kOsUpgradeCommandKey[] = L"Software\\Vorelund\\Commands\\on-os-upgrade";

// Both snapshots are compared as a whole with defaulted equality, so any difference anywhere under
// either Software key fails a rollback check.
struct IntegrationRegistryState {
  testing_support::RegistrySnapshot machine;
  testing_support::RegistrySnapshot user;
  bool operator==(const IntegrationRegistryState&) const = default;
};

IntegrationRegistryState TakeIntegrationRegistryState() {
  return {testing_support::Snapshot(HKEY_LOCAL_MACHINE, L"Software", 0),
          testing_support::Snapshot(HKEY_CURRENT_USER, L"Software", 0)};
}

// A missing key or value reads as the marker <absent>, so a failed expectation shows a readable
// difference.
std::wstring ReadIntegrationString(HKEY root, const std::wstring& key_path, const wchar_t* name) {
  base::RegistryKey key(root, key_path.c_str(), KEY_QUERY_VALUE);
  std::wstring value;
  if (key.ReadValue(name, &value) != ERROR_SUCCESS)
    return L"<absent>";
  return value;
}

bool IntegrationHasValue(HKEY root, const std::wstring& key_path, const wchar_t* name) {
  base::RegistryKey key(root, key_path.c_str(), KEY_QUERY_VALUE);
  return key.Valid() && key.HasValue(name);
}

bool IntegrationKeyExists(HKEY root, const std::wstring& key_path) {
  return base::RegistryKey(root, key_path.c_str(), KEY_QUERY_VALUE).Valid();
}

// Writes something the items must replace (and a rollback must bring back).
void Seed(HKEY root, const std::wstring& key_path, const wchar_t* name, const std::wstring& value) {
  base::RegistryKey key;
  // Key creation also makes the key exist before the snapshot, so rollback must bring back the key
  // as well as the value.
  ASSERT_EQ(key.Create(root, key_path.c_str(), KEY_SET_VALUE), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteValue(name, value.c_str()), ERROR_SUCCESS);
}

class InstallIntegrationItemsTest : public testing::Test {
 protected:
  // Fails early if the registry override could not be set up, before anything writes.
  void SetUp() override { ASSERT_TRUE(registry_.ok()) << registry_.error(); }
  // Clears the install details Initialize set, so the next test starts without them.
  void TearDown() override { SetInstallDetails(nullptr); }

  // The switch string decides level and operation: empty for user level, or --system-level, or
  // --uninstall.
  void Initialize(const std::wstring& switches) {
    testing_support::InitializeSetupRunState(switches, &installation_state_, &installer_state_);
    ASSERT_FALSE(installer_state_.target_path().empty());
  }

  std::wstring InstallerDir() const {
    return installer_state_.GetInstallerDirectory(new_version_).value();
  }

  // Runs `list`, then rolls it back and checks the registry is exactly as before.
  void RunAndExpectRollbackRestores(WorkItemList* list, const IntegrationRegistryState& before) {
    ASSERT_TRUE(list->Do());
    // after_do_ keeps the state after the run, since the rollback on the next line changes the
    // registry.
    after_do_ = TakeIntegrationRegistryState();
    list->Rollback();
    EXPECT_TRUE(TakeIntegrationRegistryState() == before);
  }

  testing_support::ScopedRegistryOverride registry_{L"InstallIntegrationItemsTest"};
  InstallationState installation_state_;
  InstallerState installer_state_;
  // A fixed version lets the expected command lines name its installer directory.
  const base::Version new_version_{"4.5.6.7"};
  IntegrationRegistryState after_do_;
};

TEST_F(InstallIntegrationItemsTest, ActiveSetupComponentNamesTheStubAndRollsBack) {
  Initialize(L"--system-level");
  const std::wstring as_path = GetActiveSetupPath();
  // A stale StubPath that the run must overwrite and the rollback must restore.
  Seed(HKEY_LOCAL_MACHINE, as_path, L"StubPath", L"stale");
  const IntegrationRegistryState before = TakeIntegrationRegistryState();

  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddActiveSetupWorkItems(installer_state_, new_version_, list.get());
  ASSERT_TRUE(list->Do());

  const std::wstring product = InstallUtil::GetProductName();
  EXPECT_EQ(ReadIntegrationString(HKEY_LOCAL_MACHINE, as_path, L""), product);
  EXPECT_EQ(ReadIntegrationString(HKEY_LOCAL_MACHINE, as_path, L"Localized Name"), product);
  // The expected stub is the quoted copy in the installer directory followed by the three switches
  // the builder adds, in that order.
  EXPECT_EQ(ReadIntegrationString(HKEY_LOCAL_MACHINE, as_path, L"StubPath"),
            L"\"" + InstallerDir() +
                L"\\brlstp.exe\" --configure-user-settings --system-level --verbose-logging");
  base::RegistryKey key(HKEY_LOCAL_MACHINE, as_path.c_str(), KEY_QUERY_VALUE);
  DWORD installed = 0;
  EXPECT_EQ(key.ReadValueDW(L"IsInstalled", &installed), ERROR_SUCCESS);
  EXPECT_EQ(installed, 1u);
  // The version item normalised the (absent) version to the current major.
  EXPECT_EQ(ReadIntegrationString(HKEY_LOCAL_MACHINE, as_path, L"Version").substr(0, 3), L"43,");
  key.Close();

  list->Rollback();
  EXPECT_TRUE(TakeIntegrationRegistryState() == before);
}

TEST_F(InstallIntegrationItemsTest, UserLevelHasNoActiveSetupComponent) {
  Initialize(L"");
  testing_support::ScopedLogCapture log;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddActiveSetupWorkItems(installer_state_, new_version_, list.get());
  // At user level the builder returns before appending anything.
  EXPECT_EQ(list->items_to_run_count(), 0u);
}

struct OsUpgradeCase {
  const wchar_t* switches;
  HKEY root;
  const wchar_t* expected_switches;
};

TEST_F(InstallIntegrationItemsTest, OsUpgradeCommandRerunsTheInstalledSetupCopy) {
  // The expected switch strings differ only by --system-level, which a system run adds. Verbose
  // logging is always present, and %1 stays literal.
  const OsUpgradeCase kCases[] = {
      {L"", HKEY_CURRENT_USER, L" --on-os-upgrade --verbose-logging --os-upgrade-versions=%1"},
      {L"--system-level", HKEY_LOCAL_MACHINE,
       L" --on-os-upgrade --system-level --verbose-logging --os-upgrade-versions=%1"},
  };
  for (const OsUpgradeCase& c : kCases) {
    SCOPED_TRACE(c.switches);
    Initialize(c.switches);
    const IntegrationRegistryState before = TakeIntegrationRegistryState();
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    // Only the name of the running setup survives; the command points into the install.
    AddOsUpgradeWorkItems(installer_state_, base::FilePath(L"C:\\Downloads\\x\\brelto_setup.exe"),
                          new_version_, list.get());
    ASSERT_TRUE(list->Do());
    EXPECT_EQ(ReadIntegrationString(c.root, kOsUpgradeCommandKey, L"CommandLine"),
              L"\"" + InstallerDir() + L"\\brelto_setup.exe\"" + c.expected_switches);
    base::RegistryKey key(c.root, kOsUpgradeCommandKey, KEY_QUERY_VALUE);
    DWORD auto_run = 0;
    EXPECT_EQ(key.ReadValueDW(L"AutoRunOnOSUpgrade", &auto_run), ERROR_SUCCESS);
    EXPECT_EQ(auto_run, 1u);
    // Only auto-run is set on this command, so these flags must be absent.
    for (const wchar_t* cleared : {L"SendsPings", L"WebAccessible", L"RunAsUser"})
      EXPECT_FALSE(key.HasValue(cleared)) << cleared;
    key.Close();
    list->Rollback();
    EXPECT_TRUE(TakeIntegrationRegistryState() == before);
    // Details are cleared before the next case reinitialises with other switches.
    SetInstallDetails(nullptr);
  }
}

TEST_F(InstallIntegrationItemsTest, UninstallRemovesTheOsUpgradeCommand) {
  // A user-level uninstall, so the seeded command under HKEY_CURRENT_USER must be deleted by Do
  // and restored by rollback.
  Initialize(L"--uninstall");
  Seed(HKEY_CURRENT_USER, kOsUpgradeCommandKey, L"CommandLine", L"\"x.exe\" --on-os-upgrade");
  const IntegrationRegistryState before = TakeIntegrationRegistryState();
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddOsUpgradeWorkItems(installer_state_, base::FilePath(L"C:\\x\\setup.exe"), new_version_,
                        list.get());
  ASSERT_TRUE(list->Do());
  EXPECT_FALSE(IntegrationKeyExists(HKEY_CURRENT_USER, kOsUpgradeCommandKey));
  list->Rollback();
  EXPECT_TRUE(TakeIntegrationRegistryState() == before);
}

class NotificationHelperItemsTest : public InstallIntegrationItemsTest {
 protected:
  void SetUp() override {
    InstallIntegrationItemsTest::SetUp();
    // com_ok_ records whether initialisation succeeded, so TearDown uninitialises only what was
    // initialised. Tests that tear COM down early clear it.
    com_ok_ = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  }
  void TearDown() override {
    if (com_ok_)
      ::CoUninitialize();
    InstallIntegrationItemsTest::TearDown();
  }
  bool com_ok_ = false;
};

TEST_F(NotificationHelperItemsTest, ReplacesTheLocalServerRegistrationAndRollsBack) {
  for (const wchar_t* switches : {L"", L"--system-level"}) {
    SCOPED_TRACE(switches);
    Initialize(switches);
    const HKEY root = installer_state_.root_key();
    const std::wstring toast_key = GetToastActivatorRegistryPath();
    // An older registration with a value the new one does not have.
    Seed(root, toast_key + L"\\LocalServer32", L"", L"\"C:\\old\\notification_helper.exe\"");
    // Leftover must vanish after Do because the whole toast key is deleted first, not just
    // overwritten.
    Seed(root, toast_key, L"Leftover", L"1");
    const IntegrationRegistryState before = TakeIntegrationRegistryState();

    const base::FilePath helper(
        L"C:\\Program Files\\Vorelund\\Brelto\\Application\\4.5.6.7"
        L"\\notification_helper.exe");
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddNotificationHelperWorkItems(root, helper, list.get());
    ASSERT_TRUE(list->Do());
    EXPECT_EQ(ReadIntegrationString(root, toast_key + L"\\LocalServer32", L""),
              L"\"" + helper.value() + L"\"");
    EXPECT_EQ(ReadIntegrationString(root, toast_key + L"\\LocalServer32", L"ServerExecutable"),
              helper.value());
    EXPECT_FALSE(IntegrationHasValue(root, toast_key, L"Leftover"));
    list->Rollback();
    EXPECT_TRUE(TakeIntegrationRegistryState() == before);
    SetInstallDetails(nullptr);
  }
}

// Shows that the probe item is best-effort: the probe fails, yet Do succeeds and the registration
// is written.
TEST_F(NotificationHelperItemsTest, SurprisingProbeResultDoesNotFailTheList) {
  Initialize(L"");
  // Without COM on the thread the probe cannot see "not registered": it logs and the
  // registration still goes in.
  ASSERT_TRUE(com_ok_);
  ::CoUninitialize();
  // Clearing the flag keeps TearDown from uninitialising COM a second time.
  com_ok_ = false;
  const base::FilePath helper(L"C:\\Brelto\\4.5.6.7\\notification_helper.exe");
  testing_support::ScopedLogCapture log;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddNotificationHelperWorkItems(HKEY_CURRENT_USER, helper, list.get());
  EXPECT_TRUE(list->Do());
  EXPECT_TRUE(
      log.Contains(base::LOGGING_ERROR, "Unexpected result creating NotificationActivator"));
  EXPECT_EQ(
      ReadIntegrationString(HKEY_CURRENT_USER, GetToastActivatorRegistryPath() + L"\\LocalServer32",
                            L"ServerExecutable"),
      helper.value());
}

TEST_F(NotificationHelperItemsTest, EmptyHelperPathAppendsNothing) {
  Initialize(L"");
  testing_support::ScopedLogCapture log;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddNotificationHelperWorkItems(HKEY_CURRENT_USER, base::FilePath(), list.get());
  EXPECT_EQ(list->items_to_run_count(), 0u);
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "The path to notification_helper.exe is invalid."));
}

TEST_F(NotificationHelperItemsTest, ProbeReportsWhetherTheClassIsUnregistered) {
  ASSERT_TRUE(com_ok_);
  // A class id nobody registers.
  const CLSID kUnregistered = {
      0x6b1f0e2a, 0x4c1d, 0x4e55, {0x9a, 0x01, 0x3c, 0x7d, 0x21, 0x5e, 0x88, 0x41}};
  {
    testing_support::ScopedLogCapture log;
    EXPECT_TRUE(ProbeNotificationActivator(kUnregistered));
    EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, "Unexpected result"));
  }
  // Without COM on the thread the creation fails differently: logged, not "unregistered".
  ::CoUninitialize();
  com_ok_ = false;
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(ProbeNotificationActivator(kUnregistered));
  // Failure HRESULTs have their high bit set, so their hex form starts with 8. The check relies
  // only on that prefix.
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                           "Unexpected result creating NotificationActivator; hr=0x8"));
}

TEST_F(InstallIntegrationItemsTest, FirewallRollbackOnlyUndoesAFirstInstall) {
  Initialize(L"");
  struct Case {
    const char* current;  // empty: nothing installed before
    bool rollback_enabled;
  };
  // An empty string gives an invalid Version, as on a first install, which enables rollback. A
  // prior version disables it.
  const Case kCases[] = {{"", true}, {"4.5.6.6", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.current);
    const base::Version current = *c.current ? base::Version(c.current) : base::Version();
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    WorkItem* item = AddFirewallRulesWorkItem(installer_state_, current, list.get());
    ASSERT_EQ(list->items_to_run_count(), 1u);
    EXPECT_EQ(item->rollback_enabled(), c.rollback_enabled);
    // Whatever the firewall does, the install goes on.
    testing_support::ScopedLogCapture log;
    // Do must succeed whatever the firewall does, since the add callback always returns true.
    EXPECT_TRUE(list->Do());
    list->Rollback();
  }
}

TEST_F(InstallIntegrationItemsTest, FirewallCallbacksNeverFailTheInstall) {
  Initialize(L"");
  const base::FilePath browser_exe = installer_state_.target_path().Append(L"vorelund.exe");
  // The callbacks do not look at the item that runs them.
  std::unique_ptr<CallbackWorkItem> item(
      WorkItem::CreateCallbackWorkItem(base::BindOnce([](const CallbackWorkItem&) { return true; }),
                                       base::BindOnce([](const CallbackWorkItem&) {})));
  // Without COM on the thread no manager can be made: both callbacks log and go on.
  testing_support::ScopedLogCapture log;
  EXPECT_TRUE(AddFirewallRulesCallback(browser_exe, *item));
  RemoveFirewallRulesCallback(browser_exe, *item);
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                           "Failed creating a FirewallManager. Continuing with install."));
  EXPECT_TRUE(
      log.Contains(base::LOGGING_ERROR, "Failed creating a FirewallManager. Continuing rollback."));
}

TEST_F(InstallIntegrationItemsTest, ElevationServiceItemIsMandatory) {
  Initialize(L"--system-level");
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  WorkItem* item = AddElevationServiceWorkItem(installer_state_, new_version_, list.get());
  // A null result would mean the service path was empty and nothing was appended.
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(list->items_to_run_count(), 1u);
  EXPECT_FALSE(item->best_effort());
}

}  // namespace
}  // namespace installer
