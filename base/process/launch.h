// Starting child processes: from a command-line text with CreateProcessW (or
// CreateProcessAsUserW with another user's token), with an exact list of inherited handles,
// standard handles, environment changes, a working directory, a job object and a window
// state; or elevated through the shell's "runas" verb. Every launch returns a `Process`,
// empty on failure, with the thread's last error left by the failing call.
//
//   base::LaunchOptions options;
//   options.start_hidden = true;
//   base::Process child = base::LaunchProcess(L"\"C:\\x\\setup.exe\" --v=1", options);
//
// Launching is synchronous on the calling thread and keeps no shared state.

#ifndef BASE_PROCESS_LAUNCH_H_
#define BASE_PROCESS_LAUNCH_H_

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/function_ref.h"
#include "base/process/process.h"

namespace base {

class CommandLine;

// Environment changes: a non-empty value sets the variable, an empty value removes it.
// Names compare by UTF-16 unit, so case matters.
using EnvironmentMap = std::map<std::wstring, std::wstring>;

struct LaunchOptions {
  enum class HandleInheritance : int32_t {
    // Only `inherited_handles` pass to the child (none when the list is empty).
    kListedOnly = 0,
    // With an empty `inherited_handles`, every inheritable handle passes to the child.
    kAll = 1,
  };

  LaunchOptions();
  LaunchOptions(const LaunchOptions&);
  LaunchOptions& operator=(const LaunchOptions&);
  ~LaunchOptions();

  // Wait until the child ends before returning.
  bool wait_for_exit = false;
  // The child's current directory; empty means the parent's.
  FilePath working_directory;
  // SW_HIDE instead of SW_SHOWNORMAL.
  bool start_hidden = false;
  // Launch through the shell's "runas" verb; only `start_hidden` and `wait_for_exit` apply.
  bool run_elevated = false;
  // No busy-cursor feedback while the child starts.
  bool no_feedback_cursor = false;
  HandleInheritance inherit_mode = HandleInheritance::kListedOnly;
  // Exactly these handles are inherited; they are made inheritable first and stay so.
  std::vector<HANDLE> inherited_handles;
  // When set, the child runs under this primary token with that user's own environment.
  HANDLE user_token = nullptr;
  // Give the child an empty desktop name.
  bool empty_desktop = false;
  // Job object to put the child into; the child is terminated when that fails.
  HANDLE job = nullptr;
  // Standard handles; without `inherited_handles`, give all three or none.
  HANDLE std_input = nullptr;
  HANDLE std_output = nullptr;
  HANDLE std_error = nullptr;
  bool break_away_from_job = false;
  // Let the child take the foreground window.
  bool allow_foreground = false;
  // Turn off hardware-enforced user-mode shadow stacks for the child (Windows 10 20H1+).
  bool disable_shadow_stacks = false;
  EnvironmentMap environment_changes;
  // Start from an empty environment instead of the parent's.
  bool clear_environment = false;
};

// `LaunchElevatedProcess` when `options.run_elevated`, else `LaunchProcess` of the full
// command-line text.
Process LaunchProcessFromCommandLine(const CommandLine& cmdline, const LaunchOptions& options);

// Starts `cmdline` (program and arguments, quoted as Windows parses them). An empty Process
// on failure, with the failing call's error as the thread's last error.
Process LaunchProcess(const std::wstring& cmdline, const LaunchOptions& options);

// Starts `cmdline` through ShellExecuteExW "runas", optionally hidden and waited for.
Process LaunchElevatedProcess(const CommandLine& cmdline, bool start_hidden, bool wait);

// A copy of `env_block` (lines "name=value", each NUL-terminated, closed by an empty line)
// with `changes` applied: lines whose name matches a change are dropped, then the
// non-empty changes are appended in key order, then the closing NUL. A NUL inside a name or
// value is a fatal error.
std::wstring BuildEnvironmentBlock(const wchar_t* env_block, const EnvironmentMap& changes);

// Runs `create_process` (one CreateProcess call; true when it started the process) again
// while it fails with ERROR_INTERNAL_ERROR, three tries in all. Under load Wine fails a start
// that way when the new process ends during its start-up, before any of its own code ran;
// the last error is the last try's.
bool CreateProcessRetryingStartupFailure(FunctionRef<bool()> create_process);

}  // namespace base

#endif  // BASE_PROCESS_LAUNCH_H_
