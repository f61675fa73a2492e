// Base32Encode: RFC 4648 base32 text of bytes, for registry names that must be plain
// upper-case letters and digits (per-user registration suffixes, temporary hive names).
//
//   std::wstring name = installer::Base32Encode(bytes, /*omit_padding=*/true);
//
// Thread-safety: a pure function.

#ifndef INSTALLER_UTIL_BASE32_H_
#define INSTALLER_UTIL_BASE32_H_

#include <stdint.h>

#include <span>
#include <string>

namespace installer {

// The base32 text of `bytes` (alphabet "A".."Z", "2".."7", five bits at a time, most
// significant first, the last group filled with zero bits). Without padding the text has
// ceil(8n/5) characters; with padding "=" fills it to a multiple of 8. Empty input gives "".
std::wstring Base32Encode(std::span<const uint8_t> bytes, bool omit_padding);

}  // namespace installer

#endif  // INSTALLER_UTIL_BASE32_H_
