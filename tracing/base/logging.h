// File: tracing/base/logging.h
//
// The tracing library's own log lines and fatal checks. The library keeps a utility layer
// apart from the platform library, so its lines have their own form: a monotonic time stamp,
// the source file and line right-aligned in 23 characters, and the message; the level is
// passed with every line but not printed. Level 3 is the error level (a rejected request, a
// failed operation); a failed LUMETRA_CHECK writes its line at level 3 and stops the process
// with a breakpoint trap.
//
//   LUMETRA_LOG(3, "Producer %hu tried to write into forbidden target buffer %hu", p, b);
//   LUMETRA_CHECK(writer_);
//
// Formats are C99 printf formats ("%zu", "%llu"): they go through the toolchain's own
// formatter, since the system C runtime's does not know every C99 length modifier.
//
// Thread-safety: every function may be called from any thread; each line is written to the
// standard error stream in one formatted write.

#ifndef TRACING_BASE_LOGGING_H_
#define TRACING_BASE_LOGGING_H_

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace lumetra {

// Formats the message (printf style) and writes one line to the standard error stream. A
// message that needs more than 131071 characters is cut there; a format error writes
// "[printf format error]" in place of the message.
void TracingLog(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(gnu_printf, 4, 5)));

// Writes |format| (printf style) as a fatal line at level 3, then stops the process with a
// breakpoint trap. Fatal formats end in "(errno: %d, %s)"; the macros below pass errno and its
// text as the last two arguments.
[[noreturn]] void TracingFatal(const char* file, int line, const char* format, ...)
    __attribute__((format(gnu_printf, 3, 4)));

// The part of |path| after its last '/', or the whole path when it holds none.
const char* LogBasename(const char* path);

namespace internal {

// The text printed before a message: "[sss.mmm] " for |now_ms| (milliseconds of the monotonic
// clock, truncated to 32 bits) followed by the 23-character file field of |file| and |line|.
std::string LogLinePrefix(uint32_t now_ms, const char* file, int line);

// The message formatted the way TracingLog formats it (stack buffer first, growing by 4x up to
// 131072 bytes). Exposed for tests of the growth and cut rules.
std::string FormatLogMessage(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // namespace internal
}  // namespace lumetra

#define LUMETRA_LOG(level, ...) \
  ::lumetra::TracingLog(level, ::lumetra::LogBasename(__FILE__), __LINE__, __VA_ARGS__)

// A fatal message of the caller's own: |format| ends in "(errno: %d, %s)".
#define LUMETRA_FATAL(format, ...)                                    \
  ::lumetra::TracingFatal(::lumetra::LogBasename(__FILE__), __LINE__, \
                          format __VA_OPT__(, ) __VA_ARGS__, errno, strerror(errno))

// Stops the process when |condition| is false; the line reads
// "LUMETRA_CHECK(condition) (errno: <n>, <text>)".
#define LUMETRA_CHECK(condition)                                                                \
  do {                                                                                          \
    if (__builtin_expect(!(condition), 0)) {                                                    \
      ::lumetra::TracingFatal(::lumetra::LogBasename(__FILE__), __LINE__, "%s (errno: %d, %s)", \
                              "LUMETRA_CHECK(" #condition ")", errno, strerror(errno));         \
    }                                                                                           \
  } while (0)

#endif  // TRACING_BASE_LOGGING_H_
