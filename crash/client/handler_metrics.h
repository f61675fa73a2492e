// File: crash/client/handler_metrics.h
//
// The crash handler's own health, recorded in nine "Snagwell." histograms of the process's
// statistics recorder (persisted in "SnagwellMetrics" when the handler has a metrics
// directory). The functions hide the histogram kinds and ranges from their callers: the
// handler main and its hooks, the capture delegate and the report database.
//
//   RecordExceptionCaptureStarted();
//   RecordExceptionCaptureResult(CaptureResult::kSuccess);
//
// Callable from any thread, also while the process crashes; recording never fails.

#ifndef CRASH_CLIENT_HANDLER_METRICS_H_
#define CRASH_CLIENT_HANDLER_METRICS_H_

#include <stdint.h>

namespace snagwell {

// Outcomes of a capture ("Snagwell.ExceptionCaptureResult", exclusive maximum 13). The
// values between those named lie in the histogram's range but are never recorded.
enum class CaptureResult : int32_t {
  kSuccess = 0,
  kSnapshotFailed = 3,
  kPrepareNewCrashReportFailed = 5,
  kMinidumpWriteFailed = 6,
  kFinishedWritingCrashReportFailed = 7,
};

// "Snagwell.HandlerLifetimeMilestone"; 1 to 5 are terminal.
enum class HandlerLifetimeMilestone : int32_t {
  kStarted = 0,
  kExitedNormally = 1,
  kExitedEarly = 2,
  kFailed = 3,
  kTerminated = 4,
  kCrashed = 5,
};

// Why a pending report was not uploaded ("Snagwell.CrashUpload.Skipped").
enum class UploadSkipReason : int32_t {
  kUploadsDisabled = 0,
  kUploadThrottled = 1,
  kUnexpectedTime = 2,
  kDatabaseFailed = 3,
  kUploadFailed = 4,
  kPrepareForUploadFailed = 5,
};

// Why a report became pending ("Snagwell.CrashReportPending").
enum class PendingReason : int32_t { kNewlyCreated = 0, kUserInitiated = 1 };

void RecordCrashReportPending(PendingReason reason);
// `size` in bytes, saturated to the unsigned 32-bit range.
void RecordCrashReportSize(int64_t size);
void RecordUploadAttempt(bool successful);
void RecordUploadSkipped(UploadSkipReason reason);
// Adds 0 to "Snagwell.ExceptionEncountered".
void RecordExceptionCaptureStarted();
// Adds 1 to "Snagwell.ExceptionEncountered", then `result` to the capture result.
void RecordExceptionCaptureResult(CaptureResult result);
void RecordExceptionCode(uint32_t exception_code);
void RecordHandlerLifetimeMilestone(HandlerLifetimeMilestone milestone);
void RecordHandlerCrashed(uint32_t exception_code);

}  // namespace snagwell

#endif  // CRASH_CLIENT_HANDLER_METRICS_H_
