/*
 * Picks the archive for an install run and unpacks it in up to two passes. A compressed archive,
 * named by switch or found beside setup, is first extracted into the unpack directory to yield the
 * uncompressed archive. That archive, or one named by switch or found beside setup, is then
 * extracted into the same directory. Each pass moves the installer stage forward and records its
 * unpack status under its own archive kind. On failure it writes the installer result with a
 * message id and returns the status; otherwise the variant holds the uncompressed archive's path.
 */
#include "installer/setup/unpack_archive_for_install.h"

#include "base/files/file_kind.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/lzma_util/lzma_util.h"

namespace installer {

namespace {

// Message ids handed to WriteInstallerResult alongside the failing status.
constexpr int32_t kUncompressFailedMessageId = 2748;
constexpr int32_t kInvalidArchiveMessageId = 2338;

}  // namespace

UnpackForInstallResult UnpackArchiveForInstall(const base::FilePath& unpack_dir,
                                               const InstallationState& /*installation_state*/,
                                               const base::FilePath& setup_path,
                                               const base::CommandLine& command_line,
                                               InstallerState& installer_state) {
  const base::FilePath install_archive = command_line.GetSwitchValuePath(switches::kInstallArchive);
  base::FilePath uncompressed_archive =
      command_line.GetSwitchValuePath(switches::kUncompressedArchive);

  // Giving both switches is refused before any stage change or result write, so the caller gets
  // UNSUPPORTED_OPTION with nothing recorded.
  if (!install_archive.empty() && !uncompressed_archive.empty()) {
    LOG(ERROR) << "A compressed archive and an uncompressed archive were both provided. This "
                  "is unsupported. Please provide one archive.";
    return UNSUPPORTED_OPTION;
  }

  const base::FilePath setup_dir = setup_path.DirName();
  // A compressed archive is considered only when no uncompressed one was named. It is checked
  // before any uncompressed file beside setup, so with both archive files beside setup the
  // compressed one is used.
  if (uncompressed_archive.empty()) {
    const base::FilePath compressed_archive =
        install_archive.empty() ? setup_dir.Append(kCompressedArchiveFile) : install_archive;
    // Anything there is handed to the unpack, which reads only a regular file and says what
    // else it found; a device or a FIFO is no missing archive.
    if (base::GetFileKind(compressed_archive) != base::FileKind::kMissing) {
      VLOG(1) << "Installing Brelto from compressed archive " << compressed_archive;
      installer_state.SetStage(UNCOMPRESSING);
      base::FilePath extracted;
      const UnpackStatus status = UnpackArchive(compressed_archive, unpack_dir, &extracted);
      RecordUnPackMetrics(status, kCompressedBreltoArchive);
      if (status != kUnpackOk) {
        installer_state.WriteInstallerResult(UNCOMPRESSION_FAILED, kUncompressFailedMessageId,
                                             nullptr);
        return UNCOMPRESSION_FAILED;
      }
      // The extracted entry becomes the uncompressed archive for the second pass, so the fallback
      // to the file beside setup below is skipped.
      uncompressed_archive = extracted;
    } else if (!install_archive.empty()) {
      // A named but missing compressed archive is only logged; the run then falls back to the
      // uncompressed file beside setup.
      LOG(ERROR) << switches::kInstallArchive << "=" << compressed_archive << " not found.";
    }
  }

  // Still empty only when no switch led to a file; a missing fallback file is the INVALID_ARCHIVE
  // case, reported without entering a stage.
  if (uncompressed_archive.empty()) {
    uncompressed_archive = setup_dir.Append(kArchiveFile);
    if (base::GetFileKind(uncompressed_archive) == base::FileKind::kMissing) {
      LOG(ERROR) << "Cannot install Brelto without an uncompressed archive.";
      installer_state.WriteInstallerResult(INVALID_ARCHIVE, kInvalidArchiveMessageId, nullptr);
      return INVALID_ARCHIVE;
    }
  }

  installer_state.SetStage(UNPACKING);
  // A named uncompressed archive is not checked for existence beforehand, so a missing one fails
  // here as UNPACKING_FAILED.
  const UnpackStatus status = UnpackArchive(uncompressed_archive, unpack_dir, nullptr);
  RecordUnPackMetrics(status, kUncompressedBreltoArchive);
  if (status != kUnpackOk) {
    installer_state.WriteInstallerResult(UNPACKING_FAILED, kUncompressFailedMessageId, nullptr);
    return UNPACKING_FAILED;
  }
  // Success returns the archive actually unpacked: the switch path, the copy extracted into
  // unpack_dir, or the file beside setup.
  return uncompressed_archive;
}

}  // namespace installer
