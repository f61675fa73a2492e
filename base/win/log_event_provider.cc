/*
 * Forwards the process's log messages to an enabling trace session as trace events. Initialize
 * creates the single provider under a mutex, registers it and installs LogMessage as the log
 * handler. When a session enables the provider, OnEventsEnabled saves the minimum log level and
 * replaces it with one derived from the session's level; OnEventsDisabled restores it. SendMessage
 * builds either a message-only event or a full event with stack depth, stack, line, file and text.
 * Each field points at the caller's data.
 */
#include "base/win/log_event_provider.h"

#include <string.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "base/at_exit.h"
#include "base/logging.h"

namespace base {
namespace win {

const GUID kLogEventId = {
    0x7fe69228, 0x633e, 0x4f06, {0x80, 0xc1, 0x52, 0x7f, 0xea, 0x23, 0xe3, 0xa7}};

namespace {

constexpr ULONG kEventFlags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
constexpr USHORT kMaxStackFrames = 32;
constexpr ULONG kStackFramesToSkip = 2;

// The process's provider: created at most once, destroyed at exit. `g_provider_made` is
// written under `g_provider_mutex`.
std::mutex g_provider_mutex;
// Stays true after the at-exit destruction, so a later Initialize finds g_provider null and
// returns.
bool g_provider_made = false;
std::atomic<LogEventProvider*> g_provider{nullptr};

void DestroyProvider(void*) {
  // The exchange makes a second call delete nothing.
  delete g_provider.exchange(nullptr, std::memory_order_acq_rel);
}

// Points `field` at `length` bytes; a length that does not fit 32 bits leaves it empty.
void SetField(MOF_FIELD* field, const void* data, size_t length) {
  if (length > std::numeric_limits<ULONG>::max()) {
    field->DataPtr = 0;
    field->Length = 0;
    return;
  }
  field->DataPtr = reinterpret_cast<ULONG64>(data);
  field->Length = static_cast<ULONG>(length);
}

void InitHeader(EVENT_TRACE_HEADER* header, USHORT size, UCHAR type, UCHAR level) {
  header->Size = size;
  header->Class.Type = type;
  header->Class.Level = level;
  header->Class.Version = 0;
  header->Guid = kLogEventId;
  header->Flags = kEventFlags;
}

}  // namespace

LogEventProvider::LogEventProvider() = default;
LogEventProvider::~LogEventProvider() = default;

int32_t LogLevelForTraceLevel(UCHAR trace_level) {
  switch (trace_level) {
    case 0:
    case 1:
      return LOGGING_FATAL;
    case 2:
      return LOGGING_ERROR;
    case 3:
      return LOGGING_WARNING;
    case 4:
      return LOGGING_INFO;
    default:
      // Level 5 gives -1 and level 6 gives -2.
      return 4 - static_cast<int32_t>(trace_level);
  }
}

UCHAR TraceLevelForLogSeverity(int32_t severity) {
  if (severity >= 4)
    return 0;
  // Severity 0 (INFO) gives 4, and -3 gives 7. The 64-bit math avoids overflow, and anything past
  // 255 is clamped.
  const int64_t level = 4 - static_cast<int64_t>(severity);
  return level > 255 ? 255 : static_cast<UCHAR>(level);
}

// static
void LogEventProvider::Initialize(const GUID& provider_name) {
  {
    std::lock_guard<std::mutex> hold(g_provider_mutex);
    if (!g_provider_made) {
      g_provider_made = true;
      g_provider.store(new LogEventProvider, std::memory_order_release);
      AtExitManager::RegisterCallback(&DestroyProvider, nullptr);
    }
  }
  LogEventProvider* provider = g_provider.load(std::memory_order_acquire);
  if (!provider)
    return;  // Already destroyed at exit.
  provider->set_provider_name(provider_name);
  provider->Register();
  SetLogMessageHandler(&LogEventProvider::LogMessage);
}

// static
void LogEventProvider::ResetForTesting() {
  std::lock_guard<std::mutex> hold(g_provider_mutex);
  DestroyProvider(nullptr);
  g_provider_made = false;
}

// static
bool LogEventProvider::LogMessage(int32_t severity, const char* file, int32_t line,
                                  size_t message_start, const std::string& message) {
  LogEventProvider* provider = g_provider.load(std::memory_order_acquire);
  if (!provider)
    return false;
  return provider->SendMessage(severity, file, line, message_start, message);
}

bool LogEventProvider::SendMessage(int32_t severity, const char* file, int32_t line,
                                   size_t message_start, const std::string& message) {
  const UCHAR level = TraceLevelForLogSeverity(severity);
  // With the session at level 3, an INFO message (level 4) is dropped.
  if (enable_level() < level)
    return false;

  // A start past the end leaves only the terminating NUL.
  const size_t start = message_start <= message.size() ? message_start : message.size();
  const char* text = message.c_str() + start;
  const size_t text_length = message.size() - start + 1;  // With its NUL.

  if (enable_flags() & kLogEnableMessageOnly) {
    struct {
      EVENT_TRACE_HEADER header;
      MOF_FIELD fields[1];
    } event = {};
    static_assert(sizeof(event) == 64);
    InitHeader(&event.header, sizeof(event), kLogMessageEvent, level);
    SetField(&event.fields[0], text, text_length);
    Log(&event.header);
  } else {
    void* stack[kMaxStackFrames] = {};
    DWORD depth = 0;
    if (enable_flags() & kLogEnableStackTrace)
      depth = ::RtlCaptureStackBackTrace(kStackFramesToSkip, kMaxStackFrames, stack, nullptr);
    const char* file_name = file ? file : "";

    struct {
      EVENT_TRACE_HEADER header;
      MOF_FIELD fields[5];
    } event = {};
    static_assert(sizeof(event) == 128);
    InitHeader(&event.header, sizeof(event), kLogMessageFullEvent, level);
    SetField(&event.fields[0], &depth, sizeof(depth));
    // The field length is 0 when stack capture is off, because depth stays 0.
    SetField(&event.fields[1], stack, depth * sizeof(stack[0]));
    SetField(&event.fields[2], &line, sizeof(line));
    SetField(&event.fields[3], file_name, strlen(file_name) + 1);
    SetField(&event.fields[4], text, text_length);
    Log(&event.header);
  }
  // Tells the logging code whether normal logging should skip the message.
  return severity < old_log_level_;
}

void LogEventProvider::OnEventsEnabled() {
  old_log_level_ = GetMinLogLevel();
  SetMinLogLevel(LogLevelForTraceLevel(enable_level()));
}

void LogEventProvider::OnEventsDisabled() {
  SetMinLogLevel(old_log_level_);
}

}  // namespace win
}  // namespace base
