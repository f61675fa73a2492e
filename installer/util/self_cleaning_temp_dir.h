// File: installer/util/self_cleaning_temp_dir.h
//
// SelfCleaningTempDir: a temporary directory that creates itself and any missing parents,
// and on destruction removes itself and the parents it created. What cannot be removed now
// (a file still locked, a parent another process filled) is scheduled for deletion at the
// next reboot.
//
//   installer::SelfCleaningTempDir temp_dir;
//   if (!temp_dir.Initialize(target.DirName(), L"Temp")) return TEMP_DIR_FAILED;
//   Unpack(archive, temp_dir.path());
//   // leaving the scope deletes it
//
// Thread-safety: none; one thread uses an object.

#ifndef INSTALLER_UTIL_SELF_CLEANING_TEMP_DIR_H_
#define INSTALLER_UTIL_SELF_CLEANING_TEMP_DIR_H_

#include <optional>
#include <string_view>

#include "base/files/file_path.h"
#include "installer/util/installed_files.h"

namespace installer {

class SelfCleaningTempDir {
 public:
  SelfCleaningTempDir();
  SelfCleaningTempDir(const SelfCleaningTempDir&) = delete;
  SelfCleaningTempDir& operator=(const SelfCleaningTempDir&) = delete;
  // Deletes the directory when initialised.
  ~SelfCleaningTempDir();

  // Creates `parent_dir`\`temp_name` with every missing level. True when it exists
  // afterwards; a second Initialize fails and changes nothing.
  bool Initialize(const base::FilePath& parent_dir, std::wstring_view temp_name);

  // Removes the directory and the parents Initialize created, or schedules what cannot be
  // removed now for deletion at reboot. False when not initialised, or when the tree can
  // be neither removed nor scheduled (the object then stays initialised).
  bool Delete();

  // The temporary directory; empty when not initialised.
  const base::FilePath& path() const { return temp_dir_; }

  // The topmost missing directory on the way to `parent_dir` (empty when it exists).
  static base::FilePath FindTopDirectoryToCreate(const base::FilePath& parent_dir);

 private:
  // The proof of what Initialize made (the directory with the levels it created above it);
  // none for a directory that was there already and is not setup's own.
  std::optional<OwnedPath> proof_;
  base::FilePath temp_dir_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_SELF_CLEANING_TEMP_DIR_H_
