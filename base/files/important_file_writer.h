// ImportantFileWriter: replaces a file's content atomically. The new bytes go to a temporary
// file in the target's directory, which is flushed, closed and moved over the target in one
// replace step (retried while the target is locked), so a reader — or a process killed at any
// point — sees either the old file or the complete new one, never a torn write. Each write
// records how the replace went in the "ImportantFile." histograms.
//
//   if (!ImportantFileWriter::WriteFileAtomicallyWithReplace(path, bytes, "Histograms")) ...
//
// The functions keep no state and may run on any thread that may block; a write blocks for up
// to half a second while the target stays locked.

#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_H_

#include <stdint.h>

#include <span>
#include <string_view>

#include "base/callback.h"
#include "base/files/file.h"
#include "base/files/file_path.h"

namespace base {

class ImportantFileWriter {
 public:
  // Moves the file `from` over `to`; stores a file error on failure and leaves the thread's
  // last error set.
  using ReplaceFileCallback =
      RepeatingCallback<bool(const FilePath& from, const FilePath& to, File::Error* error)>;

  // Bytes written per WriteAtCurrentPos call.
  static constexpr size_t kWritePieceSize = 8 * 1024 * 1024;
  // Replace attempts after the first, and the pause before each.
  static constexpr int kMaxReplaceRetries = 5;
  static constexpr int kReplaceRetryPauseMs = 100;

  ImportantFileWriter() = delete;

  // Replaces the content of `path` with `data`. True when the target now holds the data; on
  // failure the target keeps its old content. `histogram_suffix` (may be empty) names the
  // per-caller histograms beside the ".All" ones.
  static bool WriteFileAtomicallyWithReplace(
      const FilePath& path, std::span<const uint8_t> data,
      std::string_view histogram_suffix = std::string_view());

  // The replace step of WriteFileAtomicallyWithReplace: one rename of `from` over `to`, so
  // the target holds the old or the new content at every instant. (The system's ReplaceFileW first
  // parks the old target under a backup name and then moves the new file in: a process killed
  // between the two steps would leave no target at all.) Stores a file error and leaves the
  // thread's last error set on failure.
  static bool MoveOverTarget(const FilePath& from, const FilePath& to, File::Error* error);

  // As WriteFileAtomicallyWithReplace, with the replace step given. `from_instance` false hands the
  // target's directory to the temporary-file cleaner first.
  static bool WriteFileAtomically(const FilePath& path, std::span<const uint8_t> data,
                                  std::string_view histogram_suffix, bool from_instance,
                                  const ReplaceFileCallback& replace_file);
};

// Removes a temporary file the writer did not move into place: through delete-on-close when
// `tmp_file` is open, else by deleting `tmp_path`. A failed deletion is retried 250 ms later on
// the calling thread's sequence (up to 7 retries) when the thread runs tasks; otherwise the
// file stays. `attempt` is 0 on the first call.
void DeleteTmpFileWithRetry(File tmp_file, const FilePath& tmp_path, int attempt = 0);

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_H_
