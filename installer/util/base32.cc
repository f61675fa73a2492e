/*
 * Encodes bytes as base32 by shifting each byte into a small bit accumulator, emitting one letter
 * per full five bits, then one zero-filled letter for any leftover bits and, unless omitted, "="
 * up to a multiple of 8.
 */
#include "installer/util/base32.h"

namespace installer {

std::wstring Base32Encode(std::span<const uint8_t> bytes, bool omit_padding) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::wstring text;
  text.reserve((bytes.size() + 4) / 5 * 8);
  uint32_t pending = 0;  // The low `pending_bits` bits are not yet encoded.
  int pending_bits = 0;
  for (uint8_t byte : bytes) {
    pending = (pending << 8) | byte;
    pending_bits += 8;
    while (pending_bits >= 5) {
      pending_bits -= 5;
      text.push_back(static_cast<wchar_t>(kAlphabet[(pending >> pending_bits) & 0x1F]));
    }
    // Keeps only the bits not yet emitted, so the accumulator never holds more than 12 bits after
    // the next shift.
    pending &= (1u << pending_bits) - 1;
  }
  if (pending_bits > 0) {
    // For the single byte 0xFF, the loop emits 11111 ("7") and leaves 111, which shifts left by 2
    // to 11100 = 28, giving "4" and so "74".
    text.push_back(static_cast<wchar_t>(kAlphabet[(pending << (5 - pending_bits)) & 0x1F]));
  }
  if (!omit_padding) {
    while (text.size() % 8 != 0)
      text.push_back(L'=');
  }
  return text;
}

}  // namespace installer
