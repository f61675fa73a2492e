// A critical section created with a debug-information record, so that a crash handler
// reading the process from outside can follow its lock state.

#ifndef CRASH_UTIL_WIN_CRITICAL_SECTION_WITH_DEBUG_INFO_H_
#define CRASH_UTIL_WIN_CRITICAL_SECTION_WITH_DEBUG_INFO_H_

#include <windows.h>

namespace snagwell {

// Initialises `critical_section` with forced debug information on Windows 8 and later (a
// plain initialisation before). False, after logging "InitializeCriticalSectionEx", when the
// system refuses.
bool InitializeCriticalSectionWithDebugInfo(CRITICAL_SECTION* critical_section);

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_CRITICAL_SECTION_WITH_DEBUG_INFO_H_
