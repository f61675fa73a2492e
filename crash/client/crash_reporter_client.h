// File: crash/client/crash_reporter_client.h
//
// The process-wide crash reporter client: what an embedding program tells the crash
// library's start-up about itself (product name and version, unattended runs, where dumps
// go, what the user and the administrator allow). CrashReporterClientBase answers with
// defaults; an embedder derives from it and installs one with SetCrashReporterClient.
//
//   snagwell::SetCrashReporterClient(new installer::InstallerCrashReporterClient());
//
// The client is set once during start-up on the main thread and never deleted.

#ifndef CRASH_CLIENT_CRASH_REPORTER_CLIENT_H_
#define CRASH_CLIENT_CRASH_REPORTER_CLIENT_H_

#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace snagwell {

// Fifteen operations in a fixed order (the destructor first); the ones this program never
// calls answer constants.
class CrashReporterClientBase {
 public:
  CrashReporterClientBase() = default;
  CrashReporterClientBase(const CrashReporterClientBase&) = delete;
  CrashReporterClientBase& operator=(const CrashReporterClientBase&) = delete;
  virtual ~CrashReporterClientBase() = default;

  // Whether crash requests of this process are to be ignored. Default false.
  virtual bool ShouldIgnoreCrashRequests();
  // The product name, version, special build and channel to report for the executable at
  // `exe_path`. Default: nothing is set.
  virtual void GetProductNameAndVersion(const base::FilePath& exe_path, std::wstring* product_name,
                                        std::wstring* version, std::wstring* special_build,
                                        std::wstring* channel_name);
  // A log file for the reporter. Default empty.
  virtual std::wstring GetReporterLogFilename();
  // Whether this kind of process reports crashes at all. Default false.
  virtual bool ShouldReportForThisProcessKind();
  // Where dumps go; false when the embedder has no directory. Default false.
  virtual bool GetDumpDirectory(base::FilePath* directory);
  // Whether the user agreed to crash collection. Default false.
  virtual bool GetCollectStatsConsent();
  // Told when the reporter has started. Default: nothing.
  virtual void OnCrashReporterStarted();
  // Whether no user is there to be asked (an unattended run). Default true.
  virtual bool IsRunningUnattended();
  // Whether the install is a per-user one. Default false.
  virtual bool GetIsPerUserInstall();
  // Whether this installation is in the usage-statistics sample. Default true.
  virtual bool IsUsageStatsInSample();
  // The administrator's metrics-reporting policy: true and `enabled` set when one exists.
  // Default false.
  virtual bool GetMetricsReportingPolicy(bool* enabled);
  // The upload address. Default empty.
  virtual std::wstring GetUploadUrl();
  // Whether the handler is to be monitored by a second one. Default false.
  virtual bool ShouldMonitorCrashHandlerExpensively();
  // Whether the process is an installer. Default false.
  virtual bool IsInstallerProcess();
};

// Makes `client` the process's crash reporter client (never deleted).
void SetCrashReporterClient(CrashReporterClientBase* client);
// The installed client, or null.
CrashReporterClientBase* GetCrashReporterClient();

// The request to start a crash handler for the calling process. This program starts no
// handler for its setup runs: the request does nothing and answers false.
bool StartSetupCrashHandler(bool initial_client, const std::string& process_type,
                            const std::string& user_data_dir, const base::FilePath& handler_path,
                            const std::vector<base::FilePath>& attachments);

}  // namespace snagwell

#endif  // CRASH_CLIENT_CRASH_REPORTER_CLIENT_H_
