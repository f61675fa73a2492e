/*
 * Tests the long-option parser against the handler's own option table. The cases cover exact and
 * abbreviated names, ambiguous prefixes, missing arguments, permutation of non-options, "--",
 * POSIXLY_CORRECT, return-in-order short options, and degenerate calls. GetoptTest::Parse builds a
 * mutable argv from strings and resets the process-wide state. It then calls the parser until it
 * ends or errs, with stderr redirected into a file so the messages can be compared exactly.
 */
#include "crash/handler/getopt_long.h"

#include <windows.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

// The handler's option table.
const LongOption kHandlerOptions[] = {
    {"annotation", kRequiredArgument, nullptr, 256},
    {"attachment", kRequiredArgument, nullptr, 257},
    {"database", kRequiredArgument, nullptr, 258},
    {"initial-client-data", kRequiredArgument, nullptr, 259},
    {"metrics-dir", kRequiredArgument, nullptr, 260},
    {"monitor-self", kNoArgument, nullptr, 261},
    {"monitor-self-annotation", kRequiredArgument, nullptr, 262},
    {"monitor-self-argument", kRequiredArgument, nullptr, 263},
    {"no-identify-client-via-url", kNoArgument, nullptr, 264},
    {"no-periodic-tasks", kNoArgument, nullptr, 265},
    {"no-rate-limit", kNoArgument, nullptr, 266},
    {"no-upload-gzip", kNoArgument, nullptr, 267},
    {"pipe-name", kRequiredArgument, nullptr, 268},
    {"url", kRequiredArgument, nullptr, 269},
    {"help", kNoArgument, nullptr, -2},
    {"version", kNoArgument, nullptr, -3},
    {nullptr, 0, nullptr, 0},
};

struct Result {
  int value;
  std::string argument;
};

// Runs the parser over `arguments` to the end, capturing what it prints on stderr.
class GetoptTest : public testing::Test {
 protected:
  std::vector<Result> Parse(std::vector<std::string> arguments, const char* shortopts = "") {
    // The strings live in arguments_ so that argv_'s pointers stay valid after Parse returns. The
    // parser permutes argv_ in place, and CurrentOrder reads it back.
    arguments_ = std::move(arguments);
    argv_.clear();
    for (std::string& argument : arguments_)
      argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    GetoptState().Reset();
    std::vector<Result> results;
    CaptureStderr();
    // At most 32 calls. The loop stops at -1, '?' or ':', so an error case ends at its first
    // error.
    for (int i = 0; i < 32; ++i) {
      const int value = GetoptLong(static_cast<int>(arguments_.size()), argv_.data(), shortopts,
                                   kHandlerOptions, nullptr);
      results.push_back({value, GetoptState().optarg ? GetoptState().optarg : "<none>"});
      if (value == -1 || value == '?' || value == ':')
        break;
    }
    stderr_text_ = ReleaseStderr();
    return results;
  }

  std::vector<std::string> CurrentOrder() const {
    std::vector<std::string> order;
    // The closing nullptr is left out.
    for (size_t i = 0; i + 1 < argv_.size(); ++i)
      order.push_back(argv_[i]);
    return order;
  }

  void CaptureStderr() {
    // Flushing first keeps earlier buffered output out of the capture.
    fflush(stderr);
    // The captured text goes to a folder of this test's own: another process running this
    // test at the same moment must not write into or remove the file.
    capture_path_ = capture_dir_.path().Append(L"stderr.txt").AsUTF8Unsafe();
    // saved_ keeps the real stderr. The file's descriptor is copied onto 2, so fd 2 keeps the file
    // open after fclose.
    saved_ = _dup(2);
    FILE* file = fopen(capture_path_.c_str(), "w");
    _dup2(_fileno(file), 2);
    fclose(file);
  }

  std::string ReleaseStderr() {
    // The flush must come before fd 2 is restored, or the last messages would go to the real
    // stderr.
    fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
    std::string text;
    FILE* file = fopen(capture_path_.c_str(), "r");
    char buffer[512];
    size_t read;
    while (file && (read = fread(buffer, 1, sizeof(buffer), file)) > 0)
      text.append(buffer, read);
    if (file)
      fclose(file);
    remove(capture_path_.c_str());
    return text;
  }

  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
  std::string stderr_text_;
  testing_support::ScopedTempDir capture_dir_;
  std::string capture_path_;
  int saved_ = -1;
};

TEST_F(GetoptTest, ExactNameWinsOverLongerNamesWithThatPrefix) {
  // "monitor-self" also prefixes two longer names, yet it matches exactly. Afterward, optind 2 is
  // past the last argument.
  const auto results = Parse({"prog", "--monitor-self"});
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(261, results[0].value);
  EXPECT_EQ(-1, results[1].value);
  EXPECT_EQ(2, GetoptState().optind);
}

TEST_F(GetoptTest, AmbiguousAbbreviationsNameTwoCandidates) {
  struct Case {
    const char* argument;
    const char* message;
  };
  for (const Case& c :
       {Case{"--monitor-self-a",
             "prog: option `--monitor-self-a' is ambiguous (could be `--monitor-self-annotation'"
             " or `--monitor-self-argument')\n"},
        Case{"--no",
             "prog: option `--no' is ambiguous (could be `--no-identify-client-via-url'"
             " or `--no-periodic-tasks')\n"}}) {
    // "--no" prefixes four names, but only the first two in table order are named, since the
    // search stops at the second.
    const auto results = Parse({"prog", c.argument});
    EXPECT_EQ('?', results.back().value) << c.argument;
    EXPECT_EQ(c.message, stderr_text_);
  }
}

TEST_F(GetoptTest, AbbreviationAndArgumentForms) {
  struct Case {
    std::vector<std::string> arguments;
    int value;
    std::string argument;
    int optind_after;
  };
  // "--data" is a unique prefix of database. "--database=" carries an empty value, so X is taken
  // and optind reaches 3. A separate argument is taken even when it looks like an option. A value
  // on a no-argument option is ignored. The value is split at the first '=' only.
  const Case cases[] = {
      {{"prog"}, -1, "<none>", 1},
      {{"prog", "--data=D"}, 258, "D", 2},
      {{"prog", "--database", "D"}, 258, "D", 3},
      {{"prog", "--database=", "X"}, 258, "X", 3},
      {{"prog", "--database", "--pipe-name=P"}, 258, "--pipe-name=P", 3},
      {{"prog", "--monitor-self=yes"}, 261, "<none>", 2},
      {{"prog", "--annotation=a=b=c"}, 256, "a=b=c", 2},
  };
  for (const Case& c : cases) {
    const auto results = Parse(c.arguments);
    ASSERT_GE(results.size(), 1u);
    EXPECT_EQ(c.value, results[0].value) << c.arguments.back();
    EXPECT_EQ(c.argument, results[0].argument) << c.arguments.back();
    EXPECT_EQ(c.optind_after, GetoptState().optind) << c.arguments.back();
  }
}

TEST_F(GetoptTest, MissingRequiredArgument) {
  const auto results = Parse({"prog", "--database"});
  EXPECT_EQ(':', results.back().value);
  EXPECT_EQ(':', GetoptState().optopt);
  EXPECT_EQ("prog: argument required for option `--database'\n", stderr_text_);
}

TEST_F(GetoptTest, UnknownOptionReportsItsFirstLetterAndStays) {
  // With no such long name, the parser scans "--bogus" as short options from 'b'. That letter is
  // not in the empty shortopts, so nextchar moves inside the argument and optind stays 1.
  const auto results = Parse({"prog", "--bogus"});
  EXPECT_EQ('?', results.back().value);
  EXPECT_EQ("prog: invalid option -- `-b'\n", stderr_text_);
  EXPECT_EQ(1, GetoptState().optind);
}

TEST_F(GetoptTest, PermutesNonOptionsBehindOptions) {
  // "x" is skipped, the option is rotated in front of it, and optind 2 then points at x.
  const auto results = Parse({"prog", "x", "--database=D", "y"});
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(258, results[0].value);
  EXPECT_EQ(-1, results[1].value);
  EXPECT_EQ((std::vector<std::string>{"prog", "--database=D", "x", "y"}), CurrentOrder());
  EXPECT_EQ(2, GetoptState().optind);
}

TEST_F(GetoptTest, PermutesOptionWithSeparateArgument) {
  // The option and its separate argument are rotated as one group of two. After the next option, x
  // is last and optind 4 points at it.
  const auto results = Parse({"prog", "x", "--database", "D", "--no-rate-limit"});
  ASSERT_EQ(3u, results.size());
  EXPECT_EQ(258, results[0].value);
  EXPECT_EQ("D", results[0].argument);
  EXPECT_EQ(266, results[1].value);
  EXPECT_EQ((std::vector<std::string>{"prog", "--database", "D", "--no-rate-limit", "x"}),
            CurrentOrder());
  EXPECT_EQ(4, GetoptState().optind);
}

TEST_F(GetoptTest, DoubleDashEndsOptionsAndMovesInFrontOfSkipped) {
  // The "--" moves in front of the skipped x, and optind 2 points past it at x.
  const auto results = Parse({"prog", "x", "--", "--database=D"});
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(-1, results[0].value);
  EXPECT_EQ((std::vector<std::string>{"prog", "--", "x", "--database=D"}), CurrentOrder());
  EXPECT_EQ(2, GetoptState().optind);
}

TEST_F(GetoptTest, PosixlyCorrectStopsAtFirstNonOption) {
  _putenv_s("POSIXLY_CORRECT", "1");
  const auto results = Parse({"prog", "x", "--database=D"});
  // The variable is cleared before the assertions, so a failing ASSERT cannot leave it set for
  // later tests. It is removed from both the C runtime's copy and the process environment.
  _putenv_s("POSIXLY_CORRECT", "");
  SetEnvironmentVariableA("POSIXLY_CORRECT", nullptr);
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(-1, results[0].value);
  EXPECT_EQ(1, GetoptState().optind);
}

TEST_F(GetoptTest, ReturnInOrderAndShortOptions) {
  // The leading '-' of "-abc:" selects return-in-order, so "x" comes back as option 1. Within
  // "-cV", c takes the rest of the cluster, V, as its argument.
  const auto results = Parse({"prog", "x", "-ab", "-cV"}, "-abc:");
  ASSERT_GE(results.size(), 5u);
  EXPECT_EQ(1, results[0].value);
  EXPECT_EQ("x", results[0].argument);
  EXPECT_EQ('a', results[1].value);
  EXPECT_EQ('b', results[2].value);
  EXPECT_EQ('c', results[3].value);
  EXPECT_EQ("V", results[3].argument);
  EXPECT_EQ(-1, results[4].value);
}

TEST_F(GetoptTest, PermuteArgumentsKeepsOrderInsideGroups) {
  std::vector<std::string> storage = {"a", "b", "c", "1", "2"};
  std::vector<char*> argv;
  for (std::string& s : storage)
    argv.push_back(s.data());
  // n = 3 and k = 2: the two trailing pointers move to the front, and each group keeps its own
  // order.
  PermuteArguments(argv.data(), 3, 2);
  EXPECT_STREQ("1", argv[0]);
  EXPECT_STREQ("2", argv[1]);
  EXPECT_STREQ("a", argv[2]);
  EXPECT_STREQ("b", argv[3]);
  EXPECT_STREQ("c", argv[4]);
}

TEST_F(GetoptTest, DegenerateCallsAnswerQuestionMark) {
  GetoptState().Reset();
  // argc 0 here, and in the next call both option tables are null.
  EXPECT_EQ('?', GetoptLong(0, nullptr, "", kHandlerOptions, nullptr));
  char* argv[] = {const_cast<char*>("prog"), nullptr};
  EXPECT_EQ('?', GetoptLong(1, argv, nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace snagwell
