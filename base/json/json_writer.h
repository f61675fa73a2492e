// JSON writer: serialises a `ValueRef` into JSON text, compact or pretty-printed.
//
// Dictionaries are written in key order. Pretty printing uses "\r\n" line endings and three
// spaces per level and ends the text with a line break. Doubles are written in their
// shortest round-trip form and always look like doubles ("1.0", "1e+12"), unless
// kWriteIntegralDoublesAsIntegers asks for integers. Strings are escaped for embedding in
// HTML and script ("<" as "\u003C", U+2028 and U+2029 escaped); invalid UTF-8 is written as
// U+FFFD.
//
//   std::optional<std::string> json = ValueToJsonText(ValueRef(value), 200);
//
// Thread-safety: the functions keep no state; any thread may call them.

#ifndef BASE_JSON_JSON_WRITER_H_
#define BASE_JSON_JSON_WRITER_H_

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json/values.h"

namespace base {

// Option bits of the writer; combine with |.
enum JsonWriteOptions : int {
  // Binary values are left out (with their key) instead of failing the write.
  kSkipBinaryValues = 1 << 0,
  // A double with an integral value in the signed 64-bit range is written without ".0".
  kWriteIntegralDoublesAsIntegers = 1 << 1,
  // Line breaks and indentation.
  kPrettyPrint = 1 << 2,
};

class JSONWriter {
 public:
  // The deepest nesting a caller may ask for.
  static constexpr size_t kMaxDepth = 200;

  // Writes `value` into `*out`, replacing its content. Returns true when every value could
  // be written; false for nesting at or beyond `max_depth` containers or a blob without
  // kSkipBinaryValues, and then `*out` must not be used. `max_depth` above 200 is a fatal
  // error.
  static bool WriteWithOptions(ValueRef value, int options, std::string* out,
                               size_t max_depth = kMaxDepth);
  // WriteWithOptions without options.
  static bool Write(ValueRef value, std::string* out, size_t max_depth = kMaxDepth);
};

// The compact JSON text of `value`, or nothing when it cannot be written.
std::optional<std::string> ValueToJsonText(ValueRef value, size_t max_depth);

// Appends the JSON string form of the UTF-8 `text` to `*out`, in quotes when `quoted`.
// Returns false when `text` was not valid UTF-8 (each bad sequence is written as U+FFFD).
bool EscapeStringForJson(std::string_view text, bool quoted, std::string* out);

}  // namespace base

#endif  // BASE_JSON_JSON_WRITER_H_
