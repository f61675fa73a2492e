// Decimal text of integers, the shortest round-trip text of doubles, strict parsing of
// decimal and hexadecimal integers and of doubles, and upper-case hexadecimal encoding.
//
// The parsers are strict: they return true only for text that is exactly one number, with
// no surrounding whitespace, and they always store a value, also when they return false:
//   int v;  base::StringToInt("12abc", &v);   // false, v == 12
//           base::StringToInt(" 42", &v);     // false, v == 42
//           base::StringToInt("2147483648", &v);  // false, v == 2147483647
//
// Thread-safety: every function may be called on any thread.

#ifndef BASE_STRINGS_NUMBER_CONVERSIONS_H_
#define BASE_STRINGS_NUMBER_CONVERSIONS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Shortest decimal form: '-' before negative values, no '+', no leading zeros, "0" for 0.
std::string IntToString(int value);
std::string UintToString(unsigned value);
std::string Int64ToString(int64_t value);
std::string Uint64ToString(uint64_t value);
std::wstring IntToWString(int value);
std::wstring UintToWString(unsigned value);
std::wstring Uint64ToWString(uint64_t value);

// The shortest text that reads back as `value`: decimal notation for decimal exponents -6
// to 11, otherwise exponent form ("1e+12", "1e-7"). Negative zero gives "-0"; infinities and
// NaN give "".
std::string DoubleToString(double value);

// Decimal integers. A leading "-" is accepted by the signed parsers only (the unsigned ones
// store 0 and return false); one leading "+" is accepted. On overflow the type's maximum (or
// minimum) is stored and false returned. Leading whitespace is skipped but makes the result
// false; any non-digit stops the parse with the value so far and false.
bool StringToInt(std::string_view input, int* output);
bool StringToUint(std::string_view input, unsigned* output);
bool StringToUint(std::wstring_view input, unsigned* output);
bool StringToUint64(std::string_view input, uint64_t* output);

// Hexadecimal integers, the same rules, with an optional "0x"/"0X" after the sign (only
// when more than two characters remain there, so "0x" alone gives 0 and false).
bool HexStringToInt(std::string_view input, int* output);
bool HexStringToUInt64(std::string_view input, uint64_t* output);

// Decimal floating point. Always stores the converted value (0 for empty or unparseable
// text, infinity on overflow). True only when the whole text is one finite number with no
// leading whitespace.
bool StringToDouble(std::string_view input, double* output);

// Two characters of "0123456789ABCDEF" per byte, high nibble first; "" for no bytes.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(const void* bytes, size_t size);

}  // namespace base

#endif  // BASE_STRINGS_NUMBER_CONVERSIONS_H_
