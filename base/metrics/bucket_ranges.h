// BucketRanges: the boundaries of a histogram's buckets and their checksum. The metrics
// registry shares one instance among histograms with the same boundaries, looking sets up by
// checksum and comparing them with Equals. Immutable once registered; reading is thread-safe.

#ifndef BASE_METRICS_BUCKET_RANGES_H_
#define BASE_METRICS_BUCKET_RANGES_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace base {

class BucketRanges {
 public:
  using Sample = int32_t;
  using Ranges = std::vector<Sample>;

  // A set of `num_ranges` boundaries, all 0, with checksum 0.
  explicit BucketRanges(size_t num_ranges) : ranges_(num_ranges, 0) {}
  BucketRanges(const BucketRanges&) = delete;
  BucketRanges& operator=(const BucketRanges&) = delete;

  size_t size() const { return ranges_.size(); }
  Sample range(size_t i) const { return ranges_[i]; }
  void set_range(size_t i, Sample value) { ranges_[i] = value; }
  uint32_t checksum() const { return checksum_; }
  void set_checksum(uint32_t checksum) { checksum_ = checksum; }

  // True when `other` has the same checksum and byte-for-byte the same boundaries.
  bool Equals(const BucketRanges* other) const;

 private:
  Ranges ranges_;
  uint32_t checksum_ = 0;
};

}  // namespace base

#endif  // BASE_METRICS_BUCKET_RANGES_H_
