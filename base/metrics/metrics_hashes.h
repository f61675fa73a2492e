// File: base/metrics/metrics_hashes.h
//
// The name hashes of the metrics system. A histogram is identified by HashMetricName of its
// name everywhere (the statistics recorder's key, the id of its samples, the persistent
// record); feature and field-trial names are hashed with HashMetricName32.
//
//   uint64_t id = base::HashMetricName("Setup.Install.Result");
//
// Thread-safety: pure functions.

#ifndef BASE_METRICS_METRICS_HASHES_H_
#define BASE_METRICS_METRICS_HASHES_H_

#include <stdint.h>

#include <string_view>

namespace base {

// The first 8 bytes of the MD5 digest of `name`, read as a big-endian integer.
uint64_t HashMetricName(std::string_view name);

// The first 4 bytes of the SHA-1 digest of `name`, read as a little-endian integer.
uint32_t HashMetricName32(std::string_view name);

}  // namespace base

#endif  // BASE_METRICS_METRICS_HASHES_H_
