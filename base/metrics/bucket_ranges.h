// File: base/metrics/bucket_ranges.h
//
// BucketRanges: the boundaries of a bucketed histogram and their checksum. Bucket i holds the
// samples v with range(i) <= v < range(i + 1); range(0) is 0 and the last boundary is the
// largest int32, so the first bucket takes the underflow and the last the overflow. The
// statistics recorder shares one instance among histograms with equal boundaries (looked up
// by checksum, compared with Equals).
//
//   BucketRanges ranges(4);  // 0, 1, 2, INT32_MAX after set_range and ResetChecksum()
//
// Thread-safety: immutable once registered, apart from the persistent reference, which is an
// atomic word; reading is thread-safe.

#ifndef BASE_METRICS_BUCKET_RANGES_H_
#define BASE_METRICS_BUCKET_RANGES_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <span>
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

  // Boundaries read from storage: kept only when the first is not negative and each is larger
  // than the one before; otherwise the result is empty (checksum 0). The checksum is computed.
  static std::unique_ptr<BucketRanges> FromSpan(std::span<const Sample> boundaries);

  size_t size() const { return ranges_.size(); }
  Sample range(size_t i) const { return ranges_[i]; }
  void set_range(size_t i, Sample value) { ranges_[i] = value; }
  uint32_t checksum() const { return checksum_; }
  void set_checksum(uint32_t checksum) { checksum_ = checksum; }
  // Number of buckets: boundaries minus one (0 for an empty set).
  size_t bucket_count() const { return ranges_.empty() ? 0 : ranges_.size() - 1; }
  const Ranges& data() const { return ranges_; }

  // The checksum of the current boundaries: the complement of zlib's crc32 over their
  // little-endian bytes started from the complement of their number (0 when empty).
  uint32_t CalculateChecksum() const;
  bool HasValidChecksum() const { return CalculateChecksum() == checksum_; }
  void ResetChecksum() { checksum_ = CalculateChecksum(); }

  // True when `other` has the same checksum and byte-for-byte the same boundaries.
  bool Equals(const BucketRanges* other) const;

  // Reference of the block in the persistent segment that holds these boundaries (0: none).
  uint32_t persistent_reference() const {
    return persistent_reference_.load(std::memory_order_acquire);
  }
  void set_persistent_reference(uint32_t ref) const {
    persistent_reference_.store(ref, std::memory_order_release);
  }

 private:
  Ranges ranges_;
  uint32_t checksum_ = 0;
  mutable std::atomic<uint32_t> persistent_reference_{0};
};

}  // namespace base

#endif  // BASE_METRICS_BUCKET_RANGES_H_
