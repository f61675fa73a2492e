/*
 * Tests the clock functions through a FakeClock installed with ScopedClockApiForTesting, which
 * serves queued counter and TSC readings, one per call, and then keeps repeating the last one. The
 * tests cover the nanosecond conversion, the one-time TSC rate estimate and its 50 ms minimum,
 * thread CPU time, the fatal check on a backwards counter, the offset parser and the host info.
 * One test reads the real clocks.
 */
#include "tracing/base/time.h"

#include <deque>
#include <optional>
#include <string>

#include "gtest/gtest.h"

#include "tracing/base/uuid.h"

namespace lumetra {
namespace {

// A clock whose readings the test chooses.
class FakeClock : public ClockApi {
 public:
  // Each call takes the next queued reading, if there is one, and stores it in `counter`. Once the
  // queue is empty, every later call returns the last value again.
  int64_t QueryPerformanceCounter() override {
    if (!counters.empty()) {
      counter = counters.front();
      counters.pop_front();
    }
    return counter;
  }
  int64_t QueryPerformanceFrequency() override { return frequency; }
  std::optional<uint64_t> QueryThreadCycleTime() override { return cycles; }
  uint64_t ReadTsc() override {
    if (!tscs.empty()) {
      tsc = tscs.front();
      tscs.pop_front();
    }
    return tsc;
  }
  std::string LocalUtcOffsetText() override { return offset_text; }

  int64_t counter = 0;
  std::deque<int64_t> counters;
  // 10 MHz, so one count is 100 ns.
  int64_t frequency = 10000000;
  std::optional<uint64_t> cycles;
  uint64_t tsc = 0;
  std::deque<uint64_t> tscs;
  std::string offset_text;
};

TEST(TracingTimeTest, MonotonicNowIsCounterOverFrequencyInNanoseconds) {
  FakeClock clock;
  ScopedClockApiForTesting scoped(&clock);
  clock.counter = 12345678;
  // 12345678 counts at 10 MHz are 12345678 * 1e9 / 1e7 = 1234567800 ns.
  EXPECT_EQ(1234567800u, MonotonicNowNs());
  clock.frequency = 3;
  clock.counter = 1;
  // One count at 3 Hz is a third of a second, and the expected result is truncated to 333333333
  // ns.
  EXPECT_EQ(333333333u, MonotonicNowNs());
}

TEST(TracingTimeTest, TscRateNeedsFiftyMillisecondsThenStays) {
  FakeClock clock;
  ScopedClockApiForTesting scoped(&clock);
  // Initial readings, then a reading 10 ms later: too early to tell.
  clock.tscs = {1000, 1000 + 30000000};
  // At 10 MHz, 100000 counts are 10 ms, which is below the 50 ms the estimate needs.
  clock.counters = {0, 100000};
  EXPECT_EQ(0.0, EstimateTscRate());
  // 100 ms after the initial readings, 300 million ticks: 3 GHz.
  clock.tscs = {1000 + 300000000};
  clock.counters = {1000000};
  // 1000000 counts are 100 ms after the initial reading, and 300000000 ticks / 0.1 s = 3e9.
  EXPECT_DOUBLE_EQ(3e9, EstimateTscRate());
  // Stored: later calls do not sample again.
  clock.tscs = {5};
  clock.counters = {5};
  EXPECT_DOUBLE_EQ(3e9, EstimateTscRate());
}

TEST(TracingTimeTest, ThreadCpuTimeIsZeroUntilTheRateIsKnownOrWithoutCycles) {
  FakeClock clock;
  ScopedClockApiForTesting scoped(&clock);
  clock.cycles = 6000;
  clock.tscs = {0, 0};
  clock.counters = {0, 0};
  // The first call makes the rate estimate take its readings, and zero elapsed counts leave the
  // rate unknown.
  EXPECT_EQ(0, ThreadCpuTimeNs());  // no rate yet
  clock.tscs = {2000000000};
  clock.counters = {10000000};  // one second later: 2 GHz
  // 10000000 counts are 1 s and 2e9 ticks give 2 GHz, so 6000 cycles / 2e9 per second = 3000 ns.
  EXPECT_EQ(3000, ThreadCpuTimeNs());
  clock.cycles.reset();  // as under a system that cannot read thread cycles
  EXPECT_EQ(0, ThreadCpuTimeNs());
}

// Runs in the death-test child: the initial counter is 1000 and the next is 10, so the elapsed
// time would be negative and the check in the expected message fires.
void EstimateWithCounterGoingBackwards() {
  FakeClock clock;
  ScopedClockApiForTesting scoped(&clock);
  clock.counters = {1000, 10};
  clock.tscs = {0, 0};
  EstimateTscRate();
}

TEST(TracingTimeDeathTest, CounterGoingBackwardsIsFatal) {
  EXPECT_DEATH(EstimateWithCounterGoingBackwards(),
               "LUMETRA_CHECK\\(perf_counter_now >= perf_counter_initial\\)");
}

// Only a sign followed by exactly four digits parses; the result is hh*60+mm with the sign
// applied, so "-0030" gives -30.
TEST(TracingTimeTest, TimezoneOffsetParser) {
  struct Case {
    const char* text;
    std::optional<int32_t> minutes;
  } cases[] = {
      {"+0530", 330},
      {"-0800", -480},
      {"+0000", 0},
      {"-0030", -30},
      {"Z", std::nullopt},
      {"", std::nullopt},
      {"0530+", std::nullopt},
      {"+053", std::nullopt},
      {"+05300", std::nullopt},
      {"+ab30", std::nullopt},
      {"W. Europe Standard Time", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.minutes, ParseTimezoneOffset(c.text)) << c.text;
}

// The offset text the clock reports goes through the parser, and an empty text gives no offset.
TEST(TracingTimeTest, HostInfoCarriesTheSystemOffset) {
  FakeClock clock;
  ScopedClockApiForTesting scoped(&clock);
  clock.offset_text = "-0800";
  EXPECT_EQ(-480, GetHostInfo().timezone_offset_minutes);
  clock.offset_text = "";
  EXPECT_FALSE(GetHostInfo().timezone_offset_minutes.has_value());
}

// Uses the real clock and checks only that two readings are ordered, the offset is plausible, the
// formatted date is non-empty and that sleeps of 0 and 1 µs return.
TEST(TracingTimeTest, RealClocksAnswer) {
  const uint64_t a = MonotonicNowNs();
  const uint64_t b = MonotonicNowNs();
  EXPECT_LE(a, b);
  // The system's own offset is whole minutes within a day either way.
  const std::optional<int32_t> offset = TimezoneOffsetMinutes();
  ASSERT_TRUE(offset.has_value());
  EXPECT_LT(*offset, 24 * 60);
  EXPECT_GT(*offset, -24 * 60);
  EXPECT_FALSE(FormatLocalTime("%Y-%m-%d").empty());
  SleepMicroseconds(0);
  SleepMicroseconds(1);
}

}  // namespace
}  // namespace lumetra
