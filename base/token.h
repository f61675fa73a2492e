// File: base/token.h
//
// Token is a 128-bit identifier: two 64-bit words, |high| then |low|. Both words 0 is the
// empty token; random tokens are never empty.
//
//   base::Token id = base::Token::CreateRandom();
//   std::string text = id.ToString();  // 32 upper-case hex digits
//
// Thread-safety: a plain value; CreateRandom may be called from any thread.

#ifndef BASE_TOKEN_H_
#define BASE_TOKEN_H_

#include <stdint.h>

#include <compare>
#include <string>

namespace base {

class Token {
 public:
  constexpr Token() = default;
  constexpr Token(uint64_t high, uint64_t low) : high_(high), low_(low) {}

  // A random, non-empty token (an empty draw ends the process).
  static Token CreateRandom();

  constexpr uint64_t high() const { return high_; }
  constexpr uint64_t low() const { return low_; }
  constexpr bool is_zero() const { return high_ == 0 && low_ == 0; }

  // "%016llX%016llX" of high then low.
  std::string ToString() const;

  constexpr auto operator<=>(const Token&) const = default;

 private:
  uint64_t high_ = 0;
  uint64_t low_ = 0;
};

}  // namespace base

#endif  // BASE_TOKEN_H_
