/*
 * Removes the browser's shell registration from one registry root at uninstall.
 * RemoveBrowserRegistration first validates the suffix, then derives this install's ProgIDs and
 * client name from it. It deletes whole keys named for this install, and deletes Start Menu
 * Internet clients and URL protocols only when their open command runs the browser executable.
 * Values are removed only where they equal this install's ProgID or client name. File types whose
 * default value was removed under HKEY_LOCAL_MACHINE are then pointed back at stock Windows
 * ProgIDs. System installs also lose their two services and the tracing service's state folder.
 */
#include "installer/setup/uninstall_registration.h"

#include <string_view>
#include <vector>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/util/file_removal.h"
#include "installer/util/install_details.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/registry_util.h"
#include "installer/util/shell_util.h"

namespace installer {

namespace {

constexpr wchar_t kClassesKey[] = L"Software\\Classes";
constexpr wchar_t kStartMenuInternetKey[] = L"Software\\Clients\\StartMenuInternet";
constexpr wchar_t kRegisteredApplicationsKey[] = L"Software\\RegisteredApplications";
constexpr wchar_t kAppPathsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";
// Appended to a key path to reach the key whose default value holds the open command; it starts
// with a backslash, so plain concatenation works.
constexpr wchar_t kShellOpenCommand[] = L"\\shell\\open\\command";

// The file types the browser registers for, in the order they are processed.
constexpr const wchar_t* kFileTypes[] = {L".htm", L".html", L".mhtml", L".shtml",
                                         L".svg", L".xht",  L".xhtml", L".webp"};

// The URL protocols whose open command may run the browser.
constexpr const wchar_t* kUrlProtocols[] = {L"http", L"https", L"irc",   L"mailto", L"mms",
                                            L"news", L"nntp",  L"sms",   L"smsto",  L"snews",
                                            L"tel",  L"urn",   L"webcal"};

// The result is relative to the caller's root, e.g. ".html" gives "Software\Classes\.html"; `name`
// may itself hold backslashes, as "Applications\" does below.
std::wstring ClassesPath(std::wstring_view name) {
  return std::wstring(kClassesKey) + L"\\" + std::wstring(name);
}

// A subkey name read from the registry that is used to build a key path: it must not be
// empty, hold wildcards or path separators, or be a dot name.
bool IsPlainKeyName(const std::wstring& name) {
  // E.g. "Foo.alice" passes, while "a\b", "*", ".." and "" fail, so a crafted subkey name cannot
  // reach a sibling or parent key.
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/*?") == std::wstring::npos;
}

// Deletes the Start Menu Internet clients whose open command runs `browser_exe`, and the
// default-client values that name them.
void RemoveStartMenuInternetClients(HKEY root, const base::FilePath& browser_exe) {
  const ExecutableMatchPredicate runs_browser(browser_exe);
  // Subkey names come from the registry, so each one is checked before it becomes part of a path.
  for (base::RegistryKeyIterator it(root, kStartMenuInternetKey); it.Valid(); it.Next()) {
    const std::wstring client = it.Name();
    if (!IsPlainKeyName(client))
      continue;
    const std::wstring client_key = std::wstring(kStartMenuInternetKey) + L"\\" + client;
    // The client key goes whole only when the default value of its open command satisfies
    // `runs_browser`; a client of another executable stays.
    const ConditionalDeleteResult result = DeleteRegistryKeyIf(
        root, client_key, client_key + kShellOpenCommand, 0, nullptr, runs_browser);
    // Any result other than kNotFound leads on to removing the default-client values that name
    // this client.
    if (result == kNotFound)
      continue;
    const StringEqualsPredicate names_client(client);
    DeleteRegistryValueIf(root, kStartMenuInternetKey, 0, nullptr, names_client);
    // A machine-level removal also clears the same default value in the .DEFAULT user profile's
    // copy under HKEY_USERS.
    if (root == HKEY_LOCAL_MACHINE) {
      DeleteRegistryValueIf(HKEY_USERS,
                            (std::wstring(L".DEFAULT\\") + kStartMenuInternetKey).c_str(), 0,
                            nullptr, names_client);
    }
  }
}

// The stock Windows ProgID for an orphaned file type; null when there is none.
const wchar_t* ReplacementProgId(const std::wstring& file_type) {
  // E.g. ".html" maps to "htmlfile", while ".svg", ".webp" and ".pdf" have no mapping.
  if (file_type == L".htm" || file_type == L".html")
    return L"htmlfile";
  if (file_type == L".xht" || file_type == L".xhtml")
    return L"xhtmlfile";
  return nullptr;
}

// E.g. ".htm" gets "htmlfile" as its default value only if Software\Classes\htmlfile exists under
// HKEY_LOCAL_MACHINE, whereas ".svg" is logged and left without a default.
void RestoreSystemFileAssociations(const std::vector<std::wstring>& orphaned_types) {
  for (const std::wstring& file_type : orphaned_types) {
    const wchar_t* replacement = ReplacementProgId(file_type);
    if (!replacement) {
      LOG(WARNING) << "No known replacement ProgID for " << file_type << " files.";
      continue;
    }
    base::RegistryKey replacement_key;
    if (replacement_key.Open(HKEY_LOCAL_MACHINE, ClassesPath(replacement).c_str(),
                             KEY_QUERY_VALUE) != ERROR_SUCCESS) {
      // The skip is silent, so a type is never pointed at a class that is not registered.
      continue;
    }
    base::RegistryKey type_key;
    // Either an open failure or a write failure logs an error, and the loop continues with the
    // next type.
    if (type_key.Open(HKEY_LOCAL_MACHINE, ClassesPath(file_type).c_str(), KEY_SET_VALUE) !=
            ERROR_SUCCESS ||
        type_key.WriteValue(nullptr, replacement) != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to restore system-level filetype association " << file_type << " = "
                 << replacement;
    }
  }
}

// Each service is deleted together with its COM class and interface registration; a failure is
// only logged, and the later steps still run.
void RemoveSystemServices() {
  const std::wstring client_state = GetClientStateKeyPath();
  const std::wstring elevation_service = GetElevationServiceName();
  if (!InstallServiceWorkItem::DeleteService(elevation_service, client_state, {GetElevatorClsid()},
                                             {GetElevatorIid()})) {
    LOG(WARNING) << "Failed to delete " << elevation_service;
  }
  const std::wstring tracing_service = GetTracingServiceName();
  if (!InstallServiceWorkItem::DeleteService(
          tracing_service, client_state, {GetTracingServiceClsid()}, {GetTracingServiceIid()})) {
    LOG(WARNING) << "Failed to delete " << tracing_service;
  }
  base::FilePath system_temp;
  // When the system temp directory cannot be resolved, the state-folder step is skipped without a
  // log.
  if (base::PathService::Get(base::SYSTEM_TEMP_DIR, &system_temp)) {
    const base::FilePath dir = system_temp.Append(GetTracingServiceStateDirName());
    // RemoveTree runs only on a folder that ProveProductDataFolder returned. A folder it does not
    // return, or a failed removal, leads to the warning with the last error.
    const std::optional<OwnedPath> owned = ProveProductDataFolder(dir);
    if (owned && RemoveTree(*owned)) {
      VLOG(1) << "Deleted elevated_tracing_service state in " << dir;
    } else {
      PLOG(WARNING) << "Error deleting elevated_tracing_service state in " << dir;
    }
  }
}

}  // namespace

void DeleteClassesSubkey(HKEY root, const std::wstring& name) {
  // With an empty name, the path would be "Software\Classes\", the Classes key itself.
  CHECK(!name.empty());
  DeleteRegistryKey(root, ClassesPath(name), 0);
}

std::wstring GetTracingServiceStateDirName() {
  // With an empty install suffix, the result is just the two fixed parts joined.
  return std::wstring(L"Vorelund") + GetInstallDetails().mode().install_suffix + L"Tracing";
}

bool RemoveBrowserRegistration(const InstallerState& installer_state, HKEY root,
                               const std::wstring& suffix, InstallStatus* exit_code) {
  // The suffix is read back from the registry and becomes part of key and value names.
  if (!ShellUtil::IsValidRegistrationSuffix(suffix)) {
    // Nothing has been deleted at this point; the caller gets false and UNINSTALL_FAILED. A suffix
    // such as "\keep" ends here.
    LOG(ERROR) << "Refusing to remove the shell registration of suffix \"" << suffix << "\"";
    *exit_code = UNINSTALL_FAILED;
    return false;
  }
  // The names below are the ProgID prefixes and base name with the suffix appended, e.g. a prefix
  // plus ".alice".
  const base::FilePath browser_exe = installer_state.target_path().Append(kBrowserExe);
  const std::wstring browser_prog_id = std::wstring(GetBrowserProgIdPrefix()) + suffix;
  const std::wstring pdf_prog_id = std::wstring(GetPdfProgIdPrefix()) + suffix;
  const std::wstring client_name = GetBaseAppName() + suffix;

  // Both ProgIDs go whole: each holds an open command that runs the browser being removed.
  DeleteClassesSubkey(root, browser_prog_id);
  DeleteClassesSubkey(root, pdf_prog_id);
  DeleteClassesSubkey(root, GetBaseAppId() + suffix);
  // The scheme may be empty, and DeleteClassesSubkey would CHECK-fail on an empty name.
  const std::wstring url_scheme = base::UTF8ToWide(GetBrowserUrlScheme());
  if (!url_scheme.empty())
    DeleteClassesSubkey(root, url_scheme);

  const std::wstring toast_activator = GetToastActivatorRegistryPath();
  // An empty path is logged and skipped, and the rest of the removal goes on.
  if (toast_activator.empty()) {
    LOG(ERROR) << "Cannot retrieve the toast activator registry path";
  } else {
    DeleteRegistryKey(root, toast_activator, 0);
  }

  // This depends on the install's level, not on `root`.
  if (installer_state.system_install())
    RemoveSystemServices();

  RemoveStartMenuInternetClients(root, browser_exe);

  DeleteRegistryValue(root, kRegisteredApplicationsKey, 0, client_name);
  // Gives "Software\Classes\Applications\" followed by the executable name.
  DeleteRegistryKey(root, ClassesPath(L"Applications\\") + kBrowserExe, 0);
  DeleteRegistryKey(root, std::wstring(kAppPathsKey) + L"\\" + kBrowserExe, 0);

  // Only this install's OpenWithList subkey and OpenWithProgids value go; values of other ProgIDs
  // under the same type stay.
  for (const wchar_t* file_type : kFileTypes) {
    DeleteRegistryKey(root, ClassesPath(file_type) + L"\\OpenWithList\\" + kBrowserExe, 0);
    DeleteRegistryValue(root, ClassesPath(file_type) + L"\\OpenWithProgids", 0, browser_prog_id);
  }
  DeleteRegistryValue(root, ClassesPath(L".pdf\\OpenWithProgids"), 0, pdf_prog_id);

  // This catches a default-client value naming this client even when no client key matched above.
  DeleteRegistryValueIf(root, kStartMenuInternetKey, 0, nullptr,
                        StringEqualsPredicate(client_name));

  {
    const ExecutableMatchPredicate runs_browser(browser_exe);
    // A protocol key goes whole only when its open command runs this browser, e.g. "mailto"
    // pointing at another executable stays.
    for (const wchar_t* protocol : kUrlProtocols) {
      const std::wstring protocol_key = ClassesPath(protocol);
      DeleteRegistryKeyIf(root, protocol_key, protocol_key + kShellOpenCommand, 0, nullptr,
                          runs_browser);
    }
  }

  // A user-level call without suffix leaves the associations to a machine-wide install
  // that registered the same ProgID.
  bool remove_associations = installer_state.system_install() || !suffix.empty();
  // Opening with KEY_QUERY_VALUE only tests whether the unsuffixed ProgID exists at machine level.
  if (!remove_associations) {
    base::RegistryKey machine_prog_id;
    remove_associations =
        machine_prog_id.Open(HKEY_LOCAL_MACHINE, ClassesPath(browser_prog_id).c_str(),
                             KEY_QUERY_VALUE) != ERROR_SUCCESS;
  }
  std::vector<std::wstring> orphaned_types;
  if (remove_associations) {
    const StringEqualsPredicate is_browser_prog_id(browser_prog_id);
    // A default value goes only on an exact match with the ProgID, and only the types actually
    // changed are collected for restoring.
    for (const wchar_t* file_type : kFileTypes) {
      if (DeleteRegistryValueIf(root, ClassesPath(file_type).c_str(), 0, nullptr,
                                is_browser_prog_id) == kDeleted) {
        orphaned_types.push_back(file_type);
      }
    }
    if (DeleteRegistryValueIf(root, ClassesPath(L".pdf").c_str(), 0, nullptr,
                              StringEqualsPredicate(pdf_prog_id)) == kDeleted) {
      orphaned_types.push_back(L".pdf");
    }
  }
  // Under HKEY_CURRENT_USER the deleted defaults are left empty.
  if (root == HKEY_LOCAL_MACHINE)
    RestoreSystemFileAssociations(orphaned_types);

  *exit_code = UNINSTALL_SUCCESSFUL;
  // The result is the same however many single deletions failed above.
  return true;
}

void DeleteLegacyExtensionRegistration(const base::FilePath& browser_exe) {
  // The machine pass uses the installation's suffix and the user pass uses none.
  const struct {
    HKEY root;
    std::wstring suffix;
  } passes[] = {
      {HKEY_LOCAL_MACHINE, ShellUtil::GetCurrentInstallationSuffix(browser_exe)},
      {HKEY_CURRENT_USER, std::wstring()},
  };
  for (const auto& pass : passes) {
    // A machine suffix that fails validation skips that pass only.
    if (!ShellUtil::IsValidRegistrationSuffix(pass.suffix))
      continue;
    // The suffix follows the class name directly, e.g. "Software\Classes\" + ext class + ".alice".
    DeleteRegistryKey(pass.root, ClassesPath(L"TamsolinExt") + pass.suffix, 0);
    // The ".bxp" key goes whole, whatever its default value names.
    DeleteRegistryKey(pass.root, ClassesPath(L".bxp"), 0);
  }
}

}  // namespace installer
