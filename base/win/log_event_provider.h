// LogEventProvider: forwards the process's log messages to an Event Tracing for Windows session.
// The installer's logging start-up calls LogEventProvider::Initialize with its provider GUID;
// while a trace session enables the provider, log messages are also sent as trace events and
// the minimum log level follows the session's level. There is one provider per process; it is
// created by the first Initialize and destroyed by the at-exit manager, after which log
// messages are no longer forwarded. Log messages may come from any thread; the session state
// is written by the system's control thread and read without a lock.

#ifndef BASE_WIN_LOG_EVENT_PROVIDER_H_
#define BASE_WIN_LOG_EVENT_PROVIDER_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/win/event_trace_provider.h"

namespace base {
namespace win {

// The class GUID of the log events: {7FE69228-633E-4F06-80C1-527FEA23E3A7}.
extern const GUID kLogEventId;

// Event types of the log events.
enum LogEventType : UCHAR {
  kLogMessageEvent = 10,      // The message text only.
  kLogMessageFullEvent = 12,  // Stack, line, file and message text.
};

// Enable flags a session may set.
enum LogEnableFlags : ULONG {
  kLogEnableStackTrace = 0x1,   // Capture the logging thread's stack in full events.
  kLogEnableMessageOnly = 0x2,  // Send message-only events.
};

class LogEventProvider : public EventTraceProvider {
 public:
  LogEventProvider();
  ~LogEventProvider() override;

  // Creates the process's provider on first use, registers it under `provider_name` (a failed
  // registration is ignored: no session will then enable it) and installs LogMessage as the
  // process's log-message handler. Requires an at-exit manager.
  static void Initialize(const GUID& provider_name);

  // Destroys the process's provider, if any, and lets the next Initialize create one as if
  // none had been made (tests only; after the at-exit manager Initialize registered with is
  // gone).
  static void ResetForTesting();

  // The log-message handler: sends the message to the enabling session when its level is
  // enabled. Returns true when the message is below the minimum log level that was in force
  // before the session enabled the provider: the session has taken it, and normal logging
  // skips it.
  static bool LogMessage(int32_t severity, const char* file, int32_t line, size_t message_start,
                         const std::string& message);

  // The minimum log level saved when a session enabled the provider.
  int32_t old_log_level() const { return old_log_level_; }

 protected:
  void OnEventsEnabled() override;
  void OnEventsDisabled() override;

 private:
  bool SendMessage(int32_t severity, const char* file, int32_t line, size_t message_start,
                   const std::string& message);

  int32_t old_log_level_ = 0;
};

// The minimum log level for a trace session level: 0 and 1 give FATAL, 2 ERROR, 3 WARNING,
// 4 INFO, and 5 and above the verbose levels -1, -2, ...
int32_t LogLevelForTraceLevel(UCHAR trace_level);

// The trace level of a log message: INFO 4, WARNING 3, ERROR 2, FATAL 1, verbose -n 4 + n;
// severities above FATAL give 0.
UCHAR TraceLevelForLogSeverity(int32_t severity);

}  // namespace win
}  // namespace base

#endif  // BASE_WIN_LOG_EVENT_PROVIDER_H_
