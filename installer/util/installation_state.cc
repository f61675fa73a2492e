// Product state of each install level, read from the installer's per-product key, and the
// install directories derived from it.

#include "installer/util/installation_state.h"

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/initial_preferences_constants.h"
#include "installer/util/install_details.h"
#include "installer/util/install_directories.h"
#include "installer/util/install_util.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"

namespace installer {

namespace {

constexpr wchar_t kUninstallRootPath[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr wchar_t kEnterpriseProductPrefix[] = L"EnterpriseProduct";
constexpr size_t kEnterpriseProductPrefixLength = 17;
// Where the install flow keeps setup inside a version directory.
// "{" + 36 characters of GUID text + "}".
constexpr size_t kBracedGuidLength = 38;

// A "pv"-style value: stored only when it reads as text and parses as a dotted version.
std::unique_ptr<base::Version> ReadVersion(const base::RegistryKey& key, const wchar_t* name) {
  std::wstring text;
  // Non-ASCII text is rejected before the narrowing conversion, so no character is mangled into a
  // different version string.
  if (key.ReadValue(name, &text) != ERROR_SUCCESS || !base::IsStringAsciiWide(text))
    return nullptr;
  auto version = std::make_unique<base::Version>(base::WideToASCII(text));
  if (!version->IsValid())
    return nullptr;
  return version;
}

// The first braced-GUID entry under the uninstall root in `wow64access` whose display name
// is `product_name`, without its braces; empty when none.
std::wstring FindBracedEntryWithDisplayName(REGSAM wow64access, const std::wstring& product_name) {
  // Subkeys are visited in the registry's enumeration order, and the first match wins.
  for (base::RegistryKeyIterator it(HKEY_LOCAL_MACHINE, kUninstallRootPath, wow64access);
       it.Valid(); it.Next()) {
    const std::wstring name = it.Name();
    // Only names of exactly 38 characters with surrounding braces qualify. substr(1, 36) then
    // strips the braces.
    if (name.size() != kBracedGuidLength || name.front() != L'{' || name.back() != L'}')
      continue;
    if (UninstallEntryHasDisplayName(wow64access, name, product_name))
      return name.substr(1, kBracedGuidLength - 2);
  }
  return std::wstring();
}

}  // namespace

ProductState::ProductState() = default;
ProductState::~ProductState() = default;

void ProductState::Clear() {
  version_.reset();
  old_version_.reset();
  channel_.clear();
  brand_.clear();
  oem_install_.clear();
  uninstall_command_ = base::CommandLine();
  product_guid_.clear();
  commands_.Clear();
  eula_accepted_ = 0;
  usagestats_ = 0;
  flags_ = 0;
}

bool ProductState::Initialize(bool system_level) {
  const HKEY root = system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::wstring key_path = GetClientStateKeyPath();
  // Clearing first means that a second call on the same object starts from an empty record, so a
  // level whose key has since disappeared reads as having no version and no values are kept from
  // before.
  Clear();

  base::RegistryKey key;
  // The key is opened in the 32-bit view on both levels. When it does not open, every field stays
  // as Clear left it, and Initialize returns false.
  if (key.Open(root, key_path.c_str(), KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS) {
    version_ = ReadVersion(key, L"pv");
    old_version_ = ReadVersion(key, L"opv");
    // A failed read (value missing or not text) is followed by an explicit clear, so a value of
    // the wrong type leaves the channel empty.
    if (key.ReadValue(L"channel", &channel_) != ERROR_SUCCESS)
      channel_.clear();

    base::RegistryKey commands_key;
    // "Commands" is a subkey of the product key. A missing subkey or a failed read both leave no
    // commands, so the record never holds a partly read command set.
    if (commands_key.Open(key.Handle(), L"Commands",
                          KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_WOW64_32KEY) ==
        ERROR_SUCCESS) {
      if (!commands_.ReadFromKey(commands_key, KEY_WOW64_32KEY))
        commands_.Clear();
    } else {
      commands_.Clear();
    }
  }

  key.Close();
  // The same key is opened again for the remaining values. If this second open fails, brand,
  // uninstall command, consent values and the MSI data stay empty even when the version was read.
  if (key.Open(root, key_path.c_str(), KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS) {
    if (key.ReadValue(L"brand", &brand_) != ERROR_SUCCESS)
      brand_.clear();

    std::wstring program;
    std::wstring arguments;
    if (key.ReadValue(L"UninstallString", &program) != ERROR_SUCCESS)
      program.clear();
    if (key.ReadValue(L"UninstallArguments", &arguments) != ERROR_SUCCESS)
      arguments.clear();
    // The program and argument values are combined into one command line. Either value may be
    // empty when its read failed.
    BuildUninstallCommand(program, arguments, &uninstall_command_);

    DWORD number = 0;
    // Each consent value sets its "has" flag only on a successful DWORD read, so a getter can tell
    // "absent" from a stored 0.
    if (key.ReadValueDW(L"usagestats", &number) == ERROR_SUCCESS) {
      usagestats_ = number;
      SetFlag(kHasUsageStats, true);
    }
    // The flag follows the read result directly. On failure, `oem_install_` may hold whatever the
    // read left, but GetOemInstall refuses to return it.
    SetFlag(kHasOemInstall, key.ReadValue(L"oeminstall", &oem_install_) == ERROR_SUCCESS);
    if (key.ReadValueDW(L"eulaaccepted", &number) == ERROR_SUCCESS) {
      eula_accepted_ = number;
      SetFlag(kHasEulaAccepted, true);
    }
    number = 0;
    // The package counts as MSI only when "msi" reads as a DWORD and is nonzero. For example, a
    // stored 0 or a text value leaves the flag off.
    SetFlag(kMsi, key.ReadValueDW(L"msi", &number) == ERROR_SUCCESS && number != 0);

    // The first value whose name starts with the prefix, compared case-insensitively, supplies the
    // product code. For example, "enterpriseproductABC" yields "ABC". Any later matches are
    // ignored.
    for (base::RegistryValueIterator it(root, key_path.c_str(), KEY_WOW64_32KEY); it.Valid();
         it.Next()) {
      const std::wstring_view name = it.Name();
      if (base::StartsWithWide(name, kEnterpriseProductPrefix,
                               base::CompareCase::kInsensitiveAscii)) {
        product_guid_ = std::wstring(name.substr(kEnterpriseProductPrefixLength));
        break;
      }
    }
  }

  if (version_) {
    // This fallback runs only when no UninstallString was recorded but a version was: the command
    // is rebuilt from the version directory as <dir>\kInstallerDir\kSetupExe with the uninstall
    // switch.
    if (uninstall_command_.GetProgram().empty()) {
      const base::FilePath version_dir = FindVersionDirectory(system_level, *version_);
      if (!version_dir.empty()) {
        base::CommandLine command(version_dir.Append(kInstallerDir).Append(kSetupExe));
        command.AppendSwitch(switches::kUninstall);
        InstallUtil::AppendChildSwitches(system_level, /*verbose_logging=*/true, &command);
        // The product's own channel, not this run's.
        command.RemoveSwitch(switches::kChannel);
        if (!channel_.empty())
          command.AppendSwitchNative(switches::kChannel, channel_);
        uninstall_command_ = std::move(command);
      }
    }
    // Only the system level is looked up in the machine's uninstall entries. The lookup also runs
    // when MSI is flagged but no code was found, and the current code is passed as the first
    // candidate.
    if (system_level && (!is_msi() || product_guid_.empty())) {
      std::wstring code =
          FindMsiProductCodeByDisplayName(InstallUtil::GetProductName(), product_guid_);
      if (!code.empty()) {
        SetFlag(kMsi, true);
        product_guid_ = std::move(code);
        // The switch is checked first so that a recorded command that already carries it does not
        // get it twice.
        if (!uninstall_command_.HasSwitch(switches::kMsi))
          uninstall_command_.AppendSwitch(switches::kMsi);
      }
    }
  }
  // The result depends only on "pv". Other fields may be filled even when this returns false.
  return version_ != nullptr;
}

bool ProductState::GetOemInstall(std::wstring* oem_install) const {
  // Absent values return false and leave the out-parameter untouched. The out-parameter may be
  // null when only presence matters.
  if (!(flags_ & kHasOemInstall))
    return false;
  if (oem_install)
    *oem_install = oem_install_;
  return true;
}

bool ProductState::GetEulaAccepted(DWORD* eula_accepted) const {
  if (!(flags_ & kHasEulaAccepted))
    return false;
  if (eula_accepted)
    *eula_accepted = eula_accepted_;
  return true;
}

bool ProductState::GetUsageStats(DWORD* usagestats) const {
  if (!(flags_ & kHasUsageStats))
    return false;
  if (usagestats)
    *usagestats = usagestats_;
  return true;
}

InstallationState::InstallationState() = default;
InstallationState::~InstallationState() = default;

void InstallationState::Initialize() {
  // Each level is read on its own, so a failure at one level does not affect the other.
  user_level_.Initialize(false);
  system_level_.Initialize(true);
}

const ProductState* InstallationState::GetProductState(bool system_level) const {
  const ProductState& state = system_level ? system_level_ : user_level_;
  // A level whose key exists but holds no valid "pv" is reported as not installed.
  return state.version() ? &state : nullptr;
}

bool UninstallEntryHasDisplayName(REGSAM wow64access, const std::wstring& entry_name,
                                  const std::wstring& product_name) {
  // The entry name may come from a registry value name; it must name one key directly under
  // the uninstall root, never a deeper one.
  if (entry_name.empty() || entry_name.find(L'\\') != std::wstring::npos)
    return false;
  base::RegistryKey key;
  // The root path already ends in a backslash, so appending the checked name addresses exactly one
  // child key.
  if (key.Open(HKEY_LOCAL_MACHINE, (kUninstallRootPath + entry_name).c_str(),
               KEY_QUERY_VALUE | wow64access) != ERROR_SUCCESS) {
    return false;
  }
  std::wstring display_name;
  return key.ReadValue(L"DisplayName", &display_name) == ERROR_SUCCESS &&
         display_name == product_name;
}

std::wstring FindMsiProductCodeByDisplayName(const std::wstring& product_name,
                                             const std::wstring& candidate) {
  if (!candidate.empty()) {
    // The candidate is stored without braces, but uninstall entries are named with them.
    const std::wstring entry = L"{" + candidate + L"}";
    // The default view (0) is tried before the 32-bit view. The candidate is returned only when
    // its own entry carries the display name.
    if (UninstallEntryHasDisplayName(0, entry, product_name) ||
        UninstallEntryHasDisplayName(KEY_WOW64_32KEY, entry, product_name)) {
      return candidate;
    }
  }
  // With no usable candidate, every braced-GUID entry is scanned, in the same view order.
  std::wstring code = FindBracedEntryWithDisplayName(0, product_name);
  if (code.empty())
    code = FindBracedEntryWithDisplayName(KEY_WOW64_32KEY, product_name);
  return code;
}

namespace {

// The "Application" directory that the level's uninstall command names, with the name of
// the version folder it names in `version_dir_name` (when not null); empty when none.
base::FilePath ReadRecordedBrowserDir(bool system_level, std::wstring* version_dir_name) {
  ProductState state;
  if (!state.Initialize(system_level))
    return base::FilePath();
  const base::FilePath program = state.uninstall_command().GetProgram();
  // Only an absolute path without ".." components is split into directory levels. A relative
  // program would give directories relative to the current folder.
  if (program.empty() || !program.IsAbsolute() || program.ReferencesParent())
    return base::FilePath();
  // Only <Application>\<version>\Installer\<setup> names an install directory; three levels
  // up from any other program could be any folder of the machine.
  const base::FilePath installer_dir = program.DirName();
  const base::FilePath version_dir = installer_dir.DirName();
  if (installer_dir == version_dir || program.BaseName().value().empty() ||
      !base::FilePath::CompareEqualIgnoreCase(installer_dir.BaseName().value(), kInstallerDir) ||
      !base::IsStringAsciiWide(version_dir.BaseName().value()) ||
      !base::Version(base::WideToASCII(version_dir.BaseName().value())).IsValid()) {
    return base::FilePath();
  }
  const base::FilePath dir = version_dir.DirName();
  // The directory must not be a drive root and must exist. For example, C:\1.2\Installer\setup.exe
  // would give C:\, which is rejected.
  if (dir == version_dir || dir == dir.DirName() || !base::DirectoryExists(dir))
    return base::FilePath();
  if (version_dir_name)
    *version_dir_name = version_dir.BaseName().value();
  return dir;
}

}  // namespace

base::FilePath GetRecordedBrowserDir(bool system_level) {
  return ReadRecordedBrowserDir(system_level, nullptr);
}

base::FilePath GetInstalledBrowserDir(bool system_level) {
  std::wstring version_dir_name;
  const base::FilePath dir = ReadRecordedBrowserDir(system_level, &version_dir_name);
  // The version folder name taken from the record is passed along, so the install check looks
  // inside the recorded version.
  return HoldsBrowserInstall(dir, version_dir_name) ? dir : base::FilePath();
}

base::FilePath GetInstallDirectoryForLevel(bool system_level, const InitialPreferences& prefs) {
  std::wstring version_dir_name;
  const base::FilePath recorded = ReadRecordedBrowserDir(system_level, &version_dir_name);
  // A stale record is not an error: it is logged, and the choice falls through to the preference
  // and then to the default.
  if (!recorded.empty()) {
    if (HoldsBrowserInstall(recorded, version_dir_name))
      return recorded;
    LOG(WARNING) << "The install directory " << recorded << " recorded for Brelto holds no "
                 << "install of it; the record is stale and the run goes on as for a new install.";
  }

  base::FilePath preferred;
  // The preference only selects between the two known program-files directories, compared
  // case-insensitively in that order. A path naming any other folder is ignored.
  if (system_level && prefs.GetPath(initial_preferences::kProgramFilesDir, &preferred)) {
    for (int key : {base::PROGRAM_FILES_DIR, base::PROGRAM_FILES_X86_DIR}) {
      const base::FilePath candidate = GetExistingDirectoryForKey(key);
      if (!candidate.empty() &&
          base::FilePath::CompareEqualIgnoreCase(candidate.value(), preferred.value())) {
        // The known directory is returned rather than the preference text, so the result uses the
        // system's own spelling of the path.
        return candidate.Append(GetInstallSubDirectory()).Append(kInstallBinaryDir);
      }
    }
  }
  return GetDefaultInstallDirectory(system_level);
}

}  // namespace installer
