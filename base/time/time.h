// File: base/time/time.h
//
// The time types of the platform library, all signed 64-bit microsecond counts:
//   TimeDelta   a duration; its largest and smallest values are +/- infinity.
//   Time        wall-clock time since 1601-01-01 00:00 UTC (the FILETIME epoch); 0 is null.
//   TimeTicks   a monotonic clock with an arbitrary origin, for measuring intervals.
//   ThreadTicks CPU time used by the calling thread (0 until the counter rate is known).
//
//   base::TimeTicks start = base::TimeTicks::Now();
//   DoWork();
//   base::TimeDelta took = base::TimeTicks::Now() - start;
//   ::Sleep(static_cast<DWORD>(base::TimeDelta::FromSeconds(1).InMillisecondsRoundedUp()));
//
// Arithmetic never overflows: a difference of two values saturates, and a sum saturates
// unless the delta is infinite, in which case the result is that infinity (adding opposite
// infinities ends the process). The types are plain values; the clocks may be read from any
// thread.

#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <stdint.h>

#include <compare>
#include <limits>

// The platform's FILETIME, declared here so that this header does not pull in <windows.h>;
// callers of the FILETIME conversions include it themselves.
struct _FILETIME;

namespace base {

namespace time_internal {

inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// a + b, clamped to the int64 range by the true sign of the result.
constexpr int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result))
    return b > 0 ? kInt64Max : kInt64Min;
  return result;
}

// a - b, clamped to the int64 range by the true sign of the result.
constexpr int64_t SaturatedSub(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result))
    return b < 0 ? kInt64Max : kInt64Min;
  return result;
}

// a * b, clamped to the int64 range by the true sign of the result.
constexpr int64_t SaturatedMul(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result))
    return ((a < 0) != (b < 0)) ? kInt64Min : kInt64Max;
  return result;
}

// A double converted to int64, clamped to the range (NaN gives 0).
constexpr int64_t SaturatedFromDouble(double v) {
  if (!(v == v))
    return 0;
  if (v >= 9223372036854775807.0)
    return kInt64Max;
  if (v <= -9223372036854775808.0)
    return kInt64Min;
  return static_cast<int64_t>(v);
}

// The sum rule shared by every time type: |delta| infinite gives that infinity; a finite
// delta adds with saturation. |value| being the opposite infinity is a fatal trap.
constexpr int64_t AddDelta(int64_t value, int64_t delta) {
  if (delta == kInt64Max || delta == kInt64Min) {
    const int64_t opposite = delta == kInt64Max ? kInt64Min : kInt64Max;
    if (value == opposite)
      __builtin_trap();
    return delta;
  }
  return SaturatedAdd(value, delta);
}

// Negation where -min is +infinity.
constexpr int64_t Negate(int64_t v) {
  return v == kInt64Min ? kInt64Max : -v;
}

}  // namespace time_internal

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  // Factories; results outside the range saturate to the infinities.
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) {
    return TimeDelta(time_internal::SaturatedMul(ms, 1000));
  }
  static constexpr TimeDelta FromSeconds(int64_t s) {
    return TimeDelta(time_internal::SaturatedMul(s, 1000000));
  }
  static constexpr TimeDelta FromMinutes(int64_t m) {
    return TimeDelta(time_internal::SaturatedMul(m, int64_t{60} * 1000000));
  }
  static constexpr TimeDelta FromHours(int64_t h) {
    return TimeDelta(time_internal::SaturatedMul(h, int64_t{3600} * 1000000));
  }
  static constexpr TimeDelta FromDays(int64_t d) {
    return TimeDelta(time_internal::SaturatedMul(d, int64_t{86400} * 1000000));
  }
  // Truncates towards zero.
  static constexpr TimeDelta FromNanoseconds(int64_t ns) { return TimeDelta(ns / 1000); }
  static constexpr TimeDelta FromSecondsD(double s) {
    return TimeDelta(time_internal::SaturatedFromDouble(s * 1e6));
  }
  static constexpr TimeDelta FromMillisecondsD(double ms) {
    return TimeDelta(time_internal::SaturatedFromDouble(ms * 1e3));
  }

  // Plus and minus infinity.
  static constexpr TimeDelta Max() { return TimeDelta(time_internal::kInt64Max); }
  static constexpr TimeDelta Min() { return TimeDelta(time_internal::kInt64Min); }

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_positive() const { return delta_ > 0; }
  constexpr bool is_negative() const { return delta_ < 0; }
  constexpr bool is_max() const { return delta_ == time_internal::kInt64Max; }
  constexpr bool is_min() const { return delta_ == time_internal::kInt64Min; }
  constexpr bool is_inf() const { return is_max() || is_min(); }

  // The absolute value (the magnitude of -infinity is +infinity).
  constexpr TimeDelta magnitude() const { return delta_ < 0 ? -*this : *this; }

  constexpr int64_t InMicroseconds() const { return delta_; }
  // Whole units, rounded towards minus infinity; the infinities stay at the int64 limits.
  constexpr int64_t InMilliseconds() const { return FloorDiv(1000); }
  constexpr int64_t InSeconds() const { return FloorDiv(1000000); }
  constexpr int64_t InMinutes() const { return FloorDiv(int64_t{60} * 1000000); }
  constexpr int64_t InHours() const { return FloorDiv(int64_t{3600} * 1000000); }
  constexpr int64_t InDays() const { return FloorDiv(int64_t{86400} * 1000000); }
  // Whole milliseconds rounded up (also for negative values), the form a Windows wait or
  // sleep takes: +infinity gives the int64 maximum, which a DWORD time-out receives as
  // INFINITE; -infinity gives the int64 minimum (a DWORD receives 0, no wait).
  constexpr int64_t InMillisecondsRoundedUp() const {
    if (is_inf())
      return delta_;
    int64_t q = delta_ / 1000;
    if (delta_ % 1000 > 0)
      ++q;
    return q;
  }
  // Fractional forms; the infinities give +/- infinity.
  constexpr double InSecondsF() const {
    return is_inf() ? (delta_ > 0 ? kInfD : -kInfD) : static_cast<double>(delta_) / 1e6;
  }
  constexpr double InMillisecondsF() const {
    return is_inf() ? (delta_ > 0 ? kInfD : -kInfD) : static_cast<double>(delta_) / 1e3;
  }

  constexpr TimeDelta operator+(TimeDelta other) const {
    return TimeDelta(time_internal::AddDelta(delta_, other.delta_));
  }
  constexpr TimeDelta operator-(TimeDelta other) const {
    return TimeDelta(time_internal::AddDelta(delta_, time_internal::Negate(other.delta_)));
  }
  constexpr TimeDelta operator-() const { return TimeDelta(time_internal::Negate(delta_)); }
  constexpr TimeDelta& operator+=(TimeDelta other) { return *this = *this + other; }
  constexpr TimeDelta& operator-=(TimeDelta other) { return *this = *this - other; }
  constexpr TimeDelta operator*(int64_t k) const {
    return TimeDelta(time_internal::SaturatedMul(delta_, k));
  }
  // Division by 0 gives the infinity of the delta's sign (0 / 0 gives 0).
  constexpr TimeDelta operator/(int64_t k) const {
    if (k == 0)
      return delta_ == 0 ? TimeDelta() : (delta_ > 0 ? Max() : Min());
    if (k == -1)
      return -*this;
    return TimeDelta(delta_ / k);
  }
  constexpr double operator/(TimeDelta other) const {
    return static_cast<double>(delta_) / static_cast<double>(other.delta_);
  }
  constexpr TimeDelta operator%(TimeDelta other) const {
    return other.delta_ == 0 ? TimeDelta() : TimeDelta(delta_ % other.delta_);
  }

  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  static constexpr double kInfD = std::numeric_limits<double>::infinity();

  constexpr explicit TimeDelta(int64_t us) : delta_(us) {}
  constexpr int64_t FloorDiv(int64_t unit) const {
    if (is_inf())
      return delta_;
    int64_t q = delta_ / unit;
    if (delta_ % unit < 0)
      --q;
    return q;
  }

  int64_t delta_ = 0;
};

constexpr TimeDelta operator*(int64_t k, TimeDelta d) {
  return d * k;
}

// Shared arithmetic of the three point types. |Derived| is Time, TimeTicks or ThreadTicks.
template <class Derived>
class TimeBase {
 public:
  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == time_internal::kInt64Max; }
  constexpr bool is_min() const { return us_ == time_internal::kInt64Min; }
  constexpr bool is_inf() const { return is_max() || is_min(); }

  // The raw microsecond count (for serialisation and logging).
  constexpr int64_t ToInternalValue() const { return us_; }
  static constexpr Derived FromInternalValue(int64_t us) { return Derived(us); }
  static constexpr Derived Max() { return Derived(time_internal::kInt64Max); }
  static constexpr Derived Min() { return Derived(time_internal::kInt64Min); }

  constexpr TimeDelta operator-(Derived other) const {
    return TimeDelta::FromMicroseconds(time_internal::SaturatedSub(us_, other.us_));
  }
  constexpr Derived operator+(TimeDelta d) const {
    return Derived(time_internal::AddDelta(us_, d.InMicroseconds()));
  }
  constexpr Derived operator-(TimeDelta d) const {
    return Derived(time_internal::AddDelta(us_, (-d).InMicroseconds()));
  }
  constexpr Derived& operator+=(TimeDelta d) { return static_cast<Derived&>(*this) = *this + d; }
  constexpr Derived& operator-=(TimeDelta d) { return static_cast<Derived&>(*this) = *this - d; }

  constexpr auto operator<=>(const TimeBase&) const = default;

 protected:
  constexpr explicit TimeBase(int64_t us) : us_(us) {}

  int64_t us_;
};

template <class Derived>
constexpr Derived operator+(TimeDelta d, TimeBase<Derived> t) {
  return t + d;
}

class Time : public TimeBase<Time> {
 public:
  // Microseconds between the FILETIME epoch (1601) and the Unix epoch (1970).
  static constexpr int64_t kTimeTToMicrosecondsOffset = int64_t{11644473600} * 1000000;

  constexpr Time() : TimeBase(0) {}

  // The current wall-clock time.
  static Time Now();

  static constexpr Time UnixEpoch() { return Time(kTimeTToMicrosecondsOffset); }
  static constexpr Time FromDeltaSinceWindowsEpoch(TimeDelta d) { return Time(d.InMicroseconds()); }
  constexpr TimeDelta ToDeltaSinceWindowsEpoch() const { return TimeDelta::FromMicroseconds(us_); }
  // Seconds since 1970; 0 gives the null time.
  static constexpr Time FromTimeT(int64_t t) {
    return t == 0 ? Time() : UnixEpoch() + TimeDelta::FromSeconds(t);
  }
  constexpr int64_t ToTimeT() const {
    if (is_null())
      return 0;
    return (*this - UnixEpoch()).InSeconds();
  }

  // FILETIME conversions with the rules of FileTimeToTime and TimeToFileTime below.
  static Time FromFileTime(_FILETIME ft);
  _FILETIME ToFileTime() const;

 private:
  friend class TimeBase<Time>;
  constexpr explicit Time(int64_t us) : TimeBase(us) {}
};

class TimeTicks : public TimeBase<TimeTicks> {
 public:
  constexpr TimeTicks() : TimeBase(0) {}

  // The monotonic clock, through the replaceable clock pointer.
  static TimeTicks Now();
  // Whether the clock is the performance counter (selects the source if not done yet).
  static bool IsHighResolution();

 private:
  friend class TimeBase<TimeTicks>;
  constexpr explicit TimeTicks(int64_t us) : TimeBase(us) {}
};

class ThreadTicks : public TimeBase<ThreadTicks> {
 public:
  constexpr ThreadTicks() : TimeBase(0) {}

  // CPU time of the calling thread; 0 while the counter rate is unknown or unreadable.
  static ThreadTicks Now();

 private:
  friend class TimeBase<ThreadTicks>;
  constexpr explicit ThreadTicks(int64_t us) : TimeBase(us) {}
};

// A FILETIME value (100 ns units since 1601) as a Time: 0 stays null, -1 (all bits set) is
// the maximum time, anything else is divided by 10, truncating.
Time FileTimeToTime(int64_t filetime);
// The inverse: null gives 0, the maximum time gives -1, anything else is multiplied by 10
// (not checked for overflow).
int64_t TimeToFileTime(Time time);

// The selected tick source, read directly (for sleeps, waits and lock timing).
TimeTicks TimeTicksNow();
// The wall clock derived from the tick clock, re-synchronised with the system time at least
// once a minute.
Time TimeNowFromTicks();
// Thread CPU time from the thread's cycle count and the measured counter rate.
ThreadTicks ThreadTicksNow();
// Selects the tick source if not yet done; true when it is the performance counter.
bool IsHighResolutionTicks();
// Counts requests for a fine system timer period: the first activation raises the period to
// 8 ms, the deactivation that brings the count back to 0 restores it. Always true.
bool ActivateHighResolutionTimer(bool activating);
// Whether the processor has an invariant time-stamp counter (computed once).
bool CpuHasInvariantTsc();

}  // namespace base

#endif  // BASE_TIME_TIME_H_
