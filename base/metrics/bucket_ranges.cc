#include "base/metrics/bucket_ranges.h"

#include <string.h>

#include "base/hash/crc32.h"

namespace base {

std::unique_ptr<BucketRanges> BucketRanges::FromSpan(std::span<const Sample> boundaries) {
  bool valid = !boundaries.empty() && boundaries[0] >= 0;
  for (size_t i = 1; valid && i < boundaries.size(); ++i)
    valid = boundaries[i] > boundaries[i - 1];
  auto ranges = std::make_unique<BucketRanges>(valid ? boundaries.size() : 0);
  for (size_t i = 0; valid && i < boundaries.size(); ++i)
    ranges->set_range(i, boundaries[i]);
  ranges->ResetChecksum();
  return ranges;
}

uint32_t BucketRanges::CalculateChecksum() const {
  if (ranges_.empty())
    return 0;
  // The register starts at the number of boundaries and no inversion is applied, which is
  // the complement of zlib's crc32 seeded with the complement of that number. The target is
  // little-endian, so the vector's bytes are the boundaries' little-endian bytes.
  return Crc32(static_cast<uint32_t>(ranges_.size()),
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ranges_.data()),
                                        ranges_.size() * sizeof(Sample)));
}

bool BucketRanges::Equals(const BucketRanges* other) const {
  if (checksum_ != other->checksum_)
    return false;
  if (ranges_.size() != other->ranges_.size())
    return false;
  // One comparison of the whole arrays; empty arrays are equal.
  return ranges_.empty() ||
         memcmp(ranges_.data(), other->ranges_.data(), ranges_.size() * sizeof(Sample)) == 0;
}

}  // namespace base
