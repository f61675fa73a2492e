/*
 * Answers the crash reporter client's questions for the setup program from fixed constants, the
 * executable's version resource, the process-wide install details, an environment variable, the
 * path service and the registry. Each method reads its source afresh on every call and keeps no
 * state. Missing sources fall back: no version resource gives the development version, no install
 * details give an empty channel, and an unreadable usage-sample value counts as in the sample.
 */
#include "crash/client/installer_crash_reporter_client.h"

#include <windows.h>

#include <memory>
#include <optional>

#include "base/environment.h"
#include "base/file_version_info.h"
#include "base/path_service.h"
#include "base/win/registry.h"
#include "installer/util/install_details.h"
#include "installer/util/paths/brelto_paths.h"

namespace snagwell {
namespace {

constexpr wchar_t kProductName[] = L"Vorelund";
constexpr wchar_t kDevelopmentVersion[] = L"0.0.0.0-devel";
constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Tamsolin";
constexpr wchar_t kMetricsReportingEnabled[] = L"MetricsReportingEnabled";
constexpr wchar_t kUsageStatsInSample[] = L"UsageStatsInSample";
constexpr char kHeadlessVariable[] = "BRELTO_HEADLESS";

// The kind of process whose crashes are not reported; setup is never it.
constexpr int kExcludedProcessKind = 4;
// Fixed at 0, so ShouldReportForThisProcessKind always compares 0 with 4 and answers true.
int ProcessKind() {
  return 0;
}

// Empty when no install details have been set; the extended-stable flag outranks the channel name,
// so a "stable" channel marked extended reports "extended".
std::wstring ChannelName() {
  const installer::InstallDetails* details = installer::GetInstallDetailsIfSet();
  if (!details)
    return std::wstring();
  if (details->is_extended_stable_channel())
    return L"extended";
  return details->channel();
}

}  // namespace

void InstallerCrashReporterClient::GetProductNameAndVersion(const base::FilePath& exe_path,
                                                            std::wstring* product_name,
                                                            std::wstring* version,
                                                            std::wstring* special_build,
                                                            std::wstring* channel_name) {
  *product_name = kProductName;
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfoForFile(exe_path);
  // Without a version resource, `special_build` is left as the caller passed it.
  if (info) {
    *version = info->ProductVersion();
    *special_build = info->SpecialBuild();
  } else {
    *version = kDevelopmentVersion;
  }
  *channel_name = ChannelName();
}

bool InstallerCrashReporterClient::ShouldReportForThisProcessKind() {
  return ProcessKind() != kExcludedProcessKind;
}

bool InstallerCrashReporterClient::GetDumpDirectory(base::FilePath* directory) {
  base::FilePath path;
  if (!base::PathService::Get(installer::DIR_CRASH_DUMPS, &path))
    return false;
  *directory = path;
  return true;
}

bool InstallerCrashReporterClient::IsRunningUnattended() {
  std::optional<std::string> value = base::Environment::Create()->GetVar(kHeadlessVariable);
  return value.has_value() && !value->empty();
}

bool InstallerCrashReporterClient::IsUsageStatsInSample() {
  base::RegistryKey key;
  if (key.Open(HKEY_CURRENT_USER, installer::GetRegistryPath().c_str(),
               KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS) {
    // A missing key, or a value that is absent or not a DWORD, counts as in the sample; only a
    // readable DWORD other than 1, such as 0 or 2, takes the user out.
    return true;
  }
  DWORD value = 0;
  if (key.ReadValueDW(kUsageStatsInSample, &value) != ERROR_SUCCESS)
    return true;
  return value == 1;
}

bool InstallerCrashReporterClient::GetMetricsReportingPolicy(bool* enabled) {
  // The machine-wide policy is tried first and wins when present; `enabled` is written only when a
  // DWORD is found, and any nonzero value, such as 5, means enabled.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    base::RegistryKey key;
    DWORD value = 0;
    if (key.Open(root, kPolicyKey, KEY_READ) == ERROR_SUCCESS &&
        key.ReadValueDW(kMetricsReportingEnabled, &value) == ERROR_SUCCESS) {
      *enabled = value != 0;
      return true;
    }
  }
  return false;
}

bool InstallerCrashReporterClient::IsInstallerProcess() {
  return true;
}

}  // namespace snagwell
