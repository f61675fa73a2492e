// File: base/json/internal/short_string.h
//
// Copies of the short keys and strings that JSON trees are mostly made of, for the JSON reader
// and the values module. A string of up to 15 bytes lives in the string object's own buffer;
// the library would still copy it through an out-of-line call of the C runtime's memcpy, which
// for a handful of bytes costs more than the copy. These helpers copy such strings inline and
// leave longer ones to the library.
//
// Thread-safety: plain functions on the caller's objects.

#ifndef BASE_JSON_INTERNAL_SHORT_STRING_H_
#define BASE_JSON_INTERNAL_SHORT_STRING_H_

#include <stddef.h>

#include <string>
#include <string_view>

namespace base::json_internal {

// The bytes a string holds without a heap buffer.
inline constexpr size_t kInlineStringCapacity = std::string().capacity();

// Appends `bytes` to `*out`.
inline void AppendBytes(std::string* out, std::string_view bytes) {
  if (out->size() + bytes.size() <= kInlineStringCapacity) {
    for (char c : bytes)
      out->push_back(c);
  } else {
    out->append(bytes.data(), bytes.size());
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
