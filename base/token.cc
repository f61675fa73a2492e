#include "base/token.h"

#include <stdio.h>
#include <string.h>

#include "base/rand_util.h"

namespace base {

Token Token::CreateRandom() {
  uint8_t bytes[16];
  RandBytes(bytes, sizeof(bytes));
  uint64_t words[2];
  memcpy(words, bytes, sizeof(words));
  // 2^-128: an empty draw means the random source is broken.
  if (words[0] == 0 && words[1] == 0) __builtin_trap();
  return Token(words[0], words[1]);
}

std::string Token::ToString() const {
  char buffer[33];
  snprintf(buffer, sizeof(buffer), "%016llX%016llX", static_cast<unsigned long long>(high_),
           static_cast<unsigned long long>(low_));
  return std::string(buffer, 32);
}

}  // namespace base
