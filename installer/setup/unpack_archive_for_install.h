// Finding and unpacking the browser archive of an install run. The run has either the
// compressed archive "brelto.packed.7z" (a 7z archive whose one entry is the uncompressed
// archive) or the uncompressed archive "brelto.7z" (the browser's file tree, "Brelto-bin"),
// named by the switches `install-archive` / `uncompressed-archive` or lying beside setup.exe.
// UnpackArchiveForInstall turns a compressed archive into the uncompressed one and unpacks
// that into the unpack directory, recording each unpack status in its histogram.
//
//   UnpackForInstallResult result =
//       UnpackArchiveForInstall(unpack_dir, setup_path, command_line, reporter);
//   if (auto* status = std::get_if<InstallStatus>(&result)) return *status;
//
// Thread-safety: main thread only.

#ifndef INSTALLER_SETUP_UNPACK_ARCHIVE_FOR_INSTALL_H_
#define INSTALLER_SETUP_UNPACK_ARCHIVE_FOR_INSTALL_H_

#include <stdint.h>

#include <variant>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "installer/setup/install_status.h"

namespace installer {

// How an install step reports to the outside while it works: the installer stage (which
// also writes the progress value) and the installer result values. The installer state of
// the run provides both.
class InstallProgressReporter {
 public:
  virtual ~InstallProgressReporter() = default;
  // Records `stage` (0..11) and writes the progress value that goes with it.
  virtual void SetStage(int32_t stage) = 0;
  // Writes the installer result values for `status` with `message_id` (0 for none) and no
  // launch command.
  virtual void WriteInstallerResult(InstallStatus status, int32_t message_id) = 0;
};

// Installer stages set while unpacking.
inline constexpr int32_t kStageUncompressing = 2;
inline constexpr int32_t kStageUnpacking = 3;

// Either the path of the uncompressed archive that was unpacked, or the failing status.
using UnpackForInstallResult = std::variant<base::FilePath, InstallStatus>;

// Unpacks the run's browser archive into `unpack_dir`. `setup_path` is setup.exe's own path;
// archives without a switch are looked for in its directory. Failures: 53 when both archive
// switches are given (no result values written); 12 when the compressed archive does not
// extract, 13 when there is no uncompressed archive, 57 when it does not extract (each with
// the result values written). Extracted files are left for the caller's temporary directory.
UnpackForInstallResult UnpackArchiveForInstall(const base::FilePath& unpack_dir,
                                               const base::FilePath& setup_path,
                                               const base::CommandLine& command_line,
                                               InstallProgressReporter& reporter);

}  // namespace installer

#endif  // INSTALLER_SETUP_UNPACK_ARCHIVE_FOR_INSTALL_H_
