/*
 * Appends the items that end an install list; nothing changes on the system until the list runs.
 * AddUpdateOrRenameWorkItems builds two nested lists and wraps them in one conditional item. That
 * item runs the in-use list when new_brelto.exe is already staged, which records the old and
 * critical versions and a rename command. Otherwise it runs the regular list, which finishes the
 * update through AddChannelWorkItems and AddFinalizeUpdateWorkItems and deletes what an in-use run
 * left behind. AddFinalizeUpdateWorkItems chains the downgrade clean-up, the error-reporting
 * helper items and, at system level only, the tracing service items.
 */
#include "installer/setup/install_update_items.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/setup/downgrade_cleanup.h"
#include "installer/setup/install_params.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/util/app_command.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/install_details.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/installer_constants.h"
#include "installer/util/installer_util_strings.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

constexpr wchar_t kCleanInstallRequiredForVersionBelow[] = L"41.0.2210.0";
// Both command names get the same rename command line in the in-use list and are both deleted in
// the regular list, so a finished update clears what a staged one left.
constexpr wchar_t kRenameCommandName[] = L"rename-brelto-exe";
constexpr wchar_t kLegacyCommandName[] = L"cmd";

// Only move, and let a proxy copy that leaves its source behind still count.
constexpr MoveTreeOptions kProxyMove = {.skip_if_identical = false, .lenient_deletion = true};

// Yields the quoted setup copy, then the rename switch, then the child switches; the unit tests
// expect, for example, "\"<setup copy>\" --rename-brelto-exe --system-level" at system level.
std::wstring BuildRenameCommand(const base::FilePath& setup_copy,
                                const InstallerState& installer_state) {
  base::CommandLine command_line(setup_copy);
  command_line.AppendSwitch(switches::kRenameBreltoExe);
  InstallUtil::AppendChildSwitches(installer_state.system_install(),
                                   installer_state.verbose_logging(), &command_line);
  return command_line.GetCommandLineString();
}

// Deletes the tracing service where it should not stay; on rollback runs the owned service
// item, which puts the service back as it was configured.
class TracingServiceRemoval {
 public:
  explicit TracingServiceRemoval(std::unique_ptr<InstallServiceWorkItem> reinstall)
      : reinstall_(std::move(reinstall)) {}

  static bool DeleteTracingServiceCallback(const std::wstring& registry_path,
                                           const CallbackWorkItem&) {
    return InstallServiceWorkItem::DeleteService(GetTracingServiceName(), registry_path,
                                                 {GetTracingServiceClsid()},
                                                 {GetTracingServiceIid()});
  }

  // Rollback side: moves the service item out of `owner`, runs it and destroys it when the call
  // returns; a failed reinstall is only logged, because a rollback callback returns nothing.
  static void InstallTracingServiceCallback(std::unique_ptr<TracingServiceRemoval> owner,
                                            const CallbackWorkItem&) {
    std::unique_ptr<InstallServiceWorkItem> item = std::move(owner->reinstall_);
    if (!item->Do())
      LOG(ERROR) << "Failed to restore the tracing service.";
  }

 private:
  std::unique_ptr<InstallServiceWorkItem> reinstall_;
};

// Adds at most one item. An empty service path is logged and adds nothing, and so does a missing
// COM class registration, so a machine without the service never gets one. Otherwise a product
// installed at the install details' level on any channel but "dev" gets a best-effort install or
// update. A "dev" product, or no product at all, gets a best-effort deletion whose rollback
// reinstalls the service.
void AddTracingServiceWorkItems(const InstallationState& installation_state,
                                const base::FilePath& target_path, const base::Version& new_version,
                                const std::wstring& client_state_key, WorkItemList* list) {
  const base::FilePath service_path = GetTracingServicePath(target_path, new_version);
  if (service_path.empty()) {
    LOG(ERROR) << "The path to tracing_service.exe is invalid.";
    return;
  }
  if (!InstallServiceWorkItem::IsComServiceInstalled(GetTracingServiceClsid()))
    return;

  auto service_item = std::make_unique<InstallServiceWorkItem>(
      GetTracingServiceName(), GetTracingServiceDisplayName(),
      InstallUtil::GetLocalizedStringF(IDS_TRACING_SERVICE_DESCRIPTION_BASE, {GetBaseAppName()}),
      SERVICE_DEMAND_START, base::CommandLine(service_path), base::CommandLine(), client_state_key,
      std::vector<GUID>{GetTracingServiceClsid()}, std::vector<GUID>{GetTracingServiceIid()});

  const ProductState* product =
      installation_state.GetProductState(GetInstallDetails().system_level());
  if (product && product->channel() != L"dev") {
    service_item->set_best_effort(true);
    list->AddWorkItem(std::move(service_item));
    return;
  }
  // The callback item owns the service item through its rollback callback; destroying the
  // callback item without a rollback destroys the service item unrun.
  auto removal = std::make_unique<TracingServiceRemoval>(std::move(service_item));
  // DeleteService runs at Do; the bound owner keeps the service item alive only for a possible
  // rollback.
  list->AddCallbackWorkItem(
          base::BindOnce(&TracingServiceRemoval::DeleteTracingServiceCallback, client_state_key),
          base::BindOnce(&TracingServiceRemoval::InstallTracingServiceCallback, std::move(removal)))
      ->set_best_effort(true);
}

}  // namespace

void AddUpdateOrRenameWorkItems(const InstallParams& params, WorkItemList* list) {
  const InstallerState& installer_state = params.installer_state;
  const HKEY root = installer_state.root_key();
  const base::FilePath& target = installer_state.target_path();
  const std::wstring client_state_key = GetClientStateKeyPath();
  const base::FilePath setup_copy = installer_state.GetInstallerDirectory(params.new_version)
                                        .Append(params.setup_path.BaseName());
  const base::Version critical_version =
      installer_state.DetermineCriticalVersion(params.current_version, params.new_version);
  const std::wstring rename_command = BuildRenameCommand(setup_copy, installer_state);

  std::unique_ptr<WorkItemList> in_use = WorkItem::CreateWorkItemList();
  in_use->set_log_message("InUseUpdateWorkItemList");
  // A first install has no valid current version, so no "opv" is written.
  if (params.current_version.IsValid()) {
    in_use->AddSetRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"opv",
                                   base::ASCIIToWide(params.current_version.GetString()), true);
  }
  // When no critical version results, a stale "cpv" is deleted rather than left behind.
  if (critical_version.IsValid()) {
    in_use->AddSetRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"cpv",
                                   base::ASCIIToWide(critical_version.GetString()), true);
  } else {
    in_use->AddDeleteRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"cpv");
  }
  AppCommand(kLegacyCommandName, rename_command).AddCreateAppCommandWorkItems(root, in_use.get());
  AppCommand(kRenameCommandName, rename_command).AddCreateAppCommandWorkItems(root, in_use.get());
  // The client-state "cmd" copy is written only at user level; at system level an existing value
  // stays untouched, because the regular list also deletes it only at user level.
  if (!installer_state.system_install()) {
    in_use->AddSetRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"cmd", rename_command,
                                   true);
  }
  // The new proxy is staged beside the current one under kNewProxyExe, leaving the current proxy
  // file in place.
  in_use->AddMoveTreeWorkItem(params.src_path.Append(kProxyExe), target.Append(kNewProxyExe),
                              params.temp_path, kProxyMove);

  // Regular list: the executable was already replaced, so the update completes now and the in-use
  // leftovers are removed.
  std::unique_ptr<WorkItemList> regular = WorkItem::CreateWorkItemList();
  regular->set_log_message("RegularUpdateWorkItemList");
  AddChannelWorkItems(root, client_state_key, regular.get());
  AddFinalizeUpdateWorkItems(params.installation_state, params.new_version, installer_state,
                             setup_copy, regular.get());
  regular->AddDeleteRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"opv");
  regular->AddDeleteRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"cpv");
  AppCommand(kLegacyCommandName, std::wstring()).AddDeleteAppCommandWorkItems(root, regular.get());
  AppCommand(kRenameCommandName, std::wstring()).AddDeleteAppCommandWorkItems(root, regular.get());
  if (!installer_state.system_install())
    regular->AddDeleteRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"cmd");
  // The last item of the list; a missing source proxy makes it fail, which fails the nested list
  // and so the whole install list.
  regular->AddMoveTreeWorkItem(params.src_path.Append(kProxyExe), target.Append(kProxyExe),
                               params.temp_path, kProxyMove);

  // The path is checked when the conditional item runs, so a new_brelto.exe staged by earlier
  // items of `list` is seen.
  list->AddWorkItem(WorkItem::CreateConditionalWorkItem(
      std::make_unique<PathExistsCondition>(target.Append(kNewBrowserExe)), std::move(in_use),
      std::move(regular)));

  // Outside the conditional, so either branch gets the "msi" marker set to 1 and the best-effort
  // removal of the uninstall entry.
  if (installer_state.is_msi()) {
    AddMsiMarkerWorkItem(installer_state, true, list);
    list->AddDeleteRegKeyWorkItem(root, GetUninstallRegistryPath(), KEY_WOW64_32KEY)
        ->set_best_effort(true);
  }
}

// Only an origin of kPolicy keeps a value, even an empty channel string; any other origin deletes
// "channel".
void AddChannelWorkItems(HKEY root, const std::wstring& client_state_key, WorkItemList* list) {
  const InstallDetails& details = GetInstallDetails();
  if (details.channel_origin() == ChannelOrigin::kPolicy) {
    list->AddSetRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"channel",
                                 details.channel(), true);
  } else {
    list->AddDeleteRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"channel");
  }
}

void AddFinalizeUpdateWorkItems(const InstallationState& installation_state,
                                const base::Version& new_version,
                                const InstallerState& installer_state,
                                const base::FilePath& setup_path, WorkItemList* list) {
  const HKEY root = installer_state.root_key();
  const base::FilePath& target = installer_state.target_path();
  const std::wstring client_state_key = GetClientStateKeyPath();

  AddDowngradeCleanupItems(installation_state, installer_state, new_version, list);
  // Old registrations are deleted before the new one is added: if the new helper's path is already
  // registered, its delete runs first and the following set leaves it present.
  AddOldWerHelperRegistrationCleanupWorkItems(root, target, list);
  AddWerHelperRegistrationWorkItems(root, GetWerHelperPath(target, new_version), list);
  if (installer_state.system_install())
    AddTracingServiceWorkItems(installation_state, target, new_version, client_state_key, list);
  // The unit test expects "\"<setup copy>\" --cleanup-for-downgrade-version=$1
  // --cleanup-for-downgrade-operation=$2" at the start, plus "--system-level" at system level.
  list->AddSetRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY,
                               kDowngradeCleanupCommandValue,
                               BuildDowngradeCleanupCommand(setup_path, installer_state), true);
  list->AddSetRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY,
                               kCleanInstallRequiredForVersionBelowValue,
                               std::wstring(kCleanInstallRequiredForVersionBelow), true);
  list->AddDeleteRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"experiment_labels")
      ->set_best_effort(true);
}

// Writes to state_key(), not the client-state key path used elsewhere, as a DWORD of 1 or 0; a
// failure only logs the message and never fails the list.
void AddMsiMarkerWorkItem(const InstallerState& installer_state, bool value, WorkItemList* list) {
  WorkItem* item = list->AddSetRegValueWorkItem(installer_state.root_key(),
                                                installer_state.state_key(), KEY_WOW64_32KEY,
                                                L"msi", static_cast<DWORD>(value ? 1 : 0), true);
  item->set_best_effort(true);
  item->set_log_message("Could not write MSI marker!");
}

// The values are enumerated now, while items are appended, so only values present at that moment
// are considered; each match becomes its own best-effort delete in the default view (flag 0).
void AddOldWerHelperRegistrationCleanupWorkItems(HKEY root, const base::FilePath& target_path,
                                                 WorkItemList* list) {
  // Ensures exactly one trailing backslash, so "C:\T" and "C:\T\" give the same prefix; an empty
  // path becomes "\".
  std::wstring prefix = target_path.value();
  if (prefix.empty() || prefix.back() != L'\\')
    prefix.push_back(L'\\');
  const std::wstring suffix = std::wstring(L"\\") + kWerHelperDll;
  const std::wstring key_path = GetWerHelperRegistryPath();

  for (base::RegistryValueIterator it(root, key_path.c_str(), 0); it.Valid(); it.Next()) {
    const std::wstring_view name = it.Name();
    // The strict comparison leaves at least one character for the version; "C:\T\\brelto_wer.dll"
    // has an empty middle and is skipped.
    if (name.size() <= prefix.size() + suffix.size() ||
        !base::StartsWithWide(name, prefix, base::CompareCase::kInsensitiveAscii) ||
        !base::EndsWithWide(name, suffix, base::CompareCase::kInsensitiveAscii)) {
      continue;
    }
    const std::wstring_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!base::Version(base::WideToUTF8(middle)).IsValid())
      continue;
    list->AddDeleteRegValueWorkItem(root, key_path, 0, std::wstring(name))->set_best_effort(true);
  }
}

// Creates the key first so the value can be written: a DWORD 0 named by the full helper path. Both
// steps are best effort, and rolling back the create removes a key this list made.
void AddWerHelperRegistrationWorkItems(HKEY root, const base::FilePath& helper_path,
                                       WorkItemList* list) {
  const std::wstring key_path = GetWerHelperRegistryPath();
  list->AddCreateRegKeyWorkItem(root, key_path, 0)->set_best_effort(true);
  list->AddSetRegValueWorkItem(root, key_path, 0, helper_path.value(), static_cast<DWORD>(0), true)
      ->set_best_effort(true);
}

}  // namespace installer
