// The default-browser question and request, and the registration of extra URL protocols
// (with an elevated relaunch of setup where administrator rights are needed).

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/escape.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/administrator_api.h"
#include "base/win/registry.h"
#include "base/win/windows_version.h"
#include "installer/util/beacons.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/shell_registration_api.h"
#include "installer/util/shell_util.h"

namespace installer {

namespace {

// The same relative classes root as used by registration. The root hive is picked where the
// entries are applied.
constexpr wchar_t kDefaultBrowserRegClasses[] = L"Software\\Classes";
// The Settings application id that ActivateApplication opens, along with the page arguments below.
constexpr wchar_t kSettingsAppId[] =
    L"windows.immersivecontrolpanel_cw5n1h2txyewy!microsoft.windows.immersivecontrolpanel";
constexpr wchar_t kDefaultAppsPage[] = L"page=SettingsPageAppsDefaults";
// The target form appends a target name. For http, for example, it gives
// "page=SettingsPageAppsDefaults&target=SystemSettings_DefaultApps_Browser".
constexpr wchar_t kDefaultAppsPageTarget[] = L"page=SettingsPageAppsDefaults&target=";
constexpr wchar_t kDefaultAppsTargetPrefix[] = L"SystemSettings_DefaultApps_";
constexpr wchar_t kProtocolViewTarget[] = L"SettingsPageAppsDefaultsProtocolView";
// ProgID prefixes of the primary install mode. ProbeDefaultHandlers uses them to tell whether
// another mode of this browser owns a name.
constexpr wchar_t kPrimaryBrowserProgIdPrefix[] = L"TamsolinHTM";
constexpr wchar_t kPrimaryPdfProgIdPrefix[] = L"TamsolinPDF";
// The extensions whose default ProgID MakeBreltoDefault sets. This is fewer than the registered
// list: no .mhtml, .svg or .webp.
constexpr const wchar_t* kDefaultFileAssociations[] = {L".htm", L".html", L".shtml", L".xht",
                                                       L".xhtml"};

// The size check plus a case-insensitive prefix match of equal length makes this whole-string
// ASCII equality without regard to case, so "HTTP" matches "http".
bool EqualsIgnoringAsciiCase(const std::wstring& text, std::wstring_view other) {
  return text.size() == other.size() &&
         base::StartsWithWide(text, other, base::CompareCase::kInsensitiveAscii);
}

// Follows the URL scheme grammar: the first character must be a letter, and later ones may also be
// digits, '+', '-' or '.'.
bool IsSchemeCharacter(wchar_t c, bool first) {
  const bool alpha = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
  if (first)
    return alpha;
  return alpha || (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
}

// A protocol becomes a key name under "Software\Classes": only a URL scheme is accepted.
bool IsValidProtocol(const std::wstring& protocol) {
  // Accepts 1 to 255 characters. For example, "web+x" passes, while "1abc" and "a b" are refused.
  if (protocol.empty() || protocol.size() > 255)
    return false;
  for (size_t i = 0; i < protocol.size(); ++i) {
    if (!IsSchemeCharacter(protocol[i], i == 0))
      return false;
  }
  return true;
}

// A handler value names a ProgID and is passed on as "protocol:value" in a comma-separated
// switch: it must not hold a key separator, a pair separator or a control character.
bool IsValidHandlerValue(const std::wstring& value) {
  // Also 1 to 255 characters. "Prog.Id" passes, but "a:b" is refused because
  // ParseProtocolAssociations would split it at the colon.
  if (value.empty() || value.size() > 255)
    return false;
  for (wchar_t c : value) {
    if (c < 0x20 || c == 0x7F || c == L'\\' || c == L',' || c == L':' || c == L'"') {
      return false;
    }
  }
  return true;
}

bool AreValidAssociations(const ProtocolAssociations& associations) {
  // Returns true for an empty set, since there is no pair to fail.
  return std::all_of(associations.begin(), associations.end(), [](const auto& pair) {
    return IsValidProtocol(pair.first) && IsValidHandlerValue(pair.second);
  });
}

// Whether `prog_id` is `prefix` alone or `prefix` + "." + a suffix.
bool IsProgIdOfPrefix(const std::wstring& prog_id, const wchar_t* prefix) {
  const std::wstring_view prefix_view(prefix);
  // If prog_id is shorter than the prefix, the compare is not equal and the check returns false.
  // With prefix "P", "P" and "P.x" match, but "PX" does not.
  if (prog_id.compare(0, prefix_view.size(), prefix_view) != 0)
    return false;
  return prog_id.size() == prefix_view.size() || prog_id[prefix_view.size()] == L'.';
}

// Where a check looks for entries: either hive for a per-user install, only the machine hive for a
// system install.
uint32_t LookForOf(bool per_user) {
  return per_user ? (RegistryEntry::kLookInCurrentUser | RegistryEntry::kLookInLocalMachine)
                  : RegistryEntry::kLookInLocalMachine;
}

}  // namespace

// Returns kIsDefault when each name is owned by this install's ProgID; an empty list also gives
// kIsDefault. Any failed query, or any owner that is neither this install nor the primary mode,
// gives kNotDefault. In a non-primary mode, names owned by the primary mode give
// kOtherModeIsDefault.
ShellUtil::DefaultState ShellUtil::ProbeDefaultHandlers(const base::FilePath& browser_exe,
                                                        const std::vector<std::wstring>& names,
                                                        AssociationType type) {
  std::unique_ptr<ShellRegistrationApi::AssociationQuery> query =
      GetShellRegistrationApi().CreateAssociationQuery();
  // Without a query object the service counts as unavailable, and no name is checked.
  if (!query)
    return kDefaultServiceUnavailable;

  const std::wstring suffix = GetCurrentInstallationSuffix(browser_exe);
  const std::wstring html_prog_id = GetBrowserProgIdPrefix() + suffix;
  const std::wstring pdf_prog_id = GetPdfProgIdPrefix() + suffix;
  const bool is_primary_mode = GetInstallDetails().mode().index == PRIMARY_INSTALL_INDEX;
  bool other_mode_is_default = false;
  for (const std::wstring& name : names) {
    std::wstring current;
    if (FAILED(query->QueryCurrentDefault(name, type, &current)))
      return kNotDefault;
    if (current == html_prog_id)
      continue;
    // Only a ".pdf" file-extension query also accepts the PDF ProgID, and then the primary PDF
    // prefix as well.
    const bool is_pdf_query = type == kFileExtension && name == L".pdf";
    if (is_pdf_query && current == pdf_prog_id)
      continue;
    // In the primary mode only its own ProgIDs count, so any other owner means not default.
    if (is_primary_mode)
      return kNotDefault;
    // Another install mode of this browser owns the name when the ProgID is the primary
    // mode's, with or without a suffix.
    const bool primary_mode_prog_id =
        IsProgIdOfPrefix(current, kPrimaryBrowserProgIdPrefix) ||
        (is_pdf_query && IsProgIdOfPrefix(current, kPrimaryPdfProgIdPrefix));
    if (!primary_mode_prog_id)
      return kNotDefault;
    other_mode_is_default = true;
  }
  return other_mode_is_default ? kOtherModeIsDefault : kIsDefault;
}

ShellUtil::DefaultState ShellUtil::GetDefaultBrowserState(const base::FilePath& browser_exe) {
  // Default-browser status is judged by http and https alone, and the beacons are updated with
  // every result.
  const DefaultState state = ProbeDefaultHandlers(browser_exe, {L"http", L"https"}, kUrlProtocol);
  UpdateDefaultBrowserBeacons(state);
  return state;
}

bool ShellUtil::MakeBreltoDefault(const base::FilePath& browser_exe) {
  if (!SupportsSetAsDefaultBrowser())
    return false;
  // Registers strictly first. A failed registration returns before anything is probed or shown.
  if (!RegisterBreltoBrowserImpl(browser_exe, std::wstring(), /*best_effort=*/false)) {
    return false;
  }
  base::FilePath running_exe;
  // Probes with the running process's executable rather than browser_exe. CHECK ends the process
  // if that path is unavailable.
  CHECK(base::PathService::Get(base::EXE_FILE, &running_exe));
  const DefaultState state = ProbeDefaultHandlers(running_exe, {L"http", L"https"}, kUrlProtocol);
  UpdateDefaultBrowserBeacons(state);
  const bool per_user = !IsSystemInstall();
  if (state != kIsDefault) {
    // On Windows 11 it tries the app's own default-apps page first. If that fails, or on older
    // versions, it opens the http protocol page and returns that result.
    if (base::GetWindowsVersion() >= base::WindowsVersion::Win11 &&
        ShowDefaultAppsSettingsForApp(GetRegisteredApplicationName(browser_exe), per_user)) {
      return true;
    }
    return ShowDefaultAppsSettingsForProtocol(L"http");
  }

  const std::wstring suffix = GetCurrentInstallationSuffix(browser_exe);
  const std::wstring prog_id = GetBrowserProgId(suffix);
  const std::wstring command = base::CommandLine(browser_exe).GetCommandLineStringForShell();
  const std::wstring icon = FormatIconLocation(browser_exe, GetAppIconIndex());
  RegistryEntryList entries;
  // Each listed extension's default value under the per-user classes is set to this install's
  // ProgID.
  for (const wchar_t* extension : kDefaultFileAssociations) {
    entries.push_back(std::make_unique<RegistryEntry>(
        std::wstring(kDefaultBrowserRegClasses) + L"\\" + extension, prog_id));
  }
  for (const wchar_t* protocol : {L"http", L"https"}) {
    AddProtocolHandlerEntries(protocol, icon, command, &entries);
  }
  entries.push_back(std::make_unique<RegistryEntry>(L"Software\\Clients\\StartMenuInternet",
                                                    GetBaseAppName() + suffix));
  // A failed write is only logged, and the function still returns true.
  if (!AddRegistryEntries(HKEY_CURRENT_USER, entries, /*best_effort=*/false)) {
    LOG(ERROR) << "Could not make Brelto default browser (XP/current user).";
  }
  return true;
}

bool ShellUtil::RegisterBreltoBrowserElevated(const base::FilePath& browser_exe,
                                              const std::wstring& suffix,
                                              const ProtocolAssociations& associations,
                                              bool elevate) {
  // Protocols become key names and handler values travel through a switch to an elevated
  // process: refuse anything that could name another key or add a pair.
  if (!AreValidAssociations(associations) || !IsUsableExecutablePath(browser_exe))
    return false;
  std::wstring registration_suffix = suffix;
  // Unlike the Impl, no suffix switch is read here; an empty suffix goes straight to
  // ChooseRegistrationSuffix.
  if (registration_suffix.empty())
    registration_suffix = ChooseRegistrationSuffix(browser_exe);
  if (!IsValidRegistrationSuffix(registration_suffix))
    return false;
  const bool per_user = !IsSystemInstall();

  {
    RegistryEntryList wanted;
    // Only the URLAssociations capability values are checked. If they are all present, the call
    // returns true without registering anything.
    AddProtocolAssociationEntries(registration_suffix, associations, &wanted);
    if (AreEntriesInPlace(wanted, LookForOf(per_user)))
      return true;
  }

  ShellRegistrationApi* api = &GetShellRegistrationApi();
  if (per_user || base::GetAdministratorApi().IsUserAnAdmin()) {
    // Direct path for per-user installs or administrators: full registration, then the protocol
    // capabilities plus an empty "URL Protocol" value on each protocol's class key. No open
    // command is written for those protocols here.
    if (!RegisterBreltoBrowserImpl(browser_exe, registration_suffix, /*best_effort=*/false)) {
      return false;
    }
    RegistryEntryList entries;
    AddProtocolAssociationEntries(registration_suffix, associations, &entries);
    for (const auto& [protocol, value] : associations) {
      entries.push_back(std::make_unique<RegistryEntry>(
          std::wstring(kDefaultBrowserRegClasses) + L"\\" + protocol, L"URL Protocol", L""));
    }
    return AddRegistryEntries(per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, entries,
                              /*best_effort=*/false);
  }
  // A system install without admin rights fails here unless elevation was requested.
  if (!elevate)
    return false;

  // Builds "irc:H1,web+x:H2" from the pairs in iteration order. IsValidHandlerValue keeps ':' and
  // ',' out of values, so ParseProtocolAssociations splits the string back into the same pairs.
  std::wstring protocols;
  for (const auto& [protocol, value] : associations) {
    if (!protocols.empty())
      protocols += L",";
    protocols += protocol + L":" + value;
  }

  base::FilePath setup_exe = browser_exe.DirName().Append(kSetupExe);
  // When setup is not beside the browser, the path comes from the ClientState UninstallString,
  // read in the 32-bit registry view and used whole as a file path.
  if (!base::PathExists(setup_exe)) {
    base::RegistryKey client_state(per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                                   GetClientStateKeyPath().c_str(),
                                   KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    std::wstring uninstall_string;
    if (client_state.Valid() &&
        client_state.ReadValue(L"UninstallString", &uninstall_string) == ERROR_SUCCESS) {
      setup_exe = base::FilePath(uninstall_string);
    }
  }
  if (!base::PathExists(setup_exe))
    return false;

  base::CommandLine command_line(setup_exe);
  InstallUtil::AppendChildSwitches(/*system_level=*/!per_user, /*verbose_logging=*/false,
                                   &command_line);
  command_line.AppendSwitchPath(switches::kRegisterBreltoBrowser, browser_exe);
  if (!registration_suffix.empty()) {
    command_line.AppendSwitchNative(switches::kRegisterBreltoBrowserSuffix, registration_suffix);
  }
  command_line.AppendSwitchNative(switches::kRegisterUrlProtocol, protocols);
  // Starts at 1, so success needs the launch to succeed and to report exit code 0.
  DWORD exit_code = 1;
  return api->LaunchElevatedAndWait(command_line, &exit_code) && exit_code == 0;
}

// Opens the default-apps page. With an empty protocol or on Windows 11 it stops there. Otherwise
// it activates again with a target: Browser for http, Email for mailto (case-insensitive), and the
// protocol view for anything else.
bool ShowDefaultAppsSettingsForProtocol(const std::wstring& protocol) {
  std::unique_ptr<ShellRegistrationApi::ApplicationActivator> activator =
      GetShellRegistrationApi().CreateApplicationActivator();
  if (!activator)
    return false;
  if (FAILED(activator->ActivateApplication(kSettingsAppId, kDefaultAppsPage)))
    return false;
  if (protocol.empty() || base::GetWindowsVersion() >= base::WindowsVersion::Win11)
    return true;
  std::wstring target;
  if (EqualsIgnoringAsciiCase(protocol, L"http")) {
    target = std::wstring(kDefaultAppsTargetPrefix) + L"Browser";
  } else if (EqualsIgnoringAsciiCase(protocol, L"mailto")) {
    target = std::wstring(kDefaultAppsTargetPrefix) + L"Email";
  } else {
    target = kProtocolViewTarget;
  }
  return SUCCEEDED(activator->ActivateApplication(kSettingsAppId,
                                                  std::wstring(kDefaultAppsPageTarget) + target));
}

bool ShowDefaultAppsSettingsForApp(const std::wstring& name, bool per_user) {
  // The name is escaped as a UTF-8 query value without '+' for spaces. The result is ASCII, so
  // widening it is enough.
  const std::string encoded = base::EscapeQueryParamValue(base::WideToUTF8(name), false);
  const std::wstring url = std::wstring(L"ms-settings:defaultapps?") +
                           (per_user ? L"registeredAppUser=" : L"registeredAppMachine=") +
                           base::ASCIIToWide(encoded);
  // Any result above 32 counts as success, following the ShellExecute convention.
  return GetShellRegistrationApi().ShellExecuteOpen(url) > 32;
}

// Adds five entries under "Software\Classes\<protocol>": an empty URL Protocol value, the icon,
// the open command, an empty ddeexec, and "open" as the default verb.
void AddProtocolHandlerEntries(const std::wstring& protocol, const std::wstring& icon,
                               const std::wstring& command, RegistryEntryList* entries) {
  const std::wstring key = std::wstring(kDefaultBrowserRegClasses) + L"\\" + protocol;
  entries->push_back(std::make_unique<RegistryEntry>(key, L"URL Protocol", L""));
  entries->push_back(std::make_unique<RegistryEntry>(key + L"\\DefaultIcon", icon));
  entries->push_back(std::make_unique<RegistryEntry>(key + L"\\shell\\open\\command", command));
  entries->push_back(std::make_unique<RegistryEntry>(key + L"\\shell\\open\\ddeexec", L""));
  entries->push_back(std::make_unique<RegistryEntry>(key + L"\\shell", L"open"));
}

std::optional<ProtocolAssociations> ParseProtocolAssociations(const std::wstring& text) {
  base::StringPairs pairs;
  // The input is converted to UTF-8 and split at ',' into pairs, each split at ':'.
  base::SplitKeyValuePairs(base::WideToUTF8(text), ':', ',', &pairs);
  // Sorted by protocol, stable, so that the first value given for a protocol wins.
  std::vector<std::pair<std::wstring, std::wstring>> wide_pairs;
  for (const auto& [key, value] : pairs) {
    std::wstring protocol = base::UTF8ToWide(key);
    std::wstring handler = base::UTF8ToWide(value);
    // Invalid pairs are dropped silently. For example, "irc:A,1x:B" keeps only irc:A.
    if (!IsValidProtocol(protocol) || !IsValidHandlerValue(handler))
      continue;
    wide_pairs.emplace_back(std::move(protocol), std::move(handler));
  }
  // Returns nullopt when no valid pair is left, for example for "1x:B" alone.
  if (wide_pairs.empty())
    return std::nullopt;
  std::stable_sort(wide_pairs.begin(), wide_pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ProtocolAssociations associations;
  for (auto& [protocol, handler] : wide_pairs)
    associations.emplace(protocol, handler);
  return associations;
}

void AddProtocolAssociationEntries(const std::wstring& suffix,
                                   const ProtocolAssociations& associations,
                                   RegistryEntryList* entries) {
  // Each pair becomes a value under the client's Capabilities\URLAssociations: the protocol is the
  // value name and the handler is the data.
  const std::wstring key =
      ShellUtil::GetStartMenuInternetKey(suffix) + L"\\Capabilities\\URLAssociations";
  for (const auto& [protocol, value] : associations) {
    entries->push_back(std::make_unique<RegistryEntry>(key, protocol, value));
  }
}

}  // namespace installer
