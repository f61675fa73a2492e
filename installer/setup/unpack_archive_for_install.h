// Finding and unpacking the browser archive of an install run. The run has either the
// compressed archive "brelto.packed.7z" (a 7z archive whose one entry is the uncompressed
// archive) or the uncompressed archive "brelto.7z" (the browser's file tree, "Brelto-bin"),
// named by the switches `install-archive` / `uncompressed-archive` or lying beside setup.exe.
// UnpackArchiveForInstall turns a compressed archive into the uncompressed one and unpacks
// that into the unpack directory, recording each unpack status in its histogram.
//
//   UnpackForInstallResult result = UnpackArchiveForInstall(
//       unpack_dir, installation_state, setup_path, command_line, installer_state);
//   if (auto* status = std::get_if<InstallStatus>(&result)) return *status;
//
// Thread-safety: main thread only.

#ifndef INSTALLER_SETUP_UNPACK_ARCHIVE_FOR_INSTALL_H_
#define INSTALLER_SETUP_UNPACK_ARCHIVE_FOR_INSTALL_H_

#include <variant>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "installer/setup/install_status.h"

namespace installer {

class InstallationState;
class InstallerState;

// Either the path of the uncompressed archive that was unpacked, or the failing status.
using UnpackForInstallResult = std::variant<base::FilePath, InstallStatus>;

// Unpacks the run's browser archive into `unpack_dir`. `setup_path` is setup.exe's own path;
// archives without a switch are looked for in its directory. The installer stage moves to
// UNCOMPRESSING and UNPACKING as the work does; `installation_state` is not used. Failures:
// 53 when both archive switches are given (no result values written); 12 when the compressed
// archive does not extract, 13 when there is no uncompressed archive, 57 when it does not
// extract (each with the result values written). Extracted files are left for the caller's
// temporary directory.
UnpackForInstallResult UnpackArchiveForInstall(const base::FilePath& unpack_dir,
                                               const InstallationState& installation_state,
                                               const base::FilePath& setup_path,
                                               const base::CommandLine& command_line,
                                               InstallerState& installer_state);

}  // namespace installer

#endif  // INSTALLER_SETUP_UNPACK_ARCHIVE_FOR_INSTALL_H_
