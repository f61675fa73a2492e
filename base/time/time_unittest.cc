#include "base/time/time.h"

#include <windows.h>

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/cpu.h"
#include "base/files/file_path.h"
#include "base/process/launch.h"
#include "base/time/allocator_tick_clock.h"
#include "base/time/elapsed_timer.h"
#include "base/time/internal/clock_internal.h"
#include "base/time/tick_clock.h"
#include "base/time/time_override.h"
#include "base/time/winmm_interface.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TimeDelta Us(int64_t us) {
  return TimeDelta::FromMicroseconds(us);
}

// ---- Durations and the arithmetic shared by all time types ----

TEST(TimeDeltaTest, SumsSaturateAndInfinitiesWin) {
  struct Case {
    int64_t a, b, sum;
  } cases[] = {
      {1, 2, 3},
      {kMax - 1, 5, kMax},   // finite overflow saturates
      {kMin + 1, -5, kMin},  // and underflow
      {42, kMax, kMax},      // an infinite delta gives that infinity
      {-42, kMin, kMin},
      {kMax, kMax, kMax},
      {kMax, -3, kMax - 3},  // +inf plus a finite delta is an ordinary saturating sum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ((Us(c.a) + Us(c.b)).InMicroseconds(), c.sum);
  }
}

TEST(TimeDeltaTest, DifferenceOfPointsSaturatesWithoutInfinityRule) {
  const TimeTicks high = TimeTicks::FromInternalValue(kMax - 10);
  const TimeTicks low = TimeTicks::FromInternalValue(-100);
  EXPECT_EQ((high - low).InMicroseconds(), kMax);
  EXPECT_EQ((low - high).InMicroseconds(), kMin);
  EXPECT_EQ((TimeTicks::FromInternalValue(kMin) - TimeTicks::FromInternalValue(1)).InMicroseconds(),
            kMin);
  EXPECT_EQ((TimeTicks::FromInternalValue(7) - TimeTicks::FromInternalValue(3)).InMicroseconds(),
            4);
}

TEST(TimeDeltaTest, AddingOppositeInfinitiesEndsTheProcess) {
  EXPECT_TRAP({
    volatile int64_t a = kMax;
    TimeDelta r = Us(a) + TimeDelta::Min();
    printf("%lld", static_cast<long long>(r.InMicroseconds()));
  });
  EXPECT_TRAP({
    volatile int64_t a = kMin;
    Time r = Time::FromInternalValue(a) + TimeDelta::Max();
    printf("%lld", static_cast<long long>(r.ToInternalValue()));
  });
}

TEST(TimeDeltaTest, MillisecondsForWaitsRoundUp) {
  struct Case {
    int64_t us, ms;
  } cases[] = {
      {0, 0},    {1, 1},      {999, 1},    {1000, 1},    {1001, 2},    {-1, 0},
      {-999, 0}, {-1000, -1}, {-1001, -1}, {kMax, kMax}, {kMin, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.us);
    EXPECT_EQ(Us(c.us).InMillisecondsRoundedUp(), c.ms);
  }
  // A DWORD time-out parameter receives +infinity as INFINITE and -infinity as no wait.
  EXPECT_EQ(static_cast<DWORD>(TimeDelta::Max().InMillisecondsRoundedUp()), INFINITE);
  EXPECT_EQ(static_cast<DWORD>(TimeDelta::Min().InMillisecondsRoundedUp()), 0u);
}

TEST(TimeDeltaTest, UnitConversionsFloorAndFactoriesSaturate) {
  EXPECT_EQ(TimeDelta::FromSeconds(3).InMicroseconds(), 3000000);
  EXPECT_EQ(TimeDelta::FromMinutes(2).InSeconds(), 120);
  EXPECT_EQ(TimeDelta::FromDays(1).InHours(), 24);
  EXPECT_EQ(Us(-1).InMilliseconds(), -1);
  EXPECT_EQ(Us(1999).InMilliseconds(), 1);
  EXPECT_TRUE(TimeDelta::FromDays(kMax / 1000).is_max());
  EXPECT_TRUE(TimeDelta::FromSeconds(kMin / 1000).is_min());
  EXPECT_EQ(TimeDelta::Max().InSeconds(), kMax);
  EXPECT_DOUBLE_EQ(TimeDelta::FromMilliseconds(1500).InSecondsF(), 1.5);
  EXPECT_TRUE((-TimeDelta::Min()).is_max());
  EXPECT_TRUE((Us(kMax / 2) * 3).is_max());
}

// ---- FILETIME conversions ----

TEST(TimeTest, FileTimeConversionsAtTheirEdges) {
  struct Case {
    int64_t filetime;
    int64_t time_us;
  } to_time[] = {{0, 0},  {-1, kMax}, {15, 1},
                 {10, 1}, {9, 0},     {129000000000000000, 12900000000000000}};
  for (const Case& c : to_time) {
    SCOPED_TRACE(c.filetime);
    EXPECT_EQ(FileTimeToTime(c.filetime).ToInternalValue(), c.time_us);
  }
  EXPECT_EQ(TimeToFileTime(Time()), 0);
  EXPECT_EQ(TimeToFileTime(Time::Max()), -1);
  EXPECT_EQ(TimeToFileTime(Time::FromInternalValue(1)), 10);

  FILETIME ft;
  ft.dwLowDateTime = 0xFFFFFFFF;
  ft.dwHighDateTime = 0xFFFFFFFF;
  EXPECT_TRUE(Time::FromFileTime(ft).is_max());
  const FILETIME back = Time::Max().ToFileTime();
  EXPECT_EQ(back.dwLowDateTime, 0xFFFFFFFFu);
  EXPECT_EQ(back.dwHighDateTime, 0xFFFFFFFFu);
}

TEST(TimeTest, UnixEpochAndTimeT) {
  // 1970-01-01 in FILETIME units, as Windows documents it.
  EXPECT_EQ(TimeToFileTime(Time::UnixEpoch()), 116444736000000000);
  EXPECT_EQ(Time::FromTimeT(1).ToTimeT(), 1);
  EXPECT_TRUE(Time::FromTimeT(0).is_null());
}

TEST(TimeTest, NowAgreesWithTheSystemClock) {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  const Time system = Time::FromFileTime(ft);
  const Time now = Time::Now();
  EXPECT_LT((now - system).magnitude(), TimeDelta::FromSeconds(2));
}

// ---- The tick clock ----

TEST(ClockTest, PerformanceCounterConversionNeverOverflows) {
  struct Case {
    int64_t count, frequency, us;
  } cases[] = {
      {0, 10000000, 0},
      {10000000, 10000000, 1000000},
      {9223372036854, 10000000, 922337203685},  // the last count converted directly
      // Above the threshold the split formula gives the exact truncated quotient.
      {9223372036855, 10000000, 922337203685},
      {kMax, 10000000, 922337203685477580},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(internal::QpcToMicroseconds(c.count, c.frequency), c.us);
  }
  // Exact check of the split against 128-bit arithmetic for a spread of large counts.
  for (int64_t count : {int64_t{9223372036855}, int64_t{123456789012345678}, kMax}) {
    for (int64_t frequency : {int64_t{1000}, int64_t{2992968}, int64_t{10000000}}) {
      const __int128 exact = static_cast<__int128>(count) * 1000000 / frequency;
      if (exact > kMax)
        continue;
      EXPECT_EQ(internal::QpcToMicroseconds(count, frequency), static_cast<int64_t>(exact))
          << count << " / " << frequency;
    }
  }
}

TEST(ClockTest, MillisecondClockCountsRollovers) {
  std::atomic<uint32_t> state{0};
  auto read = [&](uint32_t ms) {
    return internal::RolloverProtectedNow(state, [ms] { return ms; }).ToInternalValue();
  };
  EXPECT_EQ(read(0xFF000000), int64_t{0xFF000000} * 1000);
  // The top byte fell: the 32-bit counter wrapped once.
  EXPECT_EQ(read(0x00000010), ((int64_t{1} << 32) + 16) * 1000);
  // Further readings in the same period do not count again.
  EXPECT_EQ(read(0x00000020), ((int64_t{1} << 32) + 32) * 1000);
  EXPECT_EQ(state.load() >> 16, 1u);
}

TEST(ClockTest, MillisecondClockRereadsWhenAnotherThreadMovedTheState) {
  std::atomic<uint32_t> state{0};
  internal::RolloverProtectedNow(state, [] { return uint32_t{0x03FFFFF0}; });
  // Our first reading (0x04FFFFFF) is older than the one another thread folds in while we
  // compute (top byte 0x05); our swap fails and the clock is read again, so no rollover is
  // counted for the stale reading (its top byte is below the stored one).
  int reads = 0;
  const TimeTicks t = internal::RolloverProtectedNow(state, [&]() -> uint32_t {
    if (++reads == 1) {
      state.store(0x05u);  // the other thread's word: top byte 0x05, no rollover
      return 0x04FFFFFF;
    }
    return 0x05000002;
  });
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(state.load() >> 16, 0u);
  EXPECT_EQ(t.ToInternalValue(), int64_t{0x05000002} * 1000);
}

TEST(ClockTest, MillisecondClockKeepsUnusedBitsAndWrapsTheCount) {
  std::atomic<uint32_t> state{0xFFFF0000u | 0x5A00u | 0xFFu};
  const TimeTicks t = internal::RolloverProtectedNow(state, [] { return uint32_t{0x01000000}; });
  // 65,535 rollovers plus one wraps to 0; bits 8-15 are carried over.
  EXPECT_EQ(state.load(), 0x00005A01u);
  EXPECT_EQ(t.ToInternalValue(), int64_t{0x01000000} * 1000);
}

TEST(ClockTest, TickSourceChoice) {
  using internal::HighResSwitch;
  struct Case {
    int64_t frequency;
    bool invariant_tsc;
    HighResSwitch state;
    const char* value;
    double draw;
    bool qpc;
  } cases[] = {
      {0, true, HighResSwitch::kPresent, "enabled", 0.0, false},  // no counter at all
      {10, false, HighResSwitch::kPresent, "enabled", 0.9, true},
      {10, false, HighResSwitch::kPresent, "disabled", 0.0, false},  // forces nothing
      {10, true, HighResSwitch::kPresent, "disabled", 0.9, true},    // the processor decides
      {10, false, HighResSwitch::kPresent, "Enabled", 0.0, false},
      {10, false, HighResSwitch::kAbsent, "", 0.49, true},  // the coin says yes
      {10, false, HighResSwitch::kAbsent, "", 0.5, false},
      {10, true, HighResSwitch::kAbsent, "", 0.99, true},
      {10, false, HighResSwitch::kNoCommandLine, "", 0.0, false},
      {10, true, HighResSwitch::kNoCommandLine, "", 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.frequency << " " << c.invariant_tsc << " " << static_cast<int>(c.state) << " "
                 << c.value << " " << c.draw);
    EXPECT_EQ(internal::ChooseQpcTicks(c.frequency, c.invariant_tsc, c.state, c.value, c.draw),
              c.qpc);
  }
}

TEST(ClockTest, TicksAreMonotonicAndMatchTheSelectedSource) {
  TimeTicks previous = TimeTicks::Now();
  for (int i = 0; i < 1000; ++i) {
    const TimeTicks now = TimeTicks::Now();
    ASSERT_GE(now, previous);
    previous = now;
  }
  const TimeTicks direct = TimeTicksNow();
  EXPECT_GE(direct, previous);
  EXPECT_EQ(IsHighResolutionTicks(), TimeTicks::IsHighResolution());
}

TEST(ClockTest, AllocatorClockFollowsTheProcessorRecordAndAdvancesLikeTicks) {
  EXPECT_EQ(AllocatorTicksAreHighResolution(),
            GetCompactCpuInfo().has_non_stop_time_stamp_counter());
  const TimeTicks allocator_start = AllocatorTicksNow();
  const TimeTicks ticks_start = TimeTicks::Now();
  ::Sleep(50);
  const TimeDelta allocator_elapsed = AllocatorTicksNow() - allocator_start;
  const TimeDelta ticks_elapsed = TimeTicks::Now() - ticks_start;
  EXPECT_GE(allocator_elapsed, TimeDelta::FromMilliseconds(40));
  // The two clocks measure the same interval to within the millisecond clock's resolution
  // and scheduling noise.
  EXPECT_LT((allocator_elapsed - ticks_elapsed).magnitude(), TimeDelta::FromMilliseconds(40));
}

// Runs only as the child of TickSourceFollowsTheCommandLineSwitch: selects the tick source
// with the process command line and reports through the exit code whether it is the
// performance counter.
TEST(TickSourceSwitchTest, ChildReportsItsTickSource) {
  CommandLine::Init();
  if (!CommandLine::ForCurrentProcess()->HasSwitch("tick-source-child"))
    GTEST_SKIP() << "runs only as the child of TickSourceFollowsTheCommandLineSwitch";
  ::ExitProcess(IsHighResolutionTicks() ? 11 : 10);
}

TEST(TickSourceSwitchTest, TickSourceFollowsTheCommandLineSwitch) {
  CommandLine::Init();
  if (CommandLine::ForCurrentProcess()->HasSwitch("tick-source-child"))
    GTEST_SKIP();
  const bool invariant_tsc = CpuInfo().has_non_stop_time_stamp_counter();
  struct Case {
    const char* value;
    bool qpc;
  } cases[] = {
      {"enabled", true},            // forced, whatever the processor
      {"disabled", invariant_tsc},  // forces nothing: the processor decides
      {"yes", invariant_tsc},
  };
  // The child runs one test by filter: it must not inherit this run's shard split.
  ::SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", nullptr);
  ::SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", nullptr);
  wchar_t module[MAX_PATH];
  const std::wstring exe(module, ::GetModuleFileNameW(nullptr, module, MAX_PATH));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CommandLine child{FilePath(exe)};
    child.AppendSwitchASCII("gtest_filter", "TickSourceSwitchTest.ChildReportsItsTickSource");
    child.AppendSwitch("tick-source-child");
    child.AppendSwitchASCII("force-high-res-timeticks", c.value);
    std::wstring text = child.GetCommandLineString();
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(base::CreateProcessRetryingStartupFailure([&] {
      return ::CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process);
    }));
    ASSERT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process.hProcess, &exit_code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    EXPECT_EQ(exit_code, c.qpc ? 11u : 10u);
  }
}

// ---- The wall clock derived from ticks ----

struct FakeClocks {
  static inline int64_t ticks = 0;
  static inline int64_t system_us = 0;
  static inline int system_reads = 0;
  static TimeTicks Ticks() { return TimeTicks::FromInternalValue(ticks); }
  static int64_t System() {
    ++system_reads;
    return system_us;
  }
};

TEST(ClockTest, WallClockAddsTicksAndResynchronisesAfterAMinute) {
  internal::WallClockAnchor anchor;
  FakeClocks::ticks = 5000000;
  FakeClocks::system_us = 13000000000000000;
  FakeClocks::system_reads = 0;

  EXPECT_EQ(
      internal::WallClockNow(anchor, &FakeClocks::Ticks, &FakeClocks::System).ToInternalValue(),
      13000000000000000);
  EXPECT_EQ(FakeClocks::system_reads, 1);

  // 60 s later the anchor is still used: the system time is not read.
  FakeClocks::ticks += 60000000;
  FakeClocks::system_us += 60000000 + 777;  // the system clock drifted
  EXPECT_EQ(
      internal::WallClockNow(anchor, &FakeClocks::Ticks, &FakeClocks::System).ToInternalValue(),
      13000000000000000 + 60000000);
  EXPECT_EQ(FakeClocks::system_reads, 1);

  // 61 s after the anchor the system time is read again before answering.
  FakeClocks::ticks += 1000000;
  FakeClocks::system_us += 1000000;
  EXPECT_EQ(
      internal::WallClockNow(anchor, &FakeClocks::Ticks, &FakeClocks::System).ToInternalValue(),
      FakeClocks::system_us);
  EXPECT_EQ(FakeClocks::system_reads, 2);
}

// ---- Thread CPU time ----

TEST(ClockTest, CounterRateNeedsAtLeastFiftyMilliseconds) {
  const int64_t frequency = 10000000;
  // 0.049 s of performance-counter time: too short, no rate.
  EXPECT_EQ(internal::TscTicksPerSecond(1000, 1000 + 49000000, 0, 490000, frequency), 0.0);
  // Exactly 0.05 s fixes the rate.
  EXPECT_DOUBLE_EQ(internal::TscTicksPerSecond(1000, 1000 + 150000000, 0, 500000, frequency), 3e9);
  EXPECT_EQ(internal::TscTicksPerSecond(0, 100, 0, 100, 0), 0.0);
}

TEST(ClockTest, ThreadTicksNeverGoBackwards) {
  const ThreadTicks a = ThreadTicks::Now();
  const ThreadTicks b = ThreadTicks::Now();
  EXPECT_GE(b, a);
  EXPECT_GE(a.ToInternalValue(), 0);
}

// ---- High-resolution timer requests ----

class CountingWinmm : public WinmmApi {
 public:
  uint32_t TimeGetTime() override { return now; }
  uint32_t TimeBeginPeriod(uint32_t period) override {
    begins.push_back(period);
    return 0;
  }
  uint32_t TimeEndPeriod(uint32_t period) override {
    ends.push_back(period);
    return 0;
  }
  uint32_t now = 0;
  std::vector<uint32_t> begins;
  std::vector<uint32_t> ends;
};

class HighResolutionTimerTest : public testing::Test {
 protected:
  void SetUp() override { ResetHighResolutionTimerForTesting(); }
  void TearDown() override { ResetHighResolutionTimerForTesting(); }
  CountingWinmm winmm_;
  ScopedWinmmApiForTesting winmm_scope_{&winmm_};
};

TEST_F(HighResolutionTimerTest, PeriodIsRaisedOnceAndRestoredOnce) {
  EXPECT_TRUE(ActivateHighResolutionTimer(true));
  EXPECT_TRUE(ActivateHighResolutionTimer(true));
  EXPECT_EQ(winmm_.begins, std::vector<uint32_t>{8});
  EXPECT_TRUE(ActivateHighResolutionTimer(false));
  EXPECT_TRUE(winmm_.ends.empty());  // still one activation: the period stays at 8 ms
  EXPECT_TRUE(ActivateHighResolutionTimer(false));
  EXPECT_EQ(winmm_.ends, std::vector<uint32_t>{8});
  EXPECT_EQ(winmm_.begins, std::vector<uint32_t>{8});
}

TEST_F(HighResolutionTimerTest, ReactivationRequestsThePeriodAgain) {
  ActivateHighResolutionTimer(true);
  ActivateHighResolutionTimer(false);
  ActivateHighResolutionTimer(true);
  EXPECT_EQ(winmm_.begins, (std::vector<uint32_t>{8, 8}));
  EXPECT_EQ(winmm_.ends, std::vector<uint32_t>{8});
  ActivateHighResolutionTimer(false);
}

// ---- Timers and replaceable clocks ----

TimeTicks FarFutureTicks() {
  return TimeTicks::Max();
}
TimeTicks FarPastTicks() {
  return TimeTicks::FromInternalValue(kMin + 5);
}

TEST(ElapsedTimerTest, ElapsedSaturatesForAStartFarInThePast) {
  std::unique_ptr<ElapsedTimer> timer;
  {
    subtle::ScopedTimeClockOverrides past(nullptr, &FarPastTicks, nullptr);
    timer = std::make_unique<ElapsedTimer>();
  }
  subtle::ScopedTimeClockOverrides future(nullptr, &FarFutureTicks, nullptr);
  EXPECT_TRUE(timer->Elapsed().is_max());
}

TEST(ElapsedTimerTest, OverridesAreRestored) {
  {
    subtle::ScopedTimeClockOverrides future(nullptr, &FarFutureTicks, nullptr);
    EXPECT_TRUE(DefaultTickClock::GetInstance()->NowTicks().is_max());
  }
  EXPECT_FALSE(DefaultTickClock::GetInstance()->NowTicks().is_max());
  ElapsedTimer timer;
  EXPECT_GE(timer.Elapsed(), TimeDelta());
}

}  // namespace
}  // namespace base
