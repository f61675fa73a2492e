// Small text operations on narrow (UTF-8/ASCII) and wide (UTF-16) strings: ASCII case
// mapping, trimming by a set of units or by whitespace, collapsing whitespace, removing units,
// prefix and suffix tests with optional ASCII case folding, joining, numbered-placeholder
// substitution ("$1".."$9") for localized messages, bounded C-string copies, a buffer helper
// for Windows calls that write into a wide string, and the text of a bool.
//
// Case folding only ever touches the ASCII letters A..Z and a..z.
//
//   std::wstring text = base::ReplaceStringPlaceholdersWide(L"Installed $1 to $2",
//                                                           {version, dir}, nullptr);
//
// Thread-safety: pure functions on the caller's strings; any thread may call them.

#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings/utf_string_conversions.h"

namespace base {

// The 25 UTF-16 whitespace units, ended by a 0 unit (which itself is no whitespace).
inline constexpr wchar_t kWhitespaceWide[] = {
    0x0009, 0x000B, 0x000C, 0x0020, 0x000A, 0x000D, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0};
// The same list in the 16-bit character type.
inline constexpr char16_t kWhitespaceUTF16[] = {
    0x0009, 0x000B, 0x000C, 0x0020, 0x000A, 0x000D, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0};

// Tab, vertical tab, form feed, space, line feed, carriage return.
inline constexpr char kWhitespaceASCII[] = "\t\v\f \n\r";

// Maps 'A'..'Z' to 'a'..'z' and every other byte to itself.
extern const uint8_t kToLowerTable[256];

// A bit set of string sides: as an argument, the sides to trim; as a result, the sides that
// actually lost units.
enum TrimSides {
  kTrimNone = 0,
  kTrimLeading = 1 << 0,
  kTrimTrailing = 1 << 1,
  kTrimBoth = kTrimLeading | kTrimTrailing,
};

enum class CompareCase {
  kSensitive = 0,
  kInsensitiveAscii = 1,
};

// --- Case mapping: a new string of the input's length; only ASCII letters change. ---
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
std::wstring ToLowerAsciiWide(std::wstring_view text);
std::u16string ToLowerAsciiWide(std::u16string_view text);
std::wstring ToUpperAsciiWide(std::wstring_view text);

// --- Trimming ---

// Writes `input` without its leading and/or trailing run of units that occur in
// `trim_chars` to `*output`; returns the sides that actually lost units. An input made only
// of such units (on a requested side) gives an empty output and the requested sides.
TrimSides TrimStringCore(std::wstring_view input, std::wstring_view trim_chars, TrimSides sides,
                         std::wstring* output);
// TrimStringCore with kWhitespaceWide.
TrimSides TrimWhitespaceWide(std::wstring_view input, TrimSides sides, std::wstring* output);

// The same bounds as TrimStringCore, as a view into `input`.
std::wstring_view TrimStringPieceWide(std::wstring_view input, std::wstring_view trim_chars,
                                      TrimSides sides);
std::string_view TrimStringPiece(std::string_view input, std::string_view trim_chars,
                                 TrimSides sides);
// Views trimmed of kWhitespaceWide and kWhitespaceASCII respectively. The ASCII form never
// removes bytes above 0x7F.
std::wstring_view TrimWhitespacePieceWide(std::wstring_view input, TrimSides sides);
std::string_view TrimWhitespaceASCII(std::string_view input, TrimSides sides);

// Drops leading and trailing whitespace and turns each inner run of kWhitespaceWide into one
// space. With `trim_sequences_with_line_breaks`, inner runs holding a CR or LF vanish
// entirely ("a\r\nb" gives "ab").
std::wstring CollapseWhitespaceWide(std::wstring_view text, bool trim_sequences_with_line_breaks);

// --- Removing ---

// Sets `*output` to `input` with every unit that occurs in `remove_chars` removed. `input`
// may be a view of `*output` itself. Returns true when at least one unit was removed.
bool RemoveCharsWide(std::wstring_view input, std::wstring_view remove_chars, std::wstring* output);

// --- Prefix and suffix: false when `search` is longer than `text`; "" is always found. ---
bool StartsWith(std::string_view text, std::string_view search,
                CompareCase compare_case = CompareCase::kSensitive);
bool EndsWith(std::string_view text, std::string_view search,
              CompareCase compare_case = CompareCase::kSensitive);
bool StartsWithWide(std::wstring_view text, std::wstring_view search,
                    CompareCase compare_case = CompareCase::kSensitive);
bool EndsWithWide(std::wstring_view text, std::wstring_view search,
                  CompareCase compare_case = CompareCase::kSensitive);

// --- Joining: the parts with `separator` between each two; no parts give "". ---
std::wstring JoinStringWide(const std::vector<std::wstring>& parts, std::wstring_view separator);
std::string JoinString(std::span<const std::string_view> parts, std::string_view separator);
std::string JoinString(std::span<const std::string> parts, std::string_view separator);
std::string JoinString(std::initializer_list<std::string_view> parts, std::string_view separator);

// --- Placeholders ---

// Replaces "$1".."$9" in `format` by substitutions[0..8]. "$$" (a run of n dollar signs)
// writes n-1 dollar signs; a placeholder past the substitutions, "$0", a dollar sign before
// any other unit and a trailing dollar sign write nothing. When `offsets` is not null, the
// output offset of every placeholder is appended to it, ordered by placeholder number.
//   "$2-$1" with {"aa", "b"} gives "b-aa" and appends {2, 0}.
std::wstring ReplaceStringPlaceholdersWide(std::wstring_view format,
                                           const std::vector<std::wstring>& substitutions,
                                           std::vector<size_t>* offsets);
std::u16string ReplaceStringPlaceholders(std::u16string_view format,
                                         const std::vector<std::u16string>& substitutions,
                                         std::vector<size_t>* offsets);

// --- Buffers and small functions ---

// Makes `*str` a buffer of `length_with_null` - 1 units plus a terminating 0 and returns its
// first unit, for a Windows call to fill; the caller then cuts `*str` to the real length.
// `length_with_null` must be at least 1.
wchar_t* WriteIntoWide(std::wstring* str, size_t length_with_null);

// Copy at most `dst_size` - 1 units of the NUL-terminated `src` (not null) to `dst`, store a
// terminating 0 when `dst_size` is not 0, and return the full length of `src`; a result at
// or above `dst_size` means the copy was cut.
size_t strlcpy(char* dst, const char* src, size_t dst_size);
size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t dst_size);

// "true" or "false".
std::string BoolToString(bool value);

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
