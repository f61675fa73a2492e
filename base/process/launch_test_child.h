// Test support: base_unittests.exe doubles as the child process of the launch tests. A
// command line from LaunchTestChildCommandLine starts it in a role that it acts out before
// gtest runs:
//   "exit" <code>          exits with <code> (decimal or 0x hexadecimal)
//   "env" <file>           writes its environment block to <file> and exits with 0
//   "cwd" <file>           writes its current directory to <file> and exits with 0
//   "signal" <handles...>  sets each event handle value it holds, exits with 0
//   "sleep" <ms>           sleeps, then exits with 7
//   "stdout"               writes "child says hi" to its standard output, exits with 0

#ifndef BASE_PROCESS_LAUNCH_TEST_CHILD_H_
#define BASE_PROCESS_LAUNCH_TEST_CHILD_H_

#include <string>
#include <vector>

namespace base {

// The full command-line text that starts the test executable in `role` with `args`.
std::wstring LaunchTestChildCommandLine(const std::wstring& role,
                                        const std::vector<std::wstring>& args);

}  // namespace base

#endif  // BASE_PROCESS_LAUNCH_TEST_CHILD_H_
