// Reading the fixed version record of a module file's version resource.

#ifndef CRASH_UTIL_WIN_MODULE_VERSION_H_
#define CRASH_UTIL_WIN_MODULE_VERSION_H_

#include <windows.h>

#include "base/files/file_path.h"

namespace snagwell {

// Copies the VS_FIXEDFILEINFO of `path`'s version resource, with the file flags reduced to
// the flags mask. A file without a version resource fails silently; other failures log a
// warning with the system error.
bool ReadModuleVersionInfo(const base::FilePath& path, VS_FIXEDFILEINFO* info);

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_MODULE_VERSION_H_
