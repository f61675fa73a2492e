/*
 * Replaces a file's content by writing the new bytes to a temporary file in the target's
 * directory, flushing and closing it, and then running a replace callback that moves it over the
 * target. The replace runs under a raised thread priority and is retried while it fails, up to
 * kMaxReplaceRetries more times with a pause before each. Every replace outcome, retry count and
 * duration goes both to a per-caller histogram and to a ".All" one. A temporary file that was not
 * moved into place goes to DeleteTmpFileWithRetry, which can repost itself on the current
 * sequence.
 */
#include "base/files/important_file_writer.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/files/important_file_writer_cleaner.h"
#include "base/histogram_recorder.h"
#include "base/location.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_type_raise_scope.h"
#include "base/time/time.h"

namespace base {
namespace {

// The first deletion plus up to 7 reposted ones: attempts 0 through 7 can run, and attempt 7
// failing gives 8 > 7, which stops the reposting.
constexpr int kMaxDeleteRetries = 7;
constexpr int kDeleteRetryDelayMs = 250;

// Outcome of the replace step, as recorded.
enum ReplaceOutcome : int32_t {
  // These values are recorded as histogram samples, with kReplaceOutcomeCount passed as the
  // exclusive maximum.
  kReplaceOnFirstTry = 0,
  kReplaceOnRetry = 1,
  kReplaceFailed = 2,
  kReplaceOutcomeCount = 3,
};

// The per-caller name ("<name>.<suffix>", or just the name) and the ".All" name.
std::string SuffixedName(std::string_view name, std::string_view suffix) {
  // Name "ImportantFile.WriteDuration" with suffix "Histograms" gives
  // "ImportantFile.WriteDuration.Histograms"; an empty suffix gives the bare name with no trailing
  // dot.
  std::string result(name);
  if (!suffix.empty()) {
    result += '.';
    result += suffix;
  }
  return result;
}

std::string AllName(std::string_view name) {
  std::string result(name);
  result += ".All";
  return result;
}

void RecordLinearTwice(std::string_view name, std::string_view suffix, int32_t sample,
                       int32_t exclusive_max) {
  // With an empty suffix the per-caller sample lands in the bare-named histogram, beside the
  // ".All" one.
  RecordHistogramExactLinear(SuffixedName(name, suffix), sample, exclusive_max);
  RecordHistogramExactLinear(AllName(name), sample, exclusive_max);
}

}  // namespace

bool ImportantFileWriter::MoveOverTarget(const FilePath& from, const FilePath& to,
                                         File::Error* error) {
  // MOVEFILE_REPLACE_EXISTING lets the rename overwrite the target, and MOVEFILE_WRITE_THROUGH
  // makes the call return only after the move is flushed to disk.
  if (::MoveFileExW(from.value().c_str(), to.value().c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  // The error is captured before the conversion and restored after it, so callers reading
  // GetLastError see the move's error whatever the conversion does.
  const DWORD last_error = ::GetLastError();
  *error = FileErrorFromOsError(last_error);
  ::SetLastError(last_error);
  return false;
}

// static
bool ImportantFileWriter::WriteFileAtomicallyWithReplace(const FilePath& path,
                                                         std::span<const uint8_t> data,
                                                         std::string_view histogram_suffix) {
  return WriteFileAtomically(path, data, histogram_suffix, /*from_instance=*/false,
                             BindRepeating(&ImportantFileWriter::MoveOverTarget));
}

// static
bool ImportantFileWriter::WriteFileAtomically(const FilePath& path, std::span<const uint8_t> data,
                                              std::string_view histogram_suffix, bool from_instance,
                                              const ReplaceFileCallback& replace_file) {
  const TimeTicks start = TimeTicks::Now();
  // The cleaner deletes only files last written before this process started, so registering before
  // creating this write's own temporary file puts that file at no risk.
  if (!from_instance)
    ImportantFileWriterCleaner::AddDirectory(path.DirName());

  FilePath tmp_path;
  // The temporary file is created beside the target so the final move is a rename on one volume,
  // which MoveFileExW without MOVEFILE_COPY_ALLOWED requires.
  File tmp_file = CreateAndOpenTemporaryFileInDir(path.DirName(), &tmp_path);
  if (!tmp_file.IsValid())
    return false;

  // Pieces keep each WriteFile call well inside its 32-bit byte count.
  for (size_t offset = 0; offset < data.size(); offset += kWritePieceSize) {
    // For example, 20 MiB of data is written as pieces of 8, 8 and 4 MiB. Empty data writes
    // nothing and the target ends up empty.
    const std::span<const uint8_t> piece =
        data.subspan(offset, std::min(kWritePieceSize, data.size() - offset));
    const std::optional<size_t> written = tmp_file.WriteAtCurrentPos(piece);
    // A short write counts as a failure just like an error does.
    if (!written || *written != piece.size()) {
      DeleteTmpFileWithRetry(std::move(tmp_file), tmp_path, 0);
      return false;
    }
  }

  // The flush puts the bytes on disk before the rename can make them visible under the target's
  // name.
  if (!tmp_file.Flush()) {
    DeleteTmpFileWithRetry(std::move(tmp_file), tmp_path, 0);
    return false;
  }

  File::Error replace_error = File::FILE_OK;
  bool result = false;
  int retries = 0;
  DWORD last_error = ERROR_SUCCESS;
  {
    // The target may be locked by a reader; finish the replace quickly.
    ThreadTypeRaiseScope raise(ThreadType::kAboveNormal);
    // The handle is closed first so that it does not block the move of the file.
    tmp_file.Close();
    result = replace_file.Run(tmp_path, path, &replace_error);
    last_error = ::GetLastError();
    // There are at most 6 attempts, 100 ms apart. last_error is taken after each attempt so that
    // the later histogram calls cannot mask it.
    while (!result && retries < kMaxReplaceRetries) {
      PlatformThread::Sleep(TimeDelta::FromMilliseconds(kReplaceRetryPauseMs));
      ++retries;
      result = replace_file.Run(tmp_path, path, &replace_error);
      last_error = ::GetLastError();
    }
  }

  // For example, a replace that succeeds on its third attempt has retries 2 and is recorded as
  // kReplaceOnRetry.
  const int32_t outcome = !result        ? kReplaceFailed
                          : retries == 0 ? kReplaceOnFirstTry
                                         : kReplaceOnRetry;
  RecordLinearTwice("ImportantFile.FileReplaceResult", histogram_suffix, outcome,
                    kReplaceOutcomeCount);
  if (retries > 0) {
    RecordLinearTwice("ImportantFile.FileReplaceRetryCount2", histogram_suffix, retries,
                      kMaxReplaceRetries + 1);
  }
  RecordHistogramExactLinear("ImportantFile.FileReplaceRetryCount", result ? retries : 10, 10);

  if (!result) {
    ::SetLastError(last_error);
    // An empty File is passed because the handle is already closed, so the deletion goes by path.
    DeleteTmpFileWithRetry(File(), tmp_path, 0);
  }

  // Only writes that reach the replace step are timed; the earlier failures return before this
  // point.
  const TimeDelta elapsed = TimeTicks::Now() - start;
  RecordHistogramTimes(SuffixedName("ImportantFile.WriteDuration", histogram_suffix), elapsed);
  RecordHistogramTimes(AllName("ImportantFile.WriteDuration"), elapsed);
  return result;
}

void DeleteTmpFileWithRetry(File tmp_file, const FilePath& tmp_path, int attempt) {
  if (tmp_file.IsValid()) {
    // Delete-on-close removes the file when the last handle closes, which happens when `tmp_file`
    // is destroyed at the end of this call.
    if (tmp_file.DeleteOnClose(true))
      return;  // Removed when `tmp_file` is destroyed.
    tmp_file.Close();
  }
  if (DeletePath(tmp_path))
    return;
  if (attempt + 1 > kMaxDeleteRetries || !SequencedTaskRunner::HasCurrentDefault())
    return;  // The cleaner of a later process removes it.
  // The retry carries an empty File because any handle was closed above, so each retry deletes by
  // path.
  SequencedTaskRunner::GetCurrentDefault()->PostDelayedTask(
      Location("DeleteTmpFileWithRetry", __FILE__, __LINE__),
      BindOnce(&DeleteTmpFileWithRetry, File(), tmp_path, attempt + 1),
      TimeDelta::FromMilliseconds(kDeleteRetryDelayMs));
}

}  // namespace base
