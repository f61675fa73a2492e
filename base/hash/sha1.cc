#include "base/hash/sha1.h"

// <wincrypt.h>, when a Windows header before this one reached it, defines X509_NAME, which
// BoringSSL declares as a type.
#undef X509_NAME
#include <openssl/mem.h>
#include <openssl/sha.h>

namespace base {

SHA1Digest SHA1HashSpan(std::span<const uint8_t> data) {
  SHA1Digest digest;
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, data.data(), data.size());
  SHA1_Final(digest.data(), &context);
  // The context holds the message's last block; do not leave it on the stack.
  OPENSSL_cleanse(&context, sizeof(context));
  return digest;
}

}  // namespace base
