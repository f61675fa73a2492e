/*
 * Implements process-wide logging on Windows. A LogMessage writes a
 * "[MMDD/HHMMSS.mmm:SEVERITY:file:line] " prefix in its constructor and collects the caller's text
 * in its stream. Its destructor's Flush then passes the line to a trace event, a FATAL crash key,
 * the installed handler and finally the destinations. All state lives in globals of this file: the
 * minimum level, the destination bits, the log file handle and name, the handler and an atomically
 * published verbose-level table. The log file opens lazily on the first line that needs it, so
 * logging works before InitLogging, and a FATAL line ends the process after delivery.
 */
#include "base/logging.h"

#include <windows.h>
#include <io.h>
#include <string.h>

#include <atomic>
#include <iomanip>
#include <string_view>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/str_format.h"

#include "base/command_line.h"
#include "base/crash_key.h"
#include "base/immediate_crash.h"
#include "base/internal/vlog.h"
#include "base/scoped_clear_last_error.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {
namespace {

// Indexed by severity 0 to 3; WritePrefix reads it only within that range.
const char* const kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

// Zero logs INFO and up; a negative value also lets verbose messages through and, without a
// verbose table, sets their level.
int32_t g_min_log_level = 0;
// The file bit alone, so lines written before InitLogging go to debug.log, and ERROR and above
// also reach standard error.
uint32_t g_log_destinations = LogToFile;
HANDLE g_log_file = nullptr;
std::wstring* g_log_file_name = nullptr;
LogMessageHandlerFunction g_log_message_handler = nullptr;
// Published once by compare-exchange and read with acquire ordering, so a reader on another thread
// sees a fully built table.
std::atomic<internal::VerboseLevelTable*> g_vlog_table{nullptr};
// Set while a FATAL message fills its crash key, so a FATAL raised during that step does not enter
// the crash-key block again.
bool g_in_fatal_crash_key = false;

constexpr size_t kLogMaxPathUnits = MAX_PATH;

void CloseLogFile() {
  if (!g_log_file)
    return;
  CloseHandle(g_log_file);
  g_log_file = nullptr;
}

HANDLE OpenForAppend(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return nullptr;
  return file;
}

// Opens the log file when it is not open yet; the default name is "debug.log" beside the
// executable, and a file that cannot be opened falls back to "debug.log" in the current
// directory. False when no file could be opened.
bool InitializeLogFileHandle() {
  if (g_log_file)
    return true;
  if (!g_log_file_name) {
    wchar_t module_name[kLogMaxPathUnits];
    // A longer name is truncated and the call returns the buffer size, hence the clamp. Example:
    // "C:\\app\\x.exe" becomes "C:\\app\\debug.log".
    DWORD length = GetModuleFileNameW(nullptr, module_name, kLogMaxPathUnits);
    std::wstring name(module_name, length < kLogMaxPathUnits ? length : kLogMaxPathUnits);
    size_t last_backslash = name.rfind(L'\\');
    if (last_backslash != std::wstring::npos)
      name.resize(last_backslash + 1);
    name += L"debug.log";
    g_log_file_name = new std::wstring(std::move(name));
  }
  // Without the file bit the name is still chosen, but no file is opened and this counts as
  // success.
  if ((g_log_destinations & LogToFile) == 0)
    return true;
  g_log_file = OpenForAppend(*g_log_file_name);
  if (g_log_file)
    return true;

  wchar_t directory[kLogMaxPathUnits];
  DWORD length = GetCurrentDirectoryW(kLogMaxPathUnits, directory);
  // Zero means the call failed; a value above the buffer size is the size needed, so the directory
  // did not fit.
  if (length == 0 || length > kLogMaxPathUnits)
    return false;
  std::wstring fallback(directory, length);
  if (fallback.empty() || fallback.back() != L'\\')
    fallback += L'\\';
  fallback += L"debug.log";
  *g_log_file_name = std::move(fallback);
  g_log_file = OpenForAppend(*g_log_file_name);
  return g_log_file != nullptr;
}

void WriteToStderr(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    // _write takes an unsigned int count, so large text goes out in pieces of at most 0x40000000
    // bytes; a failed or empty write stops the loop instead of retrying.
    unsigned int chunk = left > 0x40000000 ? 0x40000000 : static_cast<unsigned int>(left);
    int written = _write(2, data, chunk);
    if (written <= 0)
      return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void InitVlogFromSwitches() {
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  if (!command_line)
    return;
  // With neither switch no table is made, and GetVlogLevelForFile derives levels from the minimum
  // level.
  if (!command_line->HasSwitch("v") && !command_line->HasSwitch("vmodule"))
    return;
  auto* table = new internal::VerboseLevelTable(command_line->GetSwitchValueASCII("v"),
                                                command_line->GetSwitchValueASCII("vmodule"),
                                                &g_min_log_level);
  internal::VerboseLevelTable* expected = nullptr;
  // Only the first table published stays; one built by a racing call is deleted.
  if (!g_vlog_table.compare_exchange_strong(expected, table))
    delete table;
}

void AbseilFatalHook(const char* file, int line, const char* /*buf_start*/, const char* prefix_end,
                     const char* buf_end) {
  // The fatal message's destructor delivers the text and ends the process, so this hook never
  // returns; the text is abseil's message after its own prefix.
  LogMessageFatal message(file, line);
  message.stream() << "NOTREACHED hit. "
                   << std::string_view(prefix_end, static_cast<size_t>(buf_end - prefix_end));
}

}  // namespace

bool InitLogging(const LogSettings& settings) {
  // Runs on every call, but only the first table built is kept.
  InitVlogFromSwitches();
  g_log_destinations = settings.destinations;
  if ((g_log_destinations & LogToFile) == 0)
    return true;

  if (g_log_file) {
    CloseLogFile();
    if (!g_log_file_name)
      g_log_destinations &= ~static_cast<uint32_t>(LogToFile);
  }

  if (settings.log_file_handle) {
    // A handle and a path together end the process, as does the file bit with neither of them.
    if (!settings.log_file_path.empty())
      ImmediateCrash();
    // The given handle is used as it is, and no name is recorded for it.
    g_log_file = settings.log_file_handle;
    return true;
  }

  if (settings.log_file_path.empty())
    ImmediateCrash();
  if (!g_log_file_name)
    g_log_file_name = new std::wstring();
  *g_log_file_name = settings.log_file_path;
  // Mode 0 removes the old file, so the open below, which creates a missing file, starts empty;
  // any other mode appends.
  if (settings.old_file_mode == 0)
    DeleteFileW(g_log_file_name->c_str());
  return InitializeLogFileHandle();
}

void SetMinLogLevel(int32_t level) {
  // Example: 7 is stored as 3, so only FATAL messages remain; negative values are kept unchanged.
  g_min_log_level = level < LOGGING_FATAL ? level : LOGGING_FATAL;
}

int32_t GetMinLogLevel() {
  return g_min_log_level;
}

bool ShouldCreateLogMessage(LogSeverity severity) {
  if (severity < g_min_log_level)
    return false;
  // ERROR and above are built whenever they meet the minimum, because Flush sends them to standard
  // error when no stderr or debugger bit is set.
  return severity >= LOGGING_ERROR || g_log_message_handler || g_log_destinations != 0;
}

int32_t GetVlogLevelForFile(const char* file, size_t size) {
  internal::VerboseLevelTable* table = g_vlog_table.load(std::memory_order_acquire);
  if (!table)
    return -g_min_log_level > -1 ? -g_min_log_level : -1;
  // `size` counts the NUL of a string literal, so one character is dropped; zero gives an empty
  // path.
  std::string_view path(file, size > 0 ? size - 1 : 0);
  return table->GetVlogLevel(path);
}

void SetLogMessageHandler(LogMessageHandlerFunction handler) {
  g_log_message_handler = handler;
}

LogMessageHandlerFunction GetLogMessageHandler() {
  return g_log_message_handler;
}

void InstallFatalHookForAbseil() {
  absl::raw_logging_internal::RegisterAbortHook(&AbseilFatalHook);
}

uint32_t GetLastSystemErrorCode() {
  return GetLastError();
}

std::string SystemErrorCodeToString(uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW allocated the buffer, so it is released with LocalFree on both paths.
  if (length && buffer) {
    std::wstring text(buffer, length);
    LocalFree(buffer);
    // Collapsing whitespace removes the line break that ends the system text. Example: code 5 ends
    // in " (0x5)".
    return WideToUTF8(CollapseWhitespaceWide(text, true)) +
           absl::StrFormat(" (0x%lX)", static_cast<unsigned long>(code));
  }
  if (buffer)
    LocalFree(buffer);
  // The first code is the failure of the lookup itself, read right after FormatMessageW.
  return absl::StrFormat("Error (0x%lX) while retrieving error. (0x%lX)",
                         static_cast<unsigned long>(GetLastError()),
                         static_cast<unsigned long>(code));
}

LogMessage::LogMessage(const char* file, int32_t line, LogSeverity severity)
    : severity_(severity), file_(file), line_(line) {
  // The prefix is written first, so message_start_ marks where the caller's text begins.
  WritePrefix();
}

LogMessage::~LogMessage() {
  Flush();
}

void LogMessage::WritePrefix() {
  // GetLocalTime and the stream must not change errno or the last error, which the caller or a
  // following PLOG may still read.
  ScopedClearLastError keep_last_error;
  const char* printed_file = file_ ? file_ : "";
  // Only names that start with '.' lose their first six characters; a shorter one such as ".ab"
  // becomes empty.
  if (printed_file[0] == '.')
    printed_file += strnlen(printed_file, 6);

  stream_ << '[';
  SYSTEMTIME local_time;
  GetLocalTime(&local_time);
  // setw applies only to the next field, so it is repeated, while setfill('0') stays. Example:
  // March 5, 09:07:03.045 gives "0305/090703.045".
  stream_ << std::setfill('0') << std::setw(2) << local_time.wMonth << std::setw(2)
          << local_time.wDay << '/' << std::setw(2) << local_time.wHour << std::setw(2)
          << local_time.wMinute << std::setw(2) << local_time.wSecond << '.' << std::setw(3)
          << local_time.wMilliseconds << ':';
  if (severity_ >= 0 && severity_ <= LOGGING_FATAL)
    stream_ << kSeverityNames[severity_];
  else if (severity_ < 0)
    stream_ << "VERBOSE" << -static_cast<int64_t>(severity_);
  else
    stream_ << "UNKNOWN";
  stream_ << ':' << printed_file << ':' << line_ << "] ";
  message_start_ = stream_.str().size();
}

std::string LogMessage::FormatForCrashKey() const {
  const char* file = file_ ? file_ : "";
  // Only backslashes separate folders here: "..\\..\\base\\dir\\source.cc" becomes "source.cc".
  const char* last_backslash = strrchr(file, '\\');
  if (last_backslash)
    file = last_backslash + 1;
  std::string text = stream_.str();
  std::string_view message =
      message_start_ <= text.size() ? std::string_view(text).substr(message_start_) : "";
  return absl::StrFormat("%s:%d: %s", file, line_, message);
}

void LogMessage::Flush() {
  // Keeps errno and the last error as the caller left them across all the output calls below.
  ScopedClearLastError keep_last_error;
  stream_ << '\n';
  stream_.flush();
  const std::string text = stream_.str();

  auto& log_state =
      lumetra::TrackEventCategoryRegistry::Get().GetCategoryState(lumetra::kCategoryLog);
  // The mask is non-zero only while a trace session enables the log category; the event carries
  // the text after the prefix, newline included.
  if (uint8_t mask = log_state.load(std::memory_order_relaxed)) {
    lumetra::TraceLogMessageEvent(mask, lumetra::kCategoryLog, file_ ? file_ : "", line_,
                                  std::string_view(text).substr(message_start_));
  }

  // The crash key is set before the handler runs, so a handler can already read it.
  if (severity_ == LOGGING_FATAL && !g_in_fatal_crash_key) {
    bool previous = g_in_fatal_crash_key;
    g_in_fatal_crash_key = true;
    static CrashKey fatal_key = AllocateCrashKey("LOG_FATAL", 1024);
    SetCrashKeyValue(fatal_key, FormatForCrashKey());
    g_in_fatal_crash_key = previous;
  }

  bool taken =
      g_log_message_handler && g_log_message_handler(severity_, file_, line_, message_start_, text);
  if (!taken) {
    if (g_log_destinations & LogToDebugger)
      OutputDebugStringA(text.c_str());
    // Standard error gets every line when the stderr bit is set, and ERROR and above when neither
    // the stderr nor the debugger bit is set. Example: with only the file bit, an ERROR line goes
    // to both the file and standard error.
    if ((g_log_destinations & LogToStderr) ||
        (severity_ >= LOGGING_ERROR &&
         (g_log_destinations & ~static_cast<uint32_t>(LogToFile)) == 0)) {
      WriteToStderr(text);
    }
    // The file opens here on first use; if it cannot be opened, the line goes to no file.
    if ((g_log_destinations & LogToFile) && InitializeLogFileHandle()) {
      DWORD written = 0;
      WriteFile(g_log_file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
  }

  if (severity_ == LOGGING_FATAL)
    HandleFatal(text);
}

void LogMessage::HandleFatal(const std::string& text) {
  // The message stays on the stack up to the crash so that it is in the crash dump.
  char message[1024];
  // At most 1023 bytes are kept, so the NUL still fits.
  size_t size = text.size() < sizeof(message) - 1 ? text.size() : sizeof(message) - 1;
  memcpy(message, text.data(), size);
  message[size] = '\0';
  // The empty assembly takes the buffer's address and clobbers memory, so the copy cannot be
  // optimised away before the crash.
  __asm__ volatile("" : : "r"(message) : "memory");
  ImmediateCrash();
}

Win32ErrorLogMessage::Win32ErrorLogMessage(const char* file, int32_t line, LogSeverity severity,
                                           uint32_t error)
    : LogMessage(file, line, severity), error_(error) {}

Win32ErrorLogMessage::~Win32ErrorLogMessage() {
  // Runs before the base destructor, so the error text is already in the stream when LogMessage's
  // destructor flushes.
  AppendError();
}

void Win32ErrorLogMessage::AppendError() {
  // SystemErrorCodeToString calls FormatMessageW, which can change the thread's last error.
  ScopedClearLastError keep_last_error;
  // Kept on the stack up to the flush, so that it is in a crash dump.
  volatile uint32_t last_error = error_;
  stream() << ": " << SystemErrorCodeToString(last_error);
}

LogMessageFatal::LogMessageFatal(const char* file, int32_t line)
    : LogMessage(file, line, LOGGING_FATAL) {}

LogMessageFatal::~LogMessageFatal() {
  // Flush already ends the process for FATAL; ImmediateCrash keeps this destructor's no-return
  // declaration true.
  Flush();
  ImmediateCrash();
}

Win32ErrorLogMessageFatal::Win32ErrorLogMessageFatal(const char* file, int32_t line, uint32_t error)
    : Win32ErrorLogMessage(file, line, LOGGING_FATAL, error) {}

Win32ErrorLogMessageFatal::~Win32ErrorLogMessageFatal() {
  // This destructor never returns, so Win32ErrorLogMessage's destructor never runs to append the
  // error; it is appended here, before the flush.
  AppendError();
  Flush();
  ImmediateCrash();
}

}  // namespace base
