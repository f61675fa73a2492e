// File: installer/util/install_util.h
//
// Small install utilities shared by the setup driver and the installer toolkit: the exit-code
// rule of install statuses, the operating-system check, the elevated relaunch, the Active
// Setup trigger, the interactive-user test, command-line and date helpers, the downgrade
// version, the locations of the management tokens, and the packed GUID form of Windows
// Installer keys. It also gives access to localized messages (defined with the string table,
// see l10n_string_util.h): every text that setup shows a user is a message id, loaded from
// the executable's string table in the UI language chosen once per process.
//
//   int exit_code = installer::InstallUtil::GetInstallReturnCode(status);
//   std::wstring name = installer::InstallUtil::GetProductName();  // "Tamsolin" in English
//
// Thread-safety: every function may be called from any thread. The language choice is made
// once, on first use of a message; it reads the update client's "lang" value, so the install
// details must be set before it.

#ifndef INSTALLER_UTIL_INSTALL_UTIL_H_
#define INSTALLER_UTIL_INSTALL_UTIL_H_

#include <windows.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/util/install_status.h"

namespace installer {

class WorkItemList;

class InstallUtil {
 public:
  InstallUtil() = delete;

  // True for the six success statuses 0, 1, 2, 30, 58 and 59 (first install, repair, update,
  // update while running, and the two downgrades); false for every other value.
  static bool IsSuccessStatus(InstallStatus status);

  // The process exit code for `status`: 0 for a success status, the status unchanged
  // otherwise.
  static int32_t GetInstallReturnCode(InstallStatus status);

  // Runs `command_line` elevated ("runas") and waits for it without time limit. True when it
  // started and its exit code was read; the code is stored in `exit_code` when not null.
  static bool LaunchElevatedAndWait(const base::CommandLine& command_line, DWORD* exit_code);

  // Appends to `install_list` the items that leave a run's outcome for the update client
  // under `key_path` (HKEY_LOCAL_MACHINE for `system_level`, else HKEY_CURRENT_USER; 32-bit
  // view), each overwriting: create the key; "InstallerResult" (0 for a success status, else
  // 1); "InstallerError" (the status); "InstallerResultUIString" (the localized message) when
  // `message_id` is not 0; "InstallerSuccessLaunchCmdLine" when `launch_cmd` is given and not
  // empty. The caller runs them as a best-effort list without rollback.
  static void AddInstallerResultItems(bool system_level, const std::wstring& key_path,
                                      InstallStatus status, int message_id,
                                      const std::wstring* launch_cmd, WorkItemList* install_list);

  // Today's local date as "yyyyMMdd"; empty (and an error logged) when it cannot be formatted.
  static std::wstring GetCurrentDate();

  // Appends the install mode's own switch (none in this build) and, when the channel came
  // from the command line, `channel` with that value. Every command line that setup builds
  // for itself or registers gets these switches. Requires the install details.
  static void AppendModeSwitches(base::CommandLine* command_line);

  // Appends the switches every child of setup carries after its own mode switch: the install
  // mode's (AppendModeSwitches), then `system-level` when `system_level` and
  // `verbose-logging` when `verbose_logging`. Requires the install details.
  static void AppendChildSwitches(bool system_level, bool verbose_logging,
                                  base::CommandLine* command_line);

  // The message `message_id` in the selected language. A message missing from the string
  // table stops the process.
  static std::wstring GetLocalizedString(int message_id);
  // The message with "$1".."$9" replaced by `replacements` in order.
  static std::wstring GetLocalizedStringF(int message_id,
                                          const std::vector<std::wstring>& replacements);
  static std::wstring GetProductName();         // message 2912
  static std::wstring GetCompanyDisplayName();  // message 1600
  static std::wstring GetAppsFolderName();      // message 1682
  static std::wstring GetFullDescription();     // message 2830
  static std::wstring GetBriefDescription();    // message 3158
};

// A registry key path under HKEY_LOCAL_MACHINE and the name of a value in it.
using RegistryValueLocation = std::pair<std::wstring, std::wstring>;

// True on Windows 10 or later; logs the operating-system name and version at verbose level 1.
bool IsOSSupported();

// Whether the process token is a member of the interactive users' group. False, with an
// error logged, when the membership cannot be checked.
bool IsInteractiveUserToken();

// Sets `command_line` to the command line parsed from "\"" + program + "\" " + arguments.
void BuildUninstallCommand(const std::wstring& program, const std::wstring& arguments,
                           base::CommandLine* command_line);

// The 32-character packed form that Windows Installer uses in its registry keys for the GUID
// text `guid` (no braces; "8-4-4-4-12" hexadecimal groups). Empty when `guid` is shorter than
// 36 characters.
std::wstring PackGuidForInstaller(const std::wstring& guid);

// The negation of `IsSystemInstall`. Requires the install details.
bool IsUserLevelInstall();

// Reads "StubPath" of the product's Active Setup key (HKEY_LOCAL_MACHINE) and starts it with
// `force-configure-user-settings` added, without waiting. Failures are logged only.
void RunActiveSetupStubCommand();

// The browser's user-data directory + "EULA Accepted" in `path`; false when the user-data
// directory does not resolve.
bool GetEulaAcceptedSentinelPath(base::FilePath* path);

// Whether the browser has run: true when the user-data directory does not resolve, otherwise
// whether its "First Run" file exists.
bool HasFirstRunSentinel();

// "Software\Classes\CLSID\" + the install mode's toast activator CLSID in braces.
std::wstring GetToastActivatorRegistryPath();

// "DowngradeVersion" of the client-state key at the run's level (32-bit view): none when the
// key or value is missing, empty, not text, or not a dotted version.
std::optional<base::Version> ReadDowngradeVersion();

// Where the cloud-management enrollment token may be stored, in the order they are tried.
std::vector<RegistryValueLocation> GetEnrollmentTokenLocations();

// The device-management token's location: the browser's own (`browser_location`, read in the
// 64-bit view) or the one shared with the updater (32-bit view).
RegistryValueLocation GetDmTokenLocation(bool browser_location);

// Opens the device-management token's key under HKEY_LOCAL_MACHINE: for reading with query
// access, or created for writing. The key is not open when that failed; a failed write open
// also sets the thread's last error to the registry error.
std::pair<base::RegistryKey, std::wstring> OpenDmTokenKey(bool read_only, bool browser_location);

// The first enrollment token that can be read from its locations, or empty.
std::wstring ReadEnrollmentToken();

namespace internal {

// The parameter text of an elevated relaunch: the command line's text with its program (and
// the quotes around it) removed from the front, white space trimmed at both ends.
std::wstring GetElevationParameters(const base::CommandLine& command_line);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_UTIL_H_
