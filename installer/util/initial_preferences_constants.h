// File: installer/util/initial_preferences_constants.h
//
// Names of the initial preferences: the keys of the "distribution" dictionary (the
// command-line switches that fold into it are in installer_constants.h). Constant data;
// usable from any thread.

#ifndef INSTALLER_UTIL_INITIAL_PREFERENCES_CONSTANTS_H_
#define INSTALLER_UTIL_INITIAL_PREFERENCES_CONSTANTS_H_

namespace installer {

namespace initial_preferences {

inline constexpr char kDistroDict[] = "distribution";

inline constexpr char kAllowDowngrade[] = "allow_downgrade";
inline constexpr char kCreateAllShortcuts[] = "create_all_shortcuts";
inline constexpr char kDisableLogging[] = "disable_logging";
inline constexpr char kDoNotCreateAnyShortcuts[] = "do_not_create_any_shortcuts";
inline constexpr char kDoNotCreateDesktopShortcut[] = "do_not_create_desktop_shortcut";
inline constexpr char kDoNotCreateQuickLaunchShortcut[] = "do_not_create_quick_launch_shortcut";
inline constexpr char kDoNotCreateTaskbarShortcut[] = "do_not_create_taskbar_shortcut";
inline constexpr char kDoNotLaunchBrelto[] = "do_not_launch_brelto";
inline constexpr char kDoNotRegisterForUpdateLaunch[] = "do_not_register_for_update_launch";
inline constexpr char kLogFile[] = "log_file";
inline constexpr char kMsi[] = "msi";
inline constexpr char kMsiProductId[] = "msi_product_id";
inline constexpr char kProgramFilesDir[] = "program_files_dir";
inline constexpr char kSystemLevel[] = "system_level";
inline constexpr char kVerboseLogging[] = "verbose_logging";

}  // namespace initial_preferences

namespace env_vars {

// "1" asks for a system-level run.
inline constexpr char kOstrunIsMachineVar[] = "OstrunUpdateIsMachine";

}  // namespace env_vars

}  // namespace installer

#endif  // INSTALLER_UTIL_INITIAL_PREFERENCES_CONSTANTS_H_
