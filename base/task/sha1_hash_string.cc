/*
 * Computes the SHA-1 digest of a string's raw bytes.
 */
#include "base/task/sha1_hash_string.h"

namespace base {

SHA1Digest SHA1HashString(std::string_view text) {
  return SHA1HashSpan(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace base
