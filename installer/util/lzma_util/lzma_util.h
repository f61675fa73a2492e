// Archive unpacking: extracts every entry of a 7z archive into an output directory through
// SevenZipReader, writing each file with an UnbufferedFileWriter, and folds every failure
// into one UnpackStatus. Setup unpacks "brelto.packed.7z" into "brelto.7z" and that into the
// browser's files with it.
//
//   base::FilePath unpacked;
//   UnpackStatus status = UnpackArchive(packed_archive, temp_dir, &unpacked);
//
// Entry paths that are absolute or climb out of the output directory are refused before
// anything is created for them. Files committed before a failure stay on disk; a file whose
// entry failed leaves nothing behind.
// Thread-safety: runs on the caller's thread; concurrent calls need distinct output
// directories.

#ifndef INSTALLER_UTIL_LZMA_UTIL_LZMA_UTIL_H_
#define INSTALLER_UTIL_LZMA_UTIL_LZMA_UTIL_H_

#include <cstdint>

#include "base/files/file_path.h"

namespace installer {

// The outcome of UnpackArchive (recorded by the caller in a histogram of 15 values).
// Values 5, 8, 9, 10 and 12 are not produced.
enum UnpackStatus : int32_t {
  kUnpackOk = 0,
  kUnpackArchiveMissing = 1,     // The archive does not exist.
  kUnpackArchiveUnreadable = 2,  // Opening the archive failed otherwise.
  kUnpackArchiveInvalid = 3,     // Corrupt, unsupported, CRC-damaged or header-encrypted.
  kUnpackEntryFailed = 4,        // Decoding or committing a file entry failed.
  kUnpackUnnamedEntry = 6,       // An entry has an empty name.
  kUnpackOutputFailed = 7,       // A refused entry path, or creating an output failed.
  kUnpackOutOfMemory = 11,
  kUnpackDiskFull = 13,
  kUnpackDeviceError = 14,
  kUnpackStatusCount = 15,
};

// Extracts `archive` into `output_dir`, creating missing directories (`output_dir`
// included). When `output_file` is not null it receives the full path of each file entry as
// the entry starts, so afterwards it holds the last file's path.
UnpackStatus UnpackArchive(const base::FilePath& archive, const base::FilePath& output_dir,
                           base::FilePath* output_file);

}  // namespace installer

#endif  // INSTALLER_UTIL_LZMA_UTIL_LZMA_UTIL_H_
