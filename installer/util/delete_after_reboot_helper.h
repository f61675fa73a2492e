// File: installer/util/delete_after_reboot_helper.h
//
// Deletion at the next reboot through the operating system's pending-rename list (HKLM
// "SYSTEM\CurrentControlSet\Control\Session Manager" "PendingFileRenameOperations"):
// schedule a file or a whole directory tree, and take back every pending deletion at or
// below a directory that setup is about to reuse.
//
//   installer::ScheduleDirectoryForDeletion(temp_dir);      // removed at reboot
//   installer::RemoveFromMovesPendingReboot(install_dir);  // not any more
//
// Thread-safety: no state of its own. The pending-rename value is shared with the system and
// other installers and is rewritten without a lock.

#ifndef INSTALLER_UTIL_DELETE_AFTER_REBOOT_HELPER_H_
#define INSTALLER_UTIL_DELETE_AFTER_REBOOT_HELPER_H_

#include <windows.h>
#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"

namespace installer {

inline constexpr wchar_t kSessionManagerKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr wchar_t kPendingFileRenameOps[] = L"PendingFileRenameOperations";

// One entry of the list: (source, destination); a deletion has an empty destination.
using PendingMove = std::pair<std::wstring, std::wstring>;

// Asks the system to delete `path` (file or empty directory) at reboot. True when accepted,
// or when that deletion is on the list already (it is not added twice).
bool ScheduleFileSystemEntityForDeletion(const base::FilePath& path);

// Whether the list holds a deletion (an entry without destination) of `path` itself, compared
// as IsPendingMoveUnderPath compares (short forms, ignoring case).
bool IsDeletionPendingReboot(const base::FilePath& path);

// Schedules the tree at `dir` for deletion at reboot, every entry before the directory that
// holds it (an entry already on the list is not added again). Refuses unsafe names (empty, "..", a
// bare drive or root). A missing directory counts as done; failing to schedule `dir` itself after
// its contents still answers true.
bool ScheduleDirectoryForDeletion(const base::FilePath& dir);

// Takes every pending move whose source lies at or below `directory` off the list. True
// when none remains registered (also when there is no list).
bool RemoveFromMovesPendingReboot(const base::FilePath& directory);

// Reads the list. S_OK, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no key or
// value, E_UNEXPECTED for a value of the wrong type or odd size, or the parse result.
HRESULT ReadPendingMoves(std::vector<PendingMove>* pending_moves);

// Parses REG_MULTI_SZ bytes into `pending_moves`. E_INVALIDARG when the value does not end
// in two NULs; a closing string without a partner is dropped.
HRESULT ParsePendingMoves(const void* buffer, size_t byte_count,
                          std::vector<PendingMove>* pending_moves);

// The REG_MULTI_SZ bytes of `pending_moves`: each source and destination with its NUL,
// then one closing NUL.
std::vector<char> BuildPendingMovesValue(const std::vector<PendingMove>& pending_moves);

// Whether `source` (a list entry, optionally "*<digit>" and "\??\" prefixed) lies at or
// below `short_directory`: a case-insensitive test on short (8.3) forms that matches whole
// path components ("C:\Dir" holds "C:\Dir\x", not "C:\Directory\x").
bool IsPendingMoveUnderPath(const std::wstring& short_directory, const std::wstring& source);

// The short (8.3) form of `path`. For a path that does not exist, the short form of its
// nearest existing folder followed by the rest as given; `path` itself when no folder of it
// exists.
std::wstring GetShortPathOrSame(const std::wstring& path);

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_AFTER_REBOOT_HELPER_H_
