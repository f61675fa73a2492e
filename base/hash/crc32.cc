#include "base/hash/crc32.h"

#include <zlib.h>

namespace base {

uint32_t Crc32(uint32_t value, std::span<const uint8_t> data) {
  if (data.empty())
    return value;
  // A first call without data prepares zlib's tables where they are built lazily.
  crc32_z(0, Z_NULL, 0);
  return ~static_cast<uint32_t>(crc32_z(~value, data.data(), data.size()));
}

}  // namespace base
