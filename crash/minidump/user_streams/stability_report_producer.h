// StabilityReportProducer: the user-stream producer that adds a stability report (stream
// 0x4B6B0002, message stability_report.StabilityReport) to every minidump: the crashed
// process's ID, memory counters and handle count, the size of a failed allocation for an
// out-of-memory crash, and the system's commit and handle counts. Queries that fail only
// leave their fields out.
//
// Runs on the crash-handling thread; keeps no state between reports.

#ifndef CRASH_MINIDUMP_USER_STREAMS_STABILITY_REPORT_PRODUCER_H_
#define CRASH_MINIDUMP_USER_STREAMS_STABILITY_REPORT_PRODUCER_H_

#include <stdint.h>

#include <memory>

#include "crash/minidump/user_stream_data_source.h"

namespace snagwell {

inline constexpr uint32_t kStabilityReportStreamType = 0x4B6B0002;
// The exception code of the platform's out-of-memory termination; its first parameter is
// the size that could not be allocated.
inline constexpr uint32_t kOutOfMemoryExceptionCode = 0xE0000008;

class StabilityReportProducer final : public UserStreamProducer {
 public:
  std::unique_ptr<UserStreamDataSource> ProduceStreamData(const ProcessSnapshot* snapshot) override;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_USER_STREAMS_STABILITY_REPORT_PRODUCER_H_
