/*
 * Formats 16 random bytes as a version-4 UUID string.
 */
#include "base/uuid.h"

#include <stdint.h>
#include <string.h>

#include "base/rand_util.h"
#include "base/strings/string_printf.h"

namespace base {

std::string GenerateRandomGuidV4String() {
  uint8_t bytes[16];
  RandBytes(bytes, sizeof(bytes));
  uint64_t a;
  uint64_t b;
  memcpy(&a, bytes, sizeof(a));
  memcpy(&b, bytes + 8, sizeof(b));
  // Masking with 0x0FFF and setting 0x4000 puts version 4 in the third group; masking with 0x3FFF
  // and setting 0x8000 puts variant bits 10 in the fourth.
  return StringPrintf("%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                      static_cast<unsigned>((a >> 16) & 0xFFFF),
                      static_cast<unsigned>((a & 0x0FFF) | 0x4000),
                      static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                      static_cast<unsigned long long>(b & 0x0000FFFFFFFFFFFFULL));
}

}  // namespace base
