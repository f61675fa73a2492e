/*
 * Launches a command line either normally or, for an elevated administrator, with a primary copy
 * of the desktop shell's token. RunDeElevated asks GetAdministratorApi and then the DeElevationApi
 * from GetDeElevationApi, in a fixed order. From the answers it chooses an ordinary launch through
 * LaunchWithForegroundRights, a refusal with ERROR_ACCESS_DENIED, or the token launch. For the
 * token launch it enables its own impersonate privilege, which ScopedPrivilegeRestore sets back on
 * every return, then copies the shell token and starts the child with CreateProcessWithTokenW.
 * Each failed step returns a ProcessOrError carrying that step's last error.
 */
#include "base/win/elevation_util.h"

#include "base/command_line.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process_info.h"
#include "base/win/access_token.h"
#include "base/win/administrator_api.h"
#include "base/win/startup_information.h"

namespace base {

namespace {

// Sets the own token's privilege back to its state before the launch on every way out.
class ScopedPrivilegeRestore {
 public:
  ScopedPrivilegeRestore(win::AccessToken& token, const wchar_t* name, bool previous)
      : token_(token), name_(name), previous_(previous) {}
  // Restores the state SetPrivilege reported before the change, so a privilege that was already
  // enabled stays enabled.
  ~ScopedPrivilegeRestore() { token_.SetPrivilege(name_, previous_); }
  ScopedPrivilegeRestore(const ScopedPrivilegeRestore&) = delete;
  ScopedPrivilegeRestore& operator=(const ScopedPrivilegeRestore&) = delete;

 private:
  win::AccessToken& token_;
  const wchar_t* name_;
  bool previous_;
};

constexpr wchar_t kImpersonatePrivilege[] = L"SeImpersonatePrivilege";
// TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT |
// TOKEN_ADJUST_SESSIONID.
constexpr DWORD kPrimaryTokenAccess = 0x18B;

DeElevationApi* g_test_de_elevation_api = nullptr;

}  // namespace

DeElevationApi::~DeElevationApi() = default;

std::optional<DWORD> DeElevationApi::GetShellProcessId() {
  HWND shell_window = ::GetShellWindow();
  if (!shell_window)
    return std::nullopt;
  DWORD pid = 0;
  // A shell window whose thread is not found gives 0, which RunDeElevated refuses just like a
  // missing shell.
  if (!::GetWindowThreadProcessId(shell_window, &pid))
    return 0;
  return pid;
}

bool DeElevationApi::ProcessHasLinkedToken(DWORD pid) {
  return base::ProcessHasLinkedToken(pid);
}

int32_t DeElevationApi::GetProcessIntegrityLevel(DWORD pid) {
  return base::GetProcessIntegrityLevel(pid);
}

DeElevationApi& GetDeElevationApi() {
  static DeElevationApi system_api;
  // A fake installed through ScopedDeElevationApiForTesting wins over the system instance.
  return g_test_de_elevation_api ? *g_test_de_elevation_api : system_api;
}

ScopedDeElevationApiForTesting::ScopedDeElevationApiForTesting(DeElevationApi* api)
    : previous_(g_test_de_elevation_api) {
  // The previous pointer comes back in the destructor, so nested scopes must end in the reverse
  // order of their creation.
  g_test_de_elevation_api = api;
}

ScopedDeElevationApiForTesting::~ScopedDeElevationApiForTesting() {
  g_test_de_elevation_api = previous_;
}

bool ProcessHasLinkedToken(DWORD pid) {
  Process process = Process::OpenWithAccess(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  // A process that cannot be opened counts as having no linked token.
  if (!process.IsValid())
    return false;
  std::optional<win::AccessToken> token =
      win::AccessToken::FromProcess(process.Handle(), /*impersonation=*/false, 0);
  return token && token->HasLinkedToken();
}

ProcessOrError LaunchWithForegroundRights(const CommandLine& cmdline) {
  LaunchOptions options;
  options.allow_foreground = true;
  Process process = LaunchProcessFromCommandLine(cmdline, options);
  if (process.IsValid())
    return ProcessOrError(std::move(process));
  // Read right after the failed launch, before anything else can change the thread's last error.
  return ProcessOrError(::GetLastError());
}

ProcessOrError RunDeElevated(const CommandLine& cmdline, std::optional<DWORD> shell_pid) {
  if (!GetAdministratorApi().IsUserAnAdmin())
    return LaunchWithForegroundRights(cmdline);
  DeElevationApi& environment = GetDeElevationApi();

  if (!shell_pid) {
    shell_pid = environment.GetShellProcessId();
    if (!shell_pid)
      return ProcessOrError(static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  if (*shell_pid == 0)
    return ProcessOrError(static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Without a split shell token the launch falls back to the ordinary path instead of refusing.
  if (!environment.ProcessHasLinkedToken(*shell_pid))
    return LaunchWithForegroundRights(cmdline);

  const int32_t integrity = environment.GetProcessIntegrityLevel(*shell_pid);
  if (integrity == INTEGRITY_UNKNOWN || integrity == HIGH_INTEGRITY)
    return ProcessOrError(static_cast<DWORD>(ERROR_ACCESS_DENIED));

  Process shell = Process::OpenWithAccess(*shell_pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!shell.IsValid())
    return ProcessOrError(::GetLastError());

  std::optional<win::AccessToken> own_token = win::AccessToken::FromProcess(
      ::GetCurrentProcess(), /*impersonation=*/false, MAXIMUM_ALLOWED);
  if (!own_token)
    return ProcessOrError(::GetLastError());

  std::optional<bool> previous = own_token->SetPrivilege(kImpersonatePrivilege, true);
  if (!previous)
    return ProcessOrError(::GetLastError());
  // Declared after own_token, so it is destroyed first while the token still exists; it is created
  // only when the privilege change succeeded.
  ScopedPrivilegeRestore restore(*own_token, kImpersonatePrivilege, *previous);

  std::optional<win::AccessToken> shell_token =
      win::AccessToken::FromProcess(shell.Handle(), /*impersonation=*/false, TOKEN_DUPLICATE);
  if (!shell_token)
    return ProcessOrError(::GetLastError());

  std::optional<win::AccessToken> primary = shell_token->DuplicatePrimary(kPrimaryTokenAccess);
  if (!primary)
    return ProcessOrError(::GetLastError());

  ExtendedStartupInfo startup_info;
  PROCESS_INFORMATION temp_process_info = {};
  std::wstring program = cmdline.GetProgram().value();
  std::wstring writable_cmdline = cmdline.GetCommandLineString();
  // The command line is passed as a writable copy because this parameter is a non-const buffer.
  if (!::CreateProcessWithTokenW(primary->get(), 0, program.c_str(), writable_cmdline.data(), 0,
                                 nullptr, nullptr, startup_info.startup_info(),
                                 &temp_process_info)) {
    return ProcessOrError(::GetLastError());
  }
  OwnedProcessInformation process_info(temp_process_info);
  Process process(process_info.TakeProcessHandle());
  const DWORD pid = process.Pid();
  VLOG(1) << "RunDeElevated"
          << ": Started process, PID: " << pid;
  // A failed foreground grant is only logged; the started process is still returned.
  if (!::AllowSetForegroundWindow(pid) && VLOG_IS_ON(1)) {
    Win32ErrorLogMessage(__FILE__, __LINE__, /*severity=verbose 1*/ -1, ::GetLastError()).stream()
        << "RunDeElevated"
        << ": ::AllowSetForegroundWindow failed";
  }
  return ProcessOrError(std::move(process));
}

}  // namespace base
