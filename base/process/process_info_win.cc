/*
 * Reads a process's mandatory integrity level and maps it onto IntegrityLevel: the process is
 * opened only for querying, its primary token is taken, and the token's raw level is bucketed by
 * the Windows RID thresholds.
 */
#include "base/process/process_info.h"

#include <windows.h>

#include "base/logging.h"
#include "base/process/process.h"

namespace base {

IntegrityLevel GetProcessIntegrityLevel(uint32_t pid) {
  Process process = Process::OpenWithAccess(pid, PROCESS_QUERY_INFORMATION);
  if (!process.IsValid())
    return INTEGRITY_UNKNOWN;
  return IntegrityLevelFromToken(
      win::AccessToken::FromProcess(process.Handle(), /*impersonation=*/false, TOKEN_QUERY_SOURCE));
}

IntegrityLevel IntegrityLevelFromToken(const std::optional<win::AccessToken>& token) {
  if (!token) {
    PLOG(ERROR) << "AccessToken `token` is invalid";
    return INTEGRITY_UNKNOWN;
  }
  const uint32_t level = token->IntegrityLevel();
  // Each threshold is exclusive: a level equal to the medium RID is MEDIUM_INTEGRITY, and one just
  // below it is LOW_INTEGRITY.
  if (level < SECURITY_MANDATORY_LOW_RID)
    return UNTRUSTED_INTEGRITY;
  if (level < SECURITY_MANDATORY_MEDIUM_RID)
    return LOW_INTEGRITY;
  if (level < SECURITY_MANDATORY_HIGH_RID)
    return MEDIUM_INTEGRITY;
  return HIGH_INTEGRITY;
}

}  // namespace base
