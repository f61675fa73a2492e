// Process-wide logging: severities, the minimum level, per-file verbose levels (switches
// "v" and "vmodule"), the line format, the destinations (log file, debugger output,
// standard error), the message-handler hook and the end of the process on FATAL.
//
// Logging needs no initialisation: until InitLogging() runs, messages at or above the
// minimum level go to "debug.log" beside the executable. Settings are plain globals meant to
// be set during start-up on the main thread; messages may be written from any thread. A
// line reads "[MMDD/HHMMSS.mmm:SEVERITY:file:line] message".
//
//   LOG(ERROR) << "Failed to open " << path;
//   PLOG(WARNING) << "CreateFileW";   // appends ": <system text> (0x<code>)"
//   VLOG(1) << "detail";             // only when the file's verbose level is >= 1

#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>

namespace base {

using LogSeverity = int32_t;
constexpr LogSeverity LOGGING_VERBOSE = -1;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;
// wingdi.h defines ERROR as 0: LOG(ERROR) still pastes to LOGGING_ERROR, and a severity
// that went through macro expansion lands here.
constexpr LogSeverity LOGGING_0 = LOGGING_ERROR;

// Bits of the destination set.
enum LoggingDestination : uint32_t {
  LogToNone = 0,
  LogToFile = 1,
  LogToDebugger = 2,
  LogToStderr = 4,
};

struct LogSettings {
  uint32_t destinations = LogToFile;
  std::wstring log_file_path;
  // 0 deletes an existing log file first; any other value appends to it.
  int32_t old_file_mode = 1;
  // An already open file handle (a Windows HANDLE), or null.
  void* log_file_handle = nullptr;
};

// Sets up logging: reads "v"/"vmodule" once, replaces the destinations and, with the file
// bit, closes the open log file and opens the configured one (or takes the given handle).
// False when no log file could be opened. Both a handle and a path, or the file bit with
// neither, end the process.
bool InitLogging(const LogSettings& settings);

// Stores the smaller of `level` and FATAL as the minimum level.
void SetMinLogLevel(int32_t level);
int32_t GetMinLogLevel();

// True when a message of `severity` is to be built: at or above the minimum level, and
// either ERROR or above, or a handler or a destination exists.
bool ShouldCreateLogMessage(LogSeverity severity);

// The verbose level that holds for the source `file`; `size` counts the terminating NUL
// (sizeof a string literal).
int32_t GetVlogLevelForFile(const char* file, size_t size);

// Sees each finished message first: (severity, file, line, index where the message starts
// after the prefix, whole text with prefix and newline). Returning true takes the message:
// no destination gets it (a FATAL message still ends the process).
using LogMessageHandlerFunction = bool (*)(int32_t severity, const char* file, int32_t line,
                                           size_t message_start, const std::string& str);
void SetLogMessageHandler(LogMessageHandlerFunction handler);
LogMessageHandlerFunction GetLogMessageHandler();

// Routes abseil's raw-logging aborts into a FATAL message. Abseil keeps the first hook only.
void InstallFatalHookForAbseil();

// The system's text for a Windows error code followed by " (0x<code>)".
std::string SystemErrorCodeToString(uint32_t code);

// The calling thread's GetLastError() value.
uint32_t GetLastSystemErrorCode();

// One log line being built. The constructor writes the prefix; the destructor delivers the
// line (and for FATAL ends the process).
class LogMessage {
 public:
  LogMessage(const char* file, int32_t line, LogSeverity severity);
  virtual ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }
  const char* file() const { return file_; }
  int32_t line() const { return line_; }
  // The text so far, with the prefix.
  std::string str() const { return stream_.str(); }
  size_t message_start() const { return message_start_; }

  // "%s:%d: %s" of the file after its last "\", the line and the text after the prefix.
  std::string FormatForCrashKey() const;

 protected:
  // Appends the newline and delivers the line to the handler and the destinations; for
  // FATAL, then ends the process.
  void Flush();

 private:
  void WritePrefix();
  [[noreturn]] void HandleFatal(const std::string& text);

  LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_ = 0;
  const char* file_;
  int32_t line_;
};

// A message that ends in ": " and the system text of a Windows error code.
class Win32ErrorLogMessage : public LogMessage {
 public:
  Win32ErrorLogMessage(const char* file, int32_t line, LogSeverity severity, uint32_t error);
  ~Win32ErrorLogMessage() override;

 protected:
  void AppendError();

 private:
  uint32_t error_;
};

// A FATAL message: its end never returns.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int32_t line);
  [[noreturn]] ~LogMessageFatal() override;
};

class Win32ErrorLogMessageFatal : public Win32ErrorLogMessage {
 public:
  Win32ErrorLogMessageFatal(const char* file, int32_t line, uint32_t error);
  [[noreturn]] ~Win32ErrorLogMessageFatal() override;
};

// Turns a stream expression into void, so that the ?: of the macros below compiles.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace base

#define LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::base::LogMessageVoidify() & (stream)

#define LOG_IS_ON(severity) ::base::ShouldCreateLogMessage(::base::LOGGING_##severity)

#define LOGGING_STREAM_INFO ::base::LogMessage(__FILE__, __LINE__, ::base::LOGGING_INFO)
#define LOGGING_STREAM_WARNING ::base::LogMessage(__FILE__, __LINE__, ::base::LOGGING_WARNING)
#define LOGGING_STREAM_ERROR ::base::LogMessage(__FILE__, __LINE__, ::base::LOGGING_ERROR)
#define LOGGING_STREAM_0 LOGGING_STREAM_ERROR
#define LOGGING_STREAM_FATAL ::base::LogMessageFatal(__FILE__, __LINE__)

#define LOG(severity) LAZY_STREAM(LOGGING_STREAM_##severity.stream(), LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  LAZY_STREAM(LOGGING_STREAM_##severity.stream(), LOG_IS_ON(severity) && (condition))

#define VLOG_IS_ON(level) ((level) <= ::base::GetVlogLevelForFile(__FILE__, sizeof(__FILE__)))
#define VLOG(level) \
  LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, -(level)).stream(), VLOG_IS_ON(level))

#define PLOGGING_STREAM_INFO(error) \
  ::base::Win32ErrorLogMessage(__FILE__, __LINE__, ::base::LOGGING_INFO, error)
#define PLOGGING_STREAM_WARNING(error) \
  ::base::Win32ErrorLogMessage(__FILE__, __LINE__, ::base::LOGGING_WARNING, error)
#define PLOGGING_STREAM_ERROR(error) \
  ::base::Win32ErrorLogMessage(__FILE__, __LINE__, ::base::LOGGING_ERROR, error)
#define PLOGGING_STREAM_0(error) PLOGGING_STREAM_ERROR(error)
#define PLOGGING_STREAM_FATAL(error) ::base::Win32ErrorLogMessageFatal(__FILE__, __LINE__, error)

// The thread's last error is read before the message is built.
#define PLOG(severity)                                                               \
  LAZY_STREAM(PLOGGING_STREAM_##severity(::base::GetLastSystemErrorCode()).stream(), \
              LOG_IS_ON(severity))

#endif  // BASE_LOGGING_H_
