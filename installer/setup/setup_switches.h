// File: installer/setup/setup_switches.h
//
// The names of setup.exe's command-line switches that the entry and the mode dispatch test,
// defined once here (the switches that fold into the initial preferences, such as
// `system-level` and `installerdata`, are in installer/util/initial_preferences_constants.h).
// A switch is written "--name" or "--name=value" (base::CommandLine).
//
// Thread-safety: constant data.

#ifndef INSTALLER_SETUP_SETUP_SWITCHES_H_
#define INSTALLER_SETUP_SETUP_SWITCHES_H_

#include "installer/util/initial_preferences_constants.h"

namespace installer::switches {

// The process-type switch; "snagwell-handler" runs the crash handler.
inline constexpr char kProcessType[] = "type";
inline constexpr char kSnagwellHandlerType[] = "snagwell-handler";
inline constexpr char kUserDataDir[] = "user-data-dir";

// The mode chain, in the order the dispatch tests it.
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

// Install, update and uninstall.
inline constexpr char kUninstall[] = "uninstall";
inline constexpr char kRunAsAdmin[] = "run-as-admin";
inline constexpr char kSelfDestruct[] = "self-destruct";
inline constexpr char kForceUninstall[] = "force-uninstall";
inline constexpr char kDoNotRemoveSharedItems[] = "do-not-remove-shared-items";
inline constexpr char kTriggerActiveSetup[] = "trigger-active-setup";
inline constexpr char kDeleteProfile[] = "delete-profile";

}  // namespace installer::switches

#endif  // INSTALLER_SETUP_SETUP_SWITCHES_H_
