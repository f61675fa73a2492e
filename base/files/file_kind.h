// File: base/files/file_kind.h
//
// What a path names, told before anything reads it: a regular file on a disk, a directory,
// a device, or nothing. Setup opens a file that outside input names (a command-line switch,
// a preference, a registry value) only when it is a regular file: reading a device such as
// "COM1" can block for ever, and a directory cannot be read at all.
//
//   if (base::GetFileKind(path) != base::FileKind::kRegular)
//     LOG(ERROR) << path << " is " << base::DescribeFileKind(base::GetFileKind(path));
//
// Device names are recognised by their text, so a device is never opened to find out.
// Thread-safety: no state.

#ifndef BASE_FILES_FILE_KIND_H_
#define BASE_FILES_FILE_KIND_H_

#include <string_view>

#include "base/files/file_path.h"

namespace base {

enum class FileKind {
  kMissing = 0,    // Nothing exists there (or it cannot be looked at).
  kRegular = 1,    // A regular file on a disk.
  kDirectory = 2,  // A directory.
  kDevice = 3,     // A device, a pipe or another object that is no file on a disk.
};

// Whether the Windows path layer opens a device for `component`, in whatever folder: "NUL",
// "COM1.txt", "aux .log", "CONOUT$". The name up to its first dot, trailing blanks dropped,
// is compared ignoring case; COM and LPT take a digit (superscripts 1-3 too).
bool IsDeviceNameComponent(std::wstring_view component);

// Whether `path` names a device by its text alone: a last component that is a device name,
// or the device namespaces ("\\.\COM1", "\\.\pipe\x", "\\?\GLOBALROOT\...") other than
// the "\\?\X:\" and "\\?\UNC\" forms of ordinary paths.
bool NamesDevice(const FilePath& path);

// What `path` names. A device name gives kDevice without opening anything; anything else is
// opened only to ask for its type and attributes (no data is read).
FileKind GetFileKind(const FilePath& path);

// "missing", "a regular file", "a directory" or "a device", for error messages.
const char* DescribeFileKind(FileKind kind);

}  // namespace base

#endif  // BASE_FILES_FILE_KIND_H_
