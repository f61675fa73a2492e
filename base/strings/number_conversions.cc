/*
 * Integer formatting writes digits backwards into a stack buffer. One parser template serves
 * decimal and hex, narrow and wide, signed and unsigned, and always writes *output. Doubles go
 * through two double-conversion converters, each built once as a function-local static.
 */
#include "base/strings/number_conversions.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "double-conversion/double-conversion.h"

#include "base/immediate_crash.h"
#include "base/strings/string_util.h"

namespace base {

namespace {

template <typename Str, typename Int>
Str IntToStringT(Int value) {
  using Unsigned = std::make_unsigned_t<Int>;
  // Enough for 20 digits and a sign.
  typename Str::value_type buffer[24];
  typename Str::value_type* const end = buffer + sizeof(buffer) / sizeof(buffer[0]);
  typename Str::value_type* p = end;
  const bool negative = value < 0;
  // Negating through the unsigned type reaches the most negative value without overflow.
  Unsigned magnitude = negative ? static_cast<Unsigned>(0) - static_cast<Unsigned>(value)
                                : static_cast<Unsigned>(value);
  // Digits come out least significant first and fill the buffer from its end. The do-while gives
  // "0" for zero. For example -105 gives magnitude 105, then '5', '0', '1', then '-', producing
  // "-105".
  do {
    *--p = static_cast<typename Str::value_type>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative)
    *--p = '-';
  return Str(p, static_cast<size_t>(end - p));
}

template <typename Char>
bool IsAsciiWhitespace(Char c) {
  // Only these six ASCII characters count, so wide whitespace such as U+3000 is treated as a
  // non-digit.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <int kBase, typename Char>
bool DigitValue(Char c, uint8_t* digit) {
  // Only ASCII digits match. Wide units are compared by their whole value, so a unit whose low
  // byte is '1' does not count.
  if (c >= '0' && c <= '9') {
    *digit = static_cast<uint8_t>(c - '0');
    return true;
  }
  if constexpr (kBase == 16) {
    if (c >= 'a' && c <= 'f') {
      *digit = static_cast<uint8_t>(c - 'a' + 10);
      return true;
    }
    if (c >= 'A' && c <= 'F') {
      *digit = static_cast<uint8_t>(c - 'A' + 10);
      return true;
    }
  }
  return false;
}

// The shared strict integer parser. See the header for the rules.
template <typename Int, int kBase, typename Char>
bool StringToIntT(std::basic_string_view<Char> input, Int* output) {
  constexpr Int kMax = std::numeric_limits<Int>::max();
  constexpr Int kMin = std::numeric_limits<Int>::min();
  size_t i = 0;
  bool valid = true;
  // Whitespace is skipped and parsing goes on, but the result becomes false; " 42" stores 42 and
  // returns false.
  while (i < input.size() && IsAsciiWhitespace(input[i])) {
    valid = false;
    ++i;
  }
  // Empty or all-whitespace input stores 0.
  if (i == input.size()) {
    *output = 0;
    return false;
  }
  bool negative = false;
  if (input[i] == '-') {
    // The minus is refused before any digit is read, so even "-0" stores 0 and returns false.
    if constexpr (!std::is_signed_v<Int>) {
      *output = 0;
      return false;
    }
    negative = true;
    ++i;
  } else if (input[i] == '+') {
    ++i;
  }
  if constexpr (kBase == 16) {
    // The prefix is skipped only when something follows it. "0x" alone is parsed as the digit '0'
    // followed by 'x', which stores 0 and returns false.
    if (input.size() - i > 2 && input[i] == '0' && (input[i + 1] == 'x' || input[i + 1] == 'X')) {
      i += 2;
    }
  }
  // A sign or prefix with nothing after it stores 0.
  if (i == input.size()) {
    *output = 0;
    return false;
  }
  Int value = 0;
  // The first digit cannot overflow from zero, so the range checks start at the second digit.
  for (size_t first = i; i < input.size(); ++i) {
    uint8_t digit = 0;
    // A non-digit stops the parse and stores the value so far; "12abc" stores 12.
    if (!DigitValue<kBase>(input[i], &digit)) {
      *output = value;
      return false;
    }
    const Int d = static_cast<Int>(digit);
    if (i != first) {
      if constexpr (std::is_signed_v<Int>) {
        if (negative) {
          // Negative values are built downward, so kMin itself is reachable. For int, kMin / 10 is
          // -214748364 and -(kMin % 10) is 8. In "-2147483649" the final 9 exceeds 8, so kMin is
          // stored.
          if (value < kMin / kBase || (value == kMin / kBase && d > -(kMin % kBase))) {
            *output = kMin;
            return false;
          }
        }
      }
      // For int, kMax / 10 is 214748364 and kMax % 10 is 7. In "2147483648" the final 8 exceeds 7,
      // so kMax is stored.
      if (!negative && (value > kMax / kBase || (value == kMax / kBase && d > kMax % kBase))) {
        *output = kMax;
        return false;
      }
    }
    value = negative ? static_cast<Int>(value * kBase - d) : static_cast<Int>(value * kBase + d);
  }
  *output = value;
  // False when leading whitespace was skipped, even though every remaining character was a digit.
  return valid;
}

const double_conversion::DoubleToStringConverter& ShortestConverter() {
  // Decimal notation is used for exponents -6 through 11, and exponent form otherwise. With null
  // infinity and NaN symbols those values produce no text, so DoubleToString returns "".
  static const double_conversion::DoubleToStringConverter converter(
      double_conversion::DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
      /*infinity_symbol=*/nullptr, /*nan_symbol=*/nullptr, 'e',
      /*decimal_in_shortest_low=*/-6, /*decimal_in_shortest_high=*/12,
      /*max_leading_padding_zeroes_in_precision_mode=*/0,
      /*max_trailing_padding_zeroes_in_precision_mode=*/0, /*min_exponent_width=*/0);
  return converter;
}

const double_conversion::StringToDoubleConverter& DoubleParser() {
  // Trailing junk is allowed so that the processed count can be compared with the length
  // afterwards. Unparseable text converts to 0.0. With no infinity or NaN symbols, "inf" and "nan"
  // are junk.
  static const double_conversion::StringToDoubleConverter converter(
      double_conversion::StringToDoubleConverter::ALLOW_TRAILING_JUNK |
          double_conversion::StringToDoubleConverter::ALLOW_LEADING_SPACES,
      /*empty_string_value=*/0.0, /*junk_string_value=*/0.0, /*infinity_symbol=*/nullptr,
      /*nan_symbol=*/nullptr);
  return converter;
}

}  // namespace

std::string IntToString(int value) {
  return IntToStringT<std::string>(value);
}

std::string UintToString(unsigned value) {
  return IntToStringT<std::string>(value);
}

std::string Int64ToString(int64_t value) {
  return IntToStringT<std::string>(value);
}

std::string Uint64ToString(uint64_t value) {
  return IntToStringT<std::string>(value);
}

std::wstring IntToWString(int value) {
  return IntToStringT<std::wstring>(value);
}

std::wstring UintToWString(unsigned value) {
  return IntToStringT<std::wstring>(value);
}

std::wstring Uint64ToWString(uint64_t value) {
  return IntToStringT<std::wstring>(value);
}

std::string DoubleToString(double value) {
  // 32 characters covers the longest shortest form, such as "-1.7976931348623157e+308" at 24
  // characters.
  char buffer[32];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  ShortestConverter().ToShortest(value, &builder);
  // The position is read before Finalize, which terminates the buffer.
  const int length = builder.position();
  return std::string(builder.Finalize(), static_cast<size_t>(length));
}

bool StringToInt(std::string_view input, int* output) {
  return StringToIntT<int, 10>(input, output);
}

bool StringToUint(std::string_view input, unsigned* output) {
  return StringToIntT<unsigned, 10>(input, output);
}

bool StringToUint(std::wstring_view input, unsigned* output) {
  return StringToIntT<unsigned, 10>(input, output);
}

bool StringToUint64(std::string_view input, uint64_t* output) {
  return StringToIntT<uint64_t, 10>(input, output);
}

bool HexStringToInt(std::string_view input, int* output) {
  return StringToIntT<int, 16>(input, output);
}

bool HexStringToUInt64(std::string_view input, uint64_t* output) {
  return StringToIntT<uint64_t, 16>(input, output);
}

bool StringToDouble(std::string_view input, double* output) {
  // The converter takes an int length, so longer input crashes instead of being truncated.
  if (input.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    ImmediateCrash();
  }
  int processed = 0;
  *output = DoubleParser().StringToDouble(input.data(), static_cast<int>(input.size()), &processed);
  // The converter itself accepts leading spaces and trailing junk, so the check here rejects them.
  // " 1.5" stores 1.5 but returns false; "1e999" stores infinity and returns false.
  return !input.empty() && !std::isinf(*output) && static_cast<size_t>(processed) == input.size() &&
         !IsAsciiWhitespace(input.front());
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    // High nibble first; 0xAB gives "AB".
    result.push_back(kDigits[b >> 4]);
    result.push_back(kDigits[b & 0xF]);
  }
  return result;
}

std::string HexEncode(const void* bytes, size_t size) {
  return HexEncode(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size));
}

}  // namespace base
