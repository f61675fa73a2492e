// File-system utilities over FilePath: queries, directory creation, temporary files and
// directories, whole-file reading and writing, and deletion, copying, moving and replacing.
//
// All functions are free, thread-safe (they keep no state of their own) and may block on
// the file system. Failures are values: false, an empty path or an empty optional, with the
// Windows last error describing the failure; none of them logs. Most refuse paths of 260 or
// more UTF-16 units ("too long" below), as Windows' MAX_PATH does.
//
//   std::string contents;
//   if (!ReadFileToStringWithMaxSize(path, &contents, 1 << 20))
//     ...;  // `contents` holds what was read, up to the limit
//   WriteFileFromView(other_path, contents);

#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace base {

// ---- Queries --------------------------------------------------------------------------

// Whether the attributes of `path` can be read.
bool PathExists(const FilePath& path);
// Whether `path` is an existing directory.
bool DirectoryExists(const FilePath& path);
// Whether `path` can be opened with `directory_access` (a directory) or `file_access` (a
// file).
bool PathHasAccess(const FilePath& path, uint32_t directory_access, uint32_t file_access);
// Whether a directory can be listed / a file read.
bool PathIsReadable(const FilePath& path);
// Whether a file can be added to a directory / a file written.
bool PathIsWritable(const FilePath& path);
// Fills `info` (only on success) from the attributes of `path`.
bool GetFileInfo(const FilePath& path, FileInfo* info);
// The size of the file at `path`; no value when it cannot be read.
std::optional<int64_t> GetFileSizeOf(const FilePath& path);
// The total size of the files under `path`, recursively (0 for a missing directory).
int64_t ComputeDirectorySize(const FilePath& path);
// The absolute form of `path`; empty when it does not fit 260 units.
FilePath MakeAbsoluteFilePath(const FilePath& path);
// The long-name form of an existing `path`; empty on failure.
FilePath MakeLongFilePath(const FilePath& path);
// The current directory without trailing separators; false when it does not fit 260 units.
bool GetCurrentDirectoryW(FilePath* path);
bool SetCurrentDirectoryW(const FilePath& path);

// What the storage device holding a path reports; a field stays empty when its query fails.
struct VolumeStorageProperties {
  std::optional<bool> incurs_seek_penalty;
  std::optional<bool> is_removable;
  std::optional<int64_t> size_bytes;
  std::optional<bool> is_usb;
  std::optional<uint32_t> physical_sector_size;
};
// Queries the volume of the first component of `path` ("C:" for C:\dir); no value when the
// volume cannot be opened.
std::optional<VolumeStorageProperties> QueryVolumeStorageProperties(const FilePath& path);

// ---- Directories ----------------------------------------------------------------------

// Creates `path` and every missing ancestor. An existing directory succeeds; an existing
// non-directory on the way fails with FILE_ERROR_NOT_A_DIRECTORY. A lost race against
// another creator still succeeds.
bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error);
bool CreateDirectoryTree(const FilePath& path);
// The temporary directory without trailing separators.
bool GetTempDirectory(FilePath* path);
// The user's profile directory, else the temporary directory, else "C:\"; never empty.
FilePath GetHomeDirectory();
// Creates a fresh directory <base>\<prefix><pid>_<random> (up to 50 attempts).
bool CreateTemporaryDirInDir(const FilePath& base_dir, std::wstring_view prefix, FilePath* new_dir);

// ---- Temporary files ------------------------------------------------------------------

// `identifier` followed by ".tmp".
FilePath TemporaryFileName(std::wstring_view identifier);
// Creates and opens an exclusive new file <dir>\<random guid>.tmp (up to 100 attempts), with
// read, write and delete access plus `extra_flags`. Invalid on failure.
File CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* temp_file,
                                     uint32_t extra_flags = 0);
// As above, closing the file at once.
bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_file);
// CreateTemporaryFileInDir in the temporary directory.
bool CreateTemporaryFile(FilePath* temp_file);

// Denies execute mappings of the file at `path` to everyone. Unless `skip_path_check`, acts
// only on files under the temporary directories and returns false elsewhere.
bool DenyExecuteMappingOfPath(const FilePath& path, bool skip_path_check);
bool DenyExecuteMappingOfPath(const FilePath& path);

// ---- Reading and writing --------------------------------------------------------------

// Opens `path` with the C runtime (`mode` as for fopen); the stream is not inherited by
// child processes. Null on failure.
FILE* OpenFile(const FilePath& path, const char* mode);
// Closes a stream from OpenFile; false on failure.
bool CloseFile(FILE* file);

// Reads the whole of `stream` from its start into a caller's buffer that `resize_buffer`
// resizes to n bytes (returning a span over it). Reading more than `max_size` bytes fails
// with the buffer holding the first `max_size` bytes.
bool ReadStreamToSpanWithMaxSize(FILE* stream, size_t max_size,
                                 std::function<std::span<uint8_t>(size_t)> resize_buffer);
// Reads the file at `path` into `contents` (optional). A file larger than `max_size` fails,
// leaving its first `max_size` bytes in `contents`. Paths with ".." are refused.
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size);
bool ReadFileToString(const FilePath& path, std::string* contents);

// Creates or truncates the file at `path` and writes `data`. True only when every byte was
// written; 4 GiB or more in one call is refused (ERROR_INVALID_PARAMETER) without creating
// or truncating anything.
bool WriteFile(const FilePath& path, std::span<const uint8_t> data);
bool WriteFileFromView(const FilePath& path, std::string_view data);

// ---- Deletion, copying, moving and replacing ------------------------------------------

// Deletes the file or empty directory at `path` (DoDeleteFile, not recursive).
bool DeletePath(const FilePath& path);
// Deletes `path` and, for a directory, everything below it (DoDeleteFile, recursive).
bool DeletePathRecursively(const FilePath& path);

// Deletes `path`. An empty path and a missing entry count as success; a path too long fails
// with ERROR_BAD_PATHNAME. A read-only entry is made writable first. A reparse point of any
// kind (symbolic link, junction, mount point; `IsReparsePoint`) is removed itself and never
// entered, whether or not its tag can be read.
//
// WILDCARDS: when the base name of `path` contains '*' or '?', every entry of the parent
// directory that matches the base name is deleted (DeleteDirectoryContents), so
// DoDeleteFile("C:\dir\*", ...) empties C:\dir. A caller that builds `path` from outside
// input (registry values, the command line, archive entry names) must refuse '*' and '?'
// in it first.
bool DoDeleteFile(const FilePath& path, bool recursive);

// Deletes the entries of `directory` that match `pattern`; with `recursive`, matching
// subdirectories are emptied (with the same pattern) and removed. Keeps going after a
// failure; returns the first Win32 error met, 0 when all went well.
uint32_t DeleteDirectoryContents(const FilePath& directory, std::wstring_view pattern,
                                 bool recursive);

// Schedules `path` for deletion at the next boot.
bool DeleteFileAfterReboot(const FilePath& path);

// Replaces `to_path` by `from_path`, keeping `to_path` intact on failure; falls back to a
// plain move when `to_path` is absent. On failure `error` (optional) receives the File error.
bool ReplaceFileW(const FilePath& from_path, const FilePath& to_path, File::Error* error);

// Records the "Windows.ReplaceFileResult" sample for one ReplaceFileW outcome.
void RecordReplaceFileResult(bool backup_used, std::optional<uint32_t> replace_error,
                             std::optional<bool> fallback_move_succeeded);

// Copies one file; the copy is never left read-only. Paths with ".." or too long fail.
bool DoCopyFile(const FilePath& from_path, const FilePath& to_path, bool fail_if_exists);
bool CopyFileToPath(const FilePath& from_path, const FilePath& to_path);

// Copies a file or directory (with `recursive`, the whole tree; into an existing directory
// `to_path` the tree lands under its own name). Copying into itself or into one of its own
// subdirectories fails before anything is written. Links inside are not followed.
bool DoCopyDirectory(const FilePath& from_path, const FilePath& to_path, bool recursive,
                     bool fail_if_exists);

// Moves (renames) `from_path` to `to_path`, replacing a file there; across volumes a
// directory is copied and then deleted. Does not check for "..".
bool MoveUnsafe(const FilePath& from_path, const FilePath& to_path);
// MoveUnsafe after refusing paths with a ".." component.
bool Move(const FilePath& from_path, const FilePath& to_path);

// Whether `path` is a symbolic link or junction (a name-surrogate reparse point).
bool IsLink(const FilePath& path);

// Whether `path` is a reparse point of any kind, by its attributes alone (its tag is not
// read). A walk that must stay inside a tree enters no such directory.
bool IsReparsePoint(const FilePath& path);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
