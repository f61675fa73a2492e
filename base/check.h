// Checks: what happens when code finds that an invariant does not hold.
//
// Almost every check is CHECK(): the immediate crash at the site, with no message. The few
// checks that first log a message build it with CheckError: "Check failed: " and the
// condition, then optional detail; the FATAL ones store "file:line: text" in the crash key
// "LOG_FATAL" and crash, those with a fatal milestone of 150 or more only log an ERROR line.
// Checks are per thread; the crash keys they use are created once, thread-safely.
//
//   CHECK(index < size);                               // immediate crash, no message
//   LOGGING_CHECK(handle) << "no handle for " << name;  // logs, then crashes
//   CHECK_WITH_MILESTONE(ok, 151);                     // logs an ERROR line and goes on
//   DUMP_WILL_BE_CHECK(ok);                            // logs an ERROR line and goes on

#ifndef BASE_CHECK_H_
#define BASE_CHECK_H_

#include <stdint.h>

#include <ostream>

#include "base/crash_key.h"
#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time/time.h"

namespace base {

// The milestone of a check that has none: it is FATAL.
constexpr int32_t kNoFatalMilestone = -1;
// Checks whose milestone is at least this only log an ERROR line.
constexpr int32_t kFirstNonFatalMilestone = 150;

// The severity of a check with `fatal_milestone`: FATAL below 150 (and for none), else ERROR.
LogSeverity SeverityForMilestone(int32_t fatal_milestone);

// The message of a failed check; its end reports the message through its crash key.
class CheckLogMessage : public LogMessage {
 public:
  CheckLogMessage(const Location& location, LogSeverity severity, int32_t fatal_milestone);
  ~CheckLogMessage() override;

 private:
  Location location_;
  int32_t fatal_milestone_;
};

// The message of reached code that was deemed unreachable.
class NotReachedLogMessage : public LogMessage {
 public:
  NotReachedLogMessage(const Location& location, LogSeverity severity, int32_t fatal_milestone);
  ~NotReachedLogMessage() override;

 private:
  Location location_;
  int32_t fatal_milestone_;
};

// Owns the message of one failed check; destroying it ends the check (with the immediate
// crash when the message was FATAL).
class CheckError {
 public:
  // "Check failed: <condition>. "; severity from the milestone.
  static CheckError Check(const char* condition, int32_t fatal_milestone, const Location& location);
  // As Check() with the heap text of CheckOpMessage(), which is freed.
  static CheckError CheckWithMilestone(char* op_message, int32_t fatal_milestone,
                                       const Location& location);
  // "Check failed: <condition>. " at ERROR, no milestone.
  static CheckError DumpWillBeCheck(const char* condition, const Location& location);
  // "Check failed: false. "; severity from the milestone.
  static CheckError CheckFalse(int32_t fatal_milestone, const Location& location);
  // "NOTREACHED hit. " at ERROR, no milestone.
  static CheckError DumpWillBeNotReached(const Location& location);
  // "Check failed: . " at FATAL; the line ends in the system text of the thread's last
  // error, read before anything else.
  static CheckError PCheck(const Location& location);
  // Deletes the owned message, then the immediate crash.
  [[noreturn]] static void PCheckFatal(CheckError error);

  CheckError(CheckError&& other) noexcept : message_(other.message_) { other.message_ = nullptr; }
  CheckError& operator=(CheckError&&) = delete;
  ~CheckError();

  std::ostream& stream() { return message_->stream(); }

 private:
  explicit CheckError(LogMessage* message) : message_(message) {}
  LogMessage* message_;
};

// Appends `text` to the check's message.
void LogStreamAppendCString(CheckError& error, const char* text);

// The value in decimal as a malloc'ed C string ("%u" and "%llu").
char* CheckOpValueText(uint32_t value);
char* CheckOpValueText(uint64_t value);
// "<expression> (<first> vs. <second>)" as a malloc'ed C string; frees both value texts.
char* CheckOpMessage(const char* expression, char* first, char* second);

// Sets "Logging-FATAL_MILESTONE" to the milestone in decimal, unless it is -1.
void SetFatalMilestoneCrashKey(int32_t fatal_milestone);

// Reports a check message: a FATAL one only sets the milestone key (the crash follows when
// the message ends); any other one sets `message_key` and the milestone key around a dump
// attempt and clears both again.
void DumpOrCrashForCheck(CrashKey message_key, const LogMessage& message, const Location& location,
                         int32_t fatal_milestone);

// Records sample 0 of "Stability.DumpWithoutCrashingStatus" and returns false: this system
// writes no dump without crashing, so `location` and the rate-limit `interval` have no effect.
bool DumpWithoutCrashing(const Location& location, TimeDelta interval);
// As above with the interval in microseconds.
bool DumpWithoutCrashing(const Location& location, int64_t interval_microseconds);

namespace internal {

inline char* CheckOpText(uint32_t value) {
  return CheckOpValueText(value);
}
inline char* CheckOpText(uint64_t value) {
  return CheckOpValueText(value);
}
template <typename T>
char* CheckOpText(T value) {
  if constexpr (sizeof(T) <= sizeof(uint32_t))
    return CheckOpValueText(static_cast<uint32_t>(value));
  else
    return CheckOpValueText(static_cast<uint64_t>(value));
}

}  // namespace internal
}  // namespace base

// The immediate crash when `condition` is false; no message.
#define CHECK(condition) ((condition) ? (void)0 : ::base::ImmediateCrash())
#define CHECK_EQ(a, b) CHECK((a) == (b))
#define CHECK_NE(a, b) CHECK((a) != (b))
#define CHECK_LE(a, b) CHECK((a) <= (b))
#define CHECK_LT(a, b) CHECK((a) < (b))
#define CHECK_GE(a, b) CHECK((a) >= (b))
#define CHECK_GT(a, b) CHECK((a) > (b))
#define NOTREACHED() ::base::ImmediateCrash()

#if defined(NDEBUG)
#define DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#else
#define DCHECK(condition) CHECK(condition)
#endif

// A check that logs "Check failed: <condition>. " and streamed detail, then ends the process
// (milestone below 150) or goes on (150 or more).
#define CHECK_WITH_MILESTONE(condition, milestone)                                            \
  LAZY_STREAM(                                                                                \
      ::base::CheckError::Check(#condition, milestone, ::base::Location::Current()).stream(), \
      !(condition))
#define LOGGING_CHECK(condition) CHECK_WITH_MILESTONE(condition, ::base::kNoFatalMilestone)

// A comparison check of two unsigned values; the line shows both values.
#define CHECK_OP_WITH_MILESTONE(op, a, b, milestone)                                          \
  LAZY_STREAM(::base::CheckError::CheckWithMilestone(                                         \
                  ::base::CheckOpMessage(#a " " #op " " #b, ::base::internal::CheckOpText(a), \
                                         ::base::internal::CheckOpText(b)),                   \
                  milestone, ::base::Location::Current())                                     \
                  .stream(),                                                                  \
              !((a)op(b)))
#define LOGGING_CHECK_EQ(a, b) CHECK_OP_WITH_MILESTONE(==, a, b, ::base::kNoFatalMilestone)
#define LOGGING_CHECK_NE(a, b) CHECK_OP_WITH_MILESTONE(!=, a, b, ::base::kNoFatalMilestone)
#define LOGGING_CHECK_LE(a, b) CHECK_OP_WITH_MILESTONE(<=, a, b, ::base::kNoFatalMilestone)
#define LOGGING_CHECK_LT(a, b) CHECK_OP_WITH_MILESTONE(<, a, b, ::base::kNoFatalMilestone)
#define LOGGING_CHECK_GE(a, b) CHECK_OP_WITH_MILESTONE(>=, a, b, ::base::kNoFatalMilestone)
#define LOGGING_CHECK_GT(a, b) CHECK_OP_WITH_MILESTONE(>, a, b, ::base::kNoFatalMilestone)

// Reached code deemed unreachable, with a milestone: "Check failed: false. ".
#define NOTREACHED_WITH_MILESTONE(milestone) \
  ::base::CheckError::CheckFalse(milestone, ::base::Location::Current()).stream()

// Non-fatal forms: log an ERROR line and go on.
#define DUMP_WILL_BE_CHECK(condition)                                                        \
  LAZY_STREAM(                                                                               \
      ::base::CheckError::DumpWillBeCheck(#condition, ::base::Location::Current()).stream(), \
      !(condition))
#define DUMP_WILL_BE_NOTREACHED() \
  ::base::CheckError::DumpWillBeNotReached(::base::Location::Current()).stream()

// A check of a Windows call: the line ends in the system text of the thread's last error.
#define PCHECK(condition) \
  LAZY_STREAM(::base::CheckError::PCheck(::base::Location::Current()).stream(), !(condition))

#endif  // BASE_CHECK_H_
