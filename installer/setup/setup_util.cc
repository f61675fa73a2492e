/*
 * Provides the setup driver's standalone helpers. They find the newest version folder, lower the
 * process priority, screen retired switches and the processor, prune stale metrics temporary
 * files, build the paths of versioned helpers, scope a token privilege, and edit the registry. The
 * functions keep no shared mutable state. The registry helpers that read the install mode (the
 * event-log path, the legacy keys and the downgrade record) need install details set first.
 * RegisterEventLogProvider runs its own WorkItemList and rolls it back on failure.
 * AddUpdateDowngradeVersionItem only appends to the caller's list, which changes nothing until
 * that list is run. DeleteRegistryKeyPartial works directly on the registry in repeated
 * enumeration passes.
 */
#include "installer/setup/setup_util.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/util/file_removal.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/install_util.h"
#include "installer/util/installed_files.h"
#include "installer/util/registry_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// Switches of features that were removed; a run that carries one ends with status 53.
constexpr const char* kUnsupportedSwitches[] = {
    "standby-mode",
    "standby-mode-opt-in",
    "standby-mode-temp-opt-out",
    "standby-mode-end-temp-opt-out",
    "quick-enable-bx",
    "brelto-embed",
    "migrate-brelto-embed",
    "app-shell",
    "app-starter",
};

// Exclusive upper bound of the unpack-status histogram, so statuses 0 through 14 each get their
// own bucket.
constexpr int32_t kUnPackStatusExclusiveMax = 15;

base::FilePath VersionedHelperPath(const base::FilePath& install_dir, const base::Version& version,
                                   const wchar_t* file_name) {
  return install_dir.Append(base::ASCIIToWide(version.GetString())).Append(file_name);
}

// The trailing backslash lets the product name and mode suffix be appended directly.
constexpr wchar_t kEventLogProvidersRegPath[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Any code unit above 0x7F makes the text non-ASCII. DeleteRegistryKeyPartial uses this to keep
// such subkey names out of the case-insensitive preserve match.
bool IsAsciiText(std::wstring_view text) {
  for (wchar_t c : text) {
    if (c > 0x7F)
      return false;
  }
  return true;
}

// Folds only A to Z and leaves every other code unit as is, so matching stays ASCII
// case-insensitive whatever the locale.
std::wstring ToLowerAsciiText(std::wstring_view text) {
  std::wstring lower(text);
  for (wchar_t& c : lower) {
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return lower;
}

}  // namespace

std::unique_ptr<base::Version> FindVersionFolder(const base::FilePath& root_path) {
  VLOG(1) << "Looking for Brelto version folder under " << root_path;
  base::FileEnumerator version_enum(root_path, false, base::FileEnumerator::DIRECTORIES);
  base::Version best("0.0.0.0");
  bool found = false;
  for (base::FilePath path = version_enum.Next(); !path.empty(); path = version_enum.Next()) {
    base::FilePath name = path.BaseName();
    VLOG(1) << "directory found: " << name;
    base::Version version(name.MaybeAsASCII());
    if (version.IsValid() && version > best) {
      best = std::move(version);
      found = true;
    }
  }
  return found ? std::make_unique<base::Version>(std::move(best)) : nullptr;
}

// GetPriorityClass returns 0 on failure, which is logged and reported as false. Only the idle and
// below-normal classes qualify. Background mode lowers the current thread's scheduling, I/O and
// memory priority.
bool EnterBackgroundModeIfLowPriority() {
  DWORD priority_class = ::GetPriorityClass(::GetCurrentProcess());
  if (priority_class == 0) {
    PLOG(WARNING) << "Failed to get the process's priority class.";
    return false;
  }
  if (priority_class != IDLE_PRIORITY_CLASS && priority_class != BELOW_NORMAL_PRIORITY_CLASS)
    return false;
  if (!::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) {
    PLOG(WARNING) << "Failed to enter background mode.";
    return false;
  }
  return true;
}

// Linear scan of the retired switches; the first match returns, so their order does not matter.
bool ContainsUnsupportedSwitch(const base::CommandLine& command_line) {
  for (const char* name : kUnsupportedSwitches) {
    if (command_line.HasSwitch(name))
      return true;
  }
  return false;
}

bool IsCpuSupported() {
  return base::CpuInfo().has_sse3();
}

bool IsCpuSupported(const base::CpuidSource& source) {
  return base::CpuInfo(source).has_sse3();
}

// GetBool's result gates the value, so an absent preference counts as not allowed.
bool IsDowngradeAllowed(const InitialPreferences& prefs) {
  bool allow_downgrade = false;
  return prefs.GetBool("allow_downgrade", &allow_downgrade) && allow_downgrade;
}

namespace {

// "<8>-<4>-4<3>-<4>-<12>.tmp" in lower-case hexadecimal: the temporary name the file writer
// gives the histogram file before renaming it.
bool IsWriterTemporaryFileName(std::wstring_view name) {
  // The length check comes first: 36 characters of uuid text plus ".tmp" make 40, so substr(36)
  // stays in range. Upper-case hex digits fail the loop below.
  constexpr std::wstring_view kExtension = L".tmp";
  if (name.size() != 36 + kExtension.size() || name.substr(36) != kExtension)
    return false;
  for (size_t i = 0; i < 36; ++i) {
    const wchar_t c = name[i];
    // Positions 8, 13, 18 and 23 must be dashes; every other position must be a lower-case hex
    // digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')))
      return false;
  }
  // Index 14 is the first digit of the third group and must be 4. For example,
  // "0f3a9c1e-2b4d-4e6f-8a1b-2c3d4e5f6a7b.tmp" passes.
  return name[14] == L'4';
}

}  // namespace

// The *.tmp pattern only narrows the enumeration; IsWriterTemporaryFileName still checks each name
// in full.
int DeleteStaleMetricsTemporaryFiles(const base::FilePath& metrics_dir, base::Time now) {
  constexpr base::TimeDelta kStaleAge = base::TimeDelta::FromMinutes(10);
  // The folder of setup's own metrics: only files of its writer's naming go from it.
  const std::optional<OwnedPath> owned_dir = ProveProductDataFolder(metrics_dir);
  // Returns 0 without touching anything when the folder cannot be proven.
  if (!owned_dir)
    return 0;
  int deleted = 0;
  base::FileEnumerator files(metrics_dir, /*recursive=*/false, base::FileEnumerator::FILES,
                             L"*.tmp");
  for (base::FilePath file = files.Next(); !file.empty(); file = files.Next()) {
    // A file modified less than 10 minutes before now is skipped. With now at 12:00, a file last
    // written at 11:52 stays and one from 11:49 goes.
    if (!IsWriterTemporaryFileName(file.BaseName().value()) ||
        now - files.GetInfo().GetLastModifiedTime() < kStaleAge) {
      continue;
    }
    // Each file must be proven to lie inside the owned folder before RemoveEntry. A file that
    // fails either step is neither counted nor logged.
    const std::optional<OwnedPath> owned = ProveEntryOf(*owned_dir, file);
    if (owned && RemoveEntry(*owned)) {
      LOG(WARNING) << "Removed " << file << ", left by an interrupted metrics write.";
      ++deleted;
    }
  }
  return deleted;
}

// An unknown archive_kind leaves kind_name empty, so the histogram name ends with the underscore.
// For example, kind 1 with status 3 adds one sample at 3 to
// "Setup.Install.LzmaUnPackStatus_CompressedBreltoArchive".
void RecordUnPackMetrics(int32_t unpack_status, int32_t archive_kind) {
  std::string_view kind_name;
  switch (archive_kind) {
    case kCompressedBreltoArchive:
      kind_name = "CompressedBreltoArchive";
      break;
    case kUncompressedBreltoArchive:
      kind_name = "UncompressedBreltoArchive";
      break;
    default:
      break;
  }
  std::string name = "Setup.Install.LzmaUnPackStatus_";
  name.append(kind_name);
  base::RecordHistogramExactLinear(name, unpack_status, kUnPackStatusExclusiveMax);
}

base::FilePath GetNotificationHelperPath(const base::FilePath& install_dir,
                                         const base::Version& version) {
  return VersionedHelperPath(install_dir, version, L"notification_helper.exe");
}

base::FilePath GetWerHelperPath(const base::FilePath& install_dir, const base::Version& version) {
  return VersionedHelperPath(install_dir, version, L"brelto_wer.dll");
}

std::wstring GetWerHelperRegistryPath() {
  return L"Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules";
}

base::FilePath GetElevationServicePath(const base::FilePath& install_dir,
                                       const base::Version& version) {
  return VersionedHelperPath(install_dir, version, L"elevation_service.exe");
}

base::FilePath GetTracingServicePath(const base::FilePath& install_dir,
                                     const base::Version& version) {
  return VersionedHelperPath(install_dir, version, L"elevated_tracing_service.exe");
}

// Every early return leaves is_enabled_ false, so the destructor does nothing. The token handle is
// closed when the lookup or the adjustment fails.
ScopedTokenPrivilege::ScopedTokenPrivilege(const wchar_t* privilege_name) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return;
  token_.Reset(token);

  LUID luid;
  if (!::LookupPrivilegeValueW(nullptr, privilege_name, &luid)) {
    token_.Close();
    return;
  }
  // One entry is enabled. previous_privileges_ is sized for exactly one entry, which is where the
  // system writes this privilege's prior state.
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  DWORD previous_size = 0;
  // The call's success is taken as is: a token without the privilege also succeeds (with
  // ERROR_NOT_ALL_ASSIGNED), and the previous state it returns then restores nothing.
  if (!::AdjustTokenPrivileges(token_.Get(), FALSE, &privileges, sizeof(previous_privileges_),
                               &previous_privileges_, &previous_size)) {
    token_.Close();
    return;
  }
  is_enabled_ = true;
}

// Restores only after a successful adjustment whose previous state holds an entry. The result of
// the restore call is ignored, and token_ closes the handle after this body runs.
ScopedTokenPrivilege::~ScopedTokenPrivilege() {
  if (is_enabled_ && previous_privileges_.PrivilegeCount > 0) {
    ::AdjustTokenPrivileges(token_.Get(), FALSE, &previous_privileges_, 0, nullptr, nullptr);
  }
}

// Preserve names are lowered once into a set, so each lookup compares a lowered subkey name.
void DeleteRegistryKeyPartial(HKEY root, const std::wstring& path,
                              const std::vector<std::wstring>& keys_to_preserve) {
  std::set<std::wstring> preserve;
  for (const std::wstring& name : keys_to_preserve)
    preserve.insert(ToLowerAsciiText(name));

  base::RegistryKey key;
  // Asks only for the enumerate, set-value and query rights that the passes below use.
  // ERROR_FILE_NOT_FOUND returns silently; any other failure is logged.
  LONG result =
      key.Open(root, path.c_str(), KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE | KEY_QUERY_VALUE);
  if (result != ERROR_SUCCESS) {
    if (result != ERROR_FILE_NOT_FOUND) {
      LOG(ERROR) << "Failed to open " << base::WideToUTF8(path) << "; result = " << result;
    }
    return;
  }

  // Deleting a subkey may reorder the rest, so passes repeat until one deletes nothing.
  std::wstring name_buffer(256, L'\0');
  // Holds names that were preserved or failed to delete, so later passes step past them without
  // retrying or logging again.
  std::set<std::wstring> to_skip;
  // A successful deletion keeps index unchanged, because the next subkey can take its slot; only
  // skipped names advance it. Trace with subkeys A (preserved), B and C: A is skipped (index 1), B
  // and C are both deleted at index 1, and the end of the list restarts at 0. A is skipped again,
  // the next end comes with no deletion, and the loop exits.
  DWORD index = 0;
  bool deleted_in_pass = false;
  while (true) {
    DWORD name_length = static_cast<DWORD>(name_buffer.size());
    result = ::RegEnumKeyExW(key.Handle(), index, name_buffer.data(), &name_length, nullptr,
                             nullptr, nullptr, nullptr);
    // Doubles the buffer and retries the same index.
    if (result == ERROR_MORE_DATA) {
      name_buffer.resize(name_buffer.size() * 2);
      continue;
    }
    // At the end of the list another pass runs only if this one deleted something; a pass without
    // deletions shows that only skipped names remain.
    if (result == ERROR_NO_MORE_ITEMS) {
      index = 0;
      if (!deleted_in_pass)
        break;
      deleted_in_pass = false;
      continue;
    }
    // Any other enumeration error ends the subkey pass, and to_skip then decides what happens
    // next.
    if (result != ERROR_SUCCESS)
      break;
    std::wstring name(name_buffer.data(), name_length);
    if (to_skip.count(name)) {
      ++index;
      continue;
    }
    // A name containing a non-ASCII character is never preserved, whatever the list holds.
    if (IsAsciiText(name) && preserve.count(ToLowerAsciiText(name))) {
      to_skip.insert(name);
      ++index;
      continue;
    }
    // The recursive delete removes the subkey together with its whole subtree.
    result = key.DeleteKey(name.c_str(), /*recursive=*/true);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to delete subkey " << base::WideToUTF8(name) << " under path "
                 << base::WideToUTF8(path);
      // A failed subkey is logged once and then skipped, and that alone keeps the parent key.
      to_skip.insert(name);
      ++index;
    } else {
      deleted_in_pass = true;
    }
  }

  // When nothing was kept and nothing failed, the now empty key is deleted through its own handle.
  if (to_skip.empty()) {
    result = key.DeleteKey(L"", /*recursive=*/true);
    if (result != ERROR_SUCCESS) {
      ::SetLastError(static_cast<DWORD>(result));
      PLOG(ERROR) << "Failed to delete key " << base::WideToUTF8(path);
    }
    return;
  }

  // Something stays; the key keeps no values of its own.
  constexpr size_t kMaxValueNameLength = 32767;
  // The value pass reuses the same buffer and pass logic; to_skip now holds only the values that
  // failed to delete.
  to_skip.clear();
  index = 0;
  deleted_in_pass = false;
  while (true) {
    // The length passed never exceeds kMaxValueNameLength, the largest name size this loop will
    // allocate.
    DWORD name_length = static_cast<DWORD>(std::min(name_buffer.size(), kMaxValueNameLength));
    result = ::RegEnumValueW(key.Handle(), index, name_buffer.data(), &name_length, nullptr,
                             nullptr, nullptr, nullptr);
    if (result == ERROR_MORE_DATA) {
      // When the buffer is already at its cap and still too short, the value pass gives up.
      if (name_length > kMaxValueNameLength - 1)
        break;
      name_buffer.resize(std::min(name_buffer.size() * 2, kMaxValueNameLength));
      continue;
    }
    if (result == ERROR_NO_MORE_ITEMS) {
      index = 0;
      if (!deleted_in_pass)
        break;
      deleted_in_pass = false;
      continue;
    }
    if (result != ERROR_SUCCESS)
      break;
    std::wstring name(name_buffer.data(), name_length);
    if (to_skip.count(name)) {
      ++index;
      continue;
    }
    // On success the index is kept, because the remaining values can shift down as subkeys do.
    result = key.DeleteValue(name.c_str());
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to delete value " << base::WideToUTF8(name) << " in key "
                 << base::WideToUTF8(path);
      to_skip.insert(name);
      ++index;
    } else {
      deleted_in_pass = true;
    }
  }
}

// For the primary mode, whose suffix is empty, this ends at ...\Application\Vorelund, as the tests
// expect.
std::wstring GetEventLogProviderRegistryPath() {
  std::wstring path(kEventLogProvidersRegPath);
  path.append(kProductPathName);
  path.append(GetInstallDetails().mode().install_suffix);
  return path;
}

// All five values are written with overwrite on, so registering again replaces an older version's
// DLL path.
void RegisterEventLogProvider(const base::FilePath& install_dir, const base::Version& version) {
  const std::wstring reg_path = GetEventLogProviderRegistryPath();
  VLOG(1) << "Registering Brelto's event log provider at " << base::WideToUTF8(reg_path);

  const std::wstring provider_path =
      VersionedHelperPath(install_dir, version, L"eventlog_provider.dll").value();
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->set_log_message("Register event log provider");
  list->AddCreateRegKeyWorkItem(HKEY_LOCAL_MACHINE, reg_path, 0);
  list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, reg_path, 0, L"CategoryCount",
                               static_cast<DWORD>(1), true);
  list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, reg_path, 0, L"TypesSupported",
                               static_cast<DWORD>(7), true);
  for (const wchar_t* value_name :
       {L"CategoryMessageFile", L"EventMessageFile", L"ParameterMessageFile"}) {
    list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, reg_path, 0, value_name, provider_path, true);
  }
  // On failure, Rollback undoes the items that were already applied.
  if (!list->Do())
    list->Rollback();
}

void DeRegisterEventLogProvider() {
  // Uses the same mode-derived path as registration, so the install details must name the same
  // mode.
  DeleteRegistryKey(HKEY_LOCAL_MACHINE, GetEventLogProviderRegistryPath(), 0);
}

void RemoveLegacyRegistryKeys(HKEY root, InstallStatus install_status) {
  // Only a run whose status maps to exit code 0 removes anything.
  if (InstallUtil::GetInstallReturnCode(install_status) != 0)
    return;
  const InstallMode& mode = GetInstallDetails().mode();
  const std::wstring clsid = mode.legacy_command_execute_clsid;
  // An empty clsid is skipped; otherwise the path would end at "CLSID\" and the delete would take
  // the whole class subtree.
  if (!clsid.empty()) {
    const std::wstring path = L"Software\\Classes\\CLSID\\" + clsid;
    // Both registry views are cleared, so the key goes from whichever view holds it.
    DeleteRegistryKey(root, path, KEY_WOW64_32KEY);
    DeleteRegistryKey(root, path, KEY_WOW64_64KEY);
  }
  // Only the primary install mode removes the Binaries key, and only from the 32-bit view.
  if (mode.index == PRIMARY_INSTALL_INDEX)
    DeleteRegistryKey(root, L"Software\\Tamsolin Binaries", KEY_WOW64_32KEY);
}

void RemoveLegacyRegistryKeys(const InstallerState& installer_state, InstallStatus install_status) {
  RemoveLegacyRegistryKeys(installer_state.root_key(), install_status);
}

// Only appends to list; the registry is not touched until the caller runs the list.
void AddUpdateDowngradeVersionItem(HKEY root, const base::Version& current_version,
                                   const base::Version& new_version, WorkItemList* list) {
  static constexpr wchar_t kDowngradeVersion[] = L"DowngradeVersion";
  const std::optional<base::Version> recorded = ReadDowngradeVersion();
  const std::wstring client_state = GetClientStateKeyPath();
  // A downgrade from a valid install, for example from 11.0 to 10.0.
  if (current_version.IsValid() && new_version < current_version) {
    // The first downgrade records the version it left; later ones keep that record.
    if (!recorded) {
      // With no record, 11.0 is written. A later move from 10.0 to 9.0 keeps 11.0 and appends
      // nothing.
      list->AddSetRegValueWorkItem(root, client_state, KEY_WOW64_32KEY, kDowngradeVersion,
                                   base::ASCIIToWide(current_version.GetString()), true);
    }
    return;
  }
  // Deletes the record when there is no install, no readable record, or the new version reaches
  // it. With record 11.0, moving from 9.0 to 11.0 or to 12.0 deletes it. Moving from 9.0 to 10.5
  // keeps it and appends nothing.
  if (!current_version.IsValid() || !recorded || new_version >= *recorded)
    list->AddDeleteRegValueWorkItem(root, client_state, KEY_WOW64_32KEY, kDowngradeVersion);
}

}  // namespace installer
