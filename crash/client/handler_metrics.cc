/*
 * Records the crash handler's health samples into process-wide histograms: each function fetches
 * its histogram once from the statistics recorder into a function-local static, then adds one
 * sample. Enumerations go through AddToEnumeration, exception codes through sparse histograms, and
 * report sizes through a 50-bucket histogram. Capture start and capture result share
 * "Snagwell.ExceptionEncountered", so they are meant to be called as a pair, start first.
 */
#include "crash/client/handler_metrics.h"

#include <atomic>

#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_functions.h"

namespace snagwell {

namespace {

constexpr int32_t kFlags = base::HistogramBase::kUmaTargetedHistogramFlag;

// An enumeration histogram with exclusive maximum `boundary`, obtained once into `slot`.
// Racing first calls both get the same histogram from the statistics recorder.
void AddToEnumeration(base::HistogramBase** slot, const char* name, int32_t boundary,
                      int32_t sample) {
  // Min 1, max `boundary` and boundary+1 buckets give each value from 0 to boundary-1 its own
  // bucket plus one for larger values; for boundary 13 that is 14 buckets, as the unit test
  // checks.
  if (!*slot)
    *slot = base::LinearHistogram::FactoryGet(name, 1, boundary, boundary + 1, kFlags);
  (*slot)->Add(sample);
}

}  // namespace

void RecordCrashReportPending(PendingReason reason) {
  static base::HistogramBase* histogram = nullptr;
  AddToEnumeration(&histogram, "Snagwell.CrashReportPending", 2, static_cast<int32_t>(reason));
}

void RecordCrashReportSize(int64_t size) {
  static std::atomic<base::HistogramBase*> slot{nullptr};
  // Acquire pairs with the release store below, so a thread that loads a non-null pointer also
  // sees the histogram it points to.
  base::HistogramBase* histogram = slot.load(std::memory_order_acquire);
  if (!histogram) {
    histogram = base::Histogram::FactoryGet("Snagwell.CrashReportSize", 0, 20971520, 50, kFlags);
    slot.store(histogram, std::memory_order_release);
  }
  // Sizes are clamped to 0..0xFFFFFFFF before recording: 1<<40 bytes records as 0xFFFFFFFF, and
  // zero or negative sizes such as -5 record as 0.
  uint32_t sample = 0;
  if (size > 0xFFFFFFFFll)
    sample = 0xFFFFFFFFu;
  else if (size > 0)
    sample = static_cast<uint32_t>(size);
  histogram->Add(static_cast<int32_t>(sample));
}

void RecordUploadAttempt(bool successful) {
  static base::HistogramBase* histogram = nullptr;
  if (!histogram)
    histogram =
        base::BooleanHistogram::FactoryGet("Snagwell.CrashUpload.AttemptSuccessful", kFlags);
  histogram->Add(successful ? 1 : 0);
}

void RecordUploadSkipped(UploadSkipReason reason) {
  static base::HistogramBase* histogram = nullptr;
  AddToEnumeration(&histogram, "Snagwell.CrashUpload.Skipped", 7, static_cast<int32_t>(reason));
}

void RecordExceptionCaptureStarted() {
  static base::HistogramBase* histogram = nullptr;
  AddToEnumeration(&histogram, "Snagwell.ExceptionEncountered", 2, 0);
}

void RecordExceptionCaptureResult(CaptureResult result) {
  static base::HistogramBase* encountered = nullptr;
  // Bucket 1 here pairs with bucket 0 from RecordExceptionCaptureStarted, so comparing the two
  // counts shows captures that started but recorded no result; both statics fetch the same named
  // histogram.
  AddToEnumeration(&encountered, "Snagwell.ExceptionEncountered", 2, 1);
  static base::HistogramBase* histogram = nullptr;
  AddToEnumeration(&histogram, "Snagwell.ExceptionCaptureResult", 13, static_cast<int32_t>(result));
}

void RecordExceptionCode(uint32_t exception_code) {
  // Sparse, because codes are scattered across 32 bits; codes above 0x7FFFFFFF become negative
  // samples through the cast.
  base::RecordHistogramSparse("Snagwell.ExceptionCode.Win", static_cast<int32_t>(exception_code));
}

void RecordHandlerLifetimeMilestone(HandlerLifetimeMilestone milestone) {
  static base::HistogramBase* histogram = nullptr;
  AddToEnumeration(&histogram, "Snagwell.HandlerLifetimeMilestone", 6,
                   static_cast<int32_t>(milestone));
}

void RecordHandlerCrashed(uint32_t exception_code) {
  base::RecordHistogramSparse("Snagwell.HandlerCrash.ExceptionCode.Win",
                              static_cast<int32_t>(exception_code));
}

}  // namespace snagwell
