/*
 * Tests for the logging helpers: the line prefix (time stamp and right-aligned file field), how
 * the message formatter grows and where it cuts, basename cutting, and the fatal paths of
 * LUMETRA_CHECK and LUMETRA_FATAL. The fatal paths run in death tests, which check the stopped
 * child process by what it wrote to standard error.
 */
#include "tracing/base/logging.h"

#include <errno.h>

#include <string>

#include "gtest/gtest.h"

namespace lumetra {
namespace {

TEST(TracingLogTest, PrefixRightAlignsFileAndLineIn23Characters) {
  struct Case {
    const char* file;
    int line;
    const char* expected;
  } cases[] = {
      // Long paths keep their last 22 - digits characters.
      {"tracing/service/tracing_service_impl.cc", 56, "[234.567] cing_service_impl.cc:56"},
      {"tracing/service/tracing_service_impl.cc", 12345, "[234.567] g_service_impl.cc:12345"},
      // Short names are padded on the left.
      {"a.cc", 7,
       "[234.567] "
       "                 a.cc:7"},
      {"", 1,
       "[234.567] "
       "                     :1"},
  };
  for (const Case& c : cases) {
    // 1234567 ms is 1234 s and 567 ms, and seconds wrap at 1000, so the stamp reads 234.567.
    const std::string prefix = internal::LogLinePrefix(1234567, c.file, c.line);
    EXPECT_EQ(c.expected, prefix) << c.file << ":" << c.line;
    EXPECT_EQ(10u + 23u, prefix.size());
  }
}

TEST(TracingLogTest, TimeStampWrapsSecondsAtOneThousand) {
  EXPECT_EQ("[000.000] ", internal::LogLinePrefix(0, "f", 1).substr(0, 10));
  EXPECT_EQ("[999.999] ", internal::LogLinePrefix(999999, "f", 1).substr(0, 10));
  // 1000001 ms is 1000 s and 1 ms, and 1000 wraps to 000.
  EXPECT_EQ("[000.001] ", internal::LogLinePrefix(1000001, "f", 1).substr(0, 10));
}

TEST(TracingLogTest, MessagesGrowPastTheStackBufferAndAreCutAt131071) {
  // Lengths on each side of 512 and 2048 come back whole, and so does 131071, the longest that
  // fits 131072 bytes with its terminator.
  for (size_t length : {0u, 511u, 512u, 2047u, 2048u, 131071u}) {
    const std::string text(length, 'x');
    EXPECT_EQ(text, internal::FormatLogMessage("%s", text.c_str())) << length;
  }
  const std::string huge(200000, 'y');
  EXPECT_EQ(std::string(131071, 'y'), internal::FormatLogMessage("%s", huge.c_str()));
  EXPECT_EQ("a 12 b", internal::FormatLogMessage("a %d %s", 12, "b"));
}

TEST(TracingLogTest, LogBasenameCutsAtTheLastSlashOnly) {
  EXPECT_STREQ("x.cc", LogBasename("../../tracing/base/x.cc"));
  EXPECT_STREQ("x.cc", LogBasename("x.cc"));
  // Only '/' separates, so backslashes stay in the name; a trailing slash leaves an empty name.
  EXPECT_STREQ("..\\..\\x.cc", LogBasename("..\\..\\x.cc"));
  EXPECT_STREQ("", LogBasename("dir/"));
}

TEST(TracingLogDeathTest, FailedCheckWritesItsTextWithErrnoAndStops) {
  const int one = 1;
  // errno is set inside the death statement, so the child stops with exactly ENOENT, which the
  // pattern expects as 2.
  EXPECT_DEATH(
      {
        errno = ENOENT;
        LUMETRA_CHECK(one == 2);
      },
      "logging_unittest.cc:\\d+ LUMETRA_CHECK\\(one == 2\\) \\(errno: 2, ");
}

TEST(TracingLogDeathTest, FatalMessagesCarryErrno) {
  // A format with no arguments of its own still gets errno and its text, because __VA_OPT__ drops
  // the comma before them.
  EXPECT_DEATH(
      {
        errno = 0;
        LUMETRA_FATAL("Static buffer too small (errno: %d, %s)");
      },
      "Static buffer too small \\(errno: 0, ");
  EXPECT_DEATH(
      {
        errno = 0;
        LUMETRA_FATAL("Unknown field type %d (errno: %d, %s)", 7);
      },
      "Unknown field type 7 \\(errno: 0, ");
}

TEST(TracingLogTest, PassingCheckDoesNothing) {
  int evaluations = 0;
  // A condition that holds is evaluated exactly once.
  LUMETRA_CHECK(++evaluations == 1);
  EXPECT_EQ(1, evaluations);
}

}  // namespace
}  // namespace lumetra
