/*
 * Appends installer work items that register the helpers around the browser: the Active Setup
 * component (system level only), the app command rerun after an operating-system upgrade, the
 * notification helper's COM local server, the firewall rules and the elevation service. Each
 * function only appends to the caller's WorkItemList. Nothing changes on the system until the list
 * runs, and the list's rollback undoes what its items did. The notification helper and elevation
 * service builders log an error and append nothing when a required path or key is empty.
 */
#include "installer/setup/install_integration_items.h"

#include <objbase.h>
#include <stdint.h>
#include <winerror.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/string_printf.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/update_active_setup_version_work_item.h"
#include "installer/util/app_command.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/firewall_manager.h"
#include "installer/util/initial_preferences_constants.h"
#include "installer/util/install_details.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/installer_util_strings.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// One name serves both creation and deletion, so an uninstall removes exactly the command an
// install created.
constexpr wchar_t kOsUpgradeCommandName[] = L"on-os-upgrade";

}  // namespace

void AddActiveSetupWorkItems(const InstallerState& installer_state,
                             const base::Version& new_version, WorkItemList* list) {
  if (!installer_state.system_install()) {
    VLOG(1) << "No Active Setup processing to do for user-level Brelto";
    return;
  }
  VLOG(1) << "Adding registration items for Active Setup.";

  const std::wstring active_setup_path = GetActiveSetupPath();
  const std::wstring product_name = InstallUtil::GetProductName();

  // The stub names the copy in the new version's installer directory, so each user's configuration
  // runs the installed version. It is always flagged system-level with verbose logging.
  base::CommandLine stub(
      installer_state.GetInstallerDirectory(new_version).Append(kActiveSetupExe));
  stub.AppendSwitch(switches::kConfigureUserSettings);
  InstallUtil::AppendChildSwitches(/*system_level=*/true, /*verbose_logging=*/true, &stub);

  // The key is created before its values are written. The version item is appended after them.
  list->AddCreateRegKeyWorkItem(HKEY_LOCAL_MACHINE, active_setup_path, 0);
  list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, active_setup_path, 0, L"", product_name, true);
  list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, active_setup_path, 0, L"StubPath",
                               stub.GetCommandLineString(), true);
  list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, active_setup_path, 0, L"Localized Name",
                               product_name, true);
  list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, active_setup_path, 0, L"IsInstalled",
                               static_cast<DWORD>(1), true);
  list->AddWorkItem(std::make_unique<UpdateActiveSetupVersionWorkItem>(
      active_setup_path, UpdateActiveSetupVersionWorkItem::kUpdate));
}

void AddOsUpgradeWorkItems(const InstallerState& installer_state, const base::FilePath& setup_path,
                           const base::Version& new_version, WorkItemList* list) {
  const HKEY root = installer_state.root_key();
  if (installer_state.operation() == InstallerState::UNINSTALL) {
    AppCommand(kOsUpgradeCommandName, std::wstring()).AddDeleteAppCommandWorkItems(root, list);
    return;
  }

  // Only the base name of setup_path is kept, so a setup run from a download folder still
  // registers the copy inside the installation. The %1 goes into the stored command literally.
  base::CommandLine command(
      installer_state.GetInstallerDirectory(new_version).Append(setup_path.BaseName()));
  command.AppendSwitch(switches::kOnOsUpgrade);
  InstallUtil::AppendChildSwitches(installer_state.system_install(), /*verbose_logging=*/true,
                                   &command);
  command.AppendSwitchNative(switches::kOsUpgradeVersions, L"%1");

  AppCommand app_command(kOsUpgradeCommandName, command.GetCommandLineString());
  app_command.set_is_auto_run_on_os_upgrade(true);
  app_command.AddCreateAppCommandWorkItems(root, list);
}

void AddNotificationHelperWorkItems(HKEY root, const base::FilePath& notification_helper_path,
                                    WorkItemList* list) {
  if (notification_helper_path.empty()) {
    LOG(ERROR) << "The path to notification_helper.exe is invalid.";
    return;
  }
  const std::wstring toast_key = GetToastActivatorRegistryPath();
  if (toast_key.empty()) {
    LOG(ERROR) << "Cannot retrieve the toast activator registry path";
    return;
  }

  // Registrations left by older installs may sit in either view.
  list->AddDeleteRegKeyWorkItem(root, toast_key, KEY_WOW64_32KEY);
  list->AddDeleteRegKeyWorkItem(root, toast_key, KEY_WOW64_64KEY);

  // Confirms that no other registration still answers for the class, both after the
  // deletion and after a rollback restored it; a surprise is only logged.
  const CLSID clsid = GetToastActivatorClsid();
  // The same probe runs as the do step and as the rollback step. Because the item is best-effort,
  // a false result does not fail the list, as the tests show.
  list->AddCallbackWorkItem(
          base::BindOnce(
              [](CLSID id, const CallbackWorkItem&) { return ProbeNotificationActivator(id); },
              clsid),
          base::BindOnce([](CLSID id, const CallbackWorkItem&) { ProbeNotificationActivator(id); },
                         clsid))
      ->set_best_effort(true);

  // These values are written after both deletions. The default value holds the quoted path so that
  // spaces survive, while ServerExecutable holds it unquoted.
  const std::wstring server_key = toast_key + L"\\LocalServer32";
  list->AddCreateRegKeyWorkItem(root, server_key, 0);
  list->AddSetRegValueWorkItem(root, server_key, 0, L"",
                               L"\"" + notification_helper_path.value() + L"\"", true);
  list->AddSetRegValueWorkItem(root, server_key, 0, L"ServerExecutable",
                               notification_helper_path.value(), true);
}

// Any object created is released at once. Only REGDB_E_CLASSNOTREG counts as success, so a server
// that answers and a COM failure such as an uninitialised thread both return false and are logged.
bool ProbeNotificationActivator(const CLSID& clsid) {
  IUnknown* object = nullptr;
  const HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(&object));
  if (object)
    object->Release();
  if (hr != REGDB_E_CLASSNOTREG) {
    LOG(ERROR) << "Unexpected result creating NotificationActivator; hr=0x"
               << base::StringPrintf("%lx", static_cast<unsigned long>(hr));
  }
  return hr == REGDB_E_CLASSNOTREG;
}

// Returns true on every path: firewall problems are logged and never fail the install.
bool AddFirewallRulesCallback(const base::FilePath& browser_exe, const CallbackWorkItem&) {
  std::unique_ptr<FirewallManager> manager = FirewallManager::Create(browser_exe);
  if (!manager) {
    LOG(ERROR) << "Failed creating a FirewallManager. Continuing with install.";
    return true;
  }
  if (!manager->AddFirewallRules())
    LOG(ERROR) << "Failed creating a firewall rules. Continuing with install.";
  return true;
}

void RemoveFirewallRulesCallback(const base::FilePath& browser_exe, const CallbackWorkItem&) {
  std::unique_ptr<FirewallManager> manager = FirewallManager::Create(browser_exe);
  if (!manager) {
    LOG(ERROR) << "Failed creating a FirewallManager. Continuing rollback.";
    return;
  }
  manager->RemoveFirewallRules();
}

// BindOnce stores its own copy of browser_exe, so the callbacks do not depend on this local.
WorkItem* AddFirewallRulesWorkItem(const InstallerState& installer_state,
                                   const base::Version& current_version, WorkItemList* list) {
  const base::FilePath browser_exe = installer_state.target_path().Append(kBrowserExe);
  WorkItem* item =
      list->AddCallbackWorkItem(base::BindOnce(&AddFirewallRulesCallback, browser_exe),
                                base::BindOnce(&RemoveFirewallRulesCallback, browser_exe));
  // An update keeps the rules the previous version already had.
  item->set_rollback_enabled(!current_version.IsValid());
  return item;
}

WorkItem* AddElevationServiceWorkItem(const InstallerState& installer_state,
                                      const base::Version& new_version, WorkItemList* list) {
  const base::FilePath service_exe =
      GetElevationServicePath(installer_state.target_path(), new_version);
  if (service_exe.empty()) {
    LOG(ERROR) << "The path to elevation_service.exe is invalid.";
    return nullptr;
  }
  // The service starts on demand with no extra arguments, and it is given the elevator class and
  // interface ids.
  auto item = std::make_unique<InstallServiceWorkItem>(
      GetElevationServiceName(), GetElevationServiceDisplayName(),
      InstallUtil::GetLocalizedStringF(IDS_ELEVATION_SERVICE_DESCRIPTION_BASE, {GetBaseAppName()}),
      SERVICE_DEMAND_START, base::CommandLine(service_exe), base::CommandLine(),
      installer_state.state_key(), std::vector<GUID>{GetElevatorClsid()},
      std::vector<GUID>{GetElevatorIid()});
  item->set_best_effort(false);
  // The raw pointer is taken before ownership moves into the list, so it is valid only while the
  // list holds the item.
  WorkItem* added = item.get();
  list->AddWorkItem(std::move(item));
  return added;
}

}  // namespace installer
