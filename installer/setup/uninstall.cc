#include "installer/setup/uninstall.h"

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <string>

// <wincrypt.h>, when a Windows header before this one reached it, defines X509_NAME, which
// BoringSSL declares as a type.
#undef X509_NAME
#include <openssl/sha.h>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/administrator_api.h"
#include "installer/setup/generate_visual_elements_manifest_work_item.h"
#include "installer/setup/install_update_items.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/internal/setup_test_hook.h"
#include "installer/setup/launch_brelto.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/uninstall_active_setup.h"
#include "installer/setup/uninstall_cleanup.h"
#include "installer/setup/uninstall_plan.h"
#include "installer/setup/uninstall_registration.h"
#include "installer/util/file_removal.h"
#include "installer/util/firewall_manager.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_directories.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"
#include "installer/util/paths/brelto_paths.h"
#include "installer/util/registry_util.h"
#include "installer/util/self_cleaning_temp_dir.h"
#include "installer/util/shell_registration_api.h"
#include "installer/util/shell_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

constexpr wchar_t kLocalStateFile[] = L"Local State";
constexpr wchar_t kDefaultProfileDir[] = L"Default";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kAutoLaunchPrefix[] = L"OstrunBreltoAutoLaunch_";
constexpr wchar_t kUninstallMediaPlayerInclusionList[] =
    L"Software\\Microsoft\\MediaPlayer\\ShimInclusionList";

// Answers of the browser asked to confirm the uninstall.
constexpr int kBrowserUninstallCancelled = 2;
constexpr int kBrowserUninstallCancelledToo = 10;
constexpr int kBrowserUninstallCancelledAsWell = 11;
constexpr int kBrowserUninstallDeleteProfile = 12;

// Deletes the client-state key under `root` (32-bit view). At user level the browser's own
// key lies below it (both views share HKEY_CURRENT_USER\Software); that key holds the
// extension and native-messaging registrations that only a profile deletion may clear, so
// it is kept and only the rest of the client-state key goes.
void DeleteClientStateKey(HKEY root) {
  const std::wstring client_state = GetClientStateKeyPath();
  const std::wstring browser_key = GetRegistryPath();
  const std::wstring prefix = client_state + L"\\";
  if (root == HKEY_CURRENT_USER &&
      base::StartsWithWide(browser_key, prefix, base::CompareCase::kInsensitiveAscii)) {
    const std::wstring rest = browser_key.substr(prefix.size());
    DeleteRegistryKeyPartial(root, client_state, {rest.substr(0, rest.find(L'\\'))});
  } else {
    DeleteRegistryKey(root, client_state, KEY_WOW64_32KEY);
  }
  DeleteRegistryValue(root, client_state, KEY_WOW64_32KEY, L"msi");
}

// Deletes `root`\`path` when it has neither values nor subkeys.
void DeleteKeyIfEmpty(HKEY root, const std::wstring& path) {
  base::RegistryKey key(root, path.c_str(), KEY_QUERY_VALUE);
  if (!key.Valid())
    return;
  DWORD subkeys = 0, values = 0;
  if (::RegQueryInfoKeyW(key.Handle(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                         &values, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      subkeys != 0 || values != 0) {
    return;
  }
  key.Close();
  DeleteRegistryKey(root, path, 0);
}

// The installed version's folder name of `product`, empty when none is known.
std::wstring VersionDirName(const ProductState* product) {
  if (!product || !product->version())
    return std::wstring();
  return base::ASCIIToWide(product->version()->GetString());
}

// Deletes the user's profile directory and its emptied parents, then the browser's own
// registry settings except the extension and native-messaging registrations.
void DeleteUserProfile(const base::FilePath& user_data_dir) {
  VLOG(1) << "Deleting user profile " << user_data_dir;
  const std::optional<OwnedPath> profile = ProveProductDataFolder(user_data_dir);
  if (!profile || !RemoveTree(*profile))
    LOG(ERROR) << "Failed to delete user profile dir: " << user_data_dir;
  const std::optional<OwnedPath> product_dir =
      profile ? ProveEmptiedParent(*profile) : std::nullopt;
  if (product_dir && DeleteDirIfEmpty(*product_dir) == DELETE_SUCCEEDED) {
    if (const std::optional<OwnedPath> company_dir = ProveEmptiedParent(*product_dir))
      DeleteDirIfEmpty(*company_dir);
  }
  DeleteRegistryKeyPartial(HKEY_CURRENT_USER, GetRegistryPath(),
                           {L"Extensions", L"NativeMessagingHosts"});
  DeleteKeyIfEmpty(HKEY_CURRENT_USER, GetClientStateKeyPath());
}

// Deletes the install's record: its uninstall entry, then the client-state key that names the
// install directory (last: while it is there, the next uninstall finds the install), then the
// browser's key and the client-state key of the user's hive when nothing else is left in them.
// At system level that key of the user's hive was made only to hold the browser's key; at
// user level it is the client-state key, emptied here unless the browser's own settings stay.
void DeleteInstallRecord(const InstallerState& installer_state) {
  const HKEY root = installer_state.root_key();
  DeleteRegistryKey(root, GetUninstallRegistryPath(), KEY_WOW64_32KEY);
  DeleteClientStateKey(root);
  DeleteKeyIfEmpty(HKEY_CURRENT_USER, GetRegistryPath());
  DeleteKeyIfEmpty(HKEY_CURRENT_USER, GetClientStateKeyPath());
}

// Removes the folders that runs into `target_path` kept aside after a damaged journal
// ("Temp.damaged.<n>" beside it, "setup_journal.damaged.<n>" in its "Temp"), each proven
// setup's by the record the keeping run wrote into it
// (ProveOwnKeptAsideFolders); a folder merely named so stays. What cannot go now goes at the
// next restart.
void DeleteOwnKeptAsideFolders(const base::FilePath& target_path) {
  for (const OwnedPath& folder : ProveOwnKeptAsideFolders(target_path)) {
    VLOG(1) << "Deleting kept-aside folder " << folder.path();
    if (!RemoveWorkingFolder(folder))
      LOG(ERROR) << "Failed to delete kept-aside folder " << folder.path();
  }
}

}  // namespace

InstallStatus RunUninstall(const InstallationState& installation_state,
                           const InstallerState& installer_state, const base::FilePath& setup_exe,
                           const base::CommandLine& command_line) {
  return internal::RunUninstall(
      installation_state, installer_state, setup_exe, command_line,
      [](const base::FilePath& install_dir, const base::CommandLine& options, int* exit_code) {
        return LaunchBreltoAndWait(install_dir, options, exit_code);
      });
}

namespace internal {

InstallStatus RunUninstall(const InstallationState& installation_state,
                           const InstallerState& installer_state, const base::FilePath& setup_exe,
                           const base::CommandLine& command_line, AskBrowserFunction ask_browser) {
  base::CommandLine system_browser;
  if (command_line.HasSwitch(switches::kSelfDestruct) && !installer_state.system_install()) {
    const base::FilePath system_dir = GetInstalledBrowserDir(/*system_level=*/true);
    // Only the system-level install's own browser is started.
    if (!system_dir.empty() && IsProductExecutable(system_dir.Append(kBrowserExe)))
      system_browser.SetProgram(system_dir.Append(kBrowserExe));
  }
  const bool force = command_line.HasSwitch(switches::kForceUninstall);
  const bool remove_all = !command_line.HasSwitch(switches::kDoNotRemoveSharedItems);

  const ProductState* product =
      installation_state.GetProductState(installer_state.system_install());
  const base::FilePath& target_path = installer_state.target_path();
  const auto delete_record = [&installer_state]() { DeleteInstallRecord(installer_state); };
  const UninstallPlanIo io{GetSetupTempDirectory(), delete_record};
  InstallStatus status = UNINSTALL_SUCCESSFUL;
  if (product && IsPlainAbsolutePath(target_path) &&
      !ProveUninstallDirectory(installer_state, product)) {
    // A record whose folder holds nothing of the install (an earlier run went as far as the
    // install's proof) goes alone: no file is touched.
    LOG(WARNING) << "The install directory " << target_path
                 << " holds nothing of the install; removing its record only.";
    const UninstallPlan record_only = MakeRecordOnlyPlan(target_path, VersionDirName(product));
    for (UninstallStage stage : {UninstallStage::kProof, UninstallStage::kRecord})
      CarryOutUninstallPlan(record_only, stage, io, &status);
  } else {
    // The plan is made once the browser is closed (`UninstallProduct` carries out its first
    // stage); the rest goes here, the record last.
    UninstallPlan plan;
    const UninstallParams params{installer_state, installation_state, setup_exe, &plan};
    status = internal::UninstallProduct(params, remove_all, force, command_line, ask_browser);
    internal::TestHookPoint("before the installer files");
    for (UninstallStage stage :
         {UninstallStage::kInstallerFiles, UninstallStage::kProof, UninstallStage::kRecord}) {
      CarryOutUninstallPlan(plan, stage, io, &status);
    }
  }

  if (command_line.HasSwitch(switches::kTriggerActiveSetup))
    RunActiveSetupStubCommand();

  if (!system_browser.GetProgram().empty()) {
    base::Process process =
        base::LaunchProcessFromCommandLine(system_browser, base::LaunchOptions());
    if (!process.IsValid())
      PLOG(ERROR) << "Failed to launch " << system_browser.GetCommandLineString();
  }
  return status;
}

}  // namespace internal

InstallStatus UninstallProduct(const UninstallParams& params, bool remove_all, bool force,
                               const base::CommandLine& command_line) {
  return internal::UninstallProduct(
      params, remove_all, force, command_line,
      [](const base::FilePath& install_dir, const base::CommandLine& options, int* exit_code) {
        return LaunchBreltoAndWait(install_dir, options, exit_code);
      });
}

std::wstring GetAutoLaunchValueName() {
  base::FilePath user_data_dir;
  if (!base::PathService::Get(DIR_USER_DATA, &user_data_dir))
    return std::wstring();
  const std::string profile = user_data_dir.Append(kDefaultProfileDir).AsUTF8Unsafe();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(profile.data()), profile.size(), digest);
  return kAutoLaunchPrefix + base::ASCIIToWide(base::HexEncode(digest, 16));
}

void RemoveAutoLaunchValue() {
  const std::wstring name = GetAutoLaunchValueName();
  if (!name.empty())
    DeleteRegistryValue(HKEY_CURRENT_USER, kRunKey, 0, name);
}

std::optional<OwnedPath> ProveUninstallDirectory(const InstallerState& installer_state,
                                                 const ProductState* product) {
  const base::FilePath& target_path = installer_state.target_path();
  const std::wstring version_dir_name = VersionDirName(product);
  if (std::optional<OwnedPath> dir =
          ProveInstallDirectory(target_path, installer_state.system_install(), version_dir_name)) {
    return dir;
  }
  // An install whose version folder lost its Installer folder (removed by an earlier version
  // of setup before the rest) is still proven by its browser.
  return ProveBrowserInstallDirectory(target_path, version_dir_name);
}

InstallDirScope GetInstallDirScope(const InstallerState& installer_state,
                                   const ProductState* product) {
  const std::optional<OwnedPath> dir = ProveUninstallDirectory(installer_state, product);
  if (!dir)
    return InstallDirScope::kNothing;
  return dir->whole() ? InstallDirScope::kWhole : InstallDirScope::kSetupLayoutOnly;
}

bool DeleteBreltoFilesAndFolders(const InstallerState& installer_state,
                                 const base::FilePath& setup_exe,
                                 const std::optional<OwnedPath>& install_dir,
                                 const std::wstring& version_dir_name, UninstallPlan* plan) {
  const base::FilePath& target_path = installer_state.target_path();
  if (target_path.empty()) {
    LOG(ERROR) << "DeleteBreltoFilesAndFolders: no installation destination path.";
    return false;
  }
  // Everything below the target may be deleted: it must be a real directory path, never a
  // root, a relative path or one that climbs or matches with wildcards, and proven an
  // install directory (`ProveInstallDirectory`).
  if (!install_dir || !IsPlainAbsolutePath(target_path) ||
      !base::FilePath::CompareEqualIgnoreCase(install_dir->path().value(), target_path.value())) {
    LOG(ERROR) << "DeleteBreltoFilesAndFolders: refusing installation destination path "
               << target_path;
    return false;
  }

  // The "Temp" beside a directory of someone else's is not the install's to delete, only the
  // working folders that setup's runs marked there.
  for (const OwnedPath& folder : FindOwnWorkingFolders(target_path)) {
    if (!RemoveWorkingFolder(folder))
      LOG(ERROR) << "Failed to delete temp dir " << folder.path();
  }
  DeleteOwnKeptAsideFolders(target_path);

  // One plan decides what goes and in which order (`MakeUninstallPlan`); here go the
  // install's entries, the rest after the profile (`RunUninstall`).
  UninstallPlan own_plan;
  UninstallPlan& made = plan ? *plan : own_plan;
  made = MakeUninstallPlan(install_dir, setup_exe, version_dir_name);
  InstallStatus status = UNINSTALL_SUCCESSFUL;
  return CarryOutUninstallPlan(made, UninstallStage::kInstallFiles,
                               UninstallPlanIo{base::FilePath(), [] {}}, &status);
}

void RetargetUserShortcuts(const base::FilePath& old_target, const base::FilePath& new_target) {
  VLOG(1) << "Retargeting shortcuts.";
  for (int location = ShellUtil::kShortcutDesktop; location <= ShellUtil::kShortcutStartup;
       ++location) {
    if (!ShellUtil::RetargetShortcutsWithArgs(static_cast<ShellUtil::ShortcutLocation>(location),
                                              ShellUtil::kCurrentUser, old_target, new_target)) {
      LOG(WARNING) << "Failed to retarget shortcuts in ShortcutLocation: " << location;
    }
  }
}

namespace {

// The browser's answer to the confirmation (step 4).
struct BrowserAnswer {
  bool cancelled = false;
  bool delete_profile = false;
};

// Step 1: the installed product and how much of its directory may go. False when the
// uninstall ends here with BROWSER_NOT_INSTALLED (never when forced).
bool FindProductToUninstall(const UninstallParams& params, bool force, const ProductState** product,
                            InstallDirScope* scope) {
  const InstallerState& installer_state = params.installer_state;
  *product = params.installation_state.GetProductState(installer_state.system_install());
  if (!*product) {
    if (!force) {
      LOG(ERROR) << "Brelto not found for uninstall.";
      return false;
    }
  } else {
    VLOG(1) << "version on the system: " << (*product)->version()->GetString();
  }

  // The install directory is read from the registry; it decides what may be deleted.
  const base::FilePath& target_path = installer_state.target_path();
  *scope = GetInstallDirScope(installer_state, *product);
  if (*scope == InstallDirScope::kNothing) {
    LOG(ERROR) << "The install directory " << target_path
               << " is neither this level's own nor one holding the installed version's "
                  "Installer folder; nothing in it is deleted.";
    if (!force) {
      LOG(ERROR) << "Brelto not found for uninstall.";
      return false;
    }
  } else if (*scope == InstallDirScope::kSetupLayoutOnly) {
    LOG(WARNING) << "The install directory " << target_path
                 << " is not this level's own; only the files setup installed there go.";
  }
  return true;
}

// Step 4: asks the browser of the install to confirm; a browser that cannot be started
// does not stop the uninstall.
BrowserAnswer AskBrowserToConfirm(const base::FilePath& target_path,
                                  internal::AskBrowserFunction ask_browser) {
  base::CommandLine options;
  options.AppendSwitch(switches::kUninstall);
  VLOG(1) << "Launching Brelto to do uninstall tasks.";
  int exit_code = 0;
  BrowserAnswer answer;
  if (!ask_browser(target_path, options, &exit_code)) {
    PLOG(ERROR) << "Failed to launch brelto.exe for uninstall confirmation.";
    return answer;
  }
  VLOG(1) << "brelto.exe launched for uninstall confirmation returned: " << exit_code;
  answer.cancelled = exit_code == kBrowserUninstallCancelled ||
                     exit_code == kBrowserUninstallCancelledToo ||
                     exit_code == kBrowserUninstallCancelledAsWell;
  answer.delete_profile = exit_code == kBrowserUninstallDeleteProfile;
  return answer;
}

// Step 5: a machine-wide registration needs an administrator: ask an elevated copy of setup
// to remove it. Its outcome is not awaited beyond its exit.
void RemoveMachineRegistrationElevated(const base::FilePath& browser_exe, bool remove_all,
                                       const base::CommandLine& command_line) {
  const std::wstring suffix = ShellUtil::GetCurrentInstallationSuffix(browser_exe);
  if (!remove_all || !ShellUtil::IsRegisteredAtMachineLevel(browser_exe, suffix) ||
      base::GetAdministratorApi().IsUserAnAdmin() ||
      command_line.HasSwitch(switches::kRunAsAdmin)) {
    return;
  }
  base::CommandLine elevated(command_line);
  elevated.AppendSwitch(switches::kRunAsAdmin);
  elevated.AppendSwitch(switches::kRemoveBreltoRegistration);
  if (!suffix.empty())
    elevated.AppendSwitchNative(switches::kRegisterBreltoBrowserSuffix, suffix);
  DWORD elevated_exit_code = static_cast<DWORD>(ToInt(UNKNOWN_STATUS));
  GetShellRegistrationApi().LaunchElevatedAndWait(elevated, &elevated_exit_code);
}

// Step 8: with `self-destruct` at user level, the user's shortcuts with arguments follow
// the browser to the system-level install.
void RetargetShortcutsToSystemInstall(const base::FilePath& browser_exe,
                                      const base::FilePath& proxy_exe) {
  VLOG(1) << "Retargeting user-generated Brelto shortcuts.";
  const base::FilePath system_dir = GetInstalledBrowserDir(/*system_level=*/true);
  if (system_dir.empty()) {
    LOG(ERROR) << "Retarget failed: system-level Brelto install directory not found.";
  } else if (IsProductExecutable(system_dir.Append(kBrowserExe))) {
    RetargetUserShortcuts(browser_exe, system_dir.Append(kBrowserExe));
  } else {
    LOG(ERROR) << "Retarget failed: system-level Brelto not found.";
  }
  VLOG(1) << "Retargeting user-generated Brelto Proxy shortcuts.";
  if (!system_dir.empty() && base::PathExists(system_dir.Append(kProxyExe)))
    RetargetUserShortcuts(proxy_exe, system_dir.Append(kProxyExe));
  else
    LOG(ERROR) << "Retarget failed: system-level Brelto Proxy not found.";
}

// Step 9: every shortcut to the browser or its proxy at the run's level.
void DeleteShortcuts(bool system_level, const base::FilePath& browser_exe,
                     const base::FilePath& proxy_exe) {
  VLOG(1) << "Deleting shortcuts.";
  ShellUtil::RemoveAllShortcuts(system_level ? ShellUtil::kSystemLevel : ShellUtil::kCurrentUser,
                                {browser_exe, proxy_exe});
  // Quick Launch has no all-users folder: a system-level install put its shortcut in the
  // installing user's folder, where nothing else would remove it once the target is gone.
  if (system_level) {
    ShellUtil::RemoveShortcuts(ShellUtil::kShortcutQuickLaunch, ShellUtil::kCurrentUser,
                               {browser_exe, proxy_exe});
  }
}

// Steps 11 and 12: the shell registration for this user under every suffix it may carry,
// then the machine's.
void RemoveShellRegistrations(const InstallerState& installer_state,
                              const base::FilePath& browser_exe, bool remove_all) {
  InstallStatus registration_status = UNKNOWN_STATUS;
  const std::wstring suffix = ShellUtil::GetCurrentInstallationSuffix(browser_exe);
  RemoveBrowserRegistration(installer_state, HKEY_CURRENT_USER, suffix, &registration_status);
  if (!suffix.empty()) {
    RemoveBrowserRegistration(installer_state, HKEY_CURRENT_USER, std::wstring(),
                              &registration_status);
    const std::wstring old_suffix = ShellUtil::GetUserNameSuffix();
    if (old_suffix != suffix) {
      RemoveBrowserRegistration(installer_state, HKEY_CURRENT_USER, old_suffix,
                                &registration_status);
    }
  }
  if (installer_state.system_install() ||
      (remove_all && ShellUtil::IsRegisteredAtMachineLevel(browser_exe, suffix))) {
    RemoveBrowserRegistration(installer_state, HKEY_LOCAL_MACHINE, suffix, &registration_status);
  }
}

// Steps 13 to 19: error-reporting helpers, the OS-upgrade command, Active Setup, firewall
// rules, beacons, the event-log provider and the media player's list.
void RemoveSystemIntegration(const InstallerState& installer_state,
                             const base::FilePath& browser_exe, bool remove_all) {
  {
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    AddOldWerHelperRegistrationCleanupWorkItems(installer_state.root_key(),
                                                installer_state.target_path(), list.get());
    list->Do();
  }

  RemoveOsUpgradeRegistrations(installer_state);
  RemoveActiveSetupEntries(installer_state);

  if (std::unique_ptr<FirewallManager> firewall = FirewallManager::Create(browser_exe))
    firewall->RemoveFirewallRules();

  DeleteRegistryKey(HKEY_CURRENT_USER, GetRegistryPath() + L"\\BLBeacon", 0);

  ::SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  DeRegisterEventLogProvider();

  if (remove_all && installer_state.system_install()) {
    DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                      std::wstring(kUninstallMediaPlayerInclusionList) + L"\\" + kBrowserExe, 0);
  }
}

// Step 20: the browser's files and, when asked, the profile, keeping a copy of the local
// state meanwhile. Returns UNINSTALL_SUCCESSFUL or UNINSTALL_FAILED; `local_state_backup`
// is the copy to delete at the end (empty when none).
InstallStatus DeleteFilesAndProfile(const UninstallParams& params,
                                    const std::optional<OwnedPath>& install_dir,
                                    const std::wstring& version_dir_name, bool delete_profile,
                                    std::optional<OwnedPath>* local_state_backup) {
  InstallStatus status = UNINSTALL_SUCCESSFUL;
  base::FilePath user_data_dir;
  base::FilePath temp_dir;
  if (!base::PathService::Get(DIR_USER_DATA, &user_data_dir)) {
    LOG(ERROR) << "Could not retrieve the user's profile directory.";
    status = UNINSTALL_FAILED;
    delete_profile = false;
    user_data_dir = base::FilePath();
  } else if (!base::PathService::Get(base::TEMP_DIR, &temp_dir) ||
             !(*local_state_backup = CreateRunTemporaryFile(temp_dir))) {
    LOG(ERROR) << "Failed to create temporary file for Local State.";
    local_state_backup->reset();
  } else {
    CopyOnto(user_data_dir.Append(kLocalStateFile), **local_state_backup);
  }

  if (!DeleteBreltoFilesAndFolders(params.installer_state,
                                   base::MakeAbsoluteFilePath(params.setup_exe), install_dir,
                                   version_dir_name, params.plan)) {
    status = UNINSTALL_FAILED;
  }

  if (delete_profile && !user_data_dir.empty())
    DeleteUserProfile(user_data_dir);

  // The path lookup above makes the user-data directory when the browser never ran; an
  // empty one is no profile and goes (its emptied parents go with the install directory's).
  if (const std::optional<OwnedPath> empty_profile = ProveProductDataFolder(user_data_dir))
    DeleteDirIfEmpty(*empty_profile);
  // The installer's own record of its taskbar pin goes with the shortcuts; the keys that
  // held it go with the install's record.
  DeleteRegistryValue(HKEY_CURRENT_USER, GetRegistryPath(), 0, L"InstallerPinned");
  return status;
}

}  // namespace

namespace internal {

InstallStatus UninstallProduct(const UninstallParams& params, bool remove_all, bool force,
                               const base::CommandLine& command_line,
                               AskBrowserFunction ask_browser) {
  const InstallerState& installer_state = params.installer_state;
  const bool system_level = installer_state.system_install();
  const base::FilePath& target_path = installer_state.target_path();

  const ProductState* product = nullptr;
  InstallDirScope scope = InstallDirScope::kNothing;
  if (!FindProductToUninstall(params, force, &product, &scope))
    return BROWSER_NOT_INSTALLED;

  const base::FilePath browser_exe = target_path.Append(kBrowserExe);
  VLOG(1) << "UninstallProduct: Brelto";

  BrowserAnswer answer;
  if (force) {
    CloseBrowserProcessesInInstallDir(target_path);
  } else {
    answer = AskBrowserToConfirm(target_path, ask_browser);
    if (answer.cancelled)
      return UNINSTALL_CANCELLED;
    RemoveMachineRegistrationElevated(browser_exe, remove_all, command_line);
  }

  RemoveAutoLaunchValue();

  const base::FilePath proxy_exe = target_path.Append(kProxyExe);
  if (command_line.HasSwitch(switches::kSelfDestruct) && !system_level)
    RetargetShortcutsToSystemInstall(browser_exe, proxy_exe);
  DeleteShortcuts(system_level, browser_exe, proxy_exe);

  // The uninstall entry and the client-state key, the record that names the install
  // directory, stay until the files are gone (`RunUninstall`).
  RemoveShellRegistrations(installer_state, browser_exe, remove_all);
  RemoveSystemIntegration(installer_state, browser_exe, remove_all);

  internal::TestHookPoint("before the install files");
  std::optional<OwnedPath> local_state_backup;
  const InstallStatus status = DeleteFilesAndProfile(
      params, ProveUninstallDirectory(installer_state, product), VersionDirName(product),
      answer.delete_profile || command_line.HasSwitch(switches::kDeleteProfile),
      &local_state_backup);

  if (!force && product)
    VLOG(1) << "Uninstallation complete. Launching post-uninstall operations.";
  if (local_state_backup)
    RemoveEntry(*local_state_backup);
  return status;
}

}  // namespace internal

}  // namespace installer
