// Log messages that end in a native status code's text, for failures of ntdll calls.
//
//   NTSTATUS status = NtSuspendProcess(process);
//   if (!NT_SUCCESS(status)) NTSTATUS_LOG(ERROR, status) << "NtSuspendProcess";
//   // "...NtSuspendProcess: <text from ntdll's message table> (0xc0000008)"

#ifndef CRASH_UTIL_WIN_NTSTATUS_LOGGING_H_
#define CRASH_UTIL_WIN_NTSTATUS_LOGGING_H_

#include <windows.h>
#include <stdint.h>
#include <winternl.h>

#include <string>

#include "base/logging.h"

namespace snagwell {

// The text of `status` from ntdll.dll's message table, one trailing space removed, or
// "<failed to retrieve error message (0x<error>)>". The thread's last error is kept.
std::string NtstatusToString(NTSTATUS status);

// A log message that, when emitted, appends ": ", the status's text and " (0x%08lx)".
class NtstatusLogMessage : public base::LogMessage {
 public:
  NtstatusLogMessage(const char* file, int32_t line, base::LogSeverity severity, NTSTATUS status);
  ~NtstatusLogMessage() override;

 private:
  NTSTATUS status_;
};

}  // namespace snagwell

#define NTSTATUS_LOG(severity, status)                                                         \
  LAZY_STREAM(                                                                                 \
      ::snagwell::NtstatusLogMessage(__FILE__, __LINE__, ::base::LOGGING_##severity, (status)) \
          .stream(),                                                                           \
      LOG_IS_ON(severity))

#endif  // CRASH_UTIL_WIN_NTSTATUS_LOGGING_H_
