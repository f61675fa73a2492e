// Install utilities: exit-code rule, operating-system and token checks, elevated relaunch,
// command-line, date and GUID helpers.

#include "installer/util/install_util.h"

#include <windows.h>
#include <shellapi.h>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/win_util.h"
#include "base/win/windows_version.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/installer_constants.h"
#include "installer/util/paths/brelto_paths.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// Read from the client-state key by ReadDowngradeVersion.
constexpr wchar_t kDowngradeVersion[] = L"DowngradeVersion";
// This value and the next three are the names AddInstallerResultItems writes under the caller's
// key for the update client.
constexpr wchar_t kInstallerResult[] = L"InstallerResult";
constexpr wchar_t kInstallerError[] = L"InstallerError";
constexpr wchar_t kInstallerResultUIString[] = L"InstallerResultUIString";
constexpr wchar_t kInstallerSuccessLaunchCmdLine[] = L"InstallerSuccessLaunchCmdLine";
// File names inside the browser's user-data directory, used by GetEulaAcceptedSentinelPath and
// HasFirstRunSentinel.
constexpr wchar_t kEulaSentinelFile[] = L"EULA Accepted";
constexpr wchar_t kFirstRunSentinel[] = L"First Run";
// Value of the Active Setup key that holds the command RunActiveSetupStubCommand starts.
constexpr wchar_t kStubPath[] = L"StubPath";
// The same value name is used at both device-management token locations.
constexpr wchar_t kDmTokenValueName[] = L"dmtoken";

// "Vorelund\Vorelund": the install sub-directory without the mode's suffix.
std::wstring GetUnsuffixedInstallSubDirectory() {
  std::wstring path;
  // Rebuilt from the current install details on each call, so those details must already be set.
  return AppendInstallSubDirectory(GetInstallDetails().mode(), false, path);
}

// Bit n is set when status n is a success: 0, 1, 2, 30, 58 and 59.
constexpr uint64_t kSuccessStatusMask = (uint64_t{1} << 0) | (uint64_t{1} << 1) |
                                        (uint64_t{1} << 2) | (uint64_t{1} << 30) |
                                        (uint64_t{1} << 58) | (uint64_t{1} << 59);
// The largest bit set in kSuccessStatusMask. IsSuccessStatus rejects anything above it before
// shifting, which also keeps every shift count inside the 64-bit mask.
constexpr uint32_t kHighestSuccessStatus = 59;

// A visible, zero-sized tool window centred on the nearest monitor: the owner of the elevation
// prompt, so the prompt comes up in front and on the right screen.
HWND CreateElevationOwnerWindow() {
  // STATIC is a predefined window class, so nothing has to be registered. The tool-window style
  // keeps the helper window off the taskbar.
  HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", nullptr, WS_POPUP | WS_VISIBLE, 0, 0,
                                  0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  // On failure the caller passes a null owner to ShellExecuteExW and skips DestroyWindow.
  if (!window)
    return nullptr;
  // The window starts at the origin, so this picks the monitor nearest that point.
  HMONITOR monitor = ::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info = {};
  info.cbSize = sizeof(info);
  // Moves the window to the monitor's centre point; for a monitor spanning 0..1920 by 0..1080 that
  // is (960, 540). When monitor info is unavailable, the window stays at the origin and is not
  // brought to the foreground.
  if (monitor && ::GetMonitorInfoW(monitor, &info)) {
    const RECT& rect = info.rcMonitor;
    ::MoveWindow(window, rect.left + (rect.right - rect.left) / 2,
                 rect.top + (rect.bottom - rect.top) / 2, 0, 0, FALSE);
    ::SetForegroundWindow(window);
  }
  return window;
}

}  // namespace

namespace internal {

// For example, a program of C:\Program Files\Vorelund\setup.exe with one switch gives the text
// "\"C:\Program Files\Vorelund\setup.exe\" --system-level". Cutting the program's length plus 2
// leaves " --system-level", which is then trimmed.
std::wstring GetElevationParameters(const base::CommandLine& command_line) {
  const std::wstring text = command_line.GetCommandLineString();
  size_t program_length = command_line.GetProgram().value().size();
  // A quoted program occupies two more characters than its path: the opening and closing quotes.
  if (!text.empty() && text[0] == L'"')
    program_length += 2;
  std::wstring_view rest;
  // When nothing follows the program, the length reaches the text's size, so rest stays empty and
  // substr is never given a start past the end.
  if (program_length < text.size())
    rest = std::wstring_view(text).substr(program_length);
  return std::wstring(base::TrimWhitespacePieceWide(rest, base::kTrimBoth));
}

}  // namespace internal

// Examples: 30 gives a value of 30, not above 59, with bit 30 set, so true. 4 gives false because
// bit 4 is clear. -1 becomes 0xFFFFFFFF, which fails the range check.
bool InstallUtil::IsSuccessStatus(InstallStatus status) {
  // The unsigned view sends negative statuses past the range check, so the shift below never
  // sees a negative or too large count.
  const uint32_t value = static_cast<uint32_t>(ToInt(status));
  return value <= kHighestSuccessStatus && ((kSuccessStatusMask >> value) & 1) != 0;
}

// Examples: IN_USE_UPDATED (30) gives 0, and HIGHER_VERSION_EXISTS (4) gives 4.
int32_t InstallUtil::GetInstallReturnCode(InstallStatus status) {
  return IsSuccessStatus(status) ? 0 : ToInt(status);
}

// Builds the owner window, asks the shell to run the program with the "runas" verb, then blocks
// until the child exits. The owner window lives across the whole wait and is destroyed afterwards.
bool InstallUtil::LaunchElevatedAndWait(const base::CommandLine& command_line, DWORD* exit_code) {
  const std::wstring program = command_line.GetProgram().value();
  const std::wstring parameters = internal::GetElevationParameters(command_line);

  HWND owner = CreateElevationOwnerWindow();

  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // Without this flag the shell returns no process handle, so there would be nothing to wait on
  // and no exit code to read.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = owner;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOW;

  bool success = false;
  if (::ShellExecuteExW(&info)) {
    // The handle can be null even when the shell call succeeds; success then stays false.
    if (info.hProcess) {
      DWORD code = 0;
      ::WaitForSingleObject(info.hProcess, INFINITE);
      success = ::GetExitCodeProcess(info.hProcess, &code) != FALSE;
      // The caller's exit code is written only after GetExitCodeProcess succeeds; on any failure
      // it keeps its prior value.
      if (success && exit_code)
        *exit_code = code;
      ::CloseHandle(info.hProcess);
    }
  } else {
    PLOG(ERROR) << "ShellExecuteExW runas failed for " << command_line.GetCommandLineString();
  }

  if (owner)
    ::DestroyWindow(owner);
  return success;
}

void InstallUtil::AddInstallerResultItems(bool system_level, const std::wstring& key_path,
                                          InstallStatus status, int message_id,
                                          const std::wstring* launch_cmd,
                                          WorkItemList* install_list) {
  const HKEY root = system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  // The key is created first so the value items that follow have somewhere to write. Every item
  // uses the 32-bit view.
  install_list->AddCreateRegKeyWorkItem(root, key_path, KEY_WOW64_32KEY);
  // The true argument makes the item overwrite an existing value, so each run replaces the
  // previous run's result.
  install_list->AddSetRegValueWorkItem(root, key_path, KEY_WOW64_32KEY, kInstallerResult,
                                       DWORD{IsSuccessStatus(status) ? 0u : 1u}, true);
  install_list->AddSetRegValueWorkItem(root, key_path, KEY_WOW64_32KEY, kInstallerError,
                                       static_cast<DWORD>(ToInt(status)), true);
  // With message id 0 no item is added, so an earlier run's message stays in place.
  if (message_id != 0) {
    install_list->AddSetRegValueWorkItem(root, key_path, KEY_WOW64_32KEY, kInstallerResultUIString,
                                         GetLocalizedString(message_id), true);
  }
  // A null or empty command adds no item; an earlier command value is kept.
  if (launch_cmd && !launch_cmd->empty()) {
    install_list->AddSetRegValueWorkItem(root, key_path, KEY_WOW64_32KEY,
                                         kInstallerSuccessLaunchCmdLine, *launch_cmd, true);
  }
}

std::wstring InstallUtil::GetCurrentDate() {
  // Nine characters: eight digits plus the terminator.
  wchar_t date[9] = {};
  // A null date means the current local date. The invariant locale keeps the digits and format
  // independent of the user's settings. A return of 0 means failure.
  if (::GetDateFormatW(LOCALE_INVARIANT, 0, nullptr, L"yyyyMMdd", date, 9) == 0) {
    PLOG(ERROR) << "GetDateFormat";
    return std::wstring();
  }
  return std::wstring(date);
}

void InstallUtil::AppendChildSwitches(bool system_level, bool verbose_logging,
                                      base::CommandLine* command_line) {
  // The mode switches come first, ahead of the level and logging switches.
  AppendModeSwitches(command_line);
  if (system_level)
    command_line->AppendSwitch(switches::kSystemLevel);
  if (verbose_logging)
    command_line->AppendSwitch(switches::kVerboseLogging);
}

void InstallUtil::AppendModeSwitches(base::CommandLine* command_line) {
  const InstallDetails& details = GetInstallDetails();
  const char* install_switch = details.mode().install_switch;
  // A null or empty install switch appends nothing.
  if (install_switch && *install_switch)
    command_line->AppendSwitch(install_switch);
  // The channel is forwarded only when its origin is kPolicy and an override string is set.
  if (details.channel_origin() == ChannelOrigin::kPolicy && details.channel_override())
    command_line->AppendSwitchNative(switches::kChannel, details.channel_override());
}

bool IsUserLevelInstall() {
  return !IsSystemInstall();
}

void RunActiveSetupStubCommand() {
  const std::wstring key_path = GetActiveSetupPath();
  base::RegistryKey key;
  std::wstring stub_path;
  // Opened in the default registry view with query access only.
  LONG result = key.Open(HKEY_LOCAL_MACHINE, key_path.c_str(), KEY_QUERY_VALUE);
  if (result == ERROR_SUCCESS)
    result = key.ReadValue(kStubPath, &stub_path);
  // A failure to open the key or to read the value ends the call here, logging the key path and
  // the registry error code.
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << key_path << ", " << result;
    return;
  }
  base::CommandLine command = base::CommandLine::FromString(stub_path);
  command.AppendSwitch(switches::kForceConfigureUserSettings);
  // Only whether a process started is checked. The handle is discarded, so the call never waits.
  if (!base::LaunchProcessFromCommandLine(command, base::LaunchOptions()).IsValid())
    PLOG(ERROR) << command.GetCommandLineString();
}

bool GetEulaAcceptedSentinelPath(base::FilePath* path) {
  base::FilePath user_data_dir;
  // On failure *path is left untouched.
  if (!base::PathService::Get(DIR_USER_DATA, &user_data_dir))
    return false;
  *path = user_data_dir.Append(kEulaSentinelFile);
  return true;
}

bool HasFirstRunSentinel() {
  base::FilePath user_data_dir;
  // An unresolved directory is treated as if the browser has already run.
  if (!base::PathService::Get(DIR_USER_DATA, &user_data_dir))
    return true;
  return base::PathExists(user_data_dir.Append(kFirstRunSentinel));
}

std::wstring GetToastActivatorRegistryPath() {
  return L"Software\\Classes\\CLSID\\" +
         base::GuidToString(GetInstallDetails().mode().toast_activator_clsid);
}

std::optional<base::Version> ReadDowngradeVersion() {
  base::RegistryKey key;
  // The hive follows IsSystemInstall; the key is read in the 32-bit view.
  if (key.Open(IsSystemInstall() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
               GetClientStateKeyPath().c_str(),
               KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring text;
  // A missing value, a non-text value (the read fails) or empty text all give no version.
  if (key.ReadValue(kDowngradeVersion, &text) != ERROR_SUCCESS || text.empty())
    return std::nullopt;
  // Narrowing keeps only the low byte of each unit, so non-ASCII text must not be allowed to
  // alias digits and dots.
  if (!base::IsStringAsciiWide(text))
    return std::nullopt;
  base::Version version(base::WideToASCII(text));
  if (!version.IsValid())
    return std::nullopt;
  return version;
}

std::vector<RegistryValueLocation> GetEnrollmentTokenLocations() {
  // The order matters: ReadEnrollmentToken returns the first location it can read.
  return {
      {std::wstring(L"SOFTWARE\\Policies\\") + kCompanyPathName + L"\\CloudManagement",
       L"EnrollmentToken"},
      {L"SOFTWARE\\Policies\\" + GetUnsuffixedInstallSubDirectory(),
       L"CloudManagementEnrollmentToken"},
  };
}

RegistryValueLocation GetDmTokenLocation(bool browser_location) {
  const std::wstring product =
      browser_location ? GetUnsuffixedInstallSubDirectory() : std::wstring(kCompanyPathName);
  // For example, SOFTWARE\Vorelund\Enrollment for the shared location and
  // SOFTWARE\Vorelund\Vorelund\Enrollment for the browser's.
  return {L"SOFTWARE\\" + product + L"\\Enrollment", kDmTokenValueName};
}

std::pair<base::RegistryKey, std::wstring> OpenDmTokenKey(bool read_only, bool browser_location) {
  RegistryValueLocation location = GetDmTokenLocation(browser_location);
  // Each location keeps its own registry view, so readers and writers must use the same
  // browser_location.
  const REGSAM view = browser_location ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
  base::RegistryKey key;
  if (read_only) {
    // The open result is not checked or logged; on failure the returned key is simply not open.
    key.Open(HKEY_LOCAL_MACHINE, location.first.c_str(), KEY_QUERY_VALUE | view);
  } else {
    const LONG result =
        key.Create(HKEY_LOCAL_MACHINE, location.first.c_str(), KEY_SET_VALUE | view);
    if (result != ERROR_SUCCESS) {
      ::SetLastError(static_cast<DWORD>(result));
      PLOG(ERROR) << "Failed to create/open registry key HKLM\\" << location.first
                  << " for writing";
    }
  }
  return {std::move(key), std::move(location.second)};
}

std::wstring ReadEnrollmentToken() {
  for (const RegistryValueLocation& location : GetEnrollmentTokenLocations()) {
    base::RegistryKey key;
    std::wstring token;
    // Keys are opened in the default view. A value that reads successfully, even an empty one,
    // ends the search.
    if (key.Open(HKEY_LOCAL_MACHINE, location.first.c_str(), KEY_QUERY_VALUE) == ERROR_SUCCESS &&
        key.ReadValue(location.second.c_str(), &token) == ERROR_SUCCESS) {
      return token;
    }
  }
  return std::wstring();
}

bool IsOSSupported() {
  VLOG(1) << base::OperatingSystemName() << " " << base::OperatingSystemVersion();
  // Every Windows version enumerator after Win8_1 passes.
  return base::GetWindowsVersion() > base::WindowsVersion::Win8_1;
}

bool IsInteractiveUserToken() {
  BYTE sid_buffer[68] = {};
  DWORD sid_size = sizeof(sid_buffer);
  if (!::CreateWellKnownSid(WinInteractiveSid, nullptr, sid_buffer, &sid_size)) {
    PLOG(ERROR) << "Failed to create well known SID";
    return false;
  }
  BOOL is_member = FALSE;
  // A null token makes the check use the calling thread's effective token.
  if (!::CheckTokenMembership(nullptr, sid_buffer, &is_member)) {
    PLOG(ERROR) << "Failed to check token membership for WinInteractiveSid";
    return false;
  }
  return is_member != FALSE;
}

// The program is quoted so a path containing spaces parses as one program; the arguments are then
// parsed as switches.
void BuildUninstallCommand(const std::wstring& program, const std::wstring& arguments,
                           base::CommandLine* command_line) {
  *command_line = base::CommandLine::FromString(L"\"" + program + L"\" " + arguments);
}

std::wstring PackGuidForInstaller(const std::wstring& guid) {
  // Group starts and lengths within "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  constexpr size_t kGuidTextLength = 36;
  // The guard ensures indexes 0 through 35 exist; characters past the 36th are ignored.
  if (guid.size() < kGuidTextLength)
    return std::wstring();
  std::wstring packed;
  packed.reserve(32);
  // The first three groups are reversed character by character.
  for (const auto& [start, length] : {std::pair<size_t, size_t>{0, 8}, {9, 4}, {14, 4}}) {
    for (size_t i = start + length; i > start; --i)
      packed.push_back(guid[i - 1]);
  }
  // The last two groups swap the characters of each pair.
  for (const auto& [start, length] : {std::pair<size_t, size_t>{19, 4}, {24, 12}}) {
    // For example, 1234 gives 2143 and 56789ABCDEF0 gives 6587A9CBED0F; the dash at index 23 is
    // skipped.
    for (size_t i = start; i < start + length; i += 2) {
      packed.push_back(guid[i + 1]);
      packed.push_back(guid[i]);
    }
  }
  return packed;
}

}  // namespace installer
