/*
 * Builds, at compile time, a 256-entry table of the bytes that must be escaped in a query value.
 * It then walks the input once, emitting each byte as itself, as "+" or as %XX.
 */
#include "base/strings/escape.h"

#include <stdint.h>

#include <array>

namespace base {

namespace {

constexpr std::array<bool, 256> MakeQueryEscapeSet() {
  std::array<bool, 256> set{};
  for (int c = 0; c <= 0x20; ++c)
    set[c] = true;
  for (int c = 0x7F; c <= 0xFF; ++c)
    set[c] = true;
  // The cast through uint8_t keeps the index non-negative where char is signed.
  for (char c : std::string_view("\"#$%&+,/:;<=>?@[\\]^`{|}"))
    set[static_cast<uint8_t>(c)] = true;
  return set;
}

constexpr std::array<bool, 256> kQueryEscapeSet = MakeQueryEscapeSet();

}  // namespace

std::string EscapeQueryParamValue(std::string_view text, bool use_plus) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string escaped;
  // The worst case is three output characters per input byte.
  escaped.reserve(text.size() * 3);
  for (char ch : text) {
    const uint8_t byte = static_cast<uint8_t>(ch);
    if (use_plus && byte == ' ') {
      escaped.push_back('+');
    } else if (kQueryEscapeSet[byte]) {
      escaped.push_back('%');
      // High nibble first; for example '&' (0x26) becomes "%26".
      escaped.push_back(kHexDigits[byte >> 4]);
      escaped.push_back(kHexDigits[byte & 0xF]);
    } else {
      escaped.push_back(ch);
    }
  }
  return escaped;
}

}  // namespace base
