// InstallerCrashReporterClient: the setup program's answers to the crash reporter client's
// questions: product "Vorelund" with the executable's version resource and the install
// details' channel, "BRELTO_HEADLESS" for unattended runs, the path service's crash-dump
// directory (key 1003), and the usage-sample and metrics-policy registry values.
//
//   snagwell::SetCrashReporterClient(new snagwell::InstallerCrashReporterClient());
//
// Created once by the setup driver's crash-reporting set-up; main thread.

#ifndef CRASH_CLIENT_INSTALLER_CRASH_REPORTER_CLIENT_H_
#define CRASH_CLIENT_INSTALLER_CRASH_REPORTER_CLIENT_H_

#include "crash/client/crash_reporter_client.h"

namespace snagwell {

class InstallerCrashReporterClient : public CrashReporterClientBase {
 public:
  InstallerCrashReporterClient() = default;
  ~InstallerCrashReporterClient() override = default;

  // "Vorelund"; the version resource's "ProductVersion" and "SpecialBuild" (version
  // "0.0.0.0-devel" and the special build untouched without one); "extended" or the install
  // details' channel name.
  void GetProductNameAndVersion(const base::FilePath& exe_path, std::wstring* product_name,
                                std::wstring* version, std::wstring* special_build,
                                std::wstring* channel_name) override;
  // Always true: setup is never the process kind that is excluded.
  bool ShouldReportForThisProcessKind() override;
  // The path service's crash-dump directory.
  bool GetDumpDirectory(base::FilePath* directory) override;
  // True when "BRELTO_HEADLESS" has a non-empty value.
  bool IsRunningUnattended() override;
  // HKCU (32-bit view) <product key> "UsageStatsInSample": false only for a readable value
  // other than 1.
  bool IsUsageStatsInSample() override;
  // "MetricsReportingEnabled" under HKLM, else HKCU, "SOFTWARE\Policies\Tamsolin".
  bool GetMetricsReportingPolicy(bool* enabled) override;
  bool IsInstallerProcess() override;
};

}  // namespace snagwell

#endif  // CRASH_CLIENT_INSTALLER_CRASH_REPORTER_CLIENT_H_
