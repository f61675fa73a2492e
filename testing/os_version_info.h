// MakeOsVersionInfo: a Windows version record for tests that play another Windows release
// through base::ScopedOsVersionInfoForTesting (a workstation, Professional edition).
//
//   auto win11 = testing_support::MakeOsVersionInfo(10, 22631);
//   base::ScopedOsVersionInfoForTesting scoped(win11.get());
//
// Test-only.

#ifndef TESTING_OS_VERSION_INFO_H_
#define TESTING_OS_VERSION_INFO_H_

#include <windows.h>

#include <memory>

#include "base/win/windows_version.h"

namespace testing_support {

// Windows `major` (minor 3 for major 6, that is Windows 8.1; else 0) with build `build`.
inline std::unique_ptr<base::OsVersionInfo> MakeOsVersionInfo(DWORD major, DWORD build) {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = major;
  version.dwMinorVersion = major == 6 ? 3 : 0;
  version.dwBuildNumber = build;
  version.wProductType = VER_NT_WORKSTATION;
  SYSTEM_INFO system = {};
  return std::make_unique<base::OsVersionInfo>(version, system, PRODUCT_PROFESSIONAL,
                                               base::OsVersionInfo::CurrentVersionValues());
}

}  // namespace testing_support

#endif  // TESTING_OS_VERSION_INFO_H_
