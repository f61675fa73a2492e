/*
 * Starts child processes on Windows, either directly with CreateProcessW or CreateProcessAsUserW,
 * or elevated through the shell's "runas" verb. LaunchProcess turns LaunchOptions into an extended
 * startup-info record: an attribute list for inherited handles and the shadow-stack mitigation,
 * window and standard-handle settings, and an environment block. The environment block comes from
 * the user token's environment or from BuildEnvironmentBlock merging changes into the parent's
 * block. Creation goes through CreateProcessRetryingStartupFailure. The new process is then put in
 * a job, allowed to take the foreground, or waited on, and its handle is returned in a Process.
 */
#include "base/process/launch.h"

#include <shellapi.h>
#include <userenv.h>

#include <atomic>
#include <cstring>

#include "base/check.h"
#include "base/command_line.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"
#include "base/win/startup_information.h"
#include "base/win/windows_version.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {

namespace {

// PROCESS_CREATION_MITIGATION_POLICY2_CET_USER_SHADOW_STACKS_ALWAYS_OFF, in the second
// 64-bit word of the mitigation policy attribute.
constexpr uint64_t kShadowStacksAlwaysOff = 1ULL << 29;

// Keeps a copy of the start of the command line on the stack, so that a crash dump taken
// during the launch shows what was being started.
struct CommandLineForDumps {
  // Copies at most 199 characters and terminates the copy, so a 300-character command line keeps
  // its first 199 characters with the null at index 199.
  explicit CommandLineForDumps(const std::wstring& cmdline) {
    size_t length = std::min<size_t>(cmdline.size(), 199);
    std::memcpy(text, cmdline.data(), length * sizeof(wchar_t));
    text[length] = L'\0';
  }
  wchar_t text[200] = {};
};

// Marks the wait as a blocking call for the threading checks, then waits without a timeout.
void WaitForever(HANDLE process, const Location& location) {
  ScopedBlockingCall scoped_blocking_call(location, BlockingType::kMayBlock);
  ::WaitForSingleObject(process, INFINITE);
}

}  // namespace

LaunchOptions::LaunchOptions() = default;
LaunchOptions::LaunchOptions(const LaunchOptions&) = default;
LaunchOptions& LaunchOptions::operator=(const LaunchOptions&) = default;
LaunchOptions::~LaunchOptions() = default;

// An elevated launch ignores every option except start_hidden and wait_for_exit.
Process LaunchProcessFromCommandLine(const CommandLine& cmdline, const LaunchOptions& options) {
  if (options.run_elevated)
    return LaunchElevatedProcess(cmdline, options.start_hidden, options.wait_for_exit);
  return LaunchProcess(cmdline.GetCommandLineString(), options);
}

Process LaunchProcess(const std::wstring& cmdline, const LaunchOptions& options) {
  CommandLineForDumps for_dumps(cmdline);
  // The empty asm takes the buffer's address and clobbers memory, so the compiler must keep the
  // copied text in this frame instead of dropping the unused local.
  asm volatile("" : : "r"(for_dumps.text) : "memory");

  if (options.run_elevated) {
    return LaunchElevatedProcess(CommandLine::FromString(cmdline), options.start_hidden,
                                 options.wait_for_exit);
  }

  lumetra::ScopedTraceEvent trace_event(lumetra::kCategoryBase, "LaunchProcess");
  static std::atomic<bool> library_loaded{false};
  ScopedMayLoadLibraryAtBackgroundPriority may_load_library(
      Location("LaunchProcess", "../../base/process/launch_win.cc", 279), &library_loaded);

  // The attribute count is fixed when the list is initialised: one slot for the handle list and
  // one for the mitigation policy, so both together need 2.
  ExtendedStartupInfo startup_info_wrapper;
  STARTUPINFOW* startup_info = startup_info_wrapper.startup_info();
  DWORD flags = 0;

  const bool disable_shadow_stacks =
      options.disable_shadow_stacks && GetWindowsVersion() >= WindowsVersion::Win10Build19041;
  const DWORD attribute_count =
      (options.inherited_handles.empty() ? 0 : 1) + (disable_shadow_stacks ? 1 : 0);
  if (attribute_count > 0) {
    if (!startup_info_wrapper.InitializeAttributeList(attribute_count))
      return Process();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // Both values must stay alive until the process is created.
  uint64_t mitigation_policy[2] = {0, kShadowStacksAlwaysOff};
  if (disable_shadow_stacks &&
      !startup_info_wrapper.UpdateAttribute(PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                            mitigation_policy, sizeof(mitigation_policy))) {
    return Process();
  }

  // A copy, because each handle's inherit flag is set and the attribute list points into this
  // vector's storage until the process is created.
  std::vector<HANDLE> handle_list = options.inherited_handles;
  bool inherit_handles = options.inherit_mode == LaunchOptions::HandleInheritance::kAll;
  if (!handle_list.empty()) {
    // Lists at or above this count are refused before the size is multiplied and passed on.
    if (handle_list.size() >= 0xFFFFFFF9u / sizeof(HANDLE) + 1)
      return Process();
    for (HANDLE handle : handle_list) {
      // A handle that cannot be made inheritable ends the process through PCHECK rather than
      // launching a child that lacks it.
      if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        PCHECK(false);
    }
    if (!startup_info_wrapper.UpdateAttribute(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list.data(),
                                              handle_list.size() * sizeof(HANDLE))) {
      return Process();
    }
    // The handle-list attribute only takes effect when handles are inherited, so an explicit list
    // turns inheritance on whatever inherit_mode says.
    inherit_handles = true;
  }

  if (options.no_feedback_cursor)
    startup_info->dwFlags |= STARTF_FORCEOFFFEEDBACK;
  // A writable local array, because lpDesktop is a non-const pointer.
  wchar_t empty_desktop[] = L"";
  if (options.empty_desktop)
    startup_info->lpDesktop = empty_desktop;
  startup_info->dwFlags |= STARTF_USESHOWWINDOW;
  startup_info->wShowWindow = options.start_hidden ? SW_HIDE : SW_SHOWNORMAL;

  if (options.std_input || options.std_output || options.std_error) {
    // With no explicit handle list, all three standard handles must be given when any one is.
    if (options.inherited_handles.empty())
      CHECK(options.std_input && options.std_output && options.std_error);
    startup_info->dwFlags |= STARTF_USESTDHANDLES;
    startup_info->hStdInput = options.std_input;
    startup_info->hStdOutput = options.std_output;
    startup_info->hStdError = options.std_error;
  }

  if (options.break_away_from_job)
    flags |= CREATE_BREAKAWAY_FROM_JOB;

  const wchar_t* current_directory =
      options.working_directory.empty() ? nullptr : options.working_directory.value().c_str();
  // CreateProcessW may write into the command-line buffer, so it gets a mutable copy instead of
  // the caller's string.
  std::wstring writable_cmdline(cmdline);

  PROCESS_INFORMATION temp_process_info = {};
  if (options.user_token) {
    // The block is built from the token's user environment; environment_changes and
    // clear_environment are not applied on this path.
    void* environment_block = nullptr;
    if (!::CreateEnvironmentBlock(&environment_block, options.user_token, FALSE))
      return Process();
    const bool launched = CreateProcessRetryingStartupFailure([&] {
      return ::CreateProcessAsUserW(options.user_token, nullptr, writable_cmdline.data(), nullptr,
                                    nullptr, inherit_handles, flags | CREATE_UNICODE_ENVIRONMENT,
                                    environment_block, current_directory, startup_info,
                                    &temp_process_info) != FALSE;
    });
    // Saved before DestroyEnvironmentBlock can overwrite it, so a failed launch reports the
    // creation error to the caller.
    DWORD error = ::GetLastError();
    ::DestroyEnvironmentBlock(environment_block);
    if (!launched) {
      ::SetLastError(error);
      return Process();
    }
  } else {
    std::wstring environment_block;
    bool use_block = false;
    if (options.clear_environment) {
      // Starting from an empty block leaves only the requested changes in the child's environment.
      environment_block = BuildEnvironmentBlock(L"\0", options.environment_changes);
      use_block = true;
    } else if (!options.environment_changes.empty()) {
      // Changes merge into the parent's current block; with no changes and no clearing, a null
      // block makes the child inherit the parent's environment unchanged.
      wchar_t* parent = ::GetEnvironmentStringsW();
      if (!parent)
        return Process();
      environment_block = BuildEnvironmentBlock(parent, options.environment_changes);
      ::FreeEnvironmentStringsW(parent);
      use_block = true;
    }
    if (use_block)
      flags |= CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessRetryingStartupFailure([&] {
          return ::CreateProcessW(nullptr, writable_cmdline.data(), nullptr, nullptr,
                                  inherit_handles, flags,
                                  use_block ? environment_block.data() : nullptr, current_directory,
                                  startup_info, &temp_process_info) != FALSE;
        })) {
      return Process();
    }
  }
  // Takes over the process and thread handles, so each early return below closes whatever was not
  // taken.
  OwnedProcessInformation process_info(temp_process_info);

  if (options.job && !::AssignProcessToJobObject(options.job, process_info.process_handle())) {
    // The error is saved before Terminate, which may set its own, and restored for the caller; the
    // child is ended with exit code 1 and waited for.
    DWORD error = ::GetLastError();
    Process child(process_info.TakeProcessHandle());
    child.Terminate(1, true);
    ::SetLastError(error);
    return Process();
  }

  if (options.allow_foreground)
    ::AllowSetForegroundWindow(GetProcessIdChecked(process_info.process_handle()));

  if (options.wait_for_exit) {
    WaitForever(process_info.process_handle(),
                Location("LaunchProcess", "../../base/process/launch_win.cc", 462));
  }

  return Process(process_info.TakeProcessHandle());
}

// Runs through ShellExecuteExW with the "runas" verb, which asks for elevation;
// SEE_MASK_NOCLOSEPROCESS makes the shell return the process handle that is waited on and handed
// back.
Process LaunchElevatedProcess(const CommandLine& cmdline, bool start_hidden, bool wait) {
  lumetra::ScopedTraceEvent trace_event(lumetra::kCategoryBase, "LaunchElevatedProcess");
  const FilePath::StringType file = cmdline.GetProgram().value();
  const std::wstring arguments = cmdline.GetArgumentsString();

  SHELLEXECUTEINFOW shex_info = {};
  shex_info.cbSize = sizeof(shex_info);  // 112
  shex_info.fMask = SEE_MASK_NOCLOSEPROCESS;
  // The active window, if any, parents the elevation prompt.
  shex_info.hwnd = ::GetActiveWindow();
  shex_info.lpVerb = L"runas";
  shex_info.lpFile = file.c_str();
  shex_info.lpParameters = arguments.c_str();
  shex_info.lpDirectory = nullptr;
  shex_info.nShow = start_hidden ? SW_HIDE : SW_SHOWNORMAL;
  shex_info.hInstApp = nullptr;

  if (!::ShellExecuteExW(&shex_info))
    return Process();

  if (wait) {
    WaitForever(shex_info.hProcess,
                Location("LaunchElevatedProcess", "../../base/process/launch_win.cc", 177));
  }
  return Process(shex_info.hProcess);
}

// Retries only when creation fails with ERROR_INTERNAL_ERROR, at most 3 attempts: two such
// failures and then a success return true, while any other error returns false at once and leaves
// GetLastError for the caller.
bool CreateProcessRetryingStartupFailure(FunctionRef<bool()> create_process) {
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    if (create_process())
      return true;
    if (::GetLastError() != ERROR_INTERNAL_ERROR || tries == kTries)
      return false;
  }
}

// The input is a sequence of "NAME=VALUE" strings, each ending in a null, closed by an empty
// string. Every line whose name is not in `changes` is copied, then each change with a non-empty
// value is appended. For example, "A=1\0B=2\0\0" with changes B="3" and C="" becomes
// "A=1\0B=3\0\0", because an empty value removes a variable.
std::wstring BuildEnvironmentBlock(const wchar_t* env_block, const EnvironmentMap& changes) {
  for (const auto& [name, value] : changes) {
    // An embedded null would split an entry or end the block early, so such names and values end
    // the process.
    CHECK(name.find(L'\0') == std::wstring::npos);
    CHECK(value.find(L'\0') == std::wstring::npos);
  }
  std::wstring result;
  // Copy the lines whose names are not being changed.
  const wchar_t* line = env_block;
  while (*line) {
    const size_t length = wcslen(line);
    const wchar_t* equals = wmemchr(line, L'=', length);
    // The name runs up to the first '=', or is the whole line when there is none.
    const std::wstring name(line, equals ? static_cast<size_t>(equals - line) : length);
    if (changes.find(name) == changes.end())
      result.append(line, length + 1);
    line += length + 1;
  }
  for (const auto& [name, value] : changes) {
    if (value.empty())
      continue;
    result += name;
    result.push_back(L'=');
    result += value;
    result.push_back(L'\0');
  }
  // The closing empty string ends the block; with no lines and no additions the result is a lone
  // null.
  result.push_back(L'\0');
  return result;
}

}  // namespace base
