/*
 * Runs one setup install or update from start to end. RunInstall marks the run started and checks
 * for a system-level conflict. When a system-level install is present, it launches that browser
 * instead; otherwise it calls InstallOrUnpackAndInstall. Either way it then removes the
 * handed-over preferences file. InstallOrUnpackAndInstall unpacks the archive into a temporary
 * directory beside the target, finds the version folder, refuses a downgrade unless preferences
 * allow it, and hands the work to InstallNewVersion. Both report through the shared
 * InstallerState, writing a status, a message id and an optional launch command, and moving the
 * stage from INSTALL_STARTED to FINISHED.
 */
#include "installer/setup/install_driver.h"

#include <windows.h>

#include <memory>
#include <string>

#include "base/files/file_kind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/owned_handle.h"
#include "installer/setup/install_new_version.h"
#include "installer/setup/install_params.h"
#include "installer/setup/install_recovery.h"
#include "installer/setup/install_win_app_runtime.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/internal/setup_test_hook.h"
#include "installer/setup/launch_brelto.h"
#include "installer/setup/msi_installer_properties.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/uninstall_registration.h"
#include "installer/setup/unpack_archive_for_install.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/file_removal.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/initial_preferences_constants.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/installer_constants.h"
#include "installer/util/self_cleaning_temp_dir.h"

namespace installer {

namespace {

// Message ids passed to WriteInstallerResult with each non-success status. Outcomes that need no
// message pass 0 instead.
constexpr int kDriverOsErrorMessageId = 2420;
constexpr int kExistingVersionLaunchedMessageId = 2010;
constexpr int kTempDirFailedMessageId = 2666;
constexpr int kDriverInvalidArchiveMessageId = 2338;
constexpr int kHigherVersionMessageId = 2174;
constexpr int kInstallFailedMessageId = 2092;
constexpr int kSameVersionRepairFailedMessageId = 2994;
// Upper bound on the wait for the MSI properties child. The install goes on after it whatever
// happened.
constexpr DWORD kMsiChildWaitMs = 30000;

// A pref that is absent or that GetBool cannot read counts as false, so callers act only on an
// explicit true.
bool GetBoolPref(const InitialPreferences& prefs, const char* name) {
  bool value = false;
  return prefs.GetBool(name, &value) && value;
}

// Starts the child setup that rewrites the MSI installer properties once the MSI engine has
// finished, and waits (at most 30 s) until it signals that it has started waiting.
void LaunchMsiPropertiesChild(const InstallerState& installer_state,
                              const base::Version& new_version, const std::string& product_id,
                              uint32_t installed_size_kib) {
  // The event is inheritable, manual-reset and starts unsignalled. The child gets the raw handle
  // value as a number on its command line, and that number means something only because the handle
  // is also listed for inheritance below.
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, TRUE};
  base::OwnedHandle event(::CreateEventW(&attributes, TRUE, FALSE, nullptr));
  if (!event.IsValid())
    PLOG(ERROR) << "Failed to create child event";

  // The child is the setup copy already placed in the new version's installer directory, not the
  // running executable.
  base::CommandLine command_line(
      installer_state.GetInstallerDirectory(new_version).Append(kSetupExe));
  command_line.AppendSwitchASCII(switches::kSetDisplayVersionProduct, product_id);
  command_line.AppendSwitchASCII(switches::kSetDisplayVersionValue, new_version.GetString());
  command_line.AppendSwitchASCII(switches::kSetEstimatedSizeValue,
                                 std::to_string(installed_size_kib));
  // If event creation failed, the child still starts without the startup-handle switch, and the
  // wait below is skipped.
  if (event.IsValid()) {
    command_line.AppendSwitchASCII(switches::kStartupEventHandle,
                                   std::to_string(reinterpret_cast<uintptr_t>(event.Get())));
  }
  InstallUtil::AppendChildSwitches(/*system_level=*/true, installer_state.verbose_logging(),
                                   &command_line);

  base::LaunchOptions options;
  if (event.IsValid())
    options.inherited_handles.push_back(event.Get());
  options.break_away_from_job = true;
  base::Process child = base::LaunchProcessFromCommandLine(command_line, options);
  if (!child.IsValid()) {
    PLOG(ERROR) << "Failed to set installer properties: "
                << "could not launch subprocess to make desired changes."
                << " <<" << command_line.GetCommandLineString() << ">>";
    return;
  }
  if (!event.IsValid())
    return;
  // The order of the handles decides the result. WAIT_OBJECT_0 means the child signalled the
  // event, and WAIT_OBJECT_0 + 1 means it exited first. With bWaitAll FALSE, whichever happens
  // first ends the wait. Every branch only logs, and the install continues.
  HANDLE handles[] = {event.Get(), static_cast<HANDLE>(child.Handle())};
  DWORD wait = ::WaitForMultipleObjects(2, handles, FALSE, kMsiChildWaitMs);
  if (wait == WAIT_OBJECT_0) {
    VLOG(1) << "Proceeding after waiting for installer properties overwrite child.";
  } else if (wait == WAIT_OBJECT_0 + 1) {
    LOG(ERROR) << "Proceeding after unexpected installer properties overwrite child "
                  "termination.";
  } else if (wait == WAIT_TIMEOUT) {
    LOG(ERROR) << "Proceeding after unexpected timeout waiting for installer properties "
                  "overwrite child.";
  } else {
    PLOG(ERROR) << "Proceeding after failing to wait for installer properties overwrite child";
  }
}

}  // namespace

namespace internal {

// An empty or relative path is refused before any file is opened, so a relative switch value is
// never resolved against the current directory.
bool IsPlainReadableFile(const base::FilePath& path) {
  if (path.empty() || !path.IsAbsolute())
    return false;
  // The link itself is judged, never what it names: a link is not removed in its target's
  // name.
  base::File file =
      base::OpenRegularFile(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_SHARE_DELETE |
                                      base::File::FLAG_OPEN_REPARSE_POINT);
  if (!file.IsValid())
    return false;
  // Exactly one hard link is required. A file reachable under two or more names is refused, as is
  // any failure of the query itself.
  BY_HANDLE_FILE_INFORMATION info = {};
  return ::GetFileInformationByHandle(file.GetPlatformFile(), &info) && info.nNumberOfLinks == 1;
}

// Fits a byte count into a uint32_t of KiB. A negative count gives 0. 2048 bytes gives 2, and 2^42
// - 1 bytes divides to exactly 4294967295. From 2^42 bytes up, the quotient would be 2^32 or more,
// so the result is clamped to 4294967295.
uint32_t InstalledSizeKib(int64_t bytes) {
  if (bytes < 0)
    return 0;
  if (bytes >= (int64_t{1} << 42))
    return 4294967295u;
  return static_cast<uint32_t>(bytes / 1024);
}

}  // namespace internal

InstallStatus InstallOrUnpackAndInstall(const InstallationState& installation_state,
                                        const base::FilePath& setup_path,
                                        const base::CommandLine& command_line,
                                        const InitialPreferences& prefs,
                                        InstallerState& installer_state) {
  // temp_dir owns the whole temporary tree and leaves scope on every return path, including both
  // early TEMP_DIR_FAILED returns.
  SelfCleaningTempDir temp_dir;
  if (!InitializeInstallTempDir(installer_state.target_path(), &temp_dir)) {
    PLOG(ERROR) << "Could not create temporary path.";
    installer_state.WriteInstallerResult(TEMP_DIR_FAILED, kTempDirFailedMessageId, nullptr);
    return TEMP_DIR_FAILED;
  }
  VLOG(1) << "Created path " << temp_dir.path().value();

  base::FilePath unpack_path;
  // The archive gets its own subdirectory. temp_dir.path() itself goes separately to InstallParams
  // as a work area.
  if (!base::CreateTemporaryDirInDir(temp_dir.path(), L"source", &unpack_path)) {
    PLOG(ERROR) << "Could not create temporary path for unpacked archive.";
    installer_state.WriteInstallerResult(TEMP_DIR_FAILED, kTempDirFailedMessageId, nullptr);
    return TEMP_DIR_FAILED;
  }

  internal::TestHookPoint("before unpacking");
  UnpackForInstallResult unpacked = UnpackArchiveForInstall(
      unpack_path, installation_state, setup_path, command_line, installer_state);
  // A status from unpacking is returned unchanged, and this function writes no installer result
  // for it.
  if (const InstallStatus* failure = std::get_if<InstallStatus>(&unpacked))
    return *failure;

  VLOG(1) << "unpacked to " << unpack_path.value();
  base::FilePath src_path = unpack_path.Append(L"Brelto-bin");
  std::unique_ptr<base::Version> new_version = FindVersionFolder(src_path);
  InstallStatus status;
  if (!new_version) {
    LOG(ERROR) << "Did not find any valid version in installer.";
    installer_state.WriteInstallerResult(INVALID_ARCHIVE, kDriverInvalidArchiveMessageId, nullptr);
    status = INVALID_ARCHIVE;
  } else {
    VLOG(1) << "version to install: " << new_version->GetString();
    // A stale record (its directory holds no install) is no install to update or refuse.
    const ProductState* product = installer_state.GetInstalledProduct(installation_state);
    if (!IsDowngradeAllowed(prefs) && product && product->version() &&
        product->version()->CompareTo(*new_version) > 0) {
      LOG(ERROR) << "Higher version of Brelto is already installed.";
      installer_state.WriteInstallerResult(HIGHER_VERSION_EXISTS, kHigherVersionMessageId, nullptr);
      status = HIGHER_VERSION_EXISTS;
    } else {
      base::FilePath prefs_source_path = command_line.GetSwitchValuePath(switches::kInstallerData);
      base::Version current_version = installer_state.GetCurrentVersion(installation_state);
      // The size is measured on the unpacked binaries before InstallNewVersion runs. The same
      // figure later goes to the MSI properties.
      uint32_t installed_size_kib =
          internal::InstalledSizeKib(base::ComputeDirectorySize(src_path));
      InstallParams params(installer_state, installation_state, setup_path, current_version,
                           src_path, temp_dir.path(), *new_version, installed_size_kib);
      status = InstallNewVersion(params, prefs_source_path, prefs);

      // The two failure statuses get their own message ids. Any other status with an empty target
      // path is turned into OS_ERROR. Everything else gets a launch command for the target.
      int message_id = 0;
      std::wstring launch_command;
      bool has_launch_command = false;
      if (status == INSTALL_FAILED) {
        message_id = kInstallFailedMessageId;
      } else if (status == SAME_VERSION_REPAIR_FAILED) {
        message_id = kSameVersionRepairFailedMessageId;
      } else if (installer_state.target_path().empty()) {
        status = OS_ERROR;
        message_id = kDriverOsErrorMessageId;
      } else {
        launch_command = GetLaunchCommandLine(installer_state.target_path()).GetCommandLineString();
        has_launch_command = true;
      }
      installer_state.SetStage(FINISHED);
      // The launch command is dropped when preferences ask for no update launch, and when the
      // update landed while the browser was in use.
      if (GetBoolPref(prefs, initial_preferences::kDoNotRegisterForUpdateLaunch) ||
          status == IN_USE_UPDATED) {
        has_launch_command = false;
      }
      installer_state.WriteInstallerResult(status, message_id,
                                           has_launch_command ? &launch_command : nullptr);

      // Both update outcomes remove the legacy extension registration that names the browser in
      // the target path. After a first install, the browser is launched only at user level and
      // only when preferences do not forbid it.
      if (status == NEW_VERSION_UPDATED || status == IN_USE_UPDATED) {
        DeleteLegacyExtensionRegistration(installer_state.target_path().Append(kBrowserExe));
      } else if (status == FIRST_INSTALL_SUCCESS) {
        VLOG(1) << "First install successful.";
        if (!installer_state.system_install() &&
            !GetBoolPref(prefs, initial_preferences::kDoNotLaunchBrelto)) {
          LaunchBreltoBrowser(installer_state.target_path());
        }
      }

      // These steps run only when the status maps to installer return code 0. A non-empty MSI
      // product id from preferences is handled by the child setup process. Failing that, an
      // installed product's GUID is updated in this process. With neither, the MSI properties are
      // left alone.
      if (InstallUtil::GetInstallReturnCode(status) == 0) {
        std::string msi_product_id;
        if (prefs.GetString(initial_preferences::kMsiProductId, &msi_product_id) &&
            !msi_product_id.empty()) {
          LaunchMsiPropertiesChild(installer_state, *new_version, msi_product_id,
                                   installed_size_kib);
        } else if (product && !product->product_guid().empty()) {
          OverwriteInstallerProperties(product->product_guid(),
                                       base::ASCIIToWide(new_version->GetString()),
                                       installed_size_kib);
        }
        TriggerInstallation(installer_state.system_install(),
                            installer_state.target_path().AppendUTF8(new_version->GetString()));
      }
    }
  }
  VLOG(1) << "Deleting temporary directory " << temp_dir.path().value();
  return status;
}

InstallStatus RunInstall(const InstallationState& installation_state,
                         const base::FilePath& setup_path, const base::CommandLine& command_line,
                         const InitialPreferences& prefs, InstallerState& installer_state) {
  installer_state.SetStage(INSTALL_STARTED);
  if (EnterBackgroundModeIfLowPriority())
    VLOG(1) << "Entered background processing mode.";

  InstallStatus status;
  const ProductState* system_product = installation_state.GetProductState(true);
  // Only a system-level install still present turns a user-level one away: a system-level
  // record whose directory holds no install is stale, and the install goes on.
  base::FilePath system_dir;
  // Only a user-level run with a system-level record and no user-level record is checked.
  // GetInstalledBrowserDir(true) then decides: an empty result marks the record stale and leaves
  // system_dir empty, so the install proceeds.
  if (!installer_state.system_install() && system_product &&
      !installation_state.GetProductState(false)) {
    system_dir = GetInstalledBrowserDir(true);
    if (system_dir.empty()) {
      LOG(WARNING) << "Brelto " << system_product->version()->GetString()
                   << " is recorded as installed at system-level, but no directory holds it; "
                   << "the record is stale.";
    }
  }
  // A present system-level install wins. Its browser starts with the force-first-run switch, and
  // nothing is unpacked. The launch result is not checked, so the status stays
  // EXISTING_VERSION_LAUNCHED either way.
  if (!system_dir.empty()) {
    LOG(ERROR) << "Already installed version " << system_product->version()->GetString()
               << " at system-level conflicts with this one at user-level.";
    base::CommandLine browser(system_dir.Append(kBrowserExe));
    browser.AppendSwitch(switches::kForceFirstRun);
    installer_state.WriteInstallerResult(EXISTING_VERSION_LAUNCHED,
                                         kExistingVersionLaunchedMessageId, nullptr);
    VLOG(1) << "Launching existing system-level brelto instead.";
    base::LaunchProcessFromCommandLine(browser, base::LaunchOptions());
    status = EXISTING_VERSION_LAUNCHED;
  } else {
    VLOG(1) << "Installing to " << installer_state.target_path().value();
    status = InstallOrUnpackAndInstall(installation_state, setup_path, command_line, prefs,
                                       installer_state);
  }

  // The preferences file was handed to this run to read; it is removed only when it is a
  // plain file the run could read, so the switch cannot be used to delete anything else.
  if (command_line.HasSwitch(switches::kInstallerData)) {
    base::FilePath prefs_file = command_line.GetSwitchValuePath(switches::kInstallerData);
    // IsPlainReadableFile runs first and ProveHandedOverFile only after it. Either one failing
    // leaves handed_over empty and the file untouched.
    const std::optional<OwnedPath> handed_over =
        internal::IsPlainReadableFile(prefs_file) ? ProveHandedOverFile(prefs_file) : std::nullopt;
    // A failed removal falls back to deleting the same proven path at restart.
    if (handed_over && !RemoveEntry(*handed_over)) {
      LOG(ERROR) << "Failed deleting initial preferences file " << prefs_file.value()
                 << ", scheduling for deletion after reboot.";
      RemoveAtRestart(*handed_over);
    }
  }
  return status;
}

}  // namespace installer
