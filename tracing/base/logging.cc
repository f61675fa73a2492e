/*
 * Formats printf-style log messages into a buffer that grows until the text fits. Each message is
 * then written to stderr after a prefix of the monotonic time and a fixed-width file:line field.
 * TracingFatal does the same, then flushes stderr and stops with a debug break and a trap.
 */
#include "tracing/base/logging.h"

#include <intrin.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "tracing/base/string_utils.h"
#include "tracing/base/time.h"

namespace lumetra {
namespace {

// Formats into a 512-byte stack buffer, growing 4x on the heap while the text does not fit,
// up to 131072 bytes (a longer message is cut at 131071 characters). Calls |sink| with the
// formatted text.
template <typename Sink>
void FormatGrowing(const char* format, va_list args, Sink sink) {
  char stack_buffer[512];
  memset(stack_buffer, 0, sizeof(stack_buffer));
  char* buffer = stack_buffer;
  std::unique_ptr<char[]> heap_buffer;
  size_t size = sizeof(stack_buffer);
  va_list copy;
  // Each vsnprintf call consumes a va_list, so every attempt uses a fresh copy and |args| stays
  // usable for retries.
  va_copy(copy, args);
  int result = vsnprintf(buffer, size, format, copy);
  va_end(copy);
  if (result < 0) {
    snprintf(stack_buffer, sizeof(stack_buffer), "[printf format error]");
    sink(stack_buffer);
    return;
  }
  // vsnprintf returns the full length it needed. A 600-character message returns 600 from 512
  // bytes, so the retry uses 2048 bytes and fits. Sizes go 512, 2048, 8192, 32768, 131072, then
  // stop.
  while (size <= 131071 && static_cast<size_t>(result) >= size) {
    size *= 4;
    heap_buffer.reset(new char[size]);
    buffer = heap_buffer.get();
    va_copy(copy, args);
    result = vsnprintf(buffer, size, format, copy);
    va_end(copy);
    if (result < 0) {
      snprintf(stack_buffer, sizeof(stack_buffer), "[printf format error]");
      sink(stack_buffer);
      return;
    }
  }
  sink(buffer);
}

void WriteLine(const char* file, int line, const char* message) {
  const uint32_t now_ms = static_cast<uint32_t>(MonotonicNowNs() / 1000000);
  const std::string prefix = internal::LogLinePrefix(now_ms, file, line);
  fprintf(stderr, "%s %s\n", prefix.c_str(), message);
}

}  // namespace

namespace internal {

std::string LogLinePrefix(uint32_t now_ms, const char* file, int line) {
  const InlineString<10> line_text("%d", line);
  const int width = 22 - static_cast<int>(line_text.size());
  const char* file_text = file ? file : "";
  const size_t file_length = strlen(file_text);
  if (width >= 0 && file_length > static_cast<size_t>(width))
    file_text += file_length - static_cast<size_t>(width);
  const InlineString<24> file_field("%*s:%s", width, file_text, line_text.c_str());
  // For example, now_ms 1234567 gives '[234.567] '.
  const InlineString<32> stamp("[%03u.%03u] ", (now_ms / 1000) % 1000, now_ms % 1000);
  return std::string(stamp.c_str()) + file_field.c_str();
}

std::string FormatLogMessage(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  FormatGrowing(format, args, [&text](const char* message) { text = message; });
  va_end(args);
  return text;
}

}  // namespace internal

const char* LogBasename(const char* path) {
  if (!path)
    return "";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void TracingLog(int /*level*/, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatGrowing(format, args,
                [file, line](const char* message) { WriteLine(file, line, message); });
  va_end(args);
}

void TracingFatal(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatGrowing(format, args,
                [file, line](const char* message) { WriteLine(file, line, message); });
  va_end(args);
  // Flushing first writes any buffered message before the process stops.
  fflush(stderr);
  __debugbreak();
  __builtin_trap();
}

}  // namespace lumetra
