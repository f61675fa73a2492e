// File: base/json/internal/short_string.h
//
// Copies of the short keys and strings that JSON trees are mostly made of, for the JSON reader
// and the values module. A string of up to 15 bytes lives in the string object's own buffer;
// the library would still copy it through an out-of-line call of the C runtime's memcpy, which
// under Wine copies a handful of bytes with string instructions and costs more than the copy.
// These helpers size such a string and copy its bytes in two overlapping words; longer strings
// are left to the library.
//
// Thread-safety: plain functions on the caller's objects.

#ifndef BASE_JSON_INTERNAL_SHORT_STRING_H_
#define BASE_JSON_INTERNAL_SHORT_STRING_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

namespace base::json_internal {

// The bytes a string holds without a heap buffer.
inline constexpr size_t kInlineStringCapacity = std::string().capacity();

// Appends `bytes` (which must not lie inside `*out`) to `*out`.
inline void AppendBytes(std::string* out, std::string_view bytes) {
  const size_t old_size = out->size();
  const size_t n = bytes.size();
  if (n == 0)
    return;
  if (old_size + n > kInlineStringCapacity) {
    out->append(bytes.data(), n);
    return;
  }
  out->resize(old_size + n);
  char* to = out->data() + old_size;
  const char* from = bytes.data();
  // Two words that overlap in the middle cover any size from one word to two.
  if (n >= 8) {
    uint64_t head, tail;
    memcpy(&head, from, 8);
    memcpy(&tail, from + n - 8, 8);
    memcpy(to, &head, 8);
    memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    memcpy(&head, from, 4);
    memcpy(&tail, from + n - 4, 4);
    memcpy(to, &head, 4);
    memcpy(to + n - 4, &tail, 4);
  } else {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// `bytes` as a new string.
inline std::string BytesToString(std::string_view bytes) {
  std::string result;
  AppendBytes(&result, bytes);
  return result;
}

}  // namespace base::json_internal

#endif  // BASE_JSON_INTERNAL_SHORT_STRING_H_
