/*
 * Creates random tokens from 16 random bytes, ending the process if both words come out zero. It
 * prints a token as two zero-padded 16-digit upper-case hex words, high first.
 */
#include "base/token.h"

#include <string.h>

#include "base/rand_util.h"
#include "base/strings/string_printf.h"

namespace base {

Token Token::CreateRandom() {
  uint8_t bytes[16];
  RandBytes(bytes, sizeof(bytes));
  uint64_t words[2];
  memcpy(words, bytes, sizeof(words));
  // 2^-128: an empty draw means the random source is broken.
  if (words[0] == 0 && words[1] == 0)
    __builtin_trap();
  return Token(words[0], words[1]);
}

std::string Token::ToString() const {
  return StringPrintf("%016llX%016llX", static_cast<unsigned long long>(high_),
                      static_cast<unsigned long long>(low_));
}

}  // namespace base
