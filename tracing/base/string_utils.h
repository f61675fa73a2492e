// File: tracing/base/string_utils.h
//
// Bounded string formatting and small text helpers of the tracing library: a fixed-capacity
// formatted string, truncating snprintf, joining, UTF-16 to UTF-8, hex dumps and the current
// thread's description. Nothing here fails its caller: format errors give empty text and
// conversions report failure through their results.
//
// Thread-safety: every function may be called from any thread.

#ifndef TRACING_BASE_STRING_UTILS_H_
#define TRACING_BASE_STRING_UTILS_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace lumetra {

// A formatted text of at most N - 1 characters held in place, always NUL-terminated.
//   InlineString<10> line("%d", 56);  // line.c_str() == "56", line.size() == 2
template <size_t N>
class InlineString {
 public:
  static_assert(N > 0, "an inline string needs room for its terminator");

  InlineString() { buffer_[0] = '\0'; }
  explicit InlineString(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    const int result = vsnprintf(buffer_, N, format, args);
    va_end(args);
    if (result < 0) {
      length_ = 0;
      buffer_[0] = '\0';
    } else {
      length_ = static_cast<size_t>(result) < N ? static_cast<size_t>(result) : N - 1;
    }
    buffer_[N - 1] = '\0';
  }

  const char* c_str() const { return buffer_; }
  size_t size() const { return length_; }

 private:
  char buffer_[N];
  size_t length_ = 0;
};

// snprintf into |buffer| of |size| bytes; returns the characters stored (the text is cut to
// size - 1). Size 0 touches nothing and returns 0; a format error stores "" and returns 0.
size_t FormatTruncated(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// |parts| with |separator| between consecutive parts; "" for no parts.
std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator);

// Converts |wide| into |out|. An empty input, one above 2^31 - 1 characters, or a failed
// conversion yields false (out is left unchanged for the first two).
bool WideToUtf8(const std::wstring& wide, std::string* out);

// Lines of "%08zX: " offset, "%02X " per byte and the printable characters ('.' for others),
// |bytes_per_line| bytes a line. The printable column is fixed by the first call's width.
std::string HexDump(const void* data, size_t length, size_t bytes_per_line = 16);

// The current thread's description (GetThreadDescription, looked up at run time) as UTF-8;
// false when the call is missing, fails, or the description is empty.
bool ThreadNameViaGetThreadDescription(std::string* out);

}  // namespace lumetra

#endif  // TRACING_BASE_STRING_UTILS_H_
