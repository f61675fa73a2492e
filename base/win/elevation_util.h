// RunDeElevated: starts a command line as the interactive user when the caller runs
// elevated, by borrowing the primary token of the desktop shell's process (which runs at
// the user's normal level), so that a browser started by an elevated setup does not inherit
// administrator rights. A caller that is no administrator, or whose shell token is not half
// of a split token, gets an ordinary launch.
//
// Synchronous on the calling thread; the own token's "SeImpersonatePrivilege" is switched on
// for the launch and back to its previous state before returning.

#ifndef BASE_WIN_ELEVATION_UTIL_H_
#define BASE_WIN_ELEVATION_UTIL_H_

#include <windows.h>

#include <cstdint>
#include <optional>

#include "base/process/process.h"

namespace base {

class CommandLine;

// Exactly one of a started process or a Windows error code.
class ProcessOrError {
 public:
  explicit ProcessOrError(Process process) : process_(std::move(process)) {}
  explicit ProcessOrError(DWORD error) : error_(error) {}
  ProcessOrError(ProcessOrError&&) = default;
  ProcessOrError& operator=(ProcessOrError&&) = default;

  bool has_process() const { return !error_.has_value(); }
  Process& process() { return process_; }
  // The error; only meaningful when !has_process().
  DWORD error() const { return error_.value_or(ERROR_SUCCESS); }

 private:
  Process process_;
  std::optional<DWORD> error_;
};

// The questions `RunDeElevated` asks about the desktop shell. Seam: Wine has no shell window
// and runs every process as an elevated administrator whose token is not split, so the steps
// that find and judge the shell are reachable in tests only through a fake installed with
// `ScopedDeElevationApiForTesting`. The default asks the system. (Whether the caller is an
// administrator is asked through base/win/administrator_api.h.)
class DeElevationApi {
 public:
  virtual ~DeElevationApi();
  // The process id of the shell window's owner: no value when there is no shell window, 0
  // when its thread could not be found.
  virtual std::optional<DWORD> GetShellProcessId();
  // Whether the token of process `pid` is half of a split token.
  virtual bool ProcessHasLinkedToken(DWORD pid);
  // The integrity level of process `pid` (an IntegrityLevel value).
  virtual int32_t GetProcessIntegrityLevel(DWORD pid);
};

// The process-wide instance: the system's unless a test installed a fake.
DeElevationApi& GetDeElevationApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership. Scopes nest.
class ScopedDeElevationApiForTesting {
 public:
  explicit ScopedDeElevationApiForTesting(DeElevationApi* api);
  ScopedDeElevationApiForTesting(const ScopedDeElevationApiForTesting&) = delete;
  ScopedDeElevationApiForTesting& operator=(const ScopedDeElevationApiForTesting&) = delete;
  ~ScopedDeElevationApiForTesting();

 private:
  DeElevationApi* previous_;
};

// Whether process `pid`'s token is half of a split token; false when any step fails.
bool ProcessHasLinkedToken(DWORD pid);

// An ordinary launch of `cmdline` that may take the foreground; the error is the thread's
// last error when it fails.
ProcessOrError LaunchWithForegroundRights(const CommandLine& cmdline);

// Starts `cmdline` with the token of the shell process `shell_pid` (or the owner of the
// shell window when none is given). ERROR_ACCESS_DENIED when there is no shell, or the shell
// itself runs at high integrity; the failing call's error for a failed step.
// A caller that is no administrator gets an ordinary launch.
ProcessOrError RunDeElevated(const CommandLine& cmdline, std::optional<DWORD> shell_pid);

}  // namespace base

#endif  // BASE_WIN_ELEVATION_UTIL_H_
