/*
 * Before Windows 8, a plain InitializeCriticalSection is used. From Windows 8 on,
 * InitializeCriticalSectionEx is looked up from kernel32.dll and called with a zero spin count and
 * the forced-debug-information flag.
 */
#include "crash/util/win/critical_section_with_debug_info.h"

#include "base/logging.h"
#include "crash/util/win/get_function.h"

namespace snagwell {
namespace {

// Forces a debug-information record even where the system would skip it.
constexpr DWORD kForceDebugInfo = 0x10000000;

// VerifyVersionInfoW with GREATER_EQUAL on major version, minor version and service pack accepts
// 6.2 SP0 or later, so 6.3 and 10.0 pass as well.
bool IsWindows8OrLater() {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = 6;
  version.dwMinorVersion = 2;
  version.wServicePackMajor = 0;
  DWORDLONG mask = 0;
  mask = ::VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = ::VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = ::VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return ::VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask);
}

}  // namespace

bool InitializeCriticalSectionWithDebugInfo(CRITICAL_SECTION* critical_section) {
  if (!IsWindows8OrLater()) {
    ::InitializeCriticalSection(critical_section);
    return true;
  }
  using InitializeCriticalSectionExFunction = BOOL(WINAPI*)(CRITICAL_SECTION*, DWORD, DWORD);
  // Being static, the lookup happens on the first call only; a null result makes every later call
  // fail as well.
  static const auto initialize_ex = reinterpret_cast<InitializeCriticalSectionExFunction>(
      GetFunctionFromLibrary(L"kernel32.dll", "InitializeCriticalSectionEx"));
  if (!initialize_ex || !initialize_ex(critical_section, 0, kForceDebugInfo)) {
    PLOG(ERROR) << "InitializeCriticalSectionEx";
    return false;
  }
  return true;
}

}  // namespace snagwell
