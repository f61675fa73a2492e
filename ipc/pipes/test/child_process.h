// Starts this test executable again as a child process that runs one named test (a child
// test skips itself unless the variable kDoviChildVariable is set), optionally inheriting
// handles whose values are passed in that variable.
#ifndef IPC_PIPES_TEST_CHILD_PROCESS_H_
#define IPC_PIPES_TEST_CHILD_PROCESS_H_

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/process/launch.h"
#include "base/process/process.h"

namespace dovi {
namespace test {

inline constexpr char kDoviChildVariable[] = "DOVI_CHILD_ARGUMENT";

// The child's argument, or "" when this process is no child.
inline std::string ChildArgument() {
  const char* value = std::getenv(kDoviChildVariable);
  return value == nullptr ? std::string() : std::string(value);
}

// Runs `test_name` ("Suite.Test") in a child; `argument` reaches it through the variable and
// `inherit` lists handles the child inherits. An empty Process on failure.
inline base::Process StartChildTest(const std::string& test_name, const std::string& argument,
                                    const std::vector<HANDLE>& inherit = {}) {
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=" +
                         std::wstring(test_name.begin(), test_name.end());
  for (HANDLE handle : inherit)
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  ::SetEnvironmentVariableA(kDoviChildVariable, argument.c_str());
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  const bool started = base::CreateProcessRetryingStartupFailure([&] {
    return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                            inherit.empty() ? FALSE : TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup, &info) != FALSE;
  });
  const DWORD error = started ? 0 : ::GetLastError();
  ::SetEnvironmentVariableA(kDoviChildVariable, nullptr);
  for (HANDLE handle : inherit)
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  if (!started) {
    ::SetLastError(error);  // for the caller's message
    return base::Process();
  }
  ::CloseHandle(info.hThread);
  return base::Process(info.hProcess);
}

}  // namespace test
}  // namespace dovi

#endif  // IPC_PIPES_TEST_CHILD_PROCESS_H_
