/*
 * Tests the logging module end to end on Windows: line format, severity names, printed file names,
 * minimum and verbose levels, the log file and its modes, a caller's handle, the message handler,
 * trace events and error-code text. It also tests how the verbose table parses and matches its
 * entries. Paths that end the process, and settings that would change global state for good, run
 * as death tests in child processes. Two tests start this program again: one from a private copy
 * so its debug.log is its own, and one with verbose switches whose result comes back as the exit
 * code. LoggingTest points logging at a fresh file in a temp folder and captures messages through
 * a handler bound to the test thread.
 */
#include "base/logging.h"

#include <windows.h>
#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/crash_key.h"
#include "base/internal/vlog.h"
#include "base/process/launch.h"
#include "crash/client/crash_key_implementation.h"
#include "testing/base_trace_recorder.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// One handler call, with the file pointer copied into a string.
struct CapturedMessage {
  int32_t severity;
  std::string file;
  int32_t line;
  size_t message_start;
  std::string text;
};

// Points at the fixture's vector while a LoggingTest runs and is null otherwise, in which case the
// handler records nothing.
std::vector<CapturedMessage>* g_captured = nullptr;
// The handler's return value: true keeps the message from all destinations.
bool g_take_messages = true;
// The handler is process-wide: it captures (and takes) only what the test's own thread logs,
// and passes on what any other thread logs meanwhile.
std::atomic<DWORD> g_capture_thread{0};

bool CaptureHandler(int32_t severity, const char* file, int32_t line, size_t message_start,
                    const std::string& text) {
  // Messages from other threads return false, so they reach the destinations as usual.
  if (GetCurrentThreadId() != g_capture_thread.load())
    return false;
  if (g_captured)
    g_captured->push_back({severity, file ? file : "", line, message_start, text});
  return g_take_messages;
}

std::wstring TempDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring dir(buffer, length);
  // Process id and tick count keep the name apart from other runs; a failure of CreateDirectoryW
  // is ignored.
  dir += L"brelto_logging_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(GetTickCount64());
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

std::string ReadWholeFile(const std::wstring& path) {
  // Write sharing is needed because logging still holds the file open for appending; a missing
  // file reads as empty.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::string();
  std::string content;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
    content.append(buffer, read);
  CloseHandle(file);
  return content;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Logs to a file of the test's own and captures messages through the handler.
class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDirectory();
    log_path_ = dir_ + L"\\test.log";
    LogSettings settings;
    settings.destinations = LogToFile;
    settings.log_file_path = log_path_;
    // Mode 0 deletes the previous file, so each test reads only its own lines.
    settings.old_file_mode = 0;
    ASSERT_TRUE(InitLogging(settings));
    g_captured = &captured_;
    g_capture_thread = GetCurrentThreadId();
    g_take_messages = true;
    // Tests raise or lower the minimum, so each test starts and ends at 0.
    SetMinLogLevel(0);
  }
  void TearDown() override {
    // Removed first, so later messages no longer reach the capture vector that is about to be
    // destroyed.
    SetLogMessageHandler(nullptr);
    g_capture_thread = 0;
    g_captured = nullptr;
    SetMinLogLevel(0);
  }

  std::wstring dir_;
  std::wstring log_path_;
  std::vector<CapturedMessage> captured_;
};

TEST_F(LoggingTest, LineFormat) {
  SetLogMessageHandler(&CaptureHandler);
  const int line = __LINE__ + 1;
  LOG(WARNING) << "hello " << 42;
  ASSERT_EQ(1u, captured_.size());
  const CapturedMessage& m = captured_[0];
  EXPECT_EQ(LOGGING_WARNING, m.severity);
  // The handler gets __FILE__ unchanged; only the printed prefix drops "../../".
  EXPECT_EQ("../../base/logging_unittest.cc", m.file);
  EXPECT_EQ(line, m.line);
  const std::regex format(
      R"(^\[(\d{2})(\d{2})/(\d{2})(\d{2})(\d{2})\.\d{3}:WARNING:base/logging_unittest\.cc:)" +
      std::to_string(line) + R"(\] hello 42\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(m.text, match, format)) << m.text;
  SYSTEMTIME now;
  GetLocalTime(&now);
  EXPECT_EQ(now.wMonth, std::stoi(match[1]));
  // message_start indexes the first character after "] ".
  EXPECT_EQ(m.text.find("] ") + 2, m.message_start);
}

TEST_F(LoggingTest, SeverityNames) {
  struct Case {
    LogSeverity severity;
    const char* name;
  } cases[] = {
      {LOGGING_INFO, ":INFO:"}, {LOGGING_WARNING, ":WARNING:"}, {LOGGING_ERROR, ":ERROR:"},
      {-1, ":VERBOSE1:"},       {-12, ":VERBOSE12:"},           {4, ":UNKNOWN:"},
      {100, ":UNKNOWN:"},
  };
  SetLogMessageHandler(&CaptureHandler);
  // Each message is destroyed at the end of its inner braces, so its line has been delivered
  // before it is checked.
  for (const Case& c : cases) {
    { LogMessage message("../../base/x.cc", 3, c.severity); }
    ASSERT_FALSE(captured_.empty());
    EXPECT_TRUE(Contains(captured_.back().text, c.name)) << captured_.back().text;
  }
}

TEST_F(LoggingTest, PrintedFileDropsSixCharactersOnlyAfterALeadingDot) {
  struct Case {
    const char* file;
    const char* printed;
  } cases[] = {
      {"..\\..\\base\\a.cc", ":base\\a.cc:7] "},
      {"../../base/a.cc", ":base/a.cc:7] "},
      {"base/a.cc", ":base/a.cc:7] "},
      {"C:\\src\\a.cc", ":C:\\src\\a.cc:7] "},
      {".ab", "::7] "},
  };
  SetLogMessageHandler(&CaptureHandler);
  // ".ab" starts with a dot, so the six-character skip consumes all three characters and the file
  // prints empty; "C:\\src\\a.cc" starts with a letter and prints whole.
  for (const Case& c : cases) {
    { LogMessage message(c.file, 7, LOGGING_INFO); }
    EXPECT_TRUE(Contains(captured_.back().text, c.printed)) << captured_.back().text;
  }
}

TEST_F(LoggingTest, MessagesGoToTheLogFileAndBelowMinimumAreNotBuilt) {
  // No handler is installed, so lines reach the file.
  LOG(INFO) << "first line";
  SetMinLogLevel(LOGGING_WARNING);
  // Below the minimum the LOG condition is false, and the stream expression is never evaluated.
  LOG(INFO) << "dropped line";
  LOG(WARNING) << "second line";
  const std::string content = ReadWholeFile(log_path_);
  EXPECT_TRUE(Contains(content, ":INFO:base/logging_unittest.cc:"));
  EXPECT_TRUE(Contains(content, "] first line\n"));
  EXPECT_TRUE(Contains(content, "] second line\n"));
  EXPECT_FALSE(Contains(content, "dropped"));
}

TEST_F(LoggingTest, OldFileModeDeletesOrAppends) {
  LOG(INFO) << "before";
  LogSettings settings;
  settings.destinations = LogToFile;
  settings.log_file_path = log_path_;
  settings.old_file_mode = 1;
  // Mode 1 reopens the same path and appends after "before".
  ASSERT_TRUE(InitLogging(settings));
  LOG(INFO) << "appended";
  std::string content = ReadWholeFile(log_path_);
  EXPECT_TRUE(Contains(content, "before"));
  EXPECT_TRUE(Contains(content, "appended"));

  settings.old_file_mode = 0;
  // Mode 0 deletes the file before reopening it, so only lines written afterwards remain.
  ASSERT_TRUE(InitLogging(settings));
  LOG(INFO) << "fresh";
  content = ReadWholeFile(log_path_);
  EXPECT_FALSE(Contains(content, "before"));
  EXPECT_TRUE(Contains(content, "fresh"));
}

TEST_F(LoggingTest, GivenHandleReceivesTheLines) {
  const std::wstring path = dir_ + L"\\handle.log";
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  LogSettings settings;
  settings.destinations = LogToFile;
  // With a handle the path must stay empty, or InitLogging ends the process.
  settings.log_file_handle = file;
  ASSERT_TRUE(InitLogging(settings));
  LOG(INFO) << "through the handle";
  EXPECT_TRUE(Contains(ReadWholeFile(path), "] through the handle\n"));
}

TEST_F(LoggingTest, HandlerThatTakesTheMessageKeepsItFromTheFile) {
  SetLogMessageHandler(&CaptureHandler);
  LOG(ERROR) << "taken";
  g_take_messages = false;
  LOG(ERROR) << "passed on";
  // Both messages reach the handler; only the second, for which it returned false, also reaches
  // the file.
  ASSERT_EQ(2u, captured_.size());
  const std::string content = ReadWholeFile(log_path_);
  EXPECT_FALSE(Contains(content, "taken"));
  EXPECT_TRUE(Contains(content, "passed on"));
}

// Tests capture what a server thread of the code under test logs while the test thread
// reads: every message is kept, whichever thread logs it, and reading meanwhile is safe.
TEST(ScopedLogCaptureTest, MessagesFromManyThreadsAreAllKept) {
  testing_support::ScopedLogCapture log;
  // 8 threads of 400 lines each give 3200 lines to find.
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LOG(ERROR) << "thread " << t << " line " << i;
    });
  }
  size_t seen = 0;
  for (int read = 0; read < 200; ++read) {
    const size_t now = log.captured().size();
    // Reading while the threads write must never see the count shrink.
    EXPECT_GE(now, seen);
    seen = now;
    // The result is ignored: this only runs a lookup while other threads write.
    log.Contains(LOGGING_ERROR, "thread 0 line 0");
  }
  for (std::thread& thread : threads)
    thread.join();
  // Only the lines of this test's threads count, not what some other thread logged meanwhile.
  size_t own = 0;
  for (const auto& line : log.captured())
    own += line.text.rfind("thread ", 0) == 0 && line.text.find(" line ") != std::string::npos;
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), own);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(log.Contains(LOGGING_ERROR, "thread " + std::to_string(t) + " line 399"));
}

TEST_F(LoggingTest, MinimumLevelIsCappedAtFatalAndDrivesVerboseLevels) {
  // 7 is capped at FATAL (3), so ERROR is no longer built.
  SetMinLogLevel(7);
  EXPECT_EQ(LOGGING_FATAL, GetMinLogLevel());
  EXPECT_TRUE(ShouldCreateLogMessage(LOGGING_FATAL));
  EXPECT_FALSE(ShouldCreateLogMessage(LOGGING_ERROR));
  SetMinLogLevel(-2);
  EXPECT_EQ(-2, GetMinLogLevel());
  // With no verbose switches in this run, the level is the negated minimum: -2 gives 2.
  EXPECT_EQ(2, GetVlogLevelForFile(__FILE__, sizeof(__FILE__)));
  SetLogMessageHandler(&CaptureHandler);
  // VLOG(2) passes 2 <= 2 and its severity -2 meets the minimum; VLOG(3) fails the level check and
  // is never built.
  VLOG(2) << "verbose two";
  VLOG(3) << "verbose three";
  ASSERT_EQ(1u, captured_.size());
  EXPECT_TRUE(Contains(captured_[0].text, ":VERBOSE2:"));
  SetMinLogLevel(0);
  EXPECT_EQ(0, GetVlogLevelForFile(__FILE__, sizeof(__FILE__)));
  // 5 is stored as 3, and -3 is raised to the floor of -1.
  SetMinLogLevel(5);
  EXPECT_EQ(-1, GetVlogLevelForFile(__FILE__, sizeof(__FILE__)));
}

TEST_F(LoggingTest, LoggingKeepsLastErrorAndErrno) {
  SetLastError(1234);
  errno = ERANGE;
  LOG(WARNING) << "does not disturb";
  // PLOG reads 1234 before building the message, and the message's own lookups leave it in place
  // for the caller.
  PLOG(WARNING) << "nor does this";
  EXPECT_EQ(1234u, GetLastError());
  EXPECT_EQ(ERANGE, errno);
}

TEST_F(LoggingTest, Win32ErrorMessageEndsInTheSystemTextAndCode) {
  SetLogMessageHandler(&CaptureHandler);
  SetLastError(ERROR_FILE_NOT_FOUND);
  // ERROR_FILE_NOT_FOUND is code 2, printed after the system text as "(0x2)".
  PLOG(ERROR) << "CreateFileW";
  ASSERT_EQ(1u, captured_.size());
  EXPECT_TRUE(
      std::regex_search(captured_[0].text, std::regex(R"(\] CreateFileW: \S.* \(0x2\)\n$)")))
      << captured_[0].text;
  EXPECT_TRUE(std::regex_match(SystemErrorCodeToString(ERROR_ACCESS_DENIED),
                               std::regex(R"([^\r\n]*\S \(0x5\))")))
      << SystemErrorCodeToString(ERROR_ACCESS_DENIED);
}

TEST(SystemErrorCodeToStringTest, UnknownCodeNamesTheLookupFailure) {
  // A code with no system text takes the failure format, which gives the lookup's own error before
  // the requested code.
  EXPECT_TRUE(std::regex_match(SystemErrorCodeToString(0xDEADBEEF),
                               std::regex(R"(Error \(0x[0-9A-F]+\) while retrieving error\. )"
                                          R"(\(0xDEADBEEF\))")))
      << SystemErrorCodeToString(0xDEADBEEF);
}

TEST_F(LoggingTest, EnabledLogCategoryGetsALogMessageEvent) {
  // Logged before the recorder starts, so it must not appear among the events.
  LOG(INFO) << "untraced";
  testing_support::TrackEventRecorder recorder({"log"});
  // The LOG statement is two lines below, inside the loop.
  const int line = __LINE__ + 2;
  for (int i = 0; i < 2; ++i)
    LOG(INFO) << "traced";
  const auto& events = recorder.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("LogMessage", events[0].name);
  // The (file, line) location and the body are interned: the second line repeats both ids.
  const std::string message = lumetra::test::BytesOf(events[0].event_bytes, 21);
  // Both iterations log the same text from the same line, so the interned references in the two
  // events are equal.
  EXPECT_EQ(message, lumetra::test::BytesOf(events[1].event_bytes, 21));
  const lumetra::test::TraceReader& reader = recorder.readers().front();
  const lumetra::test::DecodedLocation location = reader.Location(lumetra::test::IntOf(message, 1));
  EXPECT_EQ("../../base/logging_unittest.cc", location.file_name);
  // Log locations carry file and line only; the function name is empty.
  EXPECT_EQ("", location.function_name);
  EXPECT_EQ(line, location.line);
  // The traced body is the text after the prefix, with the newline Flush appended.
  EXPECT_EQ("traced\n", reader.LogBody(lumetra::test::IntOf(message, 2)));
}

TEST(LoggingDeathTest, ErrorWithoutDestinationsGoesToStandardError) {
  // With no destinations and no handler, INFO and WARNING are not built, but ERROR still is and
  // goes to standard error; the child exits with 2 if a lower level would have been built.
  EXPECT_EXIT(
      {
        LogSettings settings;
        settings.destinations = LogToNone;
        InitLogging(settings);
        if (ShouldCreateLogMessage(LOGGING_INFO) || ShouldCreateLogMessage(LOGGING_WARNING))
          exit(2);
        LOG(WARNING) << "not built";
        LOG(ERROR) << "error reaches stderr";
        exit(0);
      },
      testing::ExitedWithCode(0), "ERROR:base/logging_unittest.cc:\\d+\\] error reaches stderr");
}

// Runs only as the child of LoggingBeforeInitialisationTest.LinesGoToDebugLogBesideTheExecutable,
// from a private copy of this program.
TEST(LoggingChildTest, DISABLED_WritesOneLineBeforeInitialisation) {
  // Logged before any InitLogging, so it goes to debug.log beside the executable that runs it.
  LOG(ERROR) << "early line";
}

// Every test program of the build lies in one folder and so shares one debug.log, which
// others append to (or a test removes) at any time: the line is looked for beside a private
// copy of this program instead.
TEST(LoggingBeforeInitialisationTest, LinesGoToDebugLogBesideTheExecutable) {
  testing_support::ScopedTempDir dir;
  ASSERT_TRUE(dir.IsValid());
  wchar_t module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH);
  const std::wstring copy = dir.path().value() + L"\\base_unittests.exe";
  // A hard link avoids copying the file; if linking fails, a copy is made, and the copy fails if
  // the target exists.
  ASSERT_TRUE(CreateHardLinkW(copy.c_str(), module, nullptr) ||
              CopyFileW(module, copy.c_str(), TRUE))
      << GetLastError();
  const std::wstring command =
      L"\"" + copy +
      L"\" --gtest_also_run_disabled_tests"
      L" --gtest_filter=LoggingChildTest.DISABLED_WritesOneLineBeforeInitialisation";
  // The filter selects only the disabled child test, and the extra flag lets it run.
  const Process child = LaunchProcess(command, LaunchOptions());
  ASSERT_TRUE(child.IsValid()) << GetLastError();
  int exit_code = 1;
  const bool finished = child.WaitForExitWithTimeout(TimeDelta::FromSeconds(120), &exit_code);
  // A hung child is ended, so the test fails instead of waiting on.
  if (!finished)
    child.Terminate(1, /*wait=*/true);
  ASSERT_TRUE(finished) << "the child did not finish";
  EXPECT_EQ(0, exit_code);
  // debug.log lies beside the private copy, in the temp directory.
  EXPECT_TRUE(Contains(ReadWholeFile(dir.path().value() + L"\\debug.log"), "] early line\n"));
}

TEST(LoggingDeathTest, UnopenableLogFileFallsBackToCurrentDirectory) {
  // Runs in a child, so the changed current directory and log settings reach no other test. The
  // path's folders do not exist, so the named file cannot be opened and debug.log in the current
  // directory (here the temp folder) is used instead; InitLogging still returns true.
  EXPECT_EXIT(
      {
        const std::wstring dir = TempDirectory();
        ::SetCurrentDirectoryW(dir.c_str());
        LogSettings settings;
        settings.destinations = LogToFile;
        settings.log_file_path = dir + L"\\missing\\dir\\setup.log";
        if (!InitLogging(settings))
          exit(2);
        LOG(INFO) << "fell back";
        exit(Contains(ReadWholeFile(dir + L"\\debug.log"), "] fell back\n") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LoggingDeathTest, InconsistentSettingsEndTheProcess) {
  LogSettings both;
  both.destinations = LogToFile;
  both.log_file_path = L"x.log";
  both.log_file_handle = GetStdHandle(STD_ERROR_HANDLE);
  // A handle and a path together end the process.
  EXPECT_IMMEDIATE_CRASH(InitLogging(both));
  LogSettings neither;
  neither.destinations = LogToFile;
  // The file bit with neither a handle nor a path ends it as well.
  EXPECT_IMMEDIATE_CRASH(InitLogging(neither));
}

TEST(LoggingDeathTest, FatalMessageIsDeliveredThenEndsTheProcess) {
  // The default destinations are the file bit alone, so the FATAL line also reaches standard error
  // before the crash.
  EXPECT_DEATH(LOG(FATAL) << "fatal text", "FATAL:base/logging_unittest.cc:\\d+\\] fatal text");
}

// Prints the crash key during delivery and takes the message; the process must end regardless.
bool PrintFatalCrashKey(int32_t, const char*, int32_t, size_t, const std::string&) {
  std::string value;
  if (snagwell::GetCrashKeyValue("LOG_FATAL", &value))
    fprintf(stderr, "LOG_FATAL=[%s]", value.c_str());
  fflush(stderr);
  return true;
}

TEST(LoggingDeathTest, FatalSetsTheCrashKeyAndEndsEvenWhenAHandlerTakesIt) {
  // The key holds the file name after its last backslash, the line, and the text together with the
  // newline Flush appended first.
  EXPECT_DEATH(
      {
        snagwell::InitializeCrashKeys();
        SetLogMessageHandler(&PrintFatalCrashKey);
        LogMessageFatal("..\\..\\base\\dir\\source.cc", 77).stream() << "boom";
      },
      "LOG_FATAL=\\[source.cc:77: boom\n\\]");
}

TEST(LoggingDeathTest, Win32ErrorFatalAppendsTheError) {
  // PLOG(FATAL) appends the system text of code 5 and then ends the process.
  EXPECT_DEATH(
      {
        SetLastError(ERROR_ACCESS_DENIED);
        PLOG(FATAL) << "OpenProcess";
      },
      "FATAL:.*OpenProcess: .*\\(0x5\\)");
}

TEST(LoggingDeathTest, AbseilRawFatalEndsThroughTheFatalPath) {
  // The hook turns abseil's formatted text into a FATAL message prefixed with "NOTREACHED hit.".
  EXPECT_DEATH(
      {
        InstallFatalHookForAbseil();
        ABSL_RAW_LOG(FATAL, "raw failure %d", 7);
      },
      "FATAL:.*NOTREACHED hit\\. .*raw failure 7");
}

TEST(VerboseLevelTableTest, VmoduleEntries) {
  // Files that no pattern matches get the level of the minimum (-1 here, so 1).
  int32_t min_level = -1;
  // The expected levels show that patterns without a slash match the module name and patterns with
  // one match the whole path; the empty entry is dropped, "nolevel=" gives 0, "a==5" gives 5 for a
  // and "b=7x" gives 7 for b.
  internal::VerboseLevelTable table(
      "", " setup_main=2 , *install*=3,,*/files/*=4, nolevel=, noequals, a==5, b=7x", &min_level);
  struct Case {
    const char* file;
    int32_t level;
  } cases[] = {
      {"../../installer/setup/setup_main.cc", 2},
      {"..\\..\\other\\setup_main.h", 2},
      {"../../installer/util/install_util.cc", 3},
      {"../../base/files/file_path.cc", 4},
      {"..\\..\\base\\files\\file.cc", 4},
      {"../../base/nolevel.cc", 0},
      {"../../base/a.cc", 5},
      {"../../base/b.cc", 7},
      {"../../base/logging.cc", 1},
  };
  // "logging.cc" matches no pattern, so it gets 1, the negated minimum.
  for (const Case& c : cases)
    EXPECT_EQ(c.level, table.GetVlogLevel(c.file)) << c.file;
  // A pattern with a slash must match the whole path: without a leading "*" it fails on the
  // "../../" of the build layout.
  internal::VerboseLevelTable anchored("", "base/files/*=4", &min_level);
  EXPECT_EQ(1, anchored.GetVlogLevel("../../base/files/file.cc"));

  // Eight comma-separated entries, minus the empty one, leave seven patterns.
  ASSERT_EQ(7u, table.patterns().size());
  // "noequals" has no "=" and is stored with an empty pattern.
  EXPECT_EQ("", table.patterns()[4].pattern);  // "noequals"
  EXPECT_EQ(1, table.patterns()[2].match_target);
  EXPECT_EQ(0, table.patterns()[0].match_target);
}

TEST(VerboseLevelTableTest, EmptyPatternMatchesOnlyAnEmptyModuleName) {
  int32_t min_level = 0;
  internal::VerboseLevelTable table("", "noequals", &min_level);
  // The module "x" is not empty, so the empty pattern does not match and the default 0 holds.
  EXPECT_EQ(0, table.GetVlogLevel("../../base/x.cc"));
  internal::VerboseLevelTable with_level("", "=3", &min_level);
  // "../../base/.cc" has an empty module name, which the empty pattern matches.
  EXPECT_EQ(3, with_level.GetVlogLevel("../../base/.cc"));
  EXPECT_EQ(0, with_level.GetVlogLevel("../../base/x.cc"));
}

TEST(VerboseLevelTableTest, VSwitchSetsTheMinimumLevelOnlyWhenNumeric) {
  struct Case {
    const char* v;
    int32_t min_level_after;
  } cases[] = {{"1", -1}, {"3", -3}, {"abc", 0}, {"", 0}, {"2x", 0}};
  // A wholly numeric "v" sets the minimum to its negative, while text, an empty value or trailing
  // letters leave it at 0; the table's default level is then the negated minimum.
  for (const Case& c : cases) {
    int32_t min_level = 0;
    internal::VerboseLevelTable table(c.v, "", &min_level);
    EXPECT_EQ(c.min_level_after, min_level) << c.v;
    EXPECT_EQ(-c.min_level_after, table.GetVlogLevel("../../base/x.cc")) << c.v;
  }
}

TEST(VerboseLevelTableTest, ModuleName) {
  struct Case {
    const char* file;
    const char* module;
  } cases[] = {
      {"../../base/logging.cc", "logging"},
      {"..\\..\\base\\win\\scoped-inl.h", "scoped"},
      {"a/b.c.d", "b.c"},
      {"noext", "noext"},
      {"dir/x-inl", "x"},
      {"dir/", ""},
  };
  // The module name is the last path part before its last dot, without a trailing "-inl"; both
  // slash styles separate parts.
  for (const Case& c : cases)
    EXPECT_EQ(c.module, internal::GetModuleName(c.file)) << c.file;
}

TEST(VerboseLevelTableTest, MatchVerbosePattern) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"logging", "logging", true},
      {"logging", "Logging", false},
      {"logging", "log*", true},
      {"logging", "*ging", true},
      {"logging", "*ggi*", true},
      {"logging", "l?gging", true},
      {"logging", "l?ging", false},
      {"", "", true},
      {"", "*", true},
      {"x", "", false},
      {"a/b\\c", "a\\b/c", true},
      {"../../a/b.cc", "*/a/*", true},
      {"aaab", "*ab", true},
      {"abcabd", "*abd", true},
      {"abc", "a*c*", true},
      {"abc", "a*d", false},
      {"a/b", "a*b", true},
  };
  // "*" spans any run of characters, slashes included, and "?" matches one character; matching is
  // case-sensitive and treats slash and backslash alike.
  for (const Case& c : cases)
    EXPECT_EQ(c.matches, internal::MatchVerbosePattern(c.text, c.pattern))
        << c.text << " ~ " << c.pattern;
}

TEST(LoggingDeathTest, StderrDestinationGetsEveryLevel) {
  // The stderr bit prints every level, INFO included.
  EXPECT_EXIT(
      {
        LogSettings settings;
        settings.destinations = LogToStderr;
        InitLogging(settings);
        LOG(INFO) << "info on stderr";
        exit(0);
      },
      testing::ExitedWithCode(0), "INFO:base/logging_unittest.cc:\\d+\\] info on stderr");
}

// Runs only in a child started by VerboseSwitchesOfTheProcessCommandLine with the switch
// "logging-switches-child": it reports the verbose levels that logging read from "v" and
// "vmodule" of the process command line through its exit code.
TEST(LoggingSwitchesTest, ChildReadsVerboseSwitches) {
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  // Without the marker switch this test skips, so ordinary runs do nothing here.
  if (!command_line->HasSwitch("logging-switches-child"))
    GTEST_SKIP() << "runs only as the child of VerboseSwitchesOfTheProcessCommandLine";
  LogSettings settings;
  settings.destinations = LogToStderr;
  InitLogging(settings);
  const int32_t this_file = GetVlogLevelForFile(__FILE__, sizeof(__FILE__));
  const char kOther[] = "../../base/other.cc";
  const int32_t other_file = GetVlogLevelForFile(kOther, sizeof(kOther));
  // Example: 5 for this file and 2 for the other give exit code 152.
  exit(100 + this_file * 10 + other_file);
}

TEST(LoggingSwitchesTest, VerboseSwitchesOfTheProcessCommandLine) {
  if (CommandLine::ForCurrentProcess()->HasSwitch("logging-switches-child"))
    GTEST_SKIP();
  wchar_t module[MAX_PATH];
  const std::wstring exe(module, GetModuleFileNameW(nullptr, module, MAX_PATH));
  CommandLine child{FilePath(exe)};
  child.AppendSwitchASCII("gtest_filter", "LoggingSwitchesTest.ChildReadsVerboseSwitches");
  child.AppendSwitch("logging-switches-child");
  child.AppendSwitchASCII("v", "2");
  // The pattern matches this file's module name, "logging_unittest"; base/other.cc falls back to
  // the "v" level.
  child.AppendSwitchASCII("vmodule", "logging_unit*=5");
  std::wstring text = child.GetCommandLineString();
  // The child runs one test by its filter: it must not inherit this run's shard split, under
  // which its one test may belong to another shard and nothing would run.
  SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", nullptr);
  SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", nullptr);
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  // The child runs its one test whatever shard this run is: it must not inherit the shard.
  wchar_t shard_index[16] = L"", total_shards[16] = L"";
  const bool sharded = GetEnvironmentVariableW(L"GTEST_SHARD_INDEX", shard_index, 16) > 0 &&
                       GetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", total_shards, 16) > 0;
  SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", nullptr);
  SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", nullptr);
  const bool created = CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &process);
  if (sharded) {
    SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", shard_index);
    SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", total_shards);
  }
  ASSERT_TRUE(created);
  // Waits up to 60 seconds for the child to finish.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // This file matches the vmodule pattern (5); any other file has the "v" level (2).
  EXPECT_EQ(100u + 5 * 10 + 2, exit_code);
}

}  // namespace
}  // namespace base
