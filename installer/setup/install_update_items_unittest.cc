#include "installer/setup/install_update_items.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/setup/install_params.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/installation_state.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/recorded_install.h"
#include "testing/scoped_product_services_lock.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scratch_registry_key.h"
#include "testing/setup_run_state.h"

namespace installer {
namespace {

// The tests read the code's client-state and state keys at this path in the scratch hives, so
// every check after a run depends on it.
constexpr wchar_t kUpdateClientState[] = L"Software\\Vorelund";
constexpr wchar_t kUpdateCommands[] = L"Software\\Vorelund\\Commands";
// Accessed without the 32-bit flag, matching the view flag 0 that the helper items use.
constexpr wchar_t kWerKey[] =
    L"Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules";
constexpr wchar_t kUpdateUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vorelund Vorelund";

// Covers both hives' Software trees in the 32-bit view; the defaulted == lets one comparison prove
// a rollback restored everything.
struct UpdateRegistryState {
  testing_support::RegistrySnapshot machine;
  testing_support::RegistrySnapshot user;
  bool operator==(const UpdateRegistryState&) const = default;
};

UpdateRegistryState TakeUpdateRegistryState() {
  return {testing_support::Snapshot(HKEY_LOCAL_MACHINE, L"Software", KEY_WOW64_32KEY),
          testing_support::Snapshot(HKEY_CURRENT_USER, L"Software", KEY_WOW64_32KEY)};
}

// Returns the sentinel "<absent>" for a missing value, so a test can tell it apart from an empty
// string, as the empty-channel case needs.
std::wstring ReadUpdateString(HKEY root, const std::wstring& key_path, const wchar_t* name) {
  base::RegistryKey key(root, key_path.c_str(), KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  std::wstring value;
  if (key.ReadValue(name, &value) != ERROR_SUCCESS)
    return L"<absent>";
  return value;
}

bool UpdateKeyExists(HKEY root, const std::wstring& key_path) {
  base::RegistryKey key;
  return key.Open(root, key_path.c_str(), KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS;
}

void WriteUpdateString(HKEY root, const std::wstring& key_path, const wchar_t* name,
                       const std::wstring& value) {
  base::RegistryKey key(root, key_path.c_str(), KEY_SET_VALUE | KEY_WOW64_32KEY);
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(name, value.c_str()));
}

// An install of 2.0.0.0 over 1.0.0.0 into a temporary target directory, at either level.
class UpdateItemsTest : public testing::Test {
 protected:
  // The scratch hives go in before any registry access. The source gets a proxy file because both
  // nested lists end by moving it.
  void SetUp() override {
    ResetRegistry();
    ASSERT_TRUE(temp_.IsValid());
    target_ = temp_.path().Append(L"Brelto").Append(L"Application");
    src_ = temp_.path().Append(L"source");
    backup_ = temp_.path().Append(L"backup");
    for (const base::FilePath& dir : {target_, src_, backup_})
      ASSERT_TRUE(base::CreateDirectoryTree(dir));
    ASSERT_TRUE(base::WriteFileFromView(src_.Append(L"brelto_proxy.exe"), "new proxy"));
  }
  // Clears the process-wide install details so none carry into the next test.
  void TearDown() override { SetInstallDetails(nullptr); }

  // Builds the run's state as start-up does; the recorded uninstall string places the
  // installed browser in `target_`.
  void Initialize(const std::wstring& switches, bool system_level) {
    const HKEY hive = system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    // Start-up derives the target from this recorded install; the assertions below make sure the
    // paths the code computes match `target_`.
    ASSERT_TRUE(testing_support::RecordInstall(hive, target_, L"1.0.0.0"));
    testing_support::InitializeSetupRunState(switches + (system_level ? L" --system-level" : L""),
                                             &installation_state_, &installer_state_);
    ASSERT_EQ(target_, installer_state_.target_path());
    ASSERT_EQ(system_level, installer_state_.system_install());
  }

  std::unique_ptr<InstallParams> MakeParams(const base::Version& current) {
    current_ = current;
    return std::make_unique<InstallParams>(installer_state_, installation_state_, setup_path_,
                                           current_, src_, backup_, new_version_, 0);
  }

  HKEY root() const { return installer_state_.root_key(); }
  // Mirrors where AddUpdateOrRenameWorkItems puts the setup copy: the new version's installer
  // directory plus the base name of `setup_path_`.
  std::wstring SetupCopy() const {
    return target_.Append(L"2.0.0.0\\Installer\\setup.exe").value();
  }
  std::wstring Command(const wchar_t* name) const {
    return ReadUpdateString(root(), std::wstring(kUpdateCommands) + L"\\" + name, L"CommandLine");
  }

  // The state an earlier staged update and an older helper leave behind.
  void SeedLeftovers() {
    WriteUpdateString(root(), kUpdateClientState, L"opv", L"0.9.0.0");
    WriteUpdateString(root(), kUpdateClientState, L"cpv", L"0.9.5.0");
    WriteUpdateString(root(), kUpdateClientState, L"cmd", L"old rename");
    WriteUpdateString(root(), kUpdateClientState, L"experiment_labels", L"labels");
    // A leftover command key that the regular list must delete and a rollback must bring back.
    WriteUpdateString(root(), std::wstring(kUpdateCommands) + L"\\rename-brelto-exe",
                      L"CommandLine", L"old rename");
  }

  // Fresh scratch hives, for each case of a table.
  void ResetRegistry() {
    // The old override is destroyed before the new one is made, so the two never coexist.
    registry_.reset();
    registry_.emplace(L"UpdateItemsTest");
    ASSERT_TRUE(registry_->ok());
  }

  std::optional<testing_support::ScopedRegistryOverride> registry_;
  testing_support::ScopedTempDir temp_;
  base::FilePath target_;
  base::FilePath src_;
  base::FilePath backup_;
  const base::FilePath setup_path_{L"C:\\Downloads\\setup.exe"};
  base::Version current_;
  const base::Version new_version_{"2.0.0.0"};
  InstallationState installation_state_;
  InstallerState installer_state_;
};

TEST_F(UpdateItemsTest, RegularListFinishesTheUpdateAndRollsBackExactly) {
  // Each pass ends by destroying the list and replacing the hives, so the user-level pass leaves
  // nothing for the system-level one.
  for (bool system_level : {false, true}) {
    SCOPED_TRACE(system_level ? "system level" : "user level");
    Initialize(L"", system_level);
    SeedLeftovers();
    // Taken after seeding, so the rollback must bring back every leftover the list deleted.
    const UpdateRegistryState before = TakeUpdateRegistryState();
    auto params = MakeParams(base::Version("1.0.0.0"));
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddUpdateOrRenameWorkItems(*params, list.get());
    ASSERT_TRUE(list->Do());

    for (const wchar_t* gone : {L"opv", L"cpv", L"experiment_labels", L"channel"})
      EXPECT_EQ(L"<absent>", ReadUpdateString(root(), kUpdateClientState, gone)) << gone;
    // The client-state "cmd" only exists at user level; the seeded one stays at system level.
    EXPECT_EQ(system_level ? L"old rename" : L"<absent>",
              ReadUpdateString(root(), kUpdateClientState, L"cmd"));
    EXPECT_FALSE(UpdateKeyExists(root(), std::wstring(kUpdateCommands) + L"\\rename-brelto-exe"));
    EXPECT_EQ(L"41.0.2210.0",
              ReadUpdateString(root(), kUpdateClientState, L"CleanInstallRequiredForVersionBelow"));
    const std::wstring cleanup =
        ReadUpdateString(root(), kUpdateClientState, L"DowngradeCleanupCommand");
    // A find result of 0 means the command starts with this text; further switches may follow,
    // which is why "--system-level" is checked separately.
    EXPECT_EQ(0u, cleanup.find(L"\"" + SetupCopy() +
                               L"\" --cleanup-for-downgrade-version=$1"
                               L" --cleanup-for-downgrade-operation=$2"))
        << cleanup;
    EXPECT_EQ(system_level, cleanup.find(L"--system-level") != std::wstring::npos);
    // Opened in the default view, where the helper registration writes its value.
    base::RegistryKey wer(root(), kWerKey, KEY_QUERY_VALUE);
    EXPECT_TRUE(wer.HasValue(target_.Append(L"2.0.0.0\\brelto_wer.dll").value().c_str()));
    EXPECT_TRUE(base::PathExists(target_.Append(L"brelto_proxy.exe")));
    EXPECT_FALSE(base::PathExists(target_.Append(L"new_brelto_proxy.exe")));

    // Rollback must restore the registry and also move the proxy from the target back to the
    // source.
    list->Rollback();
    EXPECT_EQ(before, TakeUpdateRegistryState());
    EXPECT_FALSE(base::PathExists(target_.Append(L"brelto_proxy.exe")));
    EXPECT_TRUE(base::PathExists(src_.Append(L"brelto_proxy.exe")));
    list.reset();
    ResetRegistry();
  }
}

TEST_F(UpdateItemsTest, AFailedNestedListFailsTheInstallListAndRollsBack) {
  for (bool in_use : {false, true}) {
    SCOPED_TRACE(in_use ? "in use" : "regular");
    Initialize(L"", false);
    SeedLeftovers();
    if (in_use) {
      ASSERT_TRUE(base::WriteFileFromView(target_.Append(L"new_brelto.exe"), "staged"));
    }
    // The archive lacks the proxy: its move is the last item of either list and fails.
    ASSERT_TRUE(base::DeletePath(src_.Append(L"brelto_proxy.exe")));
    const UpdateRegistryState before = TakeUpdateRegistryState();
    auto params = MakeParams(base::Version("1.0.0.0"));
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddUpdateOrRenameWorkItems(*params, list.get());
    // The failing move fails its nested list, so the conditional item and the whole list report
    // failure.
    EXPECT_FALSE(list->Do());
    list->Rollback();
    // Every earlier item of the chosen branch, writes and deletes alike, must have been undone.
    EXPECT_EQ(before, TakeUpdateRegistryState());
    list.reset();
    // Restores the files for the next pass: no staged executable and a proxy back in the source.
    base::DeletePath(target_.Append(L"new_brelto.exe"));
    ASSERT_TRUE(base::WriteFileFromView(src_.Append(L"brelto_proxy.exe"), "new proxy"));
    ResetRegistry();
  }
}

// One run of the in-use list at a given level and with given switches; "<absent>" marks a value
// that must not exist after Do.
struct InUseCase {
  const wchar_t* switches;
  bool system_level;
  const char* current;  // installed before the run; "" for none
  const wchar_t* expected_opv;
  const wchar_t* expected_cpv;
  const wchar_t* expected_switches;  // what follows the quoted setup copy
};

TEST_F(UpdateItemsTest, InUseListRecordsTheRenameCommandAndOldVersion) {
  const InUseCase kCases[] = {
      {L"", false, "1.0.0.0", L"1.0.0.0", L"<absent>", L" --rename-brelto-exe"},
      {L"", true, "1.0.0.0", L"1.0.0.0", L"<absent>", L" --rename-brelto-exe --system-level"},
      {L"--verbose-logging", false, "1.0.0.0", L"1.0.0.0", L"<absent>",
       L" --rename-brelto-exe --verbose-logging"},
      // A critical update between the old and the new version is recorded.
      {L"--critical-update-version=1.5.0.0", false, "1.0.0.0", L"1.0.0.0", L"1.5.0.0",
       L" --rename-brelto-exe"},
      // One already passed, or beyond the new version, is not.
      {L"--critical-update-version=0.5.0.0", false, "1.0.0.0", L"1.0.0.0", L"<absent>",
       L" --rename-brelto-exe"},
      {L"--critical-update-version=3.0.0.0", true, "1.0.0.0", L"1.0.0.0", L"<absent>",
       L" --rename-brelto-exe --system-level"},
      // Nothing installed before: no old version to record.
      {L"--critical-update-version=1.5.0.0", false, "", L"<absent>", L"1.5.0.0",
       L" --rename-brelto-exe"},
  };
  for (const InUseCase& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.switches << " system=" << c.system_level << " current=" << c.current);
    Initialize(c.switches, c.system_level);
    ASSERT_TRUE(base::WriteFileFromView(target_.Append(L"new_brelto.exe"), "staged"));
    // A stale "cpv" is seeded so that the cases without a critical version show it deleted, and
    // the rollback shows it restored.
    WriteUpdateString(root(), kUpdateClientState, L"cpv", L"0.1.0.0");
    const UpdateRegistryState before = TakeUpdateRegistryState();
    // An empty `current` gives an invalid Version, the first-install case in which "opv" is not
    // written.
    auto params = MakeParams(*c.current ? base::Version(c.current) : base::Version());
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddUpdateOrRenameWorkItems(*params, list.get());
    ASSERT_TRUE(list->Do());

    EXPECT_EQ(c.expected_opv, ReadUpdateString(root(), kUpdateClientState, L"opv"));
    EXPECT_EQ(c.expected_cpv, ReadUpdateString(root(), kUpdateClientState, L"cpv"));
    const std::wstring command = Command(L"rename-brelto-exe");
    EXPECT_EQ(0u, command.find(L"\"" + SetupCopy() + L"\"" + c.expected_switches)) << command;
    // Both command names must carry the identical command line.
    EXPECT_EQ(command, Command(L"cmd"));
    EXPECT_EQ(c.system_level ? std::wstring(L"<absent>") : command,
              ReadUpdateString(root(), kUpdateClientState, L"cmd"));
    // None of the finishing values is written while the old browser still runs.
    EXPECT_EQ(L"<absent>",
              ReadUpdateString(root(), kUpdateClientState, L"DowngradeCleanupCommand"));
    // The staged proxy must hold the source's content under its new name, while the current proxy
    // name is left alone.
    EXPECT_EQ("new proxy", [&] {
      std::string content;
      base::ReadFileToString(target_.Append(L"new_brelto_proxy.exe"), &content);
      return content;
    }());

    list->Rollback();
    EXPECT_EQ(before, TakeUpdateRegistryState());
    // Rollback also removes the staged proxy.
    EXPECT_FALSE(base::PathExists(target_.Append(L"new_brelto_proxy.exe")));
    list.reset();
    ASSERT_TRUE(base::DeletePath(target_.Append(L"new_brelto.exe")));
    ResetRegistry();
  }
}

TEST_F(UpdateItemsTest, MsiInstallWritesTheMarkerAndDropsTheUninstallEntryInBothLists) {
  for (bool in_use : {false, true}) {
    SCOPED_TRACE(in_use ? "in use" : "regular");
    Initialize(L"--msi", true);
    // The previous pass's move took the source proxy away, so it is written again.
    ASSERT_TRUE(base::WriteFileFromView(src_.Append(L"brelto_proxy.exe"), "new proxy"));
    // Seeds the uninstall entry so that its removal can be observed.
    WriteUpdateString(root(), kUpdateUninstallKey, L"DisplayName", L"Brelto");
    if (in_use) {
      ASSERT_TRUE(base::WriteFileFromView(target_.Append(L"new_brelto.exe"), "staged"));
    }
    auto params = MakeParams(base::Version("1.0.0.0"));
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddUpdateOrRenameWorkItems(*params, list.get());
    ASSERT_TRUE(list->Do());
    base::RegistryKey key(root(), kUpdateClientState, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    DWORD msi = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"msi", &msi));
    // The value is 1 in both branches because the MSI items sit outside the conditional.
    EXPECT_EQ(1u, msi);
    EXPECT_FALSE(UpdateKeyExists(root(), kUpdateUninstallKey));
    list.reset();
    base::DeletePath(target_.Append(L"new_brelto.exe"));
    ResetRegistry();
  }
}

TEST_F(UpdateItemsTest, MsiMarkerWritesOneOrZero) {
  Initialize(L"", false);
  for (bool value : {true, false}) {
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddMsiMarkerWorkItem(installer_state_, value, list.get());
    ASSERT_TRUE(list->Do());
    base::RegistryKey key(root(), kUpdateClientState, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    // Starts at 7 so a read that leaves it unchanged cannot pass as either 1 or 0.
    DWORD msi = 7;
    EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"msi", &msi));
    EXPECT_EQ(value ? 1u : 0u, msi);
  }
}

TEST_F(UpdateItemsTest, ChannelIsKeptOnlyWhenGivenOnTheCommandLine) {
  // The middle case shows that a policy origin writes even an empty channel, which reads back as
  // "" rather than "<absent>".
  struct {
    ChannelOrigin origin;
    const wchar_t* channel;
    const wchar_t* expected;
  } kCases[] = {
      {ChannelOrigin::kPolicy, L"beta", L"beta"},
      {ChannelOrigin::kPolicy, L"", L""},
      {ChannelOrigin::kInstallMode, L"beta", L"<absent>"},
  };
  Initialize(L"", false);
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.origin) << " " << c.channel);
    // Swaps in install details that keep the current mode but carry the case's channel and origin.
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&GetInstallDetails().mode());
    details->set_channel(c.channel);
    details->set_channel_origin(c.origin);
    SetInstallDetails(std::move(details));
    // A stale value is written before each case, so both the delete and the overwrite have
    // something for Rollback to restore.
    WriteUpdateString(root(), kUpdateClientState, L"channel", L"stale");
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddChannelWorkItems(root(), kUpdateClientState, list.get());
    ASSERT_TRUE(list->Do());
    EXPECT_EQ(c.expected, ReadUpdateString(root(), kUpdateClientState, L"channel"));
    list->Rollback();
    EXPECT_EQ(L"stale", ReadUpdateString(root(), kUpdateClientState, L"channel"));
  }
}

TEST_F(UpdateItemsTest, OldHelperCleanupDeletesOnlyVersionedHelpersOfThisInstall) {
  Initialize(L"", false);
  const std::wstring dir = target_.value();
  // Only versioned helpers directly under the target are deleted; an invalid version, an empty
  // version segment, another file name and another directory all survive.
  struct {
    std::wstring name;
    bool deleted;
  } kValues[] = {
      {dir + L"\\1.0.0.0\\brelto_wer.dll", true},
      {dir + L"\\0.9.1\\BRELTO_WER.DLL", true},
      {dir + L"\\not-a-version\\brelto_wer.dll", false},
      {dir + L"\\\\brelto_wer.dll", false},
      {dir + L"\\1.0.0.0\\other.dll", false},
      {L"C:\\Elsewhere\\1.0.0.0\\brelto_wer.dll", false},
  };
  {
    // Written in the default view as DWORD 0, the form the registration helper itself writes.
    base::RegistryKey key(root(), kWerKey, KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    for (const auto& v : kValues)
      ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(v.name.c_str(), 0u));
  }
  // The target path with a trailing separator matches the same names.
  for (const base::FilePath& target : {target_, base::FilePath(dir + L"\\")}) {
    SCOPED_TRACE(target.value());
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddOldWerHelperRegistrationCleanupWorkItems(root(), target, list.get());
    ASSERT_TRUE(list->Do());
    base::RegistryKey key(root(), kWerKey, KEY_QUERY_VALUE);
    for (const auto& v : kValues)
      EXPECT_EQ(!v.deleted, key.HasValue(v.name.c_str())) << v.name;
    // Every deleted value must come back before the second form of the target path runs over the
    // same names.
    list->Rollback();
    for (const auto& v : kValues)
      EXPECT_TRUE(key.HasValue(v.name.c_str())) << v.name;
  }
}

TEST_F(UpdateItemsTest, HelperRegistrationCreatesTheKeyAndAZeroValue) {
  Initialize(L"", false);
  const base::FilePath helper = target_.Append(L"2.0.0.0\\brelto_wer.dll");
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddWerHelperRegistrationWorkItems(root(), helper, list.get());
  ASSERT_TRUE(list->Do());
  base::RegistryKey key(root(), kWerKey, KEY_QUERY_VALUE);
  DWORD value = 7;
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(helper.value().c_str(), &value));
  EXPECT_EQ(0u, value);
  // The key did not exist before the list created it, so Rollback removes the key itself.
  list->Rollback();
  EXPECT_FALSE(UpdateKeyExists(root(), kWerKey));
}

// Whether the service manager knows a service called `name`.
bool ServiceExists(const std::wstring& name) {
  // A failed connection to the service manager counts as no service.
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm)
    return false;
  SC_HANDLE service = ::OpenServiceW(scm, name.c_str(), SERVICE_QUERY_CONFIG);
  if (service)
    ::CloseServiceHandle(service);
  ::CloseServiceHandle(scm);
  return service != nullptr;
}

// A system-level update with the tracing service's COM class registered or not, and the
// installed product on a given channel.
class TracingServiceItemsTest : public UpdateItemsTest {
 protected:
  void SetUp() override {
    // Checked first, so a test that could not take the lock fails before it touches the service.
    ASSERT_TRUE(services_lock_.held());
    UpdateItemsTest::SetUp();
    // System level, because only system-level finalization handles the tracing service.
    Initialize(L"", true);
    service_name_ = GetTracingServiceName();
    // Starts from no service, whatever an earlier run left behind.
    RemoveService();
  }
  void TearDown() override {
    RemoveService();
    UpdateItemsTest::TearDown();
  }

  // Adds the AppID entry with a LocalService name; NeverInstalledServiceGetsNoItem shows that this
  // entry is what makes the finalize list gain the service item.
  void RegisterComClass() {
    base::RegistryKey key(
        HKEY_LOCAL_MACHINE,
        (L"Software\\Classes\\AppID\\" + base::GuidToString(GetTracingServiceClsid())).c_str(),
        KEY_SET_VALUE);
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"LocalService", service_name_.c_str()));
  }
  void SetInstalledChannel(const wchar_t* channel) {
    WriteUpdateString(HKEY_LOCAL_MACHINE, kUpdateClientState, L"channel", channel);
    // Re-reads the installation state so GetProductState sees the new channel.
    installation_state_.Initialize();
  }
  void RemoveService() {
    InstallServiceWorkItem::DeleteService(service_name_, kUpdateClientState,
                                          {GetTracingServiceClsid()}, {GetTracingServiceIid()});
  }
  std::unique_ptr<WorkItemList> FinalizeList() {
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddFinalizeUpdateWorkItems(installation_state_, new_version_, installer_state_,
                               base::FilePath(SetupCopy()), list.get());
    return list;
  }

  // The tracing service is the prefix's, not the test's.
  testing_support::ScopedProductServicesLock services_lock_;
  std::wstring service_name_;
};

TEST_F(TracingServiceItemsTest, NeverInstalledServiceGetsNoItem) {
  const size_t without_class = FinalizeList()->items_to_run_count();
  RegisterComClass();
  // The counts must differ by exactly the one service item.
  EXPECT_EQ(without_class + 1, FinalizeList()->items_to_run_count());
  // The user level never touches the service, registered or not.
  SetInstallDetails(nullptr);
  // The system-level details were cleared first, so Initialize can rebuild them at user level.
  Initialize(L"", false);
  EXPECT_EQ(without_class, FinalizeList()->items_to_run_count());
}

TEST_F(TracingServiceItemsTest, ServiceOfAnInstalledProductIsBroughtUpToDate) {
  RegisterComClass();
  // A non-dev channel takes the install-or-update branch, so Do creates the service and Rollback
  // removes it.
  SetInstalledChannel(L"beta");
  std::unique_ptr<WorkItemList> list = FinalizeList();
  ASSERT_TRUE(list->Do());
  EXPECT_TRUE(ServiceExists(service_name_));
  list->Rollback();
  EXPECT_FALSE(ServiceExists(service_name_));
}

TEST_F(TracingServiceItemsTest, DevChannelDeletesTheServiceAndRollbackRecreatesIt) {
  RegisterComClass();
  SetInstalledChannel(L"beta");
  ASSERT_TRUE(FinalizeList()->Do());  // installs the service, as an earlier update did
  ASSERT_TRUE(ServiceExists(service_name_));
  // That update also set a clean-up threshold above the version installed here; drop it so
  // no downgrade clean-up child is started.
  base::RegistryKey(HKEY_LOCAL_MACHINE, kUpdateClientState, KEY_SET_VALUE | KEY_WOW64_32KEY)
      .DeleteValue(L"CleanInstallRequiredForVersionBelow");

  // With "dev", Do deletes the service and the rollback callback reinstalls it from the owned
  // item.
  SetInstalledChannel(L"dev");
  std::unique_ptr<WorkItemList> list = FinalizeList();
  ASSERT_TRUE(list->Do());
  EXPECT_FALSE(ServiceExists(service_name_));
  list->Rollback();
  EXPECT_TRUE(ServiceExists(service_name_));

  // Destroyed without a rollback, the owned service item never runs.
  RemoveService();
  list = FinalizeList();
  ASSERT_TRUE(list->Do());
  // Destroying the list releases the owned item without running it, so the removed service stays
  // absent.
  list.reset();
  EXPECT_FALSE(ServiceExists(service_name_));
}

}  // namespace
}  // namespace installer
