/*
 * Tests the checks of base/check.h by what they do: plain CHECK forms die of the immediate crash
 * with no message, logging forms write their line and then crash, and milestones of 150 or more,
 * DUMP_WILL_BE_CHECK and DUMP_WILL_BE_NOTREACHED write an ERROR line and return. Each death test
 * runs its body in a child process, where InstallStore and RecordLine show the crash keys in
 * stderr at the moment a line is logged. Non-fatal cases go through RunNonFatal, which also starts
 * tracing so DumpRecordingWriter captures the keys during the dump attempt, then prints every
 * event in braces for the regex to match in order.
 */
#include "base/check.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/crash_key.h"
#include "crash/client/crash_key_implementation.h"
#include "testing/histogram_snapshot.h"
#include "testing/immediate_crash_death_test.h"
#include "tracing/client/test/packet_reader.h"
#include "tracing/client/test/test_tracing_muxer.h"

namespace base {
namespace {

using testing_support::DiedOfImmediateCrash;

// Checks, message and crash keys as a crash report would see them. Key tests run in death
// test children: a key allocated before a store is installed stays null for the process.
std::vector<std::string>* g_events = nullptr;

void InstallStore() {
  snagwell::InitializeCrashKeys();
}

// Turns an absent key into the literal "<unset>", which the expected regexes match by name.
std::string KeyValue(const char* name) {
  std::string value;
  if (!snagwell::GetCrashKeyValue(name, &value))
    return "<unset>";
  return value;
}

// Records "log <severity> <text>" with the text cut at message_start, so the file:line prefix is
// dropped; the non-fatal tests expect severity 2 for their ERROR lines.
bool RecordLine(int32_t severity, const char*, int32_t, size_t message_start,
                const std::string& text) {
  if (g_events) {
    g_events->push_back("log " + std::to_string(severity) + " " + text.substr(message_start));
  }
  // Also show the keys at the time the line is written.
  fprintf(stderr, "[milestone=%s fatal=%s]", KeyValue("Logging-FATAL_MILESTONE").c_str(),
          KeyValue("LOG_FATAL").c_str());
  fflush(stderr);
  // Returning false lets the line go on to the normal log output, which is why the regexes can
  // match the bracketed keys followed by the "Check failed" text.
  return false;
}

// Records each slice begin written through it with the message keys as they stand while the
// slice is open (its packet is complete before the dump is attempted).
class DumpRecordingWriter : public lumetra::test::PacketRecordingWriter {
 public:
  explicit DumpRecordingWriter(lumetra::test::PacketLog* log)
      : PacketRecordingWriter(log), log_(log) {}
  void OnFinalized(lumetra::ProtoMessage* message) override {
    PacketRecordingWriter::OnFinalized(message);
    const std::string packet = log_->packets.back();
    const std::string event = lumetra::test::BytesOf(packet, 11);
    // Ignores packets without that nested event or whose field 9 is not 1, and every packet when
    // g_events is null, that is outside RunNonFatal.
    if (!g_events || event.empty() || lumetra::test::IntOf(event, 9) != 1)
      return;
    // The name's interned entry travels in the packet of its first use.
    const std::string name =
        lumetra::test::BytesOf(lumetra::test::BytesOf(lumetra::test::BytesOf(packet, 12), 2), 2);
    // The keys read here are those a dump taken during the slice would carry; in the milestone-151
    // test the check key holds "file:line: Check failed: 1 > 2. soft" and the milestone key holds
    // 151.
    g_events->push_back(name + " check=" + KeyValue("Logging-DUMP_WILL_BE_CHECK_MESSAGE") +
                        " notreached=" + KeyValue("Logging-NOTREACHED_MESSAGE") +
                        " milestone=" + KeyValue("Logging-FATAL_MILESTONE"));
  }

 private:
  lumetra::test::PacketLog* log_;
};

// ImmediateCrash is called directly as the last case, so the first three are matched against the
// same way of dying.
TEST(CheckDeathTest, CheckWithoutMessageIsTheImmediateCrash) {
  EXPECT_EXIT(CHECK(false), DiedOfImmediateCrash, "");
  EXPECT_EXIT(CHECK_EQ(1, 2), DiedOfImmediateCrash, "");
  EXPECT_EXIT(NOTREACHED(), DiedOfImmediateCrash, "");
  EXPECT_EXIT(ImmediateCrash(), DiedOfImmediateCrash, "");
}

// Two conditions increment evaluations, so a final count of 2 shows that each passing condition
// was evaluated once.
TEST(CheckTest, PassingChecksDoNothing) {
  int evaluations = 0;
  CHECK(++evaluations == 1);
  CHECK_EQ(2, 2);
  CHECK_LT(1, 2);
  LOGGING_CHECK(++evaluations == 2) << "not streamed";
  LOGGING_CHECK_EQ(3u, 3u);
  DUMP_WILL_BE_CHECK(true);
  PCHECK(true);
  EXPECT_EQ(2, evaluations);
}

TEST(CheckDeathTest, FailedCheckWithMessageLogsThenCrashes) {
  // The condition keeps its source spelling, so "+" and "." must be escaped in the regex.
  EXPECT_EXIT(LOGGING_CHECK(1 + 1 == 3) << "detail " << 7, DiedOfImmediateCrash,
              "FATAL:base/check_unittest.cc:\\d+\\] Check failed: 1 \\+ 1 == 3\\. detail 7");
}

// CheckOpText turns each unsigned value into decimal text, so the line reads "a == b (1 vs. 2)"
// after the stringized expression.
TEST(CheckDeathTest, ComparisonCheckShowsBothValues) {
  EXPECT_EXIT(
      {
        unsigned a = 1;
        unsigned b = 2;
        LOGGING_CHECK_EQ(a, b);
      },
      DiedOfImmediateCrash, "Check failed: a == b \\(1 vs\\. 2\\)\\. ");
}

// Uses the largest value of each width to show that neither is cut short; CheckOpMessage frees
// both value texts itself, so only its result is freed here.
TEST(CheckTest, CheckOpTexts) {
  char* max64 = CheckOpValueText(uint64_t{18446744073709551615ull});
  EXPECT_STREQ("18446744073709551615", max64);
  free(max64);
  char* max32 = CheckOpValueText(uint32_t{4294967295u});
  EXPECT_STREQ("4294967295", max32);
  free(max32);
  char* message =
      CheckOpMessage("x < y", CheckOpValueText(uint32_t{5}), CheckOpValueText(uint64_t{6}));
  EXPECT_STREQ("x < y (5 vs. 6)", message);
  free(message);
}

// The cases sit on both sides of the 150 boundary, plus -1 for a check with no milestone.
TEST(CheckTest, SeverityFollowsTheMilestone) {
  struct Case {
    int32_t milestone;
    LogSeverity severity;
  } cases[] = {{-1, LOGGING_FATAL},  {0, LOGGING_FATAL},   {138, LOGGING_FATAL},
               {149, LOGGING_FATAL}, {150, LOGGING_ERROR}, {151, LOGGING_ERROR}};
  for (const Case& c : cases)
    EXPECT_EQ(c.severity, SeverityForMilestone(c.milestone)) << c.milestone;
}

// RecordLine prints the keys while the line is written, so the regex shows the milestone key at
// 138 and LOG_FATAL already holding "file:line: text" with its newline before the crash.
TEST(CheckDeathTest, FatalMilestoneSetsItsKeyBeforeTheCrash) {
  EXPECT_EXIT(
      {
        InstallStore();
        SetLogMessageHandler(&RecordLine);
        CHECK_WITH_MILESTONE(false, 138);
      },
      DiedOfImmediateCrash,
      "\\[milestone=138 fatal=base/check_unittest.cc:\\d+: Check failed: false\\. \n\\]");
}

// The check passes milestone -1, which SetFatalMilestoneCrashKey skips, so only LOG_FATAL is set.
TEST(CheckDeathTest, NoMilestoneSetsNoMilestoneKey) {
  EXPECT_EXIT(
      {
        InstallStore();
        SetLogMessageHandler(&RecordLine);
        LOGGING_CHECK(false);
      },
      DiedOfImmediateCrash, "\\[milestone=<unset> fatal=base/check_unittest.cc:\\d+: Check failed");
}

// With no store installed both keys read <unset>, yet the line is still logged and the process
// still crashes.
TEST(CheckDeathTest, WithoutCrashKeyStoreChecksStillLogAndCrash) {
  EXPECT_EXIT(
      {
        SetLogMessageHandler(&RecordLine);
        CHECK_WITH_MILESTONE(false, 10) << "no store";
      },
      DiedOfImmediateCrash,
      "\\[milestone=<unset> fatal=<unset>\\].*Check failed: false\\. no store");
}

// Runs `body` in a child with a store, the handler and the dump sink installed, then prints
// the recorded events and the keys left set, and exits 0 when it returned.
template <typename Body>
void RunNonFatal(Body body) {
  // exit(0) below ends the child before this local goes away, so g_events never points at a
  // destroyed vector.
  std::vector<std::string> events;
  g_events = &events;
  InstallStore();
  SetLogMessageHandler(&RecordLine);
  // Lives until the child exits.
  auto* muxer = new lumetra::test::TestTracingMuxer;
  // Each writer the muxer creates records into that instance's log, so the slice written around
  // the dump attempt reaches DumpRecordingWriter.
  muxer->interceptor_writer_factory = [muxer](uint32_t index) {
    return std::make_unique<DumpRecordingWriter>(&muxer->log(index));
  };
  muxer->StartInstance(0, lumetra::test::ConfigEnabling({"base"}), /*interceptor_id=*/1);
  body();
  for (const std::string& event : events)
    fprintf(stderr, "{%s}", event.c_str());
  // After body() returns, every key must read <unset> again, showing that the keys set around the
  // dump attempt were cleared.
  fprintf(stderr, "{after check=%s notreached=%s milestone=%s}",
          KeyValue("Logging-DUMP_WILL_BE_CHECK_MESSAGE").c_str(),
          KeyValue("Logging-NOTREACHED_MESSAGE").c_str(),
          KeyValue("Logging-FATAL_MILESTONE").c_str());
  fflush(stderr);
  // Exit code 0 tells EXPECT_EXIT that body() returned instead of crashing.
  exit(0);
}

// Milestone 151 means ERROR: the regex requires the dump slice, with the check and milestone keys
// set, to come before the ERROR line.
TEST(CheckDeathTest, HighMilestoneLogsAfterTheDumpAttemptAndGoesOn) {
  EXPECT_EXIT(RunNonFatal([] { CHECK_WITH_MILESTONE(1 > 2, 151) << "soft"; }),
              testing::ExitedWithCode(0),
              "\\{DumpWithoutCrashing check=base/check_unittest.cc:\\d+: Check failed: 1 > 2\\. "
              "soft notreached=<unset> milestone=151\\}"
              "\\{log 2 Check failed: 1 > 2\\. soft\n\\}"
              "\\{after check=<unset> notreached=<unset> milestone=<unset>\\}");
}

// DUMP_WILL_BE_CHECK carries no milestone, so the milestone key stays <unset> during the dump
// attempt.
TEST(CheckDeathTest, DumpWillBeCheckLogsAnErrorAndGoesOn) {
  EXPECT_EXIT(RunNonFatal([] { DUMP_WILL_BE_CHECK(false) << "x"; }), testing::ExitedWithCode(0),
              "\\{DumpWithoutCrashing check=base/check_unittest.cc:\\d+: Check failed: false\\. x "
              "notreached=<unset> milestone=<unset>\\}"
              "\\{log 2 Check failed: false\\. x\n\\}"
              "\\{after check=<unset> notreached=<unset> milestone=<unset>\\}");
}

// Only the NOTREACHED key is set during the dump attempt; the check key stays <unset>.
TEST(CheckDeathTest, DumpWillBeNotReachedUsesItsOwnKey) {
  EXPECT_EXIT(RunNonFatal([] { DUMP_WILL_BE_NOTREACHED() << "y"; }), testing::ExitedWithCode(0),
              "\\{DumpWithoutCrashing check=<unset> notreached=base/check_unittest.cc:\\d+: "
              "NOTREACHED hit\\. y milestone=<unset>\\}"
              "\\{log 2 NOTREACHED hit\\. y\n\\}"
              "\\{after check=<unset> notreached=<unset> milestone=<unset>\\}");
}

// Milestone 120 is below 150 and crashes; 160 only logs, so RunNonFatal exits 0.
TEST(CheckDeathTest, NotReachedWithMilestone) {
  EXPECT_EXIT(NOTREACHED_WITH_MILESTONE(120) << "gone", DiedOfImmediateCrash,
              "FATAL:base/check_unittest.cc:\\d+\\] Check failed: false\\. gone");
  EXPECT_EXIT(RunNonFatal([] { NOTREACHED_WITH_MILESTONE(160) << "soft"; }),
              testing::ExitedWithCode(0), "\\{log 2 Check failed: false\\. soft\n\\}");
}

// ERROR_ACCESS_DENIED is 0x5 and ERROR_FILE_NOT_FOUND is 0x2, the codes each line must end with;
// the second case builds the same check by hand through PCheck, LogStreamAppendCString and
// PCheckFatal.
TEST(CheckDeathTest, PCheckAppendsTheLastError) {
  EXPECT_EXIT(
      {
        SetLastError(ERROR_ACCESS_DENIED);
        PCHECK(false) << "OpenProcess";
      },
      DiedOfImmediateCrash,
      "FATAL:base/check_unittest.cc:\\d+\\] Check failed: \\. OpenProcess: "
      ".*\\(0x5\\)");
  EXPECT_EXIT(
      {
        SetLastError(ERROR_FILE_NOT_FOUND);
        CheckError error = CheckError::PCheck(Location::Current());
        LogStreamAppendCString(error, "CreateFileW");
        CheckError::PCheckFatal(std::move(error));
      },
      DiedOfImmediateCrash, "Check failed: \\. CreateFileW: .*\\(0x2\\)");
}

// The histogram may already hold samples from earlier tests in the process, so bucket 0 is
// compared before and after: two calls add two samples, and the total shows that no other bucket
// grew.
TEST(CheckTest, DumpWithoutCrashingRecordsSampleZeroAndReturnsFalse) {
  testing_support::HistogramSnapshot before;
  const bool existed =
      testing_support::GetHistogramSnapshot("Stability.DumpWithoutCrashingStatus", &before);
  EXPECT_FALSE(DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(30)));
  EXPECT_FALSE(DumpWithoutCrashing(Location(), 1000));
  testing_support::HistogramSnapshot after;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot("Stability.DumpWithoutCrashingStatus", &after));
  EXPECT_EQ((existed ? before.counts[0] : 0) + 2, after.counts[0]);
  EXPECT_EQ(after.total_count, after.counts[0]);
  EXPECT_EQ(LINEAR_HISTOGRAM, after.kind);
  EXPECT_EQ(1, after.minimum);
  EXPECT_EQ(2, after.maximum);
  EXPECT_EQ(3u, after.bucket_count);
  EXPECT_EQ(HistogramBase::kUmaTargetedHistogramFlag, after.flags);
}

}  // namespace
}  // namespace base
