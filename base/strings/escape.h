// File: base/strings/escape.h
//
// Percent-escaping of text used as a URL query value.
//
//   base::EscapeQueryParamValue("a b&c", /*use_plus=*/true)  == "a+b%26c"
//   base::EscapeQueryParamValue("a b&c", /*use_plus=*/false) == "a%20b%26c"
//
// Thread-safety: pure function, callable from any thread.

#ifndef BASE_STRINGS_ESCAPE_H_
#define BASE_STRINGS_ESCAPE_H_

#include <string>
#include <string_view>

namespace base {

// |text| with every control byte, space, DEL, byte at or above 0x80 and the characters
// "#$%&+,/:;<=>?@[\]^`{|} escaped as %XX (upper-case hex). With |use_plus| a space becomes
// "+" instead. Letters, digits and !'()*-._~ pass unchanged. "%" is always escaped, so
// escaping twice escapes the first result again.
std::string EscapeQueryParamValue(std::string_view text, bool use_plus);

}  // namespace base

#endif  // BASE_STRINGS_ESCAPE_H_
