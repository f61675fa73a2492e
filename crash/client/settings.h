// File: crash/client/settings.h
//
// Settings: the report database's 40-byte "settings.dat" (magic "SWds", version 1, options,
// the last upload attempt time and the installation's client id). Reads take a shared lock,
// writes and repairs an exclusive one (LockFileEx over the whole file, waiting at most
// kSettingsLockTimeout); a missing, short, foreign or wrong-version file is rewritten with
// fresh data and a new client id. An operation whose lock another handle holds past the
// deadline fails (logged with the file and the time waited) and changes nothing.
//
//   Settings settings(directory.Append(L"settings.dat"));
//   settings.Initialize();
//   UUID client_id;
//   if (settings.ReadClientId(&client_id)) ...
//
// The file lock coordinates threads and processes; the object itself is not synchronised
// beyond that (its state changes only in Initialize).

#ifndef CRASH_CLIENT_SETTINGS_H_
#define CRASH_CLIENT_SETTINGS_H_

#include <stdint.h>
#include <time.h>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "crash/util/file/file_io.h"
#include "crash/util/misc/uuid.h"

namespace snagwell {

#pragma pack(push, 1)
struct SettingsFileData {
  uint32_t magic;
  uint32_t version;
  uint32_t options;  // Bit 0: uploads enabled.
  uint32_t padding;
  int64_t last_upload_attempt_time;  // Seconds since 1970; 0 when never.
  UUID client_id;
};
#pragma pack(pop)
static_assert(sizeof(SettingsFileData) == 40);

// "SWds" as a multi-character constant (first character in the most significant byte).
inline constexpr uint32_t kSettingsMagic = 0x53576473;
inline constexpr uint32_t kSettingsVersion = 1;

// The longest a settings operation waits for the file's lock. Every holder keeps it for one
// 40-byte read or write: a whole write, open to close, took 5 ms on average and 26 ms at
// most under a loaded Wine. So a lock held this long is held by a process that stopped: a
// client that crashed while holding it waits suspended for the very capture that reads the
// settings, which takes the lock up to twice (the first use's initialisation, then the
// client id).
inline constexpr base::TimeDelta kSettingsLockTimeout = base::TimeDelta::FromSeconds(5);

class Settings {
 public:
  explicit Settings(const base::FilePath& file_path);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  virtual ~Settings();

  // Opens the file locked, reading it and creating or repairing it as needed.
  bool Initialize();
  bool ReadClientId(UUID* client_id);
  bool ReadUploadsEnabled(bool* enabled);
  bool ReadLastUploadAttemptTime(int64_t* time);
  // Replaces the last upload attempt time and writes the 40 bytes back.
  bool WriteLastUploadAttemptTime(int64_t time);

  const base::FilePath& file_path() const { return file_path_; }

 protected:
  // The shared-lock read, repairing the file when it cannot be read.
  virtual bool ReadFileData(SettingsFileData* data);

 private:
  enum class State { kUninitialized = 0, kInitializing = 1, kValid = 2, kDestroyed = 3 };

  // An exclusively locked handle on the file with its data read (repaired when needed), or
  // kInvalidFileHandle (at once when the lock was not taken in time: the other ways in would
  // only wait for the same holder again).
  FileHandle OpenForWritingAndReadSettings(SettingsFileData* data);
  // LoggingLockFile on the settings file, waiting at most kSettingsLockTimeout.
  FileLockingResult Lock(FileHandle file, FileLocking kind);
  bool RecoverSettings(FileHandle file, SettingsFileData* data);

  base::FilePath file_path_;
  State state_ = State::kUninitialized;
};

}  // namespace snagwell

#endif  // CRASH_CLIENT_SETTINGS_H_
