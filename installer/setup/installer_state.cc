/*
 * Holds what one setup run is doing and reports its progress and outcome to the client-state key.
 * Initialize resets every field but the stage. It then picks the level from the "system_level"
 * preference and the target directory, and flags a recorded product whose directory holds no
 * install as stale. Finally it takes the MSI flag from the preference or from the product it still
 * accepts. GetInstalledProduct hides a stale record, and GetCurrentVersion and the MSI decision
 * both go through it, so Initialize must run before any other method. SetStage and
 * WriteInstallerResult write under the key and root chosen by the level.
 */
#include "installer/setup/installer_state.h"

#include <memory>
#include <string>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/client_state_values.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {
namespace {

// The executable an update stages beside a running browser.

bool GetBoolPreference(const InitialPreferences& prefs, const char* name) {
  // Starts false so that the result is false unless GetBool sets it.
  bool value = false;
  prefs.GetBool(name, &value);
  return value;
}

}  // namespace

uint32_t GetInstallerProgressForStage(InstallerStage stage) {
  DCHECK(stage >= NO_STAGE && stage < NUM_STAGES);
  // 5 + round(95 * stage / 11), in integers: the numbers are never negative, so rounding
  // half away from zero is adding half the divisor before dividing.
  const uint32_t steps = static_cast<uint32_t>(stage);
  // Stage 2 gives (380 + 11) / 22 = 17, so 22. FINISHED (11) gives 2101 / 22 = 95, so 100.
  return 5 + (190 * steps + 11) / 22;
}

InstallerState::InstallerState() = default;
InstallerState::~InstallerState() = default;

// The stage is left as it is, so a second Initialize keeps the progress already reported.
void InstallerState::Clear() {
  operation_ = UNINITIALIZED;
  target_path_ = base::FilePath();
  state_key_.clear();
  critical_update_version_ = base::Version();
  level_ = UNKNOWN_LEVEL;
  root_key_ = nullptr;
  msi_ = false;
  verbose_logging_ = false;
  stale_record_ = false;
}

void InstallerState::Initialize(const base::CommandLine& command_line,
                                const InitialPreferences& prefs,
                                const InstallationState& machine_state) {
  // Nothing from an earlier Initialize may leak into this run, including a stale flag from the
  // other level.
  Clear();

  const bool system = GetBoolPreference(prefs, initial_preferences::kSystemLevel);
  level_ = system ? SYSTEM_LEVEL : USER_LEVEL;
  // Every later registry read and write of this run goes under this root.
  root_key_ = system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;

  verbose_logging_ = GetBoolPreference(prefs, initial_preferences::kVerboseLogging);

  const bool uninstall = command_line.HasSwitch(switches::kUninstall);

  // An uninstall goes where the record points and decides there what it may delete; every
  // other run uses a recorded directory only when it holds the install.
  if (uninstall)
    target_path_ = GetRecordedBrowserDir(system);
  // An uninstall whose record yields no directory falls back to the level's default, as every
  // other run does.
  if (target_path_.empty())
    target_path_ = GetInstallDirectoryForLevel(system, prefs);
  state_key_ = GetClientStateKeyPath();

  // Only a product recorded at this run's own level is checked. A missing record is never stale,
  // and an uninstall never marks one stale.
  const ProductState* product = machine_state.GetProductState(system);
  if (product && !uninstall &&
      !HoldsBrowserInstall(target_path_, base::UTF8ToWide(product->version()->GetString()))) {
    LOG(WARNING) << "Brelto " << product->version()->GetString() << " is recorded as installed "
                 << "but " << target_path_ << " holds no install of it; the record is stale.";
    stale_record_ = true;
  }

  // This must follow the stale check: GetInstalledProduct reads stale_record_ and level_, so a
  // stale record's MSI flag is ignored here.
  msi_ = GetBoolPreference(prefs, initial_preferences::kMsi);
  // An explicit preference wins; only when it is false does the installed product decide.
  if (!msi_) {
    if (const ProductState* installed = GetInstalledProduct(machine_state))
      msi_ = installed->is_msi();
  }

  VLOG(1) << (uninstall ? "Uninstall Brelto" : "Install Brelto");
  operation_ = uninstall ? UNINSTALL : SINGLE_INSTALL_OR_UPDATE;

  // An absent switch yields an empty string and so an invalid version.
  critical_update_version_ =
      base::Version(command_line.GetSwitchValueASCII(switches::kCriticalUpdateVersion));
}

const ProductState* InstallerState::GetInstalledProduct(
    const InstallationState& machine_state) const {
  // level_ must already be set, or the user-level record would be consulted.
  return stale_record_ ? nullptr : machine_state.GetProductState(system_install());
}

base::Version InstallerState::GetCurrentVersion(const InstallationState& machine_state) const {
  const ProductState* product = GetInstalledProduct(machine_state);
  if (!product)
    return base::Version();

  // While an update waits in "new_brelto.exe", the executable in place (the one the user
  // runs) is still the old version.
  if (product->old_version() && !target_path_.empty() &&
      base::PathExists(target_path_.Append(kNewBrowserExe))) {
    return *product->old_version();
  }
  return product->version() ? *product->version() : base::Version();
}

base::Version InstallerState::DetermineCriticalVersion(const base::Version& current_version,
                                                       const base::Version& new_version) const {
  // With critical 10.0, current 9.0 and new 11.0 the result is 10.0. With current 10.0 it is
  // invalid, because the update no longer crosses it.
  if (critical_update_version_.IsValid() &&
      (!current_version.IsValid() || current_version.CompareTo(critical_update_version_) < 0) &&
      new_version.IsValid() && new_version.CompareTo(critical_update_version_) >= 0) {
    return critical_update_version_;
  }
  return base::Version();
}

base::FilePath InstallerState::GetInstallerDirectory(const base::Version& version) const {
  return target_path_.Append(base::UTF8ToWide(version.GetString())).Append(kInstallerDir);
}

void InstallerState::SetStage(InstallerStage stage) {
  stage_ = stage;
  // The stage is stored even if the registry write fails.
  WriteInstallerProgress(system_install(), state_key_, GetInstallerProgressForStage(stage));
}

void InstallerState::WriteInstallerResult(InstallStatus status, int string_resource_id,
                                          const std::wstring* launch_cmd) const {
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->set_log_message("Write Installer Result");
  // Best-effort with rollback off: each result value is attempted on its own, and values already
  // written stay if a later one fails.
  list->set_best_effort(true);
  list->set_rollback_enabled(false);
  InstallUtil::AddInstallerResultItems(system_install(), state_key_, status, string_resource_id,
                                       launch_cmd, list.get());
  list->Do();
}

}  // namespace installer
