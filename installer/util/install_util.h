// File: installer/util/install_util.h
//
// Small install utilities shared by the setup driver and the installer toolkit: the exit-code
// rule of install statuses, the operating-system check, the elevated relaunch, the
// interactive-user test, command-line and date helpers, and the packed GUID form of Windows
// Installer keys.
//
//   int exit_code = installer::InstallUtil::GetInstallReturnCode(status);
//   base::CommandLine uninstall;
//   installer::BuildUninstallCommand(program, arguments, &uninstall);
//
// Thread-safety: every function may be called from any thread; none keeps state of its own.

#ifndef INSTALLER_UTIL_INSTALL_UTIL_H_
#define INSTALLER_UTIL_INSTALL_UTIL_H_

#include <stdint.h>

#include <string>

#include "base/command_line.h"

namespace installer {

class InstallUtil {
 public:
  InstallUtil() = delete;

  // True for the six success statuses 0, 1, 2, 30, 58 and 59 (first install, repair, update,
  // update while running, and the two downgrades); false for every other value.
  static bool IsSuccessStatus(int32_t status);

  // The process exit code for `status`: 0 for a success status, the status unchanged
  // otherwise.
  static int32_t GetInstallReturnCode(int32_t status);

  // Runs `command_line` elevated ("runas") and waits for it without time limit. True when it
  // started and its exit code was read; the code is stored in `exit_code` when not null.
  static bool LaunchElevatedAndWait(const base::CommandLine& command_line, DWORD* exit_code);

  // Today's local date as "yyyyMMdd"; empty (and an error logged) when it cannot be formatted.
  static std::wstring GetCurrentDate();
};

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

namespace internal {

// The parameter text of an elevated relaunch: the command line's text with its program (and
// the quotes around it) removed from the front, white space trimmed at both ends.
std::wstring GetElevationParameters(const base::CommandLine& command_line);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_UTIL_H_
