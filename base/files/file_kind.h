// File: base/files/file_kind.h
//
// What a path names, and the one way to open a file that outside input names (a
// command-line switch, a preference, a registry value, a crash client's attachment list):
// only a regular file on a disk is ever opened for reading. Reading a device such as "COM1"
// or a host FIFO waits for ever, reading Wine's Z:\dev\zero never ends, and a directory
// cannot be read at all.
//
//   FileKind kind;
//   File file = OpenRegularFile(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ, &kind);
//   if (!file.IsValid() && kind != FileKind::kMissing)
//     LOG(ERROR) << path << " is " << DescribeFileKind(kind) << ", not a file.";
//
// The kind is decided on the opened handle (its type and its attributes), so a link, a name
// that Wine maps to a host device or FIFO, or a swap after an earlier look cannot put
// anything else in a regular file's place. Device names are recognised by their text first,
// so a device named as one is never opened at all. Opening never waits on the object: only
// reading does, and nothing but a regular file is handed back to be read.
// Thread-safety: no state.

#ifndef BASE_FILES_FILE_KIND_H_
#define BASE_FILES_FILE_KIND_H_

#include <stddef.h>

#include <string>
#include <string_view>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace base {

enum class FileKind {
  kMissing = 0,    // Nothing exists there (or it cannot be opened at all).
  kRegular = 1,    // A regular file on a disk.
  kDirectory = 2,  // A directory.
  kDevice = 3,     // A device, a pipe, a FIFO or another object that is no file on a disk.
  kLink = 4,       // A link or another reparse point, opened itself (FLAG_OPEN_REPARSE_POINT).
};

// Whether the Windows path layer opens a device for `component`, in whatever folder: "NUL",
// "COM1.txt", "aux .log", "CONOUT$", "COM1:", "COM1:.7z". The name up to its first dot or
// colon, trailing blanks dropped, is compared ignoring case; COM and LPT take a digit
// (superscripts 1-3 too).
bool IsDeviceNameComponent(std::wstring_view component);

// Whether `path` names a device by its text alone: a last component that is a device name,
// or the device namespaces ("\\.\COM1", "\\.\pipe\x", "\\?\GLOBALROOT\...") other than
// the "\\?\X:\" and "\\?\UNC\" forms of ordinary paths.
bool NamesDevice(const FilePath& path);

// What `path` names. A device name gives kDevice without opening anything; anything else is
// opened without access (no data is read) and judged on the handle. Links are followed.
FileKind GetFileKind(const FilePath& path);

// Opens `path` with `flags` (File flags; FLAG_READ is always added) and hands the File back
// only when what was opened is a regular file on a disk. Otherwise the File is invalid:
// FILE_ERROR_NOT_A_FILE for a directory, a device or (with FLAG_OPEN_REPARSE_POINT) a link,
// or the open's own error, with the thread's last error as the open left it, when nothing
// could be opened. `kind` (optional) receives what the path names.
File OpenRegularFile(const FilePath& path, uint32_t flags, FileKind* kind = nullptr);

// Reads the whole of the regular file at `path` into `contents`, shared for reading and
// writing. False when it is no regular file (`kind` says what it is), cannot be read whole,
// or holds more than `max_size` bytes (then nothing is kept in `contents`).
bool ReadRegularFileToString(const FilePath& path, std::string* contents, size_t max_size,
                             FileKind* kind = nullptr);

// "missing", "a regular file", "a directory", "a device" or "a link", for error messages.
const char* DescribeFileKind(FileKind kind);

}  // namespace base

#endif  // BASE_FILES_FILE_KIND_H_
