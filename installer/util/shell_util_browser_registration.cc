// Registration of the browser with the shell: its ProgIDs, App Paths, Open-with entries,
// "StartMenuInternet" client key with capabilities, and its own URL scheme.

#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/administrator_api.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/registry_util.h"
#include "installer/util/shell_registration_api.h"
#include "installer/util/shell_util.h"

namespace installer {

namespace {

// The relative root for ProgIDs, extension keys and the URL scheme key. Entries only hold paths
// below a root; RegisterBreltoBrowserImpl chooses HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE when it
// applies them.
constexpr wchar_t kBrowserRegClasses[] = L"Software\\Classes";
// These suffixes start with a backslash because they are appended straight to a key path. For
// example, ProgID key "Software\Classes\X" gets its command under
// "Software\Classes\X\shell\open\command".
constexpr wchar_t kRegShellOpen[] = L"\\shell\\open\\command";
constexpr wchar_t kRegApplication[] = L"\\Application";
constexpr wchar_t kRegDefaultIcon[] = L"\\DefaultIcon";
// An App Paths subkey named after the executable's file name lets the shell resolve the program by
// that name alone.
constexpr wchar_t kRegAppPaths[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr wchar_t kRegRegisteredApplications[] = L"Software\\RegisteredApplications";
// Under an extension's OpenWithProgids key, each value name is a ProgID offered for that
// extension, and the value data is left empty.
constexpr wchar_t kRegOpenWithProgids[] = L"OpenWithProgids";

// Extensions tied to the HTML ProgID, both in the capabilities and in OpenWithProgids. ".pdf" is
// left out of this table because it maps to the PDF ProgID.
constexpr const wchar_t* kPotentialFileAssociations[] = {L".htm", L".html", L".mhtml", L".shtml",
                                                         L".svg", L".xht",  L".xhtml", L".webp"};
// Every scheme here maps to the HTML ProgID under Capabilities\URLAssociations. The browser's own
// scheme, when it has one, is added after these.
constexpr const wchar_t* kPotentialProtocolAssociations[] = {
    L"http", L"https", L"irc",   L"mailto", L"mms", L"news",  L"nntp",
    L"sms",  L"smsto", L"snews", L"tel",    L"urn", L"webcal"};

// Message ids of the string table.
constexpr int kPublisherNameMessage = 1600;
constexpr int kAppDescriptionMessage = 2830;
constexpr int kNewWindowMessage = 3076;
constexpr int kShortAppDescriptionMessage = 3158;

std::wstring Message(int message_id) {
  return InstallUtil::GetLocalizedString(message_id);
}

std::wstring ProductName() {
  return InstallUtil::GetProductName();
}

// Only wraps the path in double quotes and does no escaping. IsUsableExecutablePath refuses paths
// that contain a quote, so the result stays a single token.
std::wstring Quoted(const base::FilePath& path) {
  return L"\"" + path.value() + L"\"";
}

// The shell command that opens a document or URL with the browser.
std::wstring ShellOpenCommand(const base::FilePath& browser_exe) {
  return base::CommandLine(browser_exe).GetCommandLineStringForShell();
}

// The list takes ownership, and its order is the order in which entries are added.
void Append(RegistryEntryList* entries, std::unique_ptr<RegistryEntry> entry) {
  entries->push_back(std::move(entry));
}

void AddString(RegistryEntryList* entries, const std::wstring& key, const std::wstring& name,
               const std::wstring& value,
               RegistryEntry::RemovalKind removal = RegistryEntry::kNoRemoval) {
  // The removal kind is only stored on the entry. Acting on it is left to whoever applies the
  // list.
  auto entry = std::make_unique<RegistryEntry>(key, name, value);
  entry->set_removal(removal);
  Append(entries, std::move(entry));
}

// Fills every field from the current install. Between the HTML and PDF ProgIDs only prog_id,
// description and icon_index differ. The app id depends on whether the install is per-user or
// system-level.
ProgIdRegistration MakeRegistration(const base::FilePath& browser_exe, const std::wstring& prog_id,
                                    const std::wstring& description, int32_t icon_index) {
  ProgIdRegistration registration;
  registration.prog_id = prog_id;
  registration.description = description;
  registration.icon_path = browser_exe.value();
  registration.icon_index = icon_index;
  registration.command_line = ShellOpenCommand(browser_exe);
  registration.app_id = ShellUtil::GetAppUserModelId(!IsSystemInstall());
  registration.application_name = ProductName();
  registration.application_icon_path = browser_exe.value();
  registration.application_icon_index = GetAppIconIndex();
  registration.application_description = Message(kShortAppDescriptionMessage);
  registration.publisher_name = Message(kPublisherNameMessage);
  registration.delegate_execute_clsid = GetDelegateExecuteClsid();
  return registration;
}

// The delegate-execute verbs of earlier releases under the app id's ".exe" key; every one is
// a key deletion, so applying them removes that "shell" key with all below it.
void AddLegacyDelegateExecuteEntries(const base::FilePath& browser_exe,
                                     const ProgIdRegistration& registration,
                                     RegistryEntryList* entries) {
  // For app id "A" this gives "Software\Classes\A\.exe\shell". Each entry added below carries
  // kRemoveKey.
  const std::wstring shell_key =
      std::wstring(kBrowserRegClasses) + L"\\" + registration.app_id + L"\\.exe\\shell";
  // The shell key's default value names "open" as its default verb.
  AddString(entries, shell_key, L"", L"open", RegistryEntry::kRemoveKey);
  for (const wchar_t* verb : {L"open", L"opennewwindow"}) {
    const std::wstring verb_key = shell_key + L"\\" + verb;
    // Only "opennewwindow" gets a display name, the localized new-window string. "open" keeps no
    // default value.
    if (std::wstring_view(verb) == L"opennewwindow") {
      AddString(entries, verb_key, L"", Message(kNewWindowMessage), RegistryEntry::kRemoveKey);
    }
    AddString(entries, verb_key, L"CommandId", L"Browser.Launch", RegistryEntry::kRemoveKey);
    // The "--" sits before %* so every argument the shell passes comes after the end of switches.
    AddString(entries, verb_key + L"\\command", L"", Quoted(browser_exe) + L" -- %*",
              RegistryEntry::kRemoveKey);
    AddString(entries, verb_key + L"\\command", L"DelegateExecute",
              registration.delegate_execute_clsid, RegistryEntry::kRemoveKey);
  }
}

}  // namespace

// Always writes the ProgID description, DefaultIcon and open command. Each Application value is
// written only when its field is non-empty, so a registration with only prog_id, description, icon
// and command yields just those entries. Keys are relative to Software\Classes.
void ShellUtil::AddProgIdEntries(const ProgIdRegistration& registration,
                                 RegistryEntryList* entries) {
  const std::wstring key = std::wstring(kBrowserRegClasses) + L"\\" + registration.prog_id;
  AddString(entries, key, L"", registration.description);
  AddString(entries, key + kRegDefaultIcon, L"",
            FormatIconLocation(base::FilePath(registration.icon_path), registration.icon_index));
  AddString(entries, key + kRegShellOpen, L"", registration.command_line);
  if (!registration.delegate_execute_clsid.empty()) {
    // Unlike the other values, the DelegateExecute value carries kRemoveValue, and it is added
    // only when a CLSID is set.
    AddString(entries, key + kRegShellOpen, L"DelegateExecute", registration.delegate_execute_clsid,
              RegistryEntry::kRemoveValue);
  }
  if (!registration.app_id.empty()) {
    AddString(entries, key, L"AppUserModelId", registration.app_id);
    AddString(entries, key + kRegApplication, L"AppUserModelId", registration.app_id);
  }
  if (!registration.application_icon_path.empty()) {
    AddString(entries, key + kRegApplication, L"ApplicationIcon",
              FormatIconLocation(base::FilePath(registration.application_icon_path),
                                 registration.application_icon_index));
  }
  if (!registration.application_name.empty()) {
    AddString(entries, key + kRegApplication, L"ApplicationName", registration.application_name);
  }
  if (!registration.application_description.empty()) {
    AddString(entries, key + kRegApplication, L"ApplicationDescription",
              registration.application_description);
  }
  if (!registration.publisher_name.empty()) {
    AddString(entries, key + kRegApplication, L"ApplicationCompany", registration.publisher_name);
  }
}

// Registers the HTML ProgID first, then the PDF ProgID, both launching the same executable. Both
// registrations take their delegate CLSID from GetDelegateExecuteClsid, so checking the HTML one
// decides whether the legacy verb keys are added.
void ShellUtil::AddProgIdRegistrationEntries(const base::FilePath& browser_exe,
                                             const std::wstring& suffix,
                                             RegistryEntryList* entries) {
  const ProgIdRegistration html = MakeRegistration(
      browser_exe, GetBrowserProgId(suffix), GetBrowserProgIdDescription(), GetHtmlFileIconIndex());
  AddProgIdEntries(html, entries);
  const ProgIdRegistration pdf = MakeRegistration(browser_exe, GetPdfProgId(suffix),
                                                  GetPdfProgIdDescription(), GetPdfFileIconIndex());
  AddProgIdEntries(pdf, entries);
  if (!html.delegate_execute_clsid.empty()) {
    AddLegacyDelegateExecuteEntries(browser_exe, html, entries);
  }
}

// Writes the client key found by GetStartMenuInternetKey(suffix), its InstallInfo commands, and a
// RegisteredApplications value that points at the client's Capabilities subkey. For example, with
// base name "B" and suffix ".x", the value "B.x" is created with data "<client key>\Capabilities".
void ShellUtil::AddStartMenuInternetEntries(const base::FilePath& browser_exe,
                                            const std::wstring& suffix,
                                            RegistryEntryList* entries) {
  const std::wstring html_prog_id = GetBrowserProgId(suffix);
  const std::wstring pdf_prog_id = GetPdfProgId(suffix);
  const std::wstring quoted_exe = Quoted(browser_exe);
  const std::wstring icon = FormatIconLocation(browser_exe, GetAppIconIndex());
  const std::wstring client_key = GetStartMenuInternetKey(suffix);
  const std::wstring app_name = GetBaseAppName() + suffix;
  const std::wstring capabilities = client_key + L"\\Capabilities";
  const std::wstring install_info = client_key + L"\\InstallInfo";

  AddString(entries, client_key, L"", ProductName());
  // The client's own open command is the quoted exe with no arguments.
  AddString(entries, client_key + kRegShellOpen, L"", quoted_exe);
  AddString(entries, client_key + kRegDefaultIcon, L"", icon);
  AddString(entries, install_info, L"ReinstallCommand", quoted_exe + L" --make-default-browser");
  AddString(entries, install_info, L"HideIconsCommand", quoted_exe + L" --hide-icons");
  AddString(entries, install_info, L"ShowIconsCommand", quoted_exe + L" --show-icons");
  // The only DWORD entry here; IconsVisible is set to 1.
  Append(entries, std::make_unique<RegistryEntry>(install_info, L"IconsVisible", DWORD{1}));
  // The same app_name is the value name here and the StartMenuInternet value under
  // Capabilities\Startmenu, which ties the two together.
  AddString(entries, kRegRegisteredApplications, app_name, capabilities);
  AddString(entries, capabilities, L"ApplicationDescription", Message(kAppDescriptionMessage));
  AddString(entries, capabilities, L"ApplicationIcon", icon);
  AddString(entries, capabilities, L"ApplicationName", ProductName());
  AddString(entries, capabilities + L"\\Startmenu", L"StartMenuInternet", app_name);
  const std::wstring file_associations = capabilities + L"\\FileAssociations";
  for (const wchar_t* extension : kPotentialFileAssociations) {
    AddString(entries, file_associations, extension, html_prog_id);
  }
  // ".pdf" is the single capability association that points at the PDF ProgID.
  AddString(entries, file_associations, L".pdf", pdf_prog_id);
  const std::wstring url_associations = capabilities + L"\\URLAssociations";
  for (const wchar_t* protocol : kPotentialProtocolAssociations) {
    AddString(entries, url_associations, protocol, html_prog_id);
  }
  // An empty scheme adds nothing. The scheme is ASCII, so a plain widening conversion is enough.
  const std::string scheme = GetBrowserUrlScheme();
  if (!scheme.empty()) {
    AddString(entries, url_associations, base::ASCIIToWide(scheme), html_prog_id);
  }
}

// For "C:\Dir\b.exe" the key is "...\App Paths\b.exe", with the full path as its default value and
// "C:\Dir" as Path.
void ShellUtil::AddAppPathsAndOpenWithEntries(const base::FilePath& browser_exe,
                                              const std::wstring& suffix,
                                              RegistryEntryList* entries) {
  const std::wstring html_prog_id = GetBrowserProgId(suffix);
  const std::wstring pdf_prog_id = GetPdfProgId(suffix);
  const std::wstring app_path_key =
      std::wstring(kRegAppPaths) + L"\\" + browser_exe.BaseName().value();
  AddString(entries, app_path_key, L"", browser_exe.value());
  AddString(entries, app_path_key, L"Path", browser_exe.DirName().value());
  for (const wchar_t* extension : kPotentialFileAssociations) {
    // For ".htm" this writes a value named after the HTML ProgID, with empty data, under
    // "Software\Classes\.htm\OpenWithProgids".
    AddString(entries,
              std::wstring(kBrowserRegClasses) + L"\\" + extension + L"\\" + kRegOpenWithProgids,
              html_prog_id, L"");
  }
  const std::wstring pdf_open_with =
      std::wstring(kBrowserRegClasses) + L"\\.pdf\\" + kRegOpenWithProgids;
  AddString(entries, pdf_open_with, pdf_prog_id, L"");
  // Under .pdf the HTML ProgID value is marked kRemoveValue, unlike the PDF ProgID value added
  // just before it.
  AddString(entries, pdf_open_with, html_prog_id, L"", RegistryEntry::kRemoveValue);
}

// Does nothing when the browser has no scheme. Otherwise it writes a "URL:<scheme>" description
// and an empty "URL Protocol" value, which the shell reads as the mark of a URL scheme key, plus
// the open command.
void ShellUtil::AddBrowserUrlSchemeEntries(const base::FilePath& browser_exe,
                                           RegistryEntryList* entries) {
  const std::string scheme = GetBrowserUrlScheme();
  if (scheme.empty())
    return;
  const std::wstring wide_scheme = base::ASCIIToWide(scheme);
  const std::wstring key = std::wstring(kBrowserRegClasses) + L"\\" + wide_scheme;
  AddString(entries, key, L"", L"URL:" + wide_scheme);
  AddString(entries, key, L"URL Protocol", L"");
  AddString(entries, key + kRegShellOpen, L"", ShellOpenCommand(browser_exe));
}

// Refuses empty or relative paths, and any path that holds a control character or a double quote.
// Quoted and the registry commands wrap the path in quotes without escaping, so a quote inside it
// would split the command.
bool ShellUtil::IsUsableExecutablePath(const base::FilePath& browser_exe) {
  const std::wstring& path = browser_exe.value();
  if (path.empty() || !browser_exe.IsAbsolute())
    return false;
  for (wchar_t c : path) {
    if (c < 0x20 || c == L'"')
      return false;
  }
  return true;
}

bool ShellUtil::RegisterBreltoBrowserImpl(const base::FilePath& browser_exe,
                                          const std::wstring& suffix, bool best_effort) {
  if (!IsUsableExecutablePath(browser_exe))
    return false;
  // The suffix is chosen in this order: the argument, then the current process's suffix switch,
  // then ChooseRegistrationSuffix.
  std::wstring registration_suffix = suffix;
  if (registration_suffix.empty()) {
    const base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
    if (command_line && command_line->HasSwitch(switches::kRegisterBreltoBrowserSuffix)) {
      registration_suffix =
          command_line->GetSwitchValueNative(switches::kRegisterBreltoBrowserSuffix);
    } else {
      registration_suffix = ChooseRegistrationSuffix(browser_exe);
    }
  }
  // The suffix becomes part of key paths and value names: one that could name another key
  // is refused.
  if (!IsValidRegistrationSuffix(registration_suffix))
    return false;

  const bool per_user = !IsSystemInstall();
  const HKEY root = per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  const std::wstring app_id = GetAppUserModelId(per_user);
  // This legacy "run" verb key is deleted on every call, before the in-place check, so it goes
  // away even when nothing else needs writing.
  DeleteRegistryKey(root, std::wstring(kBrowserRegClasses) + L"\\" + app_id + L"\\.exe\\shell\\run",
                    0);

  // The full list is built here only to test whether the registration already exists. In that case
  // nothing is written and no notification is sent.
  RegistryEntryList entries;
  AddProgIdRegistrationEntries(browser_exe, registration_suffix, &entries);
  AddStartMenuInternetEntries(browser_exe, registration_suffix, &entries);
  AddAppPathsAndOpenWithEntries(browser_exe, registration_suffix, &entries);
  AddBrowserUrlSchemeEntries(browser_exe, &entries);
  // A per-user install accepts entries found in either hive. A system install counts only
  // HKEY_LOCAL_MACHINE.
  const uint32_t look_for =
      per_user ? (RegistryEntry::kLookInCurrentUser | RegistryEntry::kLookInLocalMachine)
               : RegistryEntry::kLookInLocalMachine;
  if (AreEntriesInPlace(entries, look_for))
    return true;

  ShellRegistrationApi* api = &GetShellRegistrationApi();
  if (!per_user && !base::GetAdministratorApi().IsUserAnAdmin()) {
    // Only an administrator can write the machine's registration: the caller must know that
    // nothing was registered.
    LOG(ERROR) << "System-level browser registration needs an administrator.";
    return false;
  }

  // The same entries are rebuilt as two batches. ProgIDs with App Paths and Open-with come first,
  // and the client key with the scheme comes second. The second batch is written only after the
  // first succeeds, so the capabilities that name the ProgIDs are not written without them.
  RegistryEntryList progid_and_app_paths;
  AddProgIdRegistrationEntries(browser_exe, registration_suffix, &progid_and_app_paths);
  AddAppPathsAndOpenWithEntries(browser_exe, registration_suffix, &progid_and_app_paths);
  RegistryEntryList client_and_scheme;
  AddStartMenuInternetEntries(browser_exe, registration_suffix, &client_and_scheme);
  AddBrowserUrlSchemeEntries(browser_exe, &client_and_scheme);

  bool result = AddRegistryEntries(root, progid_and_app_paths, best_effort);
  if (result)
    result = AddRegistryEntries(root, client_and_scheme, best_effort);
  // The shell is told about the change after the writes are attempted, whether they succeeded or
  // failed.
  api->NotifyAssociationsChanged();
  return result;
}

bool ShellUtil::RegisterBreltoBrowser(const base::FilePath& browser_exe,
                                      const std::wstring& suffix) {
  // Strict mode: best_effort=false is passed on to AddRegistryEntries.
  return RegisterBreltoBrowserImpl(browser_exe, suffix, /*best_effort=*/false);
}

bool ShellUtil::RegisterBreltoBrowserBestEffort(const base::FilePath& browser_exe) {
  // The empty suffix makes the Impl take the suffix from the switch or from
  // ChooseRegistrationSuffix.
  return RegisterBreltoBrowserImpl(browser_exe, std::wstring(), /*best_effort=*/true);
}

}  // namespace installer
