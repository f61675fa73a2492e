// Conversions between narrow strings (bytes; UTF-8 where text is meant) and wide strings
// (UTF-16 in 16-bit units, as Windows takes them), ASCII tests, single code-point reading and
// appending for the JSON code, and insertion of wide text into narrow streams as UTF-8.
//
// The conversions never fail: every ill-formed UTF-8 sequence (each maximal subpart of one)
// and every unpaired surrogate becomes U+FFFD, and the `...Into` forms report whether that
// happened.
//
//   std::wstring path = base::UTF8ToWide("C:\\Program Files\\Brelto");
//   std::string text = base::WideToUTF8(path);
//
// Thread-safety: pure functions; any thread may call them on its own strings.

#ifndef BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSIONS_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

static_assert(sizeof(wchar_t) == 2, "wide strings hold UTF-16 units");

namespace base {

// The replacement for every ill-formed sequence and unpaired surrogate.
inline constexpr int32_t kUnicodeReplacementCharacter = 0xFFFD;

// True for 0..0xD7FF and 0xE000..0x10FFFF. Noncharacters such as U+FFFE are valid.
constexpr bool IsValidCodePoint(int32_t code_point) {
  return (code_point >= 0 && code_point < 0xD800) ||
         (code_point >= 0xE000 && code_point <= 0x10FFFF);
}

// Replaces `*output` with the UTF-16 form of the `src_len` bytes at `src`. Returns false when
// at least one U+FFFD was substituted; the output holds the full conversion either way.
bool UTF8ToWideInto(const char* src, size_t src_len, std::wstring* output);

// Replaces `*output` with the UTF-8 form of the `src_len` units at `src`. Returns false when
// at least one unpaired surrogate was replaced by U+FFFD.
bool WideToUTF8Into(const wchar_t* src, size_t src_len, std::string* output);

// The same conversions, returning a new string and dropping the flag.
std::wstring UTF8ToWide(std::string_view utf8);
std::string WideToUTF8(std::wstring_view wide);
// `WideToUTF8` for callers that keep UTF-16 in the 16-bit character string type.
std::string UTF16ToUTF8(std::u16string_view utf16);

// Widens each byte to one unit of the same value. The input must be ASCII (not checked).
std::wstring ASCIIToWide(std::string_view ascii);
// Narrows each unit to its low byte. The input must be ASCII (not checked).
std::string WideToASCII(std::wstring_view wide);

// A unit-for-unit copy of `wide` in the 16-bit character string type.
std::u16string AsU16String(std::wstring_view wide);

// True when no byte (unit) is 0x80 or above; true for an empty view.
bool IsStringAscii(std::string_view text);
bool IsStringAsciiWide(std::wstring_view text);

// Decodes the code point whose first byte is at `*index`. At or past the end of `text`,
// returns false and writes nothing. Otherwise stores the code point (or -1 for an ill-formed
// sequence) in `*code_point`, leaves `*index` on the last byte consumed, and returns
// IsValidCodePoint(*code_point).
bool ReadCodePointUTF8(std::string_view text, size_t* index, int32_t* code_point);

// Appends the UTF-8 form of `code_point` (which must be valid; not checked) to `*output`
// and returns the number of bytes appended (1 to 4).
size_t AppendCodePointUTF8(int32_t code_point, std::string* output);

}  // namespace base

// Writes wide text into a narrow stream as UTF-8; a null pointer writes nothing. They live
// in the global namespace so that ordinary `stream << path_text` finds them; code in a
// namespace that declares its own `operator<<` brings them in with `using ::operator<<;`.
std::ostream& operator<<(std::ostream& out, const wchar_t* wide);
std::ostream& operator<<(std::ostream& out, const std::wstring& wide);
std::ostream& operator<<(std::ostream& out, std::wstring_view wide);

namespace base {
using ::operator<<;
}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
