#include "base/metrics/metrics_hashes.h"

#include <span>

// <wincrypt.h>, when a Windows header before this one reached it, defines X509_NAME, which
// BoringSSL declares as a type.
#undef X509_NAME
#include <openssl/md5.h>

#include "base/hash/sha1.h"

namespace base {

uint64_t HashMetricName(std::string_view name) {
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  uint64_t hash = 0;
  for (int i = 0; i < 8; ++i)
    hash = (hash << 8) | digest[i];
  return hash;
}

uint32_t HashMetricName32(std::string_view name) {
  const SHA1Digest digest = SHA1HashSpan(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  return static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
         static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
}

}  // namespace base
