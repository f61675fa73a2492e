#include "base/metrics/bucket_ranges.h"

#include <string.h>

namespace base {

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
