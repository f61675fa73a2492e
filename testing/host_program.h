// Starts a host (Unix) program from a test running under Wine, named by its Z: path:
//
//   if (!testing_support::StartHostProgram(L"Z:\\bin\\ln -s target link", dir)) ...
//
// Wine starts such a program without giving the caller a handle to it: the
// PROCESS_INFORMATION it fills holds a null process handle and an arbitrary thread value.
// Closing that value closes whatever handle of the caller's happens to have it (once the
// registry's cached root key, so that every later registry call of the test process failed),
// so nothing of it is closed here. The program cannot be waited for either: callers poll for
// what it makes. Header-only.

#ifndef TESTING_HOST_PROGRAM_H_
#define TESTING_HOST_PROGRAM_H_

#include <windows.h>

#include <string>

namespace testing_support {

// Starts `command` with `dir` as its current folder (the caller's when null). True when it
// started; the last error says why not otherwise. Under load Wine fails a start now and then
// with ERROR_INTERNAL_ERROR, so that is tried three times in all. (Test code of the tracing
// libraries uses this too, below base, so base's own retrying start is not used.)
inline bool StartHostProgram(std::wstring command, const wchar_t* dir = nullptr) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  bool started = false;
  for (int tries = 0; tries < 3 && !started; ++tries) {
    started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir,
                               &startup, &process) != FALSE;
    if (!started && ::GetLastError() != ERROR_INTERNAL_ERROR)
      return false;
  }
  if (!started)
    return false;
  // A Windows program named by mistake comes with real handles, which are ours to close.
  if (process.hProcess) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  return true;
}

}  // namespace testing_support

#endif  // TESTING_HOST_PROGRAM_H_
