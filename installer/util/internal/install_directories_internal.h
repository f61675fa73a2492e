// The base-directory path keys an installed version is looked for under, by level and
// processor, in search order. Used by FindVersionDirectory and its tests.

#ifndef INSTALLER_UTIL_INTERNAL_INSTALL_DIRECTORIES_INTERNAL_H_
#define INSTALLER_UTIL_INTERNAL_INSTALL_DIRECTORIES_INTERNAL_H_

#include <vector>

#include "base/win/windows_version.h"

namespace installer {
namespace internal {

std::vector<int> GetVersionBaseDirectoryKeys(bool system_level,
                                             base::ProcessorArchitecture architecture);

}  // namespace internal
}  // namespace installer

#endif  // INSTALLER_UTIL_INTERNAL_INSTALL_DIRECTORIES_INTERNAL_H_
