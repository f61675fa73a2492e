/*
 * Keeps the 40-byte settings record on disk under file locks. Reads take a shared lock through
 * ReadFileData, while Initialize and WriteLastUploadAttemptTime get an exclusively locked, already
 * read handle from OpenForWritingAndReadSettings and write through it before unlocking. Any read
 * that finds a short, foreign or wrong-version record goes to RecoverSettings, which rewrites it
 * with a fresh client id, either on the caller's locked handle or on one it opens and locks
 * itself. state_ only decides which opens are tried: before a successful Initialize the code
 * probes quietly for an existing file and then creates one; afterwards it opens or creates in one
 * logged step.
 */
#include "crash/client/settings.h"

#include <string.h>

#include "base/files/file.h"
#include "base/files/file_kind.h"
#include "base/logging.h"

namespace snagwell {

namespace {

// Opens the settings file, read and written only when it is a regular file: a FIFO or a
// device in its place would keep a read waiting. `flags` is the disposition (File flags).
FileHandle OpenSettingsFile(const base::FilePath& path, uint32_t flags, bool log_failure) {
  // Starts as kMissing so that, unless OpenRegularFile reports another kind, a failure is treated
  // as an ordinary open failure.
  base::FileKind kind = base::FileKind::kMissing;
  base::File file = base::OpenRegularFile(path, flags, &kind);
  if (file.IsValid())
    return file.TakePlatformFile().Take();
  if (kind != base::FileKind::kMissing)
    LOG(ERROR) << path.AsUTF8Unsafe() << " is " << base::DescribeFileKind(kind) << ", not a file";
  else if (log_failure)
    PLOG(ERROR) << "CreateFile " << path.AsUTF8Unsafe();
  return kInvalidFileHandle;
}

// Reads the 40 bytes from an open file; false (with the format messages) when they do not
// make a valid settings file. An empty file or a read error fails without a message.
bool ReadSettings(FileHandle file, SettingsFileData* data, bool log_read_error) {
  // Every read starts at offset 0, so a handle that was read or written before is reread from its
  // start, and a file longer than 40 bytes yields only its first 40.
  if (LoggingSeekFile(file, 0, SEEK_SET) != 0)
    return false;
  *data = SettingsFileData{};
  const FileOperationResult read = log_read_error
                                       ? LoggingReadFileUntilFull(file, data, sizeof(*data))
                                       : ReadFileUntilFull(file, data, sizeof(*data));
  // An empty file reads 0 bytes and ends here. A file this code has just created is empty, so
  // creating one stays free of messages.
  if (read <= 0)
    return false;
  // A read of 1 to 39 bytes is logged, e.g. a file cut to 39 bytes gives "minimum 40, observed
  // 39".
  if (read != static_cast<FileOperationResult>(sizeof(*data))) {
    LOG(ERROR) << "Settings file too small: minimum " << sizeof(*data) << ", observed " << read;
    return false;
  }
  if (data->magic != kSettingsMagic) {
    // The expected magic is logged as a decimal number.
    LOG(ERROR) << "Settings magic is not " << kSettingsMagic;
    return false;
  }
  if (data->version != kSettingsVersion) {
    LOG(ERROR) << "Settings version is not " << kSettingsVersion;
    return false;
  }
  return true;
}

// The code seeks to 0 and truncates before writing, so a file that was longer than 40 bytes is
// exactly 40 afterwards. The && chain stops at the first failed step.
bool WriteSettings(FileHandle file, const SettingsFileData& data) {
  return LoggingSeekFile(file, 0, SEEK_SET) == 0 && LoggingTruncateFile(file) &&
         LoggingWriteFile(file, &data, sizeof(data));
}

// Unlocks before closing. The shown callers pass only handles this code has locked.
void UnlockAndClose(FileHandle file) {
  LoggingUnlockFile(file);
  CheckedCloseFile(file);
}

}  // namespace

Settings::Settings(const base::FilePath& file_path) : file_path_(file_path) {}

Settings::~Settings() {
  state_ = State::kDestroyed;
}

bool Settings::Initialize() {
  // Any state but kValid makes OpenForWritingAndReadSettings probe for an existing file before
  // creating one. A failed Initialize leaves state_ at kInitializing, so later writes probe the
  // same way.
  state_ = State::kInitializing;
  SettingsFileData data;
  const FileHandle file = OpenForWritingAndReadSettings(&data);
  if (file == kInvalidFileHandle)
    return false;
  // The handle served only to create, read or repair the file; reads reopen it each time.
  UnlockAndClose(file);
  // From now on, writes use the single logged OPEN_ALWAYS open.
  state_ = State::kValid;
  return true;
}

bool Settings::ReadClientId(UUID* client_id) {
  SettingsFileData data;
  if (!ReadFileData(&data))
    return false;
  *client_id = data.client_id;
  return true;
}

bool Settings::ReadUploadsEnabled(bool* enabled) {
  SettingsFileData data;
  if (!ReadFileData(&data))
    return false;
  *enabled = (data.options & 1) != 0;
  return true;
}

bool Settings::ReadLastUploadAttemptTime(int64_t* time) {
  SettingsFileData data;
  if (!ReadFileData(&data))
    return false;
  *time = data.last_upload_attempt_time;
  return true;
}

bool Settings::WriteLastUploadAttemptTime(int64_t time) {
  SettingsFileData data;
  const FileHandle file = OpenForWritingAndReadSettings(&data);
  if (file == kInvalidFileHandle)
    return false;
  // Read, change and write happen under one exclusive lock, so the other fields, client id
  // included, are written back exactly as read.
  data.last_upload_attempt_time = time;
  const bool written = WriteSettings(file, data);
  UnlockAndClose(file);
  return written;
}

bool Settings::ReadFileData(SettingsFileData* data) {
  // OPEN_EXISTING means a read never creates the file. A missing file logs the CreateFile failure
  // and returns false without any repair.
  const FileHandle file = OpenSettingsFile(file_path_, base::File::FLAG_OPEN_EXISTING, true);
  if (file == kInvalidFileHandle)
    return false;
  // A shared lock lets readers run together. A timeout or any other lock failure closes the
  // unlocked handle and fails without repair.
  if (Lock(file, FileLocking::kShared) != FileLockingResult::kSuccess) {
    CheckedCloseFile(file);
    return false;
  }
  const bool read = ReadSettings(file, data, true);
  // The shared lock must be dropped before repair. RecoverSettings exclusively locks its own
  // handle, which would otherwise wait on this handle's lock.
  UnlockAndClose(file);
  if (read)
    return true;
  return RecoverSettings(kInvalidFileHandle, data);
}

FileHandle Settings::OpenForWritingAndReadSettings(SettingsFileData* data) {
  FileHandle file = kInvalidFileHandle;
  bool read = false;
  // Opens an existing file without creating it, and only if that fails creates it anew. Both opens
  // log nothing, so creating a missing file is quiet.
  if (state_ != State::kValid) {
    file = OpenSettingsFile(file_path_, base::File::FLAG_WRITE | base::File::FLAG_OPEN_EXISTING,
                            false);
    if (file != kInvalidFileHandle) {
      const FileLockingResult locked = Lock(file, FileLocking::kExclusive);
      if (locked == FileLockingResult::kSuccess) {
        read = ReadSettings(file, data, true);
      } else {
        CheckedCloseFile(file);
        file = kInvalidFileHandle;
        // Any lock failure other than a timeout falls through to CREATE_NEW. That fails quietly
        // when the file exists, and the logged OPEN_ALWAYS open below takes over.
        if (locked == FileLockingResult::kTimedOut)
          return kInvalidFileHandle;
      }
    }
    if (file == kInvalidFileHandle) {
      // CREATE_NEW fails when the file exists, e.g. when another process created it after the
      // first open.
      file =
          OpenSettingsFile(file_path_, base::File::FLAG_WRITE | base::File::FLAG_CREATE_NEW, false);
      if (file != kInvalidFileHandle) {
        const FileLockingResult locked = Lock(file, FileLocking::kExclusive);
        if (locked == FileLockingResult::kSuccess) {
          // Another process may have written the file between the create and the lock.
          read = ReadSettings(file, data, false);
        } else {
          CheckedCloseFile(file);
          file = kInvalidFileHandle;
          if (locked == FileLockingResult::kTimedOut)
            return kInvalidFileHandle;
        }
      }
    }
  }
  // Reached after Initialize has succeeded, or when neither earlier open produced a locked handle.
  // Here a missing file is created and every failure is logged.
  if (file == kInvalidFileHandle) {
    file =
        OpenSettingsFile(file_path_, base::File::FLAG_WRITE | base::File::FLAG_OPEN_ALWAYS, true);
    if (file == kInvalidFileHandle)
      return kInvalidFileHandle;
    // Any lock failure, timeout included, fails the call.
    if (Lock(file, FileLocking::kExclusive) != FileLockingResult::kSuccess) {
      CheckedCloseFile(file);
      return kInvalidFileHandle;
    }
    read = ReadSettings(file, data, true);
  }
  // The handle is still exclusively locked, so the repair writes through it and the caller keeps
  // the lock afterwards.
  if (!read && !RecoverSettings(file, data)) {
    UnlockAndClose(file);
    return kInvalidFileHandle;
  }
  return file;
}

FileLockingResult Settings::Lock(FileHandle file, FileLocking kind) {
  return LoggingLockFile(file, file_path_, kind, kSettingsLockTimeout);
}

bool Settings::RecoverSettings(FileHandle file, SettingsFileData* data) {
  // With no handle passed (the case from ReadFileData), the caller holds no lock, so the repair
  // opens, locks and closes its own handle. Otherwise it works on the caller's locked handle and
  // leaves it open.
  const bool own_handle = file == kInvalidFileHandle;
  if (own_handle) {
    // OPEN_ALWAYS creates the file again if it vanished since the caller's read.
    file =
        OpenSettingsFile(file_path_, base::File::FLAG_WRITE | base::File::FLAG_OPEN_ALWAYS, true);
    if (file != kInvalidFileHandle &&
        Lock(file, FileLocking::kExclusive) != FileLockingResult::kSuccess) {
      CheckedCloseFile(file);
      file = kInvalidFileHandle;
    }
    // Another process may have repaired the file meanwhile.
    if (file != kInvalidFileHandle && ReadSettings(file, data, true)) {
      UnlockAndClose(file);
      return true;
    }
  }
  if (file == kInvalidFileHandle) {
    // Reached when the caller passed no handle and this function's own open or lock failed.
    LOG(ERROR) << "Invalid file handle";
    return false;
  }
  // Zero-initialised, so options is 0 (uploads off), the last upload attempt is 0 (never) and
  // padding is 0. Only the client id is new.
  SettingsFileData fresh = {};
  fresh.magic = kSettingsMagic;
  fresh.version = kSettingsVersion;
  fresh.client_id.InitializeWithNew();
  // Reading back checks the write and fills *data from what is actually on disk.
  bool result = WriteSettings(file, fresh) && ReadSettings(file, data, true);
  if (own_handle)
    UnlockAndClose(file);
  return result;
}

}  // namespace snagwell
