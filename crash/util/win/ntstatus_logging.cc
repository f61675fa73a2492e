/*
 * Turns an NTSTATUS into text from ntdll's message table and supplies a log message that appends
 * that text and the code in hex when it is destroyed.
 */
#include "crash/util/win/ntstatus_logging.h"

#include <stdio.h>

#include "base/scoped_clear_last_error.h"

namespace snagwell {

std::string NtstatusToString(NTSTATUS status) {
  // FormatMessageA and GetLastError both touch the thread's last error, which the guard keeps for
  // the caller.
  base::ScopedClearLastError keep_last_error;
  char message[256];
  // With MAX_WIDTH_MASK the text comes back without line breaks, often ending in a space, which is
  // trimmed below.
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
                           FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       ::GetModuleHandleW(L"ntdll.dll"), static_cast<DWORD>(status), 0, message,
                       sizeof(message), nullptr);
  if (length == 0) {
    char failure[64];
    snprintf(failure, sizeof(failure), "<failed to retrieve error message (0x%lx)>",
             ::GetLastError());
    return failure;
  }
  std::string text(message, length);
  if (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

NtstatusLogMessage::NtstatusLogMessage(const char* file, int32_t line, base::LogSeverity severity,
                                       NTSTATUS status)
    : base::LogMessage(file, line, severity), status_(status) {}

NtstatusLogMessage::~NtstatusLogMessage() {
  char code[16];
  // " (0x" plus eight hex digits plus ")" is 13 characters, which fits the 16-byte buffer with its
  // terminator.
  snprintf(code, sizeof(code), " (0x%08lx)", static_cast<unsigned long>(status_));
  stream() << ": " << NtstatusToString(status_) << code;
}

}  // namespace snagwell
