// printf-style formatting of narrow strings, through abseil's StrFormat: the argument kinds
// are checked against the conversions at compile time wherever the format is a literal.
//
//   std::string id = base::StringPrintf("%016llX%016llX", high, low);
//   base::StringAppendF(&text, " (0x%lX)", error);
//
// A format that fails at run time gives the empty string (appends nothing).
// Thread-safety: pure functions on the caller's data.

#ifndef BASE_STRINGS_STRING_PRINTF_H_
#define BASE_STRINGS_STRING_PRINTF_H_

#include <string>

#include "absl/strings/str_format.h"

namespace base {

// The formatted text, or "" when formatting fails.
template <typename... Args>
std::string StringPrintf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  return absl::StrFormat(format, args...);
}

// Appends the formatted text to `*dest`; appends nothing when formatting fails.
template <typename... Args>
void StringAppendF(std::string* dest, const absl::FormatSpec<Args...>& format,
                   const Args&... args) {
  dest->append(absl::StrFormat(format, args...));
}

}  // namespace base

#endif  // BASE_STRINGS_STRING_PRINTF_H_
