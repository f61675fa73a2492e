// File: installer/setup/installer_state.h
//
// `InstallerState` describes what one setup run is doing: install or uninstall, at which
// level, into which directory, under which registry root, and whether an MSI package drives
// it. It is built from the command line, the initial preferences and what is installed, and
// handed by reference to every flow of the run. It also reports the run's progress and
// outcome to the update client through the client-state key.
//
//   installer::InstallationState installation;
//   installation.Initialize();
//   installer::InstallerState state;
//   state.Initialize(command_line, prefs, installation);
//   state.SetStage(installer::INSTALL_STARTED);  // "InstallerProgress" = 14
//
// Thread-safety: a plain value; use from the main thread.

#ifndef INSTALLER_SETUP_INSTALLER_STATE_H_
#define INSTALLER_SETUP_INSTALLER_STATE_H_

#include <windows.h>
#include <stdint.h>

#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/version.h"
#include "installer/setup/install_status.h"

namespace installer {

class InitialPreferences;
class InstallationState;
class ProductState;

// The steps of an install, in the order a run passes them. Each one moves the progress value
// the update client shows; the numbers are part of that value and never change.
enum InstallerStage : int32_t {
  NO_STAGE = 0,                  // Initial; never written.
  INSTALL_STARTED = 1,           // The install driver began.
  UNCOMPRESSING = 2,             // Uncompressing the compressed archive.
  UNPACKING = 3,                 // Unpacking the uncompressed archive.
  BUILDING = 4,                  // Building the install work items.
  EXECUTING = 5,                 // Executing the install work items.
  COPYING_PREFERENCES_FILE = 6,  // Copying the initial preferences.
  CREATING_SHORTCUTS = 7,
  REGISTERING_BRELTO = 8,  // Registering the browser.
  REMOVING_OLD_VERSIONS = 9,
  ROLLINGBACK = 10,  // Rolling the install back.
  FINISHED = 11,
  NUM_STAGES = 12,
};

// The "InstallerProgress" value for `stage`: 5 + stage × 95 / 11, rounded half away from
// zero (5 for NO_STAGE, 100 for FINISHED). `stage` must be below NUM_STAGES.
uint32_t GetInstallerProgressForStage(InstallerStage stage);

class InstallerState {
 public:
  enum Operation : int32_t {
    UNINITIALIZED = 0,
    SINGLE_INSTALL_OR_UPDATE = 1,
    UNINSTALL = 2,
  };

  enum Level : int32_t {
    UNKNOWN_LEVEL = 0,
    USER_LEVEL = 1,
    SYSTEM_LEVEL = 2,
  };

  // Every field empty or zero.
  InstallerState();
  InstallerState(const InstallerState&) = default;
  InstallerState& operator=(const InstallerState&) = default;
  ~InstallerState();

  // Clears the state (all but the stage) and fills it from the `uninstall` and
  // `critical-update-version` switches, the "system_level", "verbose_logging" and "msi"
  // preferences and the product installed at the run's level. May be called again; it never
  // fails (an undeterminable install directory leaves the target path empty). Requires the
  // install details.
  void Initialize(const base::CommandLine& command_line, const InitialPreferences& prefs,
                  const InstallationState& machine_state);

  Operation operation() const { return operation_; }
  // The browser's install directory for this level; empty when it could not be determined.
  const base::FilePath& target_path() const { return target_path_; }
  // The client-state key path ("Software\Vorelund") under root_key().
  const std::wstring& state_key() const { return state_key_; }
  // From `critical-update-version`; invalid when absent or not a dotted version.
  const base::Version& critical_update_version() const { return critical_update_version_; }
  InstallerStage stage() const { return stage_; }
  Level level() const { return level_; }
  // HKEY_LOCAL_MACHINE at system level, HKEY_CURRENT_USER at user level, null before
  // Initialize.
  HKEY root_key() const { return root_key_; }
  bool is_msi() const { return msi_; }
  bool verbose_logging() const { return verbose_logging_; }

  // Whether the run works at system level.
  bool system_install() const { return level_ == SYSTEM_LEVEL; }

  // The product installed at this level: the level's record in `machine_state`, or null
  // when there is none or, for a run other than an uninstall, when the record is stale (the
  // target path holds neither "vorelund.exe" nor the recorded version's folder with its own
  // Installer\setup.exe). An uninstall has its own rule for a record that names no install.
  const ProductState* GetInstalledProduct(const InstallationState& machine_state) const;

  // The version installed at this level: the recorded old version while an update is staged
  // as "new_brelto.exe" in the target path (that executable is not running yet), else the
  // recorded version; invalid when nothing is installed at this level (no record, or a stale
  // one).
  base::Version GetCurrentVersion(const InstallationState& machine_state) const;

  // The critical-update version when it is valid, `current_version` is invalid or lower than
  // it, and `new_version` is not lower than it; otherwise an invalid version.
  base::Version DetermineCriticalVersion(const base::Version& current_version,
                                         const base::Version& new_version) const;

  // target path\<version>\Installer.
  base::FilePath GetInstallerDirectory(const base::Version& version) const;

  // Records `stage` and writes its progress as "InstallerProgress" under the client-state
  // key at this level. Best-effort: a failed write is ignored.
  void SetStage(InstallerStage stage);

  // Writes the installer result values for `status` under the client-state key at this
  // level: a message when `string_resource_id` is not 0, a launch command when `launch_cmd`
  // is given. Best-effort: each value is written independently and nothing is undone.
  void WriteInstallerResult(InstallStatus status, int string_resource_id,
                            const std::wstring* launch_cmd) const;

 private:
  // Resets every field but the stage.
  void Clear();

  Operation operation_ = UNINITIALIZED;
  base::FilePath target_path_;
  std::wstring state_key_;
  base::Version critical_update_version_;
  InstallerStage stage_ = NO_STAGE;
  Level level_ = UNKNOWN_LEVEL;
  HKEY root_key_ = nullptr;
  bool msi_ = false;
  bool verbose_logging_ = false;
  // The level's record names an install that the target path does not hold.
  bool stale_record_ = false;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALLER_STATE_H_
