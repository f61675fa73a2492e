/*
 * Two clean-up steps of the uninstall that work only on the registry.
 * `RemoveOsUpgradeRegistrations` fills a best-effort work-item list with no rollback and runs it
 * once. `RemoveActiveSetupEntries` deletes the machine's Active Setup key, then visits every user
 * hive through `ForEachUserHive`, and `DeleteKeysFromUserHive` removes both view forms of that key
 * from each hive. No step reports failure to its caller.
 */
#include "installer/setup/uninstall_active_setup.h"

#include <windows.h>

#include <memory>

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/version.h"
#include "installer/setup/install_integration_items.h"
#include "installer/setup/install_registry_items.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/user_hive_visitor.h"
#include "installer/util/install_details.h"
#include "installer/util/registry_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

constexpr wchar_t kSoftwarePrefix[] = L"Software\\";
// The length of "Software\\" (eight letters plus the backslash), which is where "Wow6432Node\\" is
// inserted.
constexpr size_t kSoftwarePrefixLength = 9;

}  // namespace

void RemoveOsUpgradeRegistrations(const InstallerState& installer_state) {
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->set_log_message("Cleanup OS upgrade command and deprecated per-user registrations");
  // Best effort without rollback: a failed item is skipped, and the items already done stay done.
  list->set_best_effort(true);
  list->set_rollback_enabled(false);
  // An empty path and version are passed here. The test of this file expects the "on-os-upgrade"
  // command to be gone afterwards, while a sibling command stays.
  AddOsUpgradeWorkItems(installer_state, base::FilePath(), base::Version(), list.get());
  AddMetroKeyCleanupWorkItems(list.get());
  list->Do();
}

bool DeleteKeysFromUserHive(const std::vector<std::wstring>& key_paths, const wchar_t* sid,
                            const base::RegistryKey& hive_root) {
  for (const std::wstring& path : key_paths) {
    HKEY subkey = nullptr;
    // Probes the key before deleting it. A key that is absent yields ERROR_FILE_NOT_FOUND here and
    // is passed over silently.
    LONG result = ::RegOpenKeyExW(hive_root.Handle(), path.c_str(), REG_OPTION_OPEN_LINK,
                                  KEY_QUERY_VALUE, &subkey);
    if (result == ERROR_SUCCESS) {
      ::RegCloseKey(subkey);
      result = base::DeleteRegistryKeyTree(hive_root.Handle(), path.c_str(), 0);
    }
    if (result == ERROR_FILE_NOT_FOUND)
      continue;
    if (result != ERROR_SUCCESS) {
      ::SetLastError(static_cast<DWORD>(result));
      PLOG(ERROR) << "Failed deleting " << sid << "\\" << path;
    } else {
      VLOG(1) << "Deleted " << sid << "\\" << path;
    }
  }
  // Always true, even after a failure, so the visitor goes on to the next hive.
  return true;
}

namespace internal {

std::wstring GetWow6432NodePath(const std::wstring& key_path) {
  // The match ignores case and keeps the input's casing. For example, "SOFTWARE\\X" becomes
  // "SOFTWARE\\Wow6432Node\\X".
  if (!base::StartsWithWide(key_path, kSoftwarePrefix, base::CompareCase::kInsensitiveAscii))
    return key_path;
  std::wstring result = key_path;
  result.insert(kSoftwarePrefixLength, L"Wow6432Node\\");
  return result;
}

}  // namespace internal

void RemoveActiveSetupEntries(const InstallerState& installer_state) {
  VLOG(1) << "Uninstalling registry entries for Active Setup.";
  if (!installer_state.system_install()) {
    VLOG(1) << "No Active Setup processing to do for user-level install.";
    return;
  }
  const std::wstring active_setup_path = GetActiveSetupPath();
  // The machine-wide component goes first, and then each user's copy.
  DeleteRegistryKey(HKEY_LOCAL_MACHINE, active_setup_path, 0);

  // Each user's copy may sit under either view's form of the component key.
  const std::vector<std::wstring> key_paths = {active_setup_path,
                                               internal::GetWow6432NodePath(active_setup_path)};
  VLOG(1) << "Uninstall per-user Active Setup keys.";
  // Passes `key_paths` by pointer, so the visitor reads that vector for every hive it visits.
  ForEachUserHive(base::BindRepeating(
      [](const std::vector<std::wstring>* paths, const wchar_t* sid,
         const base::RegistryKey& hive_root) {
        return DeleteKeysFromUserHive(*paths, sid, hive_root);
      },
      &key_paths));
}

}  // namespace installer
