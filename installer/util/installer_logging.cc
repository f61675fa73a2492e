#include "installer/util/installer_logging.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "base/base_paths.h"
#include "base/files/file.h"
#include "base/files/file_kind.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/win/administrator_api.h"
#include "base/win/log_event_provider.h"
#include "installer/util/file_removal.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installed_files.h"

namespace installer {

namespace {

// {93BCE0BF-3FAF-43B1-9E28-BEB6FAB5ECE7}
constexpr GUID kSetupTraceProvider = {
    0x93BCE0BF, 0x3FAF, 0x43B1, {0x9E, 0x28, 0xBE, 0xB6, 0xFA, 0xB5, 0xEC, 0xE7}};

bool g_installer_logging_initialized = false;

// A log is written, truncated and attached to crash reports: a directory, a device or a FIFO
// (where a write or a read could wait for ever) is never used as one.
bool IsRefusedLogFile(const base::FilePath& path) {
  const base::FileKind kind = base::GetFileKind(path);
  return kind != base::FileKind::kMissing && kind != base::FileKind::kRegular;
}

// Opens `path` for appending when it is a regular file (creating it when missing).
base::File OpenLogFile(const base::FilePath& path, base::FileKind* kind) {
  return base::OpenRegularFile(path, base::File::FLAG_OPEN_ALWAYS | base::File::FLAG_APPEND, kind);
}

}  // namespace

void InitInstallerLogging(const InitialPreferences& prefs) {
  if (g_installer_logging_initialized)
    return;
  g_installer_logging_initialized = true;

  bool value = false;
  if (prefs.GetBool(initial_preferences::kDisableLogging, &value) && value)
    return;

  base::FilePath log_file = GetInstallerLogFilePath(prefs);
  TruncateInstallerLog(log_file);

  // The log is opened here, judged on its handle, and handed to logging open: what logging
  // writes to is the regular file that was judged.
  base::FileKind kind = base::FileKind::kMissing;
  base::File log_handle = OpenLogFile(log_file, &kind);
  base::LogSettings settings;
  settings.destinations = base::LogToFile;
  if (log_handle.IsValid()) {
    settings.log_file_handle = log_handle.TakePlatformFile().Take();
  } else if (kind == base::FileKind::kMissing) {
    settings.log_file_path = log_file.value();  // Logging tries its own fallback.
  } else {
    settings.destinations = 0;  // Something that is no file took the log's place.
  }
  settings.old_file_mode = 1;  // append
  base::InitLogging(settings);

  value = false;
  if (prefs.GetBool(initial_preferences::kVerboseLogging, &value) && value)
    base::SetMinLogLevel(base::LOGGING_VERBOSE);
  else
    base::SetMinLogLevel(base::LOGGING_ERROR);

  base::win::LogEventProvider::Initialize(kSetupTraceProvider);

  base::FilePath named;
  if (prefs.GetPath(initial_preferences::kLogFile, &named) && IsRefusedLogFile(named)) {
    LOG(ERROR) << "Not logging to " << named << ": it is "
               << base::DescribeFileKind(base::GetFileKind(named)) << ", not a file; logging to "
               << log_file << " instead.";
  }
}

base::FilePath GetInstallerLogFilePath(const InitialPreferences& prefs) {
  base::FilePath path;
  if (prefs.GetPath(initial_preferences::kLogFile, &path) && !IsRefusedLogFile(path))
    return path;

  base::FilePath temp_dir;
  const int key =
      base::GetAdministratorApi().IsUserAnAdmin() ? base::SYSTEM_TEMP_DIR : base::TEMP_DIR;
  if (base::PathService::Get(key, &temp_dir))
    return temp_dir.Append(kInstallerLogFileName);
  return base::FilePath(kInstallerLogFileName);
}

TruncateResult TruncateInstallerLog(const base::FilePath& log_file) {
  base::FileKind kind = base::FileKind::kMissing;
  base::File old_log =
      base::OpenRegularFile(log_file,
                            base::File::FLAG_OPEN_EXISTING | base::File::FLAG_CAN_DELETE_ON_CLOSE |
                                base::File::FLAG_SHARE_DELETE,
                            &kind);
  if (!old_log.IsValid()) {
    // What is no regular file is no log of ours: it is left as it is.
    if (kind != base::FileKind::kMissing)
      return LOGFILE_UNTOUCHED;
    std::optional<int64_t> size = base::GetFileSizeOf(log_file);
    if (!size.has_value() || *size <= kMaxInstallerLogSize)
      return LOGFILE_UNTOUCHED;
    const std::optional<OwnedPath> log = ProveHandedOverFile(log_file);
    return log && RemoveEntry(*log) ? LOGFILE_DELETED : LOGFILE_UNTOUCHED;
  }
  const int64_t size = old_log.GetLength();
  if (size <= kMaxInstallerLogSize)
    return LOGFILE_UNTOUCHED;

  TruncateResult result = LOGFILE_DELETED;
  const std::optional<OwnedPath> log = ProveHandedOverFile(log_file);
  const std::optional<OwnedPath> moved = log ? MoveAside(*log, L".tmp") : std::nullopt;
  const bool renamed = moved.has_value();
  if (renamed) {
    std::vector<char> tail(static_cast<size_t>(kTruncatedInstallerLogSize));
    int read =
        old_log.Read(size - kTruncatedInstallerLogSize, tail.data(), static_cast<int>(tail.size()));
    if (read > 0) {
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(tail.data()),
                                     static_cast<size_t>(read));
      if (base::WriteFile(log_file, bytes) || base::PathExists(log_file))
        result = LOGFILE_TRUNCATED;
    }
  }
  // The old file goes away when this handle closes, whatever name it has by then (marked
  // only now: a file marked for deletion cannot be renamed).
  if (const std::optional<OwnedPath>& current = renamed ? moved : log)
    RemoveOnClose(*current, old_log);
  old_log.Close();
  // Windows removes the renamed file with the handle. Wine ties delete-on-close to the name
  // the file was opened under, so the renamed copy can outlive the handle there; never leave
  // the old log's full size behind under the temporary name.
  if (renamed && base::PathExists(moved->path()))
    RemoveEntry(*moved);
  return result;
}

}  // namespace installer
