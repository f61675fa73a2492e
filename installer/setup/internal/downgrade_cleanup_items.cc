/*
 * Builds the command template that a later install runs to clean up before a downgrade, fills in
 * its placeholders, and adds a work item that runs it. AddDowngradeCleanupItems reads the stored
 * version bound and template from the client-state key and returns false on any missing or
 * malformed value. Otherwise it formats both a cleanup and a revert command up front, so that a
 * formatting failure adds nothing. The callback item runs the cleanup child and waits for it. On
 * rollback it runs the revert child, whose result is only logged.
 */
#include "installer/setup/internal/downgrade_cleanup_items.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/work_item_list.h"

namespace installer::internal {

namespace {

// These are the exit codes each child must return. Any other code counts as a failure.
constexpr int kCleanupSucceeded = 67;
constexpr int kRevertSucceeded = 69;

// Runs `command` to its end; true when it exits with `expected_code`.
bool RunCleanupProcess(const std::wstring& command, int expected_code, const char* what) {
  VLOG(1) << "Launching " << what << " process: " << command;
  base::Process process = base::LaunchProcess(command, base::LaunchOptions());
  if (!process.IsValid()) {
    PLOG(ERROR) << "Failed to launch child process \"" << command << "\"";
    return false;
  }
  int exit_code = expected_code;
  process.WaitForExit(&exit_code);
  if (exit_code == expected_code) {
    // The log wording is chosen by which expected code was passed, not by `what`.
    VLOG(1) << "Downgrade " << (expected_code == kCleanupSucceeded ? "cleanup" : "cleanup undo")
            << " process succeeded";
    return true;
  }
  LOG(ERROR) << "Downgrade " << (expected_code == kCleanupSucceeded ? "cleanup" : "cleanup undo")
             << " process \"" << command << "\" failed with exit code " << exit_code;
  return false;
}

}  // namespace

std::wstring BuildDowngradeCleanupCommand(const base::FilePath& setup_path,
                                          const InstallerState& installer_state) {
  base::CommandLine command_line(setup_path);
  // $1 and $2 stay literal here. FormatDowngradeCleanupCommand fills them later with the version
  // and "cleanup" or "revert".
  command_line.AppendSwitchNative("cleanup-for-downgrade-version", L"$1");
  command_line.AppendSwitchNative("cleanup-for-downgrade-operation", L"$2");
  InstallUtil::AppendModeSwitches(&command_line);
  if (installer_state.system_install())
    command_line.AppendSwitch("system-level");
  if (installer_state.verbose_logging())
    command_line.AppendSwitch("verbose-logging");
  return command_line.GetCommandLineString();
}

std::wstring FormatDowngradeCleanupCommand(const std::wstring& templ,
                                           const base::Version& version,
                                           const std::wstring& operation) {
  std::vector<size_t> offsets;
  std::wstring command = base::ReplaceStringPlaceholdersWide(
      templ, {base::ASCIIToWide(version.GetString()), operation}, &offsets);
  return offsets.size() == 2 ? command : std::wstring();
}

bool AddDowngradeCleanupItems(const base::Version& new_version, WorkItemList* list) {
  // The hive follows the install details' level. KEY_WOW64_32KEY selects the 32-bit registry view
  // on 64-bit Windows.
  const HKEY root = IsSystemInstall() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  base::RegistryKey key(root, GetClientStateKeyPath().c_str(),
                        KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  if (!key.Valid())
    return false;
  std::wstring below_text;
  // The bound must be non-empty and pure ASCII before WideToASCII narrows it.
  if (key.ReadValue(L"CleanInstallRequiredForVersionBelow", &below_text) != ERROR_SUCCESS ||
      below_text.empty() || !std::all_of(below_text.begin(), below_text.end(),
                   [](wchar_t c) { return c < 0x80; })) {
    return false;
  }
  const base::Version below(base::WideToASCII(below_text));
  // Only a version strictly below the bound qualifies. With a bound of 41.0.2210.0, version
  // 41.0.2209.9 adds the item, while 41.0.2210.0 and 50.0 do not.
  if (!below.IsValid() || below <= new_version)
    return false;
  std::wstring templ;
  if (key.ReadValue(L"DowngradeCleanupCommand", &templ) != ERROR_SUCCESS || templ.empty())
    return false;
  // Both commands are formatted before anything is added, so a bad template leaves the list
  // untouched.
  std::wstring cleanup = FormatDowngradeCleanupCommand(templ, new_version, L"cleanup");
  if (cleanup.empty()) {
    LOG(ERROR) << "Unable to format the downgrade cleanup command \"" << templ << "\"";
    return false;
  }
  std::wstring revert = FormatDowngradeCleanupCommand(templ, new_version, L"revert");
  if (revert.empty()) {
    LOG(ERROR) << "Unable to format the revert downgrade cleanup command \"" << templ << "\"";
    return false;
  }
  VLOG(1) << "Setting up cleanup for downgrade to version " << new_version;
  list->AddCallbackWorkItem(
      base::BindOnce(
          [](const std::wstring& command, const CallbackWorkItem&) {
            return RunCleanupProcess(command, kCleanupSucceeded, "downgrade cleanup");
          },
          std::move(cleanup)),
      base::BindOnce(
          [](const std::wstring& command, const CallbackWorkItem&) {
            // The revert's return value is dropped; a failing revert is only logged.
            RunCleanupProcess(command, kRevertSucceeded, "downgrade cleanup undo");
          },
          std::move(revert)));
  return true;
}

}  // namespace installer::internal
