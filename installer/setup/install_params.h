// InstallParams: the inputs of one install, carried from the install driver to the code that
// installs a new version and to every builder of the install work-item list. Every member is
// a reference to an object that the install driver owns and that outlives the install, so a
// member can never be null; only `installed_size_kib` is held by value.
//
//   installer::InstallParams params(state, installation, setup_path, current_version,
//                                   src_path, temp_path, new_version, size_kib);
//   installer::AddUninstallEntryWorkItems(params, list.get());
//
// Thread-safety: a plain record of const references; use from the main thread.
#ifndef INSTALLER_SETUP_INSTALL_PARAMS_H_
#define INSTALLER_SETUP_INSTALL_PARAMS_H_

#include <stdint.h>

#include "base/files/file_path.h"
#include "base/version.h"

namespace installer {

class InstallationState;
class InstallerState;

struct InstallParams {
  InstallParams(const InstallerState& installer_state, const InstallationState& installation_state,
                const base::FilePath& setup_path, const base::Version& current_version,
                const base::FilePath& src_path, const base::FilePath& temp_path,
                const base::Version& new_version, uint32_t installed_size_kib)
      : installer_state(installer_state),
        installation_state(installation_state),
        setup_path(setup_path),
        current_version(current_version),
        src_path(src_path),
        temp_path(temp_path),
        new_version(new_version),
        installed_size_kib(installed_size_kib) {}
  InstallParams(const InstallParams&) = delete;
  InstallParams& operator=(const InstallParams&) = delete;

  // Level, target path (the install directory), root key, MSI and verbose-logging flags.
  const InstallerState& installer_state;
  // What was installed before this run, at both levels.
  const InstallationState& installation_state;
  // The running setup executable.
  const base::FilePath& setup_path;
  // The version installed at this level before the run; invalid on a first install.
  const base::Version& current_version;
  // The unpacked archive directory: the new browser executable and version directory.
  const base::FilePath& src_path;
  // The install's temporary directory, the backup directory of every file item.
  const base::FilePath& temp_path;
  // The version being installed.
  const base::Version& new_version;
  // Size of the unpacked files in KiB ("EstimatedSize" of the uninstall entry).
  uint32_t installed_size_kib;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_PARAMS_H_
