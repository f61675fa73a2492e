/*
 * Builds the messages for failed checks and chooses between crashing and dumping. Each CheckError
 * factory heap-allocates a log message with its prefix already streamed, and the caller appends
 * text through stream(). ~CheckError deletes the message, whose destructor sets crash keys and,
 * for a non-fatal one, requests a dump; ~CheckError then crashes on fatal severity. Comparison
 * helpers render values and the expression into malloc'd strings, and CheckWithMilestone takes
 * ownership of the result.
 */
#include "base/check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/histogram_recorder.h"
#include "base/strings/number_conversions.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {
namespace {

// Function-local statics allocate each crash key once, on first use, and later calls return the
// same key.
CrashKey GetCheckMessageKey() {
  static CrashKey key = AllocateCrashKey("Logging-DUMP_WILL_BE_CHECK_MESSAGE", 1024);
  return key;
}

CrashKey GetNotReachedMessageKey() {
  static CrashKey key = AllocateCrashKey("Logging-NOTREACHED_MESSAGE", 1024);
  return key;
}

CrashKey GetFatalMilestoneKey() {
  static CrashKey key = AllocateCrashKey("Logging-FATAL_MILESTONE", 32);
  return key;
}

// Copies text, terminator included, into malloc memory the caller must free. An allocation failure
// crashes instead of returning null.
char* CopyToHeap(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(size));
  if (!copy)
    ImmediateCrash();
  memcpy(copy, text, size);
  return copy;
}

}  // namespace

// Milestones below kFirstNonFatalMilestone make the failure fatal; any other value logs at error
// severity.
LogSeverity SeverityForMilestone(int32_t fatal_milestone) {
  return fatal_milestone < kFirstNonFatalMilestone ? LOGGING_FATAL : LOGGING_ERROR;
}

CheckLogMessage::CheckLogMessage(const Location& location, LogSeverity severity,
                                 int32_t fatal_milestone)
    : LogMessage(location.file_name(), location.line_number(), severity),
      location_(location),
      fatal_milestone_(fatal_milestone) {}

// Runs when ~CheckError deletes the message. At fatal severity it only sets the milestone key, and
// the crash follows in ~CheckError.
CheckLogMessage::~CheckLogMessage() {
  DumpOrCrashForCheck(GetCheckMessageKey(), *this, location_, fatal_milestone_);
}

NotReachedLogMessage::NotReachedLogMessage(const Location& location, LogSeverity severity,
                                           int32_t fatal_milestone)
    : LogMessage(location.file_name(), location.line_number(), severity),
      location_(location),
      fatal_milestone_(fatal_milestone) {}

NotReachedLogMessage::~NotReachedLogMessage() {
  DumpOrCrashForCheck(GetNotReachedMessageKey(), *this, location_, fatal_milestone_);
}

CheckError CheckError::Check(const char* condition, int32_t fatal_milestone,
                             const Location& location) {
  auto* message =
      new CheckLogMessage(location, SeverityForMilestone(fatal_milestone), fatal_milestone);
  message->stream() << "Check failed: " << condition << ". ";
  return CheckError(message);
}

// Takes ownership of op_message, a malloc'd string from CheckOpMessage, and frees it once it is
// streamed.
CheckError CheckError::CheckWithMilestone(char* op_message, int32_t fatal_milestone,
                                          const Location& location) {
  auto* message =
      new CheckLogMessage(location, SeverityForMilestone(fatal_milestone), fatal_milestone);
  message->stream() << "Check failed: " << op_message << ". ";
  free(op_message);
  return CheckError(message);
}

// Error severity with kNoFatalMilestone means the failure is reported through a dump and the
// process continues.
CheckError CheckError::DumpWillBeCheck(const char* condition, const Location& location) {
  auto* message = new CheckLogMessage(location, LOGGING_ERROR, kNoFatalMilestone);
  message->stream() << "Check failed: " << condition << ". ";
  return CheckError(message);
}

// NotReachedLogMessage makes a non-fatal failure report under the NOTREACHED message key rather
// than the check key.
CheckError CheckError::CheckFalse(int32_t fatal_milestone, const Location& location) {
  auto* message =
      new NotReachedLogMessage(location, SeverityForMilestone(fatal_milestone), fatal_milestone);
  message->stream() << "Check failed: false. ";
  return CheckError(message);
}

CheckError CheckError::DumpWillBeNotReached(const Location& location) {
  auto* message = new NotReachedLogMessage(location, LOGGING_ERROR, kNoFatalMilestone);
  message->stream() << "NOTREACHED hit. ";
  return CheckError(message);
}

CheckError CheckError::PCheck(const Location& location) {
  // The system error code is read before anything else runs in this function.
  const uint32_t last_error = GetLastSystemErrorCode();
  auto* message = new Win32ErrorLogMessage(location.file_name(), location.line_number(),
                                           LOGGING_FATAL, last_error);
  message->stream() << "Check failed: "
                    << ". ";
  return CheckError(message);
}

// Deleting the message and nulling message_ first leaves nothing for the by-value error's
// destructor to do. The process then crashes whatever the severity.
void CheckError::PCheckFatal(CheckError error) {
  delete error.message_;
  error.message_ = nullptr;
  ImmediateCrash();
}

// A null message means nothing is left to report.
CheckError::~CheckError() {
  if (!message_)
    return;
  // Severity is read before the delete because the message is gone afterwards. The delete runs its
  // reporting destructor before any crash.
  const LogSeverity severity = message_->severity();
  delete message_;
  if (severity == LOGGING_FATAL)
    ImmediateCrash();
}

void LogStreamAppendCString(CheckError& error, const char* text) {
  error.stream() << text;
}

// 50 bytes hold the at most 20 decimal digits of any 64-bit value. CheckOpMessage frees the
// malloc'd result.
char* CheckOpValueText(uint32_t value) {
  char buffer[50];
  snprintf(buffer, sizeof(buffer), "%u", value);
  return CopyToHeap(buffer);
}

char* CheckOpValueText(uint64_t value) {
  char buffer[50];
  snprintf(buffer, sizeof(buffer), "%llu", static_cast<unsigned long long>(value));
  return CopyToHeap(buffer);
}

// For example, expression "x == y" with "1" and "2" becomes "x == y (1 vs. 2)". Both value strings
// are freed and a new malloc'd copy is returned.
char* CheckOpMessage(const char* expression, char* first, char* second) {
  std::string text = expression;
  text += " (";
  text += first;
  text += " vs. ";
  text += second;
  text += ")";
  free(first);
  free(second);
  return CopyToHeap(text.c_str());
}

// kNoFatalMilestone leaves the key unset.
void SetFatalMilestoneCrashKey(int32_t fatal_milestone) {
  if (fatal_milestone == kNoFatalMilestone)
    return;
  SetCrashKeyValue(GetFatalMilestoneKey(), IntToString(fatal_milestone));
}

void DumpOrCrashForCheck(CrashKey message_key, const LogMessage& message, const Location& location,
                         int32_t fatal_milestone) {
  // Fatal messages skip the dump, because the crash in ~CheckError follows.
  if (message.severity() == LOGGING_FATAL) {
    SetFatalMilestoneCrashKey(fatal_milestone);
    return;
  }
  const std::string crash_text = message.FormatForCrashKey();
  {
    // The scoped key holds the message text only for the dump below.
    ScopedCrashKey scoped_message(message_key, crash_text);
    SetFatalMilestoneCrashKey(fatal_milestone);
    // Kept on the stack during the dump attempt so that a dump would carry it.
    char text_copy[1024];
    // Longer text is cut to fit: 2000 bytes become the first 1023 plus a terminator.
    size_t size =
        crash_text.size() < sizeof(text_copy) - 1 ? crash_text.size() : sizeof(text_copy) - 1;
    memcpy(text_copy, crash_text.data(), size);
    text_copy[size] = '\0';
    // The empty asm takes the buffer's address and clobbers memory, so the compiler cannot drop
    // the copy as unused.
    __asm__ volatile("" : : "r"(text_copy) : "memory");
    DumpWithoutCrashing(location, TimeDelta::FromDays(30));
    // Clears the milestone key so it does not stay set for later reports.
    ClearCrashKeyValue(GetFatalMilestoneKey());
  }
}

// Ignores location and interval. It emits a trace event, records sample 0 with boundary 2 in a
// linear histogram, and returns false.
bool DumpWithoutCrashing(const Location& /*location*/, TimeDelta /*interval*/) {
  lumetra::ScopedTraceEvent trace(lumetra::kCategoryBase, "DumpWithoutCrashing");
  RecordHistogramExactLinear("Stability.DumpWithoutCrashingStatus", 0, 2);
  return false;
}

// Converts the microseconds to a TimeDelta and defers to the overload above.
bool DumpWithoutCrashing(const Location& location, int64_t interval_microseconds) {
  return DumpWithoutCrashing(location, TimeDelta::FromMicroseconds(interval_microseconds));
}

}  // namespace base
