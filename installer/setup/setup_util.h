// Helpers of the setup driver: finding the version directory of an unpacked archive,
// deleting a file after setup has exited, lowering the priority of background runs,
// refusing retired switches, checking the processor, reading the downgrade permission,
// recording the unpack status, removing stale temporary metrics files, the paths of the helper
// binaries installed beside the browser, a privilege scope for the process token, and the registry
// helpers (partial key deletion, the event-log provider, retired keys, the downgrade record).
//
// Thread-safety: main thread only; nothing here locks registry or file state that other
// processes share.

#ifndef INSTALLER_SETUP_SETUP_UTIL_H_
#define INSTALLER_SETUP_SETUP_UTIL_H_

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/cpu.h"
#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/owned_handle.h"
#include "installer/util/install_status.h"

namespace installer {

class InitialPreferences;
class InstallerState;
class WorkItemList;

// The archive kinds whose unpack status is recorded.
enum ArchiveKind : int32_t {
  kCompressedBreltoArchive = 1,
  kUncompressedBreltoArchive = 3,
};

// The highest dotted version named by an immediate subdirectory of `root_path` (missing
// components count as zero; "0.0.0.0" never qualifies; files are ignored), or null.
std::unique_ptr<base::Version> FindVersionFolder(const base::FilePath& root_path);

// Puts the current thread in background mode when the process runs at idle or
// below-normal priority; true when it did.
bool EnterBackgroundModeIfLowPriority();

// True when `command_line` carries any of the retired switches setup no longer serves.
bool ContainsUnsupportedSwitch(const base::CommandLine& command_line);

// True when the processor has SSE3 (CPUID leaf 1, ECX bit 0); the second form asks `source`.
bool IsCpuSupported();
bool IsCpuSupported(const base::CpuidSource& source);

// True when the initial preference "allow_downgrade" is present and true.
bool IsDowngradeAllowed(const InitialPreferences& prefs);

// Records `unpack_status` in "Setup.Install.LzmaUnPackStatus_" + the kind's name
// ("CompressedBreltoArchive", "UncompressedBreltoArchive", empty for any other kind), an
// exact linear histogram with an exclusive maximum of 15.
void RecordUnPackMetrics(int32_t unpack_status, int32_t archive_kind);

// Deletes from `metrics_dir` (the install's "SetupMetrics") the temporary files that the
// histogram file writer of an earlier run left when it was ended between creating one
// ("<lower-case version-4 uuid>.tmp") and renaming it into place: those not written for 10
// minutes before `now`. A live writer holds its file open without delete sharing; other
// files stay. Returns how many were deleted.
int DeleteStaleMetricsTemporaryFiles(const base::FilePath& metrics_dir, base::Time now);

// install_dir \ version \ "notification_helper.exe".
base::FilePath GetNotificationHelperPath(const base::FilePath& install_dir,
                                         const base::Version& version);
// install_dir \ version \ "brelto_wer.dll".
base::FilePath GetWerHelperPath(const base::FilePath& install_dir, const base::Version& version);
// "Software\Microsoft\Windows\Windows Error Reporting\RuntimeExceptionHelperModules".
std::wstring GetWerHelperRegistryPath();
// install_dir \ version \ "elevation_service.exe".
base::FilePath GetElevationServicePath(const base::FilePath& install_dir,
                                       const base::Version& version);
// install_dir \ version \ "elevated_tracing_service.exe".
base::FilePath GetTracingServicePath(const base::FilePath& install_dir,
                                     const base::Version& version);

// Enables a named privilege on the process token for the scope's life and then restores
// the privilege's previous state.
class ScopedTokenPrivilege {
 public:
  explicit ScopedTokenPrivilege(const wchar_t* privilege_name);
  ScopedTokenPrivilege(const ScopedTokenPrivilege&) = delete;
  ScopedTokenPrivilege& operator=(const ScopedTokenPrivilege&) = delete;
  ~ScopedTokenPrivilege();

  // True when the privilege was adjusted. As the system reports it: a token that lacks the
  // privilege still counts as adjusted.
  bool is_enabled() const { return is_enabled_; }

 private:
  bool is_enabled_ = false;
  base::OwnedHandle token_;
  TOKEN_PRIVILEGES previous_privileges_ = {};
};

// Deletes `path` under `root` except the subkeys named (ASCII case-insensitively) in
// `keys_to_preserve`. When anything was kept or could not be deleted, the key stays and
// loses all of its values instead. A missing key is left alone silently.
void DeleteRegistryKeyPartial(HKEY root, const std::wstring& path,
                              const std::vector<std::wstring>& keys_to_preserve);

// The event-log provider key: "SYSTEM\CurrentControlSet\Services\EventLog\Application\"
// + "Vorelund" + the install mode's suffix.
std::wstring GetEventLogProviderRegistryPath();

// Registers install_dir \ version \ "eventlog_provider.dll" as the browser's event-log
// provider under HKEY_LOCAL_MACHINE; a failed registration is rolled back as a whole.
void RegisterEventLogProvider(const base::FilePath& install_dir, const base::Version& version);

// Deletes the event-log provider key with its subtree.
void DeRegisterEventLogProvider();

// After a run whose `install_status` maps to exit code 0, deletes the keys that older
// versions left under `root` (the run's level): the retired delegate-execute class (both
// registry views) and, for the primary install mode, "Software\Tamsolin Binaries" (32-bit
// view). Requires the install details.
void RemoveLegacyRegistryKeys(HKEY root, InstallStatus install_status);
// As above under `installer_state`'s root key.
void RemoveLegacyRegistryKeys(const InstallerState& installer_state, InstallStatus install_status);

// Appends to `list` the item that keeps "DowngradeVersion" in the client-state key under
// `root` (32-bit view) right: on a downgrade from a valid `current_version` with no record,
// set it to `current_version`; when nothing is installed, nothing is recorded, or
// `new_version` reaches the record, delete it; otherwise append nothing.
void AddUpdateDowngradeVersionItem(HKEY root, const base::Version& current_version,
                                   const base::Version& new_version, WorkItemList* list);

}  // namespace installer

#endif  // INSTALLER_SETUP_SETUP_UTIL_H_
