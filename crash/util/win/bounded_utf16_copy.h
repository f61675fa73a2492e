// A bounded copy of NUL-terminated UTF-16 text that tells the caller whether it was cut.

#ifndef CRASH_UTIL_WIN_BOUNDED_UTF16_COPY_H_
#define CRASH_UTIL_WIN_BOUNDED_UTF16_COPY_H_

#include <stddef.h>

namespace snagwell {

// Copies `source` into `destination` of `capacity` units, always NUL-terminated when
// `capacity` > 0 (nothing is written for 0). Returns the length of `source` in units: a
// result not below `capacity` means the copy was cut.
size_t BoundedUtf16Copy(wchar_t* destination, const wchar_t* source, size_t capacity);

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_BOUNDED_UTF16_COPY_H_
