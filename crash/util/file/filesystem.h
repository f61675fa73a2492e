// File-system queries and changes of the crash library: modification times, directory
// creation and removal, type tests and sizes. Each failure is logged once with the path.

#ifndef CRASH_UTIL_FILE_FILESYSTEM_H_
#define CRASH_UTIL_FILE_FILESYSTEM_H_

#include <stdint.h>

#include "base/files/file_path.h"
#include "crash/util/win/time.h"

namespace snagwell {

// The last-write time of a file or directory (links not followed) as seconds and
// nanoseconds since 1970.
bool FileModificationTime(const base::FilePath& path, Timespec* mtime);

// Creates a directory; an existing one counts as success only when `may_reuse` and it is a
// directory (otherwise "<path> not a directory").
bool LoggingCreateDirectory(const base::FilePath& path, bool may_reuse);

// Whether `path` is a directory; a link to one counts only when `allow_symlinks`.
bool IsDirectory(const base::FilePath& path, bool allow_symlinks);
// Whether `path` is neither a directory nor a link.
bool IsRegularFile(const base::FilePath& path);

// Removes a file, or a link to a directory.
bool LoggingRemoveFile(const base::FilePath& path);
// Removes an empty directory; a symbolic link is refused ("Not a directory <path>").
bool LoggingRemoveDirectory(const base::FilePath& path);

// The size of a regular file; 0 for anything else or after logging.
uint64_t GetFileSize(const base::FilePath& path);
// The total size of the regular files below a directory (links not followed); 0 when
// `path` is no directory.
uint64_t GetDirectorySize(const base::FilePath& path);

// The shape of an entry of the report database, judged without a message.
//   kMissing: no entry of that name.
//   kDirectory: a directory, or a link that leads to one.
//   kRegularFile: a file that is neither a directory, a link, nor a device.
//   kOther: anything else that stands there: a link that leads nowhere or to a device or
//     pipe, a device, or an entry whose attributes cannot be read.
enum class EntryKind { kMissing, kDirectory, kRegularFile, kOther };
EntryKind EntryKindOf(const base::FilePath& path);

// Moves the entry `path`, whatever it is, to the first free "<path>.damaged.<n>" (n from 1),
// so that what stood there is kept for whoever looks into it and a fresh entry can take its
// place. False (logged "MoveFileEx <path>") when it could not be moved.
bool KeepAside(const base::FilePath& path, base::FilePath* kept);

// Bounds the copies that KeepAside made of `path`: of the regular files named
// "<path>.damaged.<n>" (n a number KeepAside gives), keeps `newest` (the copy just made) and
// the most recently written others, `keep` in all, and removes the rest (logged). Entries of
// other names or of another kind (a directory, a link) are never removed. `keep` is at
// least 1.
void RemoveOlderKeptAsideFiles(const base::FilePath& path, const base::FilePath& newest,
                               size_t keep);

// Makes `path` a directory: created when absent; any other entry standing there (a file, a
// link that leads nowhere or to a device) is kept aside (KeepAside, logged) and the directory
// made anew. A link to a directory is used as the directory. False (logged) when no
// directory could be made.
bool EnsureDirectory(const base::FilePath& path);

}  // namespace snagwell

#endif  // CRASH_UTIL_FILE_FILESYSTEM_H_
