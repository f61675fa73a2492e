/*
 * Copies the whole source with its NUL when it fits, otherwise capacity - 1 units plus a NUL. For
 * example, 5 units into capacity 3 keeps 2 and returns 5.
 */
#include "crash/util/win/bounded_utf16_copy.h"

#include <string.h>
#include <wchar.h>

namespace snagwell {

size_t BoundedUtf16Copy(wchar_t* destination, const wchar_t* source, size_t capacity) {
  const size_t length = wcslen(source);
  if (length < capacity) {
    memcpy(destination, source, (length + 1) * sizeof(wchar_t));
  } else if (capacity > 0) {
    memcpy(destination, source, (capacity - 1) * sizeof(wchar_t));
    destination[capacity - 1] = L'\0';
  }
  return length;
}

}  // namespace snagwell
