/*
 * Dispatches one setup run to a mode handler by command-line switch and turns the handler's
 * InstallStatus into the process exit code. RunSetupMode tests the switches in a fixed order, and
 * the first one present picks the mode; with none of them, RunInstallOrUninstallMode relaunches
 * elevated if needed, takes the setup singleton, recovers an interrupted earlier run, and then
 * installs or uninstalls. All handlers share one SetupRunInputs, whose installation and installer
 * states recovery may re-initialize in place. The internal helpers check outside input (the
 * shortcut values, the downgrade operation, the directories that receive app-container grants) and
 * clamp memory figures for histograms.
 */
#include "installer/setup/setup_modes.h"

#include <windows.h>
#include <psapi.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_version_info.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/strings/number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/administrator_api.h"
#include "installer/setup/configure_app_container_sandbox.h"
#include "installer/setup/create_shortcuts.h"
#include "installer/setup/delete_old_versions_with_retries.h"
#include "installer/setup/downgrade_cleanup.h"
#include "installer/setup/install_driver.h"
#include "installer/setup/install_recovery.h"
#include "installer/setup/install_status.h"
#include "installer/setup/installed_version.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/internal/setup_test_hook.h"
#include "installer/setup/machine_registration.h"
#include "installer/setup/msi_installer_properties.h"
#include "installer/setup/rename_brelto_executables.h"
#include "installer/setup/setup_singleton.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/system_tracing.h"
#include "installer/setup/uninstall.h"
#include "installer/setup/uninstall_registration.h"
#include "installer/util/client_state_values.h"
#include "installer/util/html_dialog.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/installer_constants.h"
#include "installer/util/l10n_string_util.h"
#include "installer/util/shell_util.h"

namespace installer {

namespace {

// Message ids of the result values the dispatch writes itself.
constexpr int kInsufficientRightsMessageId = 2256;
constexpr int kSetupSingletonBusyMessageId = 2584;

// ---- Rows served by the uninstall flow's modules ----------------------------------------

// Row 7: 66, plus 1 for a valid version, plus 2 for a revert.
InstallStatus DowngradeCleanupStatus(const std::string& version_text, bool revert) {
  return GetDowngradeCleanupStatus(version_text, revert);
}

// Row 11: creates or updates the browser's shortcuts; CREATE_SHORTCUTS_SUCCESS.
InstallStatus CreateOrUpdateShortcutsMode(const base::FilePath& browser_exe,
                                          const InitialPreferences& prefs, int32_t level,
                                          int32_t operation) {
  // The casts take values that ParseShortcutModeValues has already limited to 0..1 for the level
  // and 0..2 for the operation.
  CreateOrUpdateShortcuts(browser_exe, prefs, static_cast<InstallShortcutLevel>(level),
                          static_cast<InstallShortcutOperation>(operation));
  return CREATE_SHORTCUTS_SUCCESS;
}

// Row 15 with `uninstall`: removes the browser; returns the uninstall status.
InstallStatus UninstallMode(SetupRunInputs& run) {
  return RunUninstall(run.installation_state, run.installer_state, run.setup_exe, run.command_line);
}

// ---- Rows of the dispatch itself ---------------------------------------------------------

InstallStatus ShowEula(const std::wstring& parameter) {
  VLOG(1) << "About to show EULA";
  // An empty URL counts as a rejection, and no dialog is shown.
  std::wstring eula_url = GetEulaPageUrl();
  if (eula_url.empty()) {
    LOG(ERROR) << "No EULA path available";
    return EULA_REJECTED;
  }
  std::unique_ptr<HtmlDialog> dialog = CreateHtmlDialog(eula_url, parameter);
  EulaOutcome outcome = ShowEulaDialog(dialog.get());
  if (outcome == kEulaRejected) {
    LOG(ERROR) << "EULA rejected or EULA failure";
    return EULA_REJECTED;
  }
  // Any outcome other than a rejection or an opt-in is reported as plain acceptance.
  InstallStatus status = EULA_ACCEPTED;
  if (outcome == kEulaAcceptedOptIn) {
    VLOG(1) << "EULA accepted (opt-in)";
    status = EULA_ACCEPTED_OPT_IN;
  } else {
    VLOG(1) << "EULA accepted (no opt-in)";
  }
  base::FilePath sentinel;
  // The `&&` chain runs in order: the sentinel file, written empty because its existence is the
  // mark, is created only if the accepted value was stored, the path is known and its directory
  // exists. Any failure skips the file, but the acceptance status is returned anyway.
  if (SetEulaAcceptedValue(true) && GetEulaAcceptedSentinelPath(&sentinel) &&
      base::CreateDirectoryTree(sentinel.DirName())) {
    base::WriteFileFromView(sentinel, std::string_view());
  }
  return status;
}

InstallStatus OnOsUpgrade(SetupRunInputs& run) {
  // The version comes from setup.exe's own version resource; missing version info and an
  // unparsable string both end in UNSUPPORTED_OPTION_FOR_STATE.
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfoForFile(run.setup_exe);
  base::Version version;
  if (info)
    version = base::Version(base::WideToASCII(info->ProductVersion()));
  if (!version.IsValid()) {
    LOG(ERROR) << "Failed to extract product version from " << run.setup_exe.value();
    return UNSUPPORTED_OPTION_FOR_STATE;
  }
  // What the refresh registers points into a version folder: it must be one the install
  // holds, whatever version this setup was built with.
  const base::Version installed =
      GetVersionForInstall(version, run.installer_state, run.installation_state, run.setup_exe);
  if (!installed.IsValid())
    return UNSUPPORTED_OPTION_FOR_STATE;
  RefreshAfterOsUpgrade(run.installer_state, installed, run.setup_exe);
  return INSTALL_REPAIRED;
}

InstallStatus ConfigureUserSettingsMode(SetupRunInputs& run) {
  // Per-user settings are configured only from a system-level install; a user-level run stops here
  // without changing anything.
  if (!run.installer_state.system_install()) {
    LOG(ERROR) << "--configure-user-settings is incompatible with user-level";
    return UNSUPPORTED_OPTION_FOR_STATE;
  }
  ConfigureUserSettings(run.installer_state, run.setup_exe,
                        run.command_line.HasSwitch(switches::kForceConfigureUserSettings));
  return INSTALL_REPAIRED;
}

InstallStatus RegisterDevBrelto(SetupRunInputs& run) {
  // Both product states are checked, and any existing full install aborts the dev registration,
  // with its uninstall command written to the log.
  const ProductState* existing = run.installation_state.GetProductState(false);
  if (!existing)
    existing = run.installation_state.GetProductState(true);
  if (existing) {
    std::wstring product = InstallUtil::GetProductName();
    std::wstring message = L"You already have a full-installation (non-dev) of " + product +
                           L", please uninstall it first using Add/Remove Programs in the "
                           L"control panel.";
    LOG(ERROR) << "Aborting operation: another installation of " << product
               << " was found, as a last resort (if the product is not present in "
                  "Add/Remove Programs), try executing: "
               << existing->uninstall_command().GetCommandLineString();
    ::MessageBoxW(nullptr, message.c_str(), nullptr, MB_ICONERROR);
    return INSTALL_FAILED;
  }
  base::FilePath browser_exe = run.command_line.GetSwitchValuePath(switches::kRegisterDevBrelto);
  // With no value on the switch, the browser is taken to sit next to setup.exe.
  if (browser_exe.empty())
    browser_exe = run.setup_exe.DirName().Append(kBrowserExe);
  if (!browser_exe.IsAbsolute())
    browser_exe = base::MakeAbsoluteFilePath(browser_exe);
  // The path must be non-empty and must exist once made absolute, or nothing is registered.
  if (browser_exe.empty() || !base::PathExists(browser_exe)) {
    LOG(ERROR) << "Path not found: " << browser_exe.value();
    return INSTALL_FAILED;
  }
  ShellUtil::ShortcutProperties properties(ShellUtil::kCurrentUser);
  ShellUtil::FillDefaultShortcutProperties(browser_exe, &properties);
  // Pinning is requested on the Start-menu-root shortcut before the browser is made the default.
  properties.set_pin_to_taskbar(true);
  ShellUtil::CreateOrUpdateShortcut(ShellUtil::kShortcutStartMenuRoot, properties,
                                    ShellUtil::kCreateAlways);
  ShellUtil::MakeBreltoDefault(browser_exe);
  return FIRST_INSTALL_SUCCESS;
}

InstallStatus RegisterBrowser(SetupRunInputs& run) {
  base::FilePath browser_exe =
      run.command_line.GetSwitchValuePath(switches::kRegisterBreltoBrowser);
  std::wstring suffix;
  // Without the suffix switch, registration uses an empty suffix.
  if (run.command_line.HasSwitch(switches::kRegisterBreltoBrowserSuffix))
    suffix = run.command_line.GetSwitchValueNative(switches::kRegisterBreltoBrowserSuffix);
  bool registered = false;
  // With the protocol switch, a value that does not parse leaves `registered` false, so nothing is
  // registered and the result is UNKNOWN_STATUS.
  if (run.command_line.HasSwitch(switches::kRegisterUrlProtocol)) {
    std::optional<ProtocolAssociations> associations = ParseProtocolAssociations(
        run.command_line.GetSwitchValueNative(switches::kRegisterUrlProtocol));
    if (associations) {
      registered = ShellUtil::RegisterBreltoBrowserElevated(browser_exe, suffix, *associations,
                                                            /*elevate=*/false);
    }
  } else {
    registered = ShellUtil::RegisterBreltoBrowser(browser_exe, suffix);
  }
  // RunSetupMode maps this status through GetInstallReturnCode, so success and failure reach the
  // exit code only through that mapping.
  return registered ? IN_USE_UPDATED : UNKNOWN_STATUS;
}

// Under the singleton, before anything touches the install: undoes a list that an earlier
// run left unfinished and re-reads the states it changed. False when the install must stay
// untouched (a journal not fully undone, or a damaged one that could not be kept aside).
bool RecoverInterruptedRun(SetupRunInputs& run) {
  const InstallRecovery recovery = RecoverInterruptedInstall(run.installer_state.target_path());
  // The hook point runs whatever the recovery result, before the switch acts on it.
  internal::TestHookPoint("after recovery");
  switch (recovery) {
    case InstallRecovery::kNothingInterrupted:
    case InstallRecovery::kKeptAside:
      return true;
    case InstallRecovery::kRolledBack:
      // The installation state is re-read first because the installer state's Initialize takes it
      // as input; without both, later steps would act on states from before the rollback.
      run.installation_state.Initialize();
      run.installer_state.Initialize(run.command_line, run.prefs, run.installation_state);
      return true;
    // A refused recovery falls out of the switch to false, as would any value not listed.
    case InstallRecovery::kRefused:
      break;
  }
  return false;
}

// Row 6: `delete-old-versions` or `rename-brelto-exe` under the setup singleton. A busy
// singleton gives SETUP_SINGLETON_ACQUISITION_FAILED without result values.
InstallStatus SingletonMaintenanceMode(SetupRunInputs& run) {
  std::unique_ptr<SetupSingleton> singleton = SetupSingleton::Acquire(
      run.command_line, run.prefs, &run.installation_state, &run.installer_state);
  if (!singleton)
    return SETUP_SINGLETON_ACQUISITION_FAILED;
  // The switch is read before recovery so that a refused recovery reports the failure status of
  // the mode that was asked for.
  const bool delete_old_versions = run.command_line.HasSwitch(switches::kDeleteOldVersions);
  if (!RecoverInterruptedRun(run))
    return delete_old_versions ? DELETE_OLD_VERSIONS_INTERRUPTED : RENAME_FAILED;
  if (delete_old_versions)
    return DeleteOldVersionsWithRetries(run.installer_state.target_path(), *singleton);
  // This line is reached only when `rename-brelto-exe` was the switch that selected row 6.
  return RenameBreltoExecutables(run.setup_exe, run.installation_state, run.installer_state);
}

InstallStatus DowngradeCleanupMode(SetupRunInputs& run) {
  std::wstring operation =
      run.command_line.GetSwitchValueNative(switches::kCleanupForDowngradeOperation);
  bool revert = false;
  // Only the exact, case-sensitive words "cleanup" and "revert" are accepted; anything else,
  // including an empty value, is logged and refused.
  if (!internal::ParseDowngradeCleanupOperation(operation, &revert)) {
    LOG(ERROR) << "Ignoring \"" << run.command_line.GetCommandLineString()
               << "\" because of invalid \"operation\" argument.";
    return DOWNGRADE_CLEANUP_UNKNOWN_OPERATION;
  }
  return DowngradeCleanupStatus(
      run.command_line.GetSwitchValueASCII(switches::kCleanupForDowngradeVersion), revert);
}

InstallStatus RemoveRegistrationMode(SetupRunInputs& run) {
  std::wstring suffix;
  if (run.command_line.HasSwitch(switches::kRegisterBreltoBrowserSuffix))
    suffix = run.command_line.GetSwitchValueNative(switches::kRegisterBreltoBrowserSuffix);
  InstallStatus status = UNKNOWN_STATUS;
  // Only HKEY_LOCAL_MACHINE is cleaned. The callee reports through `status`, which stays
  // UNKNOWN_STATUS if the callee never writes it.
  RemoveBrowserRegistration(run.installer_state, HKEY_LOCAL_MACHINE, suffix, &status);
  return status;
}

int SetDisplayVersionMode(SetupRunInputs& run) {
  const base::CommandLine& cl = run.command_line;
  base::OwnedHandle event =
      TakeStartupEventHandle(cl.GetSwitchValueNative(switches::kStartupEventHandle));
  unsigned size_kib = 0;
  // The size is reset after a failed parse, so an absent or non-numeric value always gives 0,
  // whatever the parser left in `size_kib`.
  if (!base::StringToUint(cl.GetSwitchValueNative(switches::kSetEstimatedSizeValue), &size_kib))
    size_kib = 0;
  // This mode returns its result cast straight to int, without the GetInstallReturnCode mapping.
  return static_cast<int>(OverwriteInstallerPropertiesAfterMsi(
      std::move(event), cl.GetSwitchValueNative(switches::kSetDisplayVersionProduct),
      cl.GetSwitchValueNative(switches::kSetDisplayVersionValue), size_kib));
}

InstallStatus CreateShortcutsMode(SetupRunInputs& run) {
  int32_t operation = 0;
  int32_t level = 0;
  // A bad operation or a bad level gives UNSUPPORTED_OPTION, and no shortcut is touched.
  if (!internal::ParseShortcutModeValues(
          run.command_line.GetSwitchValueASCII(switches::kCreateShortcuts),
          run.command_line.GetSwitchValueASCII(switches::kInstallLevel), &operation, &level)) {
    return UNSUPPORTED_OPTION;
  }
  return CreateOrUpdateShortcutsMode(run.installer_state.target_path().Append(kBrowserExe),
                                     run.prefs, level, operation);
}

// Row 12. The grant goes only to directories of this install (the target path or a
// directory below it): the switch value is outside input, and a grant on any other tree
// would open it to every app container.
InstallStatus ConfigureBrowserInDirectoryMode(SetupRunInputs& run) {
  base::FilePath directory =
      run.command_line.GetSwitchValuePath(switches::kConfigureBrowserInDirectory);
  // Each of the three checks below gives APP_CONTAINER_ACCESS_FAILED before any grant is made: an
  // empty value, a relative path, or a directory outside the target path.
  if (directory.empty()) {
    LOG(ERROR) << "Empty directory specified in --" << switches::kConfigureBrowserInDirectory;
    return APP_CONTAINER_ACCESS_FAILED;
  }
  if (!directory.IsAbsolute()) {
    LOG(ERROR) << "--" << switches::kConfigureBrowserInDirectory
               << " must contain an absolute path";
    return APP_CONTAINER_ACCESS_FAILED;
  }
  if (!internal::IsInstallOwnedDirectory(run.installer_state.target_path(), directory)) {
    LOG(ERROR) << "--" << switches::kConfigureBrowserInDirectory
               << " names a directory outside the install: " << directory.value();
    return APP_CONTAINER_ACCESS_FAILED;
  }
  return ConfigureAppContainerSandbox({directory}) ? APP_CONTAINER_ACCESS_GRANTED
                                                   : APP_CONTAINER_ACCESS_FAILED;
}

void RecordPeakMemoryHistograms() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  // If the counters cannot be read, neither histogram is recorded.
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)))
    return;
  // Both histograms take KiB, from 1000 to 500000, in 50 buckets; PeakBytesToKib converts and
  // clamps each counter.
  base::Histogram::FactoryGet("Setup.Install.PeakPagefileUsage", 1000, 500000, 50,
                              base::HistogramBase::kUmaTargetedHistogramFlag)
      ->Add(internal::PeakBytesToKib(counters.PeakPagefileUsage));
  base::Histogram::FactoryGet("Setup.Install.PeakWorkingSetSize", 1000, 500000, 50,
                              base::HistogramBase::kUmaTargetedHistogramFlag)
      ->Add(internal::PeakBytesToKib(counters.PeakWorkingSetSize));
}

}  // namespace

namespace internal {

bool ParseShortcutModeValues(const std::string& operation_text, const std::string& level_text,
                             int32_t* operation, int32_t* level) {
  // The digit scan runs before StringToInt, so signs, spaces and hex are refused, while leading
  // zeros pass. For example, "02" gives 2, and "+1", " 1" and "" are refused, then the range is
  // checked.
  auto whole_decimal = [](const std::string& text, int min, int max, int* value) {
    if (text.empty())
      return false;
    for (char c : text) {
      if (c < '0' || c > '9')
        return false;
    }
    return base::StringToInt(text, value) && *value >= min && *value <= max;
  };
  int parsed_operation = 0;
  if (!whole_decimal(operation_text, 0, 2, &parsed_operation)) {
    LOG(ERROR) << "Invalid shortcut operation " << operation_text;
    return false;
  }
  int parsed_level = 0;
  if (!whole_decimal(level_text, 0, 1, &parsed_level)) {
    LOG(ERROR) << "Invalid shortcut level " << level_text;
    return false;
  }
  *operation = parsed_operation;
  *level = parsed_level;
  return true;
}

bool ParseDowngradeCleanupOperation(const std::wstring& operation, bool* revert) {
  if (operation == L"cleanup") {
    *revert = false;
    return true;
  }
  if (operation == L"revert") {
    *revert = true;
    return true;
  }
  return false;
}

bool IsInstallOwnedDirectory(const base::FilePath& target_path, const base::FilePath& directory) {
  // An empty or relative target, or a relative candidate, is refused outright.
  if (target_path.empty() || !target_path.IsAbsolute() || !directory.IsAbsolute())
    return false;
  std::vector<std::wstring> target = target_path.GetComponents();
  std::vector<std::wstring> candidate = directory.GetComponents();
  // A candidate with fewer components cannot lie inside the target. One with the same number of
  // components passes only if it is the target itself.
  if (candidate.size() < target.size())
    return false;
  for (size_t i = 0; i < candidate.size(); ++i) {
    const std::wstring& part = candidate[i];
    // Every candidate component is refused if it is ".", "..", empty, or made only of dots and
    // spaces, such as "..." or ". ". Windows strips trailing dots and spaces from names, so such a
    // part could resolve outside the tree.
    if (part == L"." || part == L".." || part.find_first_not_of(L". ") == std::wstring::npos)
      return false;
    // The match is by whole component and ignores case. For a target C:\Apps\X, c:\apps\x\Profile
    // passes, but C:\Apps\XY fails because "XY" is not "X", which a plain string-prefix test would
    // miss.
    if (i < target.size() && !base::FilePath::CompareEqualIgnoreCase(part, target[i]))
      return false;
  }
  return true;
}

int32_t PeakBytesToKib(uint64_t bytes) {
  // 2^41 bytes is 2^31 KiB, one more than the int32 maximum, so larger values clamp to 2147483647.
  // Anything smaller fits; for example, 3,000,000 bytes gives 2929.
  if (bytes >= (uint64_t{1} << 41))
    return 2147483647;
  return static_cast<int32_t>(bytes / 1024);
}

}  // namespace internal

int RunInstallOrUninstallMode(SetupRunInputs& run) {
  InstallerState& installer_state = run.installer_state;
  // A system install by a non-admin relaunches itself elevated. The `run-as-admin` switch marks
  // that relaunch, so a second non-admin pass fails with INSUFFICIENT_RIGHTS instead of
  // relaunching again.
  if (run.system_install && !base::GetAdministratorApi().IsUserAnAdmin()) {
    if (run.command_line.HasSwitch(switches::kRunAsAdmin)) {
      LOG(ERROR) << "Non admin user can not install system level Brelto.";
      installer_state.WriteInstallerResult(INSUFFICIENT_RIGHTS, kInsufficientRightsMessageId,
                                           nullptr);
      return ToInt(INSUFFICIENT_RIGHTS);
    }
    base::CommandLine elevated(run.command_line);
    elevated.AppendSwitch(switches::kRunAsAdmin);
    if (!elevated.HasSwitch(switches::kSystemLevel))
      elevated.AppendSwitch(switches::kSystemLevel);
    // The preset value stays UNKNOWN_STATUS unless the child reports back. A failed launch also
    // gives UNKNOWN_STATUS; otherwise the elevated child's exit code becomes this process's exit
    // code.
    DWORD exit_code = static_cast<DWORD>(ToInt(UNKNOWN_STATUS));
    if (!InstallUtil::LaunchElevatedAndWait(elevated, &exit_code))
      return ToInt(UNKNOWN_STATUS);
    return static_cast<int>(exit_code);
  }

  std::unique_ptr<SetupSingleton> singleton = SetupSingleton::Acquire(
      run.command_line, run.prefs, &run.installation_state, &installer_state);
  if (!singleton) {
    installer_state.WriteInstallerResult(SETUP_SINGLETON_ACQUISITION_FAILED,
                                         kSetupSingletonBusyMessageId, nullptr);
    return ToInt(SETUP_SINGLETON_ACQUISITION_FAILED);
  }

  InstallStatus status;
  // After a refused recovery, neither install nor uninstall runs; the failure matching the
  // requested operation is written as the installer result, and the histograms below are still
  // recorded.
  if (!RecoverInterruptedRun(run)) {
    status = run.is_uninstall ? UNINSTALL_FAILED : INSTALL_FAILED;
    installer_state.WriteInstallerResult(status, GetInstallStatusMessageId(status), nullptr);
  } else if (run.is_uninstall) {
    status = UninstallMode(run);
  } else {
    status = RunInstall(run.installation_state, run.setup_exe, run.command_line, run.prefs,
                        installer_state);
    // The legacy keys are handled with the install status, after the install and before the
    // histograms.
    RemoveLegacyRegistryKeys(installer_state, status);
  }

  RecordInstallStatusHistogram(status);
  RecordPeakMemoryHistograms();

  // An MSI custom action must always report success.
  int exit_code = (installer_state.is_msi() && run.is_uninstall)
                      ? 0
                      : InstallUtil::GetInstallReturnCode(status);
  VLOG(1) << "Installation complete, returning: " << exit_code;
  return exit_code;
}

int RunSetupMode(SetupRunInputs& run) {
  // The first switch present wins. For example, `show-eula` together with `create-shortcuts` shows
  // only the EULA. Some rows return the raw status and others return the GetInstallReturnCode
  // mapping.
  const base::CommandLine& cl = run.command_line;
  if (cl.HasSwitch(switches::kShowEula))
    return ToInt(ShowEula(cl.GetSwitchValueNative(switches::kShowEula)));
  if (cl.HasSwitch(switches::kOnOsUpgrade))
    return InstallUtil::GetInstallReturnCode(OnOsUpgrade(run));
  if (cl.HasSwitch(switches::kConfigureUserSettings))
    return InstallUtil::GetInstallReturnCode(ConfigureUserSettingsMode(run));
  if (cl.HasSwitch(switches::kRegisterDevBrelto))
    return InstallUtil::GetInstallReturnCode(RegisterDevBrelto(run));
  if (cl.HasSwitch(switches::kRegisterBreltoBrowser))
    return InstallUtil::GetInstallReturnCode(RegisterBrowser(run));
  if (cl.HasSwitch(switches::kDeleteOldVersions) || cl.HasSwitch(switches::kRenameBreltoExe))
    return ToInt(SingletonMaintenanceMode(run));
  if (cl.HasSwitch(switches::kCleanupForDowngradeVersion))
    return ToInt(DowngradeCleanupMode(run));
  if (cl.HasSwitch(switches::kRemoveBreltoRegistration))
    return ToInt(RemoveRegistrationMode(run));
  if (cl.HasSwitch(switches::kReenableAutoupdates))
    return ToInt(REENABLE_UPDATES_SUCCEEDED);  // Nothing to re-enable in this system.
  if (cl.HasSwitch(switches::kSetDisplayVersionProduct))
    return SetDisplayVersionMode(run);
  if (cl.HasSwitch(switches::kCreateShortcuts))
    return ToInt(CreateShortcutsMode(run));
  if (cl.HasSwitch(switches::kConfigureBrowserInDirectory))
    return ToInt(ConfigureBrowserInDirectoryMode(run));
  if (cl.HasSwitch(switches::kEnableSystemTracing))
    return ToInt(EnableSystemTracing(run.installer_state, run.current_version));
  if (cl.HasSwitch(switches::kDisableSystemTracing))
    return ToInt(DisableSystemTracing(run.installer_state, run.current_version));
  return RunInstallOrUninstallMode(run);
}

}  // namespace installer
