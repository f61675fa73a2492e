/*
 * Supplies the default answers of CrashReporterClientBase, which an embedder's subclass overrides,
 * and keeps the single process-wide client pointer that SetCrashReporterClient stores and
 * GetCrashReporterClient hands back.
 */
#include "crash/client/crash_reporter_client.h"

namespace snagwell {
namespace {

// Not owned: nothing here deletes it, so the installed client has to outlive every caller of
// GetCrashReporterClient. Null until SetCrashReporterClient runs.
CrashReporterClientBase* g_client = nullptr;

}  // namespace

bool CrashReporterClientBase::ShouldIgnoreCrashRequests() {
  return false;
}

// Leaves all four output strings exactly as the caller passed them in.
void CrashReporterClientBase::GetProductNameAndVersion(const base::FilePath&, std::wstring*,
                                                       std::wstring*, std::wstring*,
                                                       std::wstring*) {}

std::wstring CrashReporterClientBase::GetReporterLogFilename() {
  return std::wstring();
}

bool CrashReporterClientBase::ShouldReportForThisProcessKind() {
  return false;
}

bool CrashReporterClientBase::GetDumpDirectory(base::FilePath*) {
  return false;
}

bool CrashReporterClientBase::GetCollectStatsConsent() {
  return false;
}

void CrashReporterClientBase::OnCrashReporterStarted() {}

bool CrashReporterClientBase::IsRunningUnattended() {
  return true;
}

bool CrashReporterClientBase::GetIsPerUserInstall() {
  return false;
}

bool CrashReporterClientBase::IsUsageStatsInSample() {
  return true;
}

bool CrashReporterClientBase::GetMetricsReportingPolicy(bool*) {
  return false;
}

std::wstring CrashReporterClientBase::GetUploadUrl() {
  return std::wstring();
}

bool CrashReporterClientBase::ShouldMonitorCrashHandlerExpensively() {
  return false;
}

bool CrashReporterClientBase::IsInstallerProcess() {
  return false;
}

void SetCrashReporterClient(CrashReporterClientBase* client) {
  // A second call replaces the pointer without deleting the earlier client.
  g_client = client;
}

CrashReporterClientBase* GetCrashReporterClient() {
  return g_client;
}

// Every argument is ignored, and callers always get false, as if no handler started.
bool StartSetupCrashHandler(bool, const std::string&, const std::string&, const base::FilePath&,
                            const std::vector<base::FilePath>&) {
  return false;
}

}  // namespace snagwell
