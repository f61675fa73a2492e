/*
 * Builds the crash handler's list of user-stream producers, each owned through a unique pointer in
 * the returned vector.
 */
#include "crash/handler/user_stream_producers.h"

#include "crash/minidump/user_stream_data_source.h"
#include "crash/minidump/user_streams/fidra_guard_crash_analysis.h"
#include "crash/minidump/user_streams/stability_report_producer.h"

namespace snagwell {

UserStreamProducers MakeHandlerUserStreamProducers() {
  UserStreamProducers producers;
  // Push order fixes their order in the vector: StabilityReportProducer first, then
  // FidraGuardCrashProducer.
  producers.push_back(std::make_unique<StabilityReportProducer>());
  producers.push_back(std::make_unique<FidraGuardCrashProducer>());
  return producers;
}

}  // namespace snagwell
