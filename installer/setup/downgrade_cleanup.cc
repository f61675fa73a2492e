/*
 * Sets up the clean-up that an install runs when it goes below a version threshold stored for the
 * installed product. A setup command template with $1 and $2 placeholders is built; later it is
 * read back with the threshold from the product's client-state key. It is then formatted for the
 * new version into a cleanup command and a revert command, which are added to a work item list as
 * a callback and its rollback. Each command runs as a child process whose exit code must equal the
 * success status for its operation.
 */
#include "installer/setup/downgrade_cleanup.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/initial_preferences_constants.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// The words substituted for $2, the operation placeholder of the template.
constexpr wchar_t kCleanupOperation[] = L"cleanup";
constexpr wchar_t kRevertOperation[] = L"revert";

// Starts `command` and judges it; `revert` picks the messages and the expected exit code.
bool RunCleanupCommand(const std::wstring& command, bool revert) {
  VLOG(1) << (revert ? "Launching downgrade cleanup undo process: "
                     : "Launching downgrade cleanup process: ")
          << command;
  // Launched with default options; the wait that follows blocks this thread until the child exits.
  const base::Process process = base::LaunchProcess(command, base::LaunchOptions());
  if (!process.IsValid()) {
    PLOG(ERROR) << "Failed to launch child process \"" << command << "\"";
    return false;
  }
  return internal::WaitForDowngradeCleanupProcess(process, command, revert);
}

}  // namespace

std::wstring BuildDowngradeCleanupCommand(const base::FilePath& setup_path,
                                          const InstallerState& installer_state) {
  base::CommandLine command_line(setup_path);
  // $1 and $2 stay literal in the command, so that FormatDowngradeCleanupCommand can later put in
  // the version and the operation.
  command_line.AppendSwitchNative(switches::kCleanupForDowngradeVersion, L"$1");
  command_line.AppendSwitchNative(switches::kCleanupForDowngradeOperation, L"$2");
  InstallUtil::AppendChildSwitches(installer_state.system_install(),
                                   installer_state.verbose_logging(), &command_line);
  return command_line.GetCommandLineString();
}

std::wstring FormatDowngradeCleanupCommand(const std::wstring& templ, const base::Version& version,
                                           const std::wstring& operation) {
  std::vector<size_t> offsets;
  // `offsets` gets one entry per placeholder replaced. Only a template with exactly two is
  // accepted: "setup.exe --x=$1 --y=$2" with 79.0 gives "setup.exe --x=79.0 --y=cleanup". Any
  // other count yields an empty string.
  std::wstring command = base::ReplaceStringPlaceholdersWide(
      templ, {base::ASCIIToWide(version.GetString()), operation}, &offsets);
  return offsets.size() == 2 ? command : std::wstring();
}

bool AddDowngradeCleanupItems(const InstallationState& installation_state,
                              const InstallerState& installer_state,
                              const base::Version& new_version, WorkItemList* list) {
  // The stored values speak for the install they came with: a record whose install is gone
  // (or never proven) has nothing to clean up, and its command names a setup that is gone.
  if (!installer_state.GetInstalledProduct(installation_state))
    return false;
  // The root follows the install level, and KEY_WOW64_32KEY reads the 32-bit registry view.
  const HKEY root = IsSystemInstall() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  base::RegistryKey key(root, GetClientStateKeyPath().c_str(), KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  if (!key.Valid())
    return false;
  std::wstring below_text;
  // Anything but a non-empty, all-ASCII string stops here, so the narrowing WideToASCII below
  // loses no characters.
  if (key.ReadValue(kCleanInstallRequiredForVersionBelowValue, &below_text) != ERROR_SUCCESS ||
      below_text.empty() ||
      !std::all_of(below_text.begin(), below_text.end(), [](wchar_t c) { return c < 0x80; })) {
    return false;
  }
  const base::Version below(base::WideToASCII(below_text));
  // Clean-up is set up only when the new version is strictly below the threshold. With a threshold
  // of 80.0, a new version of 79.0 goes on, while 80.0 or 81.0 returns false.
  if (!below.IsValid() || below <= new_version)
    return false;
  std::wstring templ;
  if (key.ReadValue(kDowngradeCleanupCommandValue, &templ) != ERROR_SUCCESS || templ.empty())
    return false;
  std::wstring cleanup = FormatDowngradeCleanupCommand(templ, new_version, kCleanupOperation);
  if (cleanup.empty()) {
    LOG(ERROR) << "Unable to format the downgrade cleanup command \"" << templ << "\"";
    return false;
  }
  std::wstring revert = FormatDowngradeCleanupCommand(templ, new_version, kRevertOperation);
  if (revert.empty()) {
    LOG(ERROR) << "Unable to format the revert downgrade cleanup command \"" << templ << "\"";
    return false;
  }
  // Only this product's own setup runs; a command whose program is missing would fail the
  // install for a clean-up that no installed setup can do.
  const base::FilePath program = base::CommandLine::FromString(cleanup).GetProgram();
  if (!IsProductExecutable(program)) {
    LOG(WARNING) << "The downgrade cleanup command \"" << templ << "\" names no setup of "
                 << "this product; there is nothing to clean up with it.";
    return false;
  }
  VLOG(1) << "Setting up cleanup for downgrade to version " << new_version;
  // The first callback runs the cleanup command and the second, given as the rollback, runs the
  // revert command. Each callback owns its command string, moved in through BindOnce.
  list->AddCallbackWorkItem(
      base::BindOnce([](const std::wstring& command,
                        const CallbackWorkItem&) { return RunDowngradeCleanup(command); },
                     std::move(cleanup)),
      base::BindOnce([](const std::wstring& command,
                        const CallbackWorkItem&) { RunDowngradeCleanupRevert(command); },
                     std::move(revert)));
  return true;
}

bool RunDowngradeCleanup(const std::wstring& command) {
  return RunCleanupCommand(command, /*revert=*/false);
}

bool RunDowngradeCleanupRevert(const std::wstring& command) {
  return RunCleanupCommand(command, /*revert=*/true);
}

InstallStatus GetDowngradeCleanupStatus(const std::string& version_text, bool revert) {
  // The four statuses are taken as consecutive values from DOWNGRADE_CLEANUP_INVALID_VERSION: a
  // valid version adds 1 and a revert adds 2. A valid version being reverted gives the base plus
  // 3; an invalid one during cleanup gives the base itself.
  int32_t status = ToInt(DOWNGRADE_CLEANUP_INVALID_VERSION);
  if (base::Version(version_text).IsValid())
    status += 1;
  if (revert)
    status += 2;
  return static_cast<InstallStatus>(status);
}

namespace internal {

bool WaitForDowngradeCleanupProcess(const base::Process& process, const std::wstring& command,
                                    bool revert) {
  // The expected code depends on the operation, so a revert child that exits with the cleanup
  // success code counts as failed.
  const int expected = ToInt(revert ? DOWNGRADE_REVERT_SUCCEEDED : DOWNGRADE_CLEANUP_SUCCEEDED);
  const char* const what = revert ? "Downgrade cleanup undo process" : "Downgrade cleanup process";
  // A wait that cannot read the child's exit code says nothing about the clean-up; counting
  // it as success would let an install go on over state that was never cleaned.
  int exit_code = expected;
  if (!process.WaitForExit(&exit_code)) {
    PLOG(ERROR) << what << " \"" << command << "\" could not be waited for";
    return false;
  }
  // Any other exit code, 0 included when it is not the expected status, is logged with the command
  // and returns false.
  if (exit_code == expected) {
    VLOG(1) << what << " succeeded";
    return true;
  }
  LOG(ERROR) << what << " \"" << command << "\" failed with exit code " << exit_code;
  return false;
}

}  // namespace internal

}  // namespace installer
