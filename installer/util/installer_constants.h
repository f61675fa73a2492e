// File: installer/util/installer_constants.h
//
// The names the installer shares with the browser, with its own earlier and later versions
// and with the update client: executable and archive file names, the folders of an install,
// and every command-line switch of setup.exe and of the children it starts. Each name is
// defined here once; code that needs one includes this header. A switch is written
// "--name" or "--name=value" (base::CommandLine). The keys of the initial preferences are in
// initial_preferences_constants.h.
//
// Thread-safety: constant data.

#ifndef INSTALLER_UTIL_INSTALLER_CONSTANTS_H_
#define INSTALLER_UTIL_INSTALLER_CONSTANTS_H_

namespace installer {

// ---- Files in the target path and the version folder -----------------------------------

// The browser executable, directly in the target path.
inline constexpr wchar_t kBrowserExe[] = L"vorelund.exe";
// An update staged while the browser runs; the rename mode swaps it into place.
inline constexpr wchar_t kNewBrowserExe[] = L"new_brelto.exe";
// The executable an update swapped out, until old versions are deleted.
inline constexpr wchar_t kOldBrowserExe[] = L"old_brelto.exe";
// Every old executable an update left behind.
inline constexpr wchar_t kOldBrowserExePattern[] = L"old_brelto*.exe";
// The browser's proxy executable and its staged and swapped-out copies.
inline constexpr wchar_t kProxyExe[] = L"brelto_proxy.exe";
inline constexpr wchar_t kNewProxyExe[] = L"new_brelto_proxy.exe";
inline constexpr wchar_t kOldProxyExe[] = L"old_brelto_proxy.exe";
// The setup executable, kept in <version>\Installer.
inline constexpr wchar_t kSetupExe[] = L"setup.exe";
// The Active Setup stub in <version>\Installer that runs setup's per-user configuration.
inline constexpr wchar_t kActiveSetupExe[] = L"brlstp.exe";
// Helpers in the version folder: the error-reporting module and the elevated tracing service.
inline constexpr wchar_t kWerHelperDll[] = L"brelto_wer.dll";
inline constexpr wchar_t kTracingServiceExe[] = L"elevated_tracing_service.exe";
// The install archive (uncompressed) and its compressed form beside setup.exe.
inline constexpr wchar_t kArchiveFile[] = L"brelto.7z";
inline constexpr wchar_t kCompressedArchiveFile[] = L"brelto.packed.7z";

// ---- Folders --------------------------------------------------------------------------

// The installer folder inside a version folder.
inline constexpr wchar_t kInstallerDir[] = L"Installer";
// The tile manifest's file name inside the install directory.
inline constexpr wchar_t kVisualElementsManifest[] = L"brelto.VisualElementsManifest.xml";
// The tile assets of a version; their presence decides whether a tile manifest is written.
inline constexpr wchar_t kVisualElementsDir[] = L"VisualElements";
// Setup's metrics files, in the target path.
inline constexpr wchar_t kSetupMetricsDir[] = L"SetupMetrics";
// The temporary folder beside the target path.
inline constexpr wchar_t kTempDir[] = L"Temp";
// What is kept aside beside its original name takes the first free "<name>.damaged.<n>".
inline constexpr wchar_t kKeptAsideInfix[] = L".damaged.";

namespace switches {

// ---- Switches every child of setup carries ----------------------------------------------

inline constexpr char kSystemLevel[] = "system-level";
inline constexpr char kVerboseLogging[] = "verbose-logging";
// The channel; only appended when the channel came from policy (InstallUtil).
inline constexpr char kChannel[] = "channel";

// ---- Switches that fold into the initial preferences -------------------------------------

inline constexpr char kAllowDowngrade[] = "allow-downgrade";
inline constexpr char kDisableLogging[] = "disable-logging";
inline constexpr char kDoNotLaunchBrelto[] = "do-not-launch-brelto";
inline constexpr char kDoNotRegisterForUpdateLaunch[] = "do-not-register-for-update-launch";
inline constexpr char kInstallerData[] = "installerdata";
inline constexpr char kLogFile[] = "log-file";
inline constexpr char kMsi[] = "msi";

// ---- Process type ---------------------------------------------------------------------

// The process-type switch; "snagwell-handler" runs the crash handler.
inline constexpr char kProcessType[] = "type";
inline constexpr char kSnagwellHandlerType[] = "snagwell-handler";
inline constexpr char kUserDataDir[] = "user-data-dir";

// ---- The mode chain, in the order the dispatch tests it -----------------------------------

inline constexpr char kShowEula[] = "show-eula";
inline constexpr char kOnOsUpgrade[] = "on-os-upgrade";
inline constexpr char kConfigureUserSettings[] = "configure-user-settings";
inline constexpr char kForceConfigureUserSettings[] = "force-configure-user-settings";
inline constexpr char kRegisterDevBrelto[] = "register-dev-brelto";
inline constexpr char kRegisterBreltoBrowser[] = "register-brelto-browser";
inline constexpr char kRegisterBreltoBrowserSuffix[] = "register-brelto-browser-suffix";
inline constexpr char kRegisterUrlProtocol[] = "register-url-protocol";
inline constexpr char kDeleteOldVersions[] = "delete-old-versions";
inline constexpr char kRenameBreltoExe[] = "rename-brelto-exe";
inline constexpr char kCleanupForDowngradeVersion[] = "cleanup-for-downgrade-version";
inline constexpr char kCleanupForDowngradeOperation[] = "cleanup-for-downgrade-operation";
inline constexpr char kRemoveBreltoRegistration[] = "remove-brelto-registration";
inline constexpr char kReenableAutoupdates[] = "reenable-autoupdates";
inline constexpr char kSetDisplayVersionProduct[] = "set-display-version-product";
inline constexpr char kSetDisplayVersionValue[] = "set-display-version-value";
inline constexpr char kSetEstimatedSizeValue[] = "set-estimated-size-value";
inline constexpr char kStartupEventHandle[] = "startup-event-handle";
inline constexpr char kCreateShortcuts[] = "create-shortcuts";
inline constexpr char kInstallLevel[] = "install-level";
inline constexpr char kConfigureBrowserInDirectory[] = "configure-browser-in-directory";
inline constexpr char kEnableSystemTracing[] = "enable-system-tracing";
inline constexpr char kDisableSystemTracing[] = "disable-system-tracing";
// The versions an `on-os-upgrade` run gets from its app command ("%1").
inline constexpr char kOsUpgradeVersions[] = "os-upgrade-versions";
// With the tracing modes: allowed without a system-level install.
inline constexpr char kDeveloper[] = "developer";

// ---- Install, update and uninstall --------------------------------------------------------

inline constexpr char kInstallArchive[] = "install-archive";
inline constexpr char kUncompressedArchive[] = "uncompressed-archive";
inline constexpr char kCriticalUpdateVersion[] = "critical-update-version";
inline constexpr char kUninstall[] = "uninstall";
inline constexpr char kRunAsAdmin[] = "run-as-admin";
inline constexpr char kSelfDestruct[] = "self-destruct";
inline constexpr char kForceUninstall[] = "force-uninstall";
inline constexpr char kDoNotRemoveSharedItems[] = "do-not-remove-shared-items";
inline constexpr char kTriggerActiveSetup[] = "trigger-active-setup";
inline constexpr char kDeleteProfile[] = "delete-profile";

// ---- Switches of the browser that setup starts --------------------------------------------

// The browser's first start after an install.
inline constexpr char kFromInstaller[] = "from-installer";
inline constexpr char kForceFirstRun[] = "force-first-run";

}  // namespace switches

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALLER_CONSTANTS_H_
