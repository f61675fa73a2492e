/*
 * Tests the Windows launch functions by starting this same test executable as the child. A
 * namespace-scope initializer, g_is_child, runs before gtest: when the command line built by
 * LaunchTestChildCommandLine names a role, the process acts it out and exits without reaching the
 * tests. The child reports back through its exit code, a file named by the parent (read with
 * ScopedTempFile and split with BlockLines), event handles it signals, or a pipe on its standard
 * output. BuildEnvironmentBlock, CreateProcessRetryingStartupFailure and ExtendedStartupInfo are
 * tested directly, without a child.
 */
#include "base/process/launch.h"

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/process/launch_test_child.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "base/win/startup_information.h"
#include "base/win/windows_version.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_environment_variable.h"

namespace base {
namespace {

// The test executable doubles as the child of these tests: started with
// "--launch-test-child=<role> <args...>" it acts out the role and exits before gtest runs.
constexpr wchar_t kChildSwitch[] = L"--launch-test-child=";

// Any failure to create or write the file ends the child with code 99, so the parent sees a
// nonzero exit code instead of an empty file.
void WriteFileOrDie(const wchar_t* path, const void* data, DWORD size) {
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE || !::WriteFile(file, data, size, &written, nullptr))
    ::ExitProcess(99);
  ::CloseHandle(file);
}

// Returns false only in the parent, when the first argument does not begin with the child switch.
// In a child every path ends the process: a known role exits with its own code, and an unknown
// role or a wrong argument count exits with 98.
bool RunChildRoleIfAsked() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc < 2 || wcsncmp(argv[1], kChildSwitch, wcslen(kChildSwitch)) != 0)
    return false;
  // The role is the text after the switch in the same argument; for example
  // "--launch-test-child=exit" gives "exit". The quoted arguments that follow are separate argv
  // entries.
  const std::wstring role = argv[1] + wcslen(kChildSwitch);
  // Base 0 lets wcstoul take both "4294967295" and "0xE0000008", and the cast passes all 32 bits
  // on as the exit code.
  if (role == L"exit" && argc == 3) {
    ::ExitProcess(static_cast<UINT>(wcstoul(argv[2], nullptr, 0)));
  } else if (role == L"env" && argc == 3) {
    // The whole block, up to and including its closing empty line.
    const wchar_t* block = ::GetEnvironmentStringsW();
    const wchar_t* end = block;
    // Each step skips one line and its NUL, and the loop stops on the empty line that closes the
    // block. For "A=1\0\0", end moves 4 units and 5 units are written, closing NUL included.
    while (*end)
      end += wcslen(end) + 1;
    WriteFileOrDie(argv[2], block, static_cast<DWORD>((end - block + 1) * sizeof(wchar_t)));
    ::ExitProcess(0);
  } else if (role == L"cwd" && argc == 3) {
    wchar_t dir[MAX_PATH] = {};
    // The returned length excludes the terminating NUL, so the file holds exactly the directory
    // text.
    DWORD length = ::GetCurrentDirectoryW(MAX_PATH, dir);
    WriteFileOrDie(argv[2], dir, length * sizeof(wchar_t));
    ::ExitProcess(0);
  } else if (role == L"signal") {
    // Signals every event handle value given that the child actually holds.
    for (int i = 2; i < argc; ++i)
      ::SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(argv[i], nullptr, 0))));
    ::ExitProcess(0);
  } else if (role == L"sleep" && argc == 3) {
    ::Sleep(wcstoul(argv[2], nullptr, 0));
    ::ExitProcess(7);
  } else if (role == L"stdout") {
    // 13 bytes is the text without its NUL; the parent compares exactly those bytes.
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "child says hi", 13, &written, nullptr);
    ::ExitProcess(0);
  }
  ::ExitProcess(98);
}

// Evaluated during static initialization, before main; in a child the call never returns.
[[maybe_unused]] const bool g_is_child = RunChildRoleIfAsked();

std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

std::wstring ChildCommandLine(const std::wstring& role, const std::vector<std::wstring>& args) {
  return LaunchTestChildCommandLine(role, args);
}

// -12345 is only a marker left when the wait fails, and the EXPECT reports that failure too.
int WaitForExitCode(Process& process) {
  int exit_code = -12345;
  EXPECT_TRUE(process.WaitForExit(&exit_code));
  return exit_code;
}

class ScopedTempFile {
 public:
  // GetTempFileNameW with 0 as the unique number creates the empty file, so the path exists before
  // the child overwrites it with CREATE_ALWAYS. The destructor deletes it.
  ScopedTempFile() {
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    ::GetTempFileNameW(dir, L"blt", 0, path);
    path_ = path;
  }
  ~ScopedTempFile() { ::DeleteFileW(path_.c_str()); }
  const std::wstring& path() const { return path_; }
  // Reads the whole file as UTF-16 text. A missing file gives an empty string, and an odd trailing
  // byte is dropped by the division.
  std::wstring ReadWide() const {
    std::wstring text;
    HANDLE file = ::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return text;
    DWORD size = ::GetFileSize(file, nullptr);
    text.resize(size / sizeof(wchar_t));
    DWORD read = 0;
    ::ReadFile(file, text.data(), size, &read, nullptr);
    ::CloseHandle(file);
    return text;
  }

 private:
  std::wstring path_;
};

// Splits an environment block into its lines.
std::vector<std::wstring> BlockLines(const std::wstring& block) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  // Stops at the empty line that closes the block or at the end of the string. So "A=1\0B=2\0\0"
  // gives {"A=1", "B=2"}, and an empty string gives no lines.
  while (start < block.size() && block[start] != L'\0') {
    size_t end = block.find(L'\0', start);
    lines.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// The program path is quoted, the role is joined to the switch in one argument, and each argument
// is quoted so that spaces in temp paths survive. Role "exit" with {"3"} gives "<exe>" in quotes,
// then --launch-test-child=exit, then "3" in quotes.
std::wstring LaunchTestChildCommandLine(const std::wstring& role,
                                        const std::vector<std::wstring>& args) {
  std::wstring cmdline = L"\"" + SelfPath() + L"\" " + kChildSwitch + role;
  for (const std::wstring& arg : args)
    cmdline += L" \"" + arg + L"\"";
  return cmdline;
}

namespace {

// Codes above 255 and codes with the top bit set show that all 32 bits come back; 0xFFFFFFFF
// compares as -1 after the cast to int.
TEST(LaunchProcessTest, ExitCodesAreCarriedInFull) {
  const uint32_t codes[] = {0, 1, 255, 256, 0x7FFFFFFF, 0xC0000005, 0xE0000008, 0xFFFFFFFF};
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    Process child =
        LaunchProcess(ChildCommandLine(L"exit", {std::to_wstring(code)}), LaunchOptions());
    ASSERT_TRUE(child.IsValid());
    EXPECT_EQ(static_cast<int>(code), WaitForExitCode(child));
  }
}

// With wait_for_exit, LaunchProcess returns only after the child ended, so a zero timeout already
// succeeds. The sleep role exits with 7.
TEST(LaunchProcessTest, WaitForExitReturnsOnlyAfterTheChildEnded) {
  LaunchOptions options;
  options.wait_for_exit = true;
  Process child = LaunchProcess(ChildCommandLine(L"sleep", {L"300"}), options);
  ASSERT_TRUE(child.IsValid());
  int exit_code = 0;
  EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(7, exit_code);
}

// Clearing the last error first makes sure a nonzero error comes from the failed launch; either
// not-found code is accepted.
TEST(LaunchProcessTest, FailureLeavesTheSystemError) {
  ::SetLastError(0);
  Process child = LaunchProcess(L"\"C:\\no\\such\\dir\\missing.exe\"", LaunchOptions());
  EXPECT_FALSE(child.IsValid());
  DWORD error = ::GetLastError();
  EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
}

// Which of three unsignalled events the child could signal tells what it inherited.
// A start that Wine failed as an internal error is tried again, up to three tries; any other
// failure ends at once, its error kept.
TEST(LaunchProcessTest, OnlyAStartUpFailureIsTriedAgain) {
  struct Case {
    std::vector<DWORD> failures;  // the errors of the tries that fail, then a success
    bool started;
    int tries;
    DWORD error;
  };
  const Case cases[] = {
      {{}, true, 1, 0},
      {{ERROR_INTERNAL_ERROR}, true, 2, 0},
      {{ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR}, true, 3, 0},
      {{ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
       false,
       3,
       ERROR_INTERNAL_ERROR},
      {{ERROR_FILE_NOT_FOUND}, false, 1, ERROR_FILE_NOT_FOUND},
      {{ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED}, false, 2, ERROR_ACCESS_DENIED},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    int tries = 0;
    ::SetLastError(0);
    // tries counts the calls. Call k fails with failures[k] while entries remain and succeeds
    // after that. For {ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED}, the first failure is retried
    // and the second stops at once: two tries, not started, ERROR_ACCESS_DENIED left.
    const bool started = CreateProcessRetryingStartupFailure([&] {
      const size_t k = static_cast<size_t>(tries++);
      if (k < c.failures.size()) {
        ::SetLastError(c.failures[k]);
        return false;
      }
      return true;
    });
    EXPECT_EQ(c.started, started) << i;
    EXPECT_EQ(c.tries, tries) << i;
    // The error is checked only on failure, where the helper leaves the last try's error.
    if (!c.started) {
      EXPECT_EQ(c.error, ::GetLastError()) << i;
    }
  }
}

// Events 0 and 1 are inheritable and event 2 is not. The child gets all three values and sets the
// ones it holds, since an inherited handle keeps its value in the child. With kAll, an empty list
// passes the two inheritable events, while a non-empty list still limits inheritance to itself and
// makes event 2 inheritable.
TEST(LaunchProcessTest, InheritsExactlyTheListedHandles) {
  struct Case {
    const char* what;
    LaunchOptions::HandleInheritance mode;
    std::vector<int> listed;     // Indexes into the events.
    std::vector<bool> expected;  // Signalled by the child.
  } cases[] = {
      {"listed only, empty list",
       LaunchOptions::HandleInheritance::kListedOnly,
       {},
       {false, false, false}},
      {"all inheritable", LaunchOptions::HandleInheritance::kAll, {}, {true, true, false}},
      {"one listed", LaunchOptions::HandleInheritance::kListedOnly, {1}, {false, true, false}},
      {"listed non-inheritable becomes inheritable",
       LaunchOptions::HandleInheritance::kAll,
       {2},
       {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE events[3] = {
        ::CreateEventW(&inheritable, TRUE, FALSE, nullptr),
        ::CreateEventW(&inheritable, TRUE, FALSE, nullptr),
        ::CreateEventW(nullptr, TRUE, FALSE, nullptr),
    };
    std::vector<std::wstring> args;
    for (HANDLE event : events)
      args.push_back(std::to_wstring(reinterpret_cast<uintptr_t>(event)));
    LaunchOptions options;
    options.inherit_mode = c.mode;
    for (int index : c.listed)
      options.inherited_handles.push_back(events[index]);
    Process child = LaunchProcess(ChildCommandLine(L"signal", args), options);
    ASSERT_TRUE(child.IsValid());
    EXPECT_EQ(0, WaitForExitCode(child));
    for (int i = 0; i < 3; ++i) {
      // A zero timeout tests the manual-reset event without blocking; the child has already
      // exited, so any signal it made is visible.
      EXPECT_EQ(c.expected[i], ::WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0) << i;
      ::CloseHandle(events[i]);
    }
  }
}

TEST(LaunchProcessTest, ListedHandlesStayInheritable) {
  // Created non-inheritable, so listing it must set the inherit flag, and the flag must still be
  // set after the launch.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LaunchOptions options;
  options.inherited_handles.push_back(event);
  Process child = LaunchProcess(ChildCommandLine(L"exit", {L"0"}), options);
  ASSERT_TRUE(child.IsValid());
  WaitForExitCode(child);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(event, &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  ::CloseHandle(event);
}

TEST(LaunchProcessTest, StandardHandlesReachTheChild) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  // The read end is made non-inheritable so that the child holds only the write end.
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  LaunchOptions options;
  options.inherited_handles.push_back(write_end);
  options.std_output = write_end;  // With a handle list, a partial set is allowed.
  Process child = LaunchProcess(ChildCommandLine(L"stdout", {}), options);
  ::CloseHandle(write_end);
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(0, WaitForExitCode(child));
  // The parent closed its own write end after the launch, so once the child has exited, the read
  // returns the buffered text and does not wait on a writer.
  char buffer[64] = {};
  DWORD read = 0;
  ASSERT_TRUE(::ReadFile(read_end, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ("child says hi", std::string(buffer, read));
  ::CloseHandle(read_end);
}

TEST(LaunchProcessDeathTest, PartialStandardHandlesWithoutListAreFatal) {
  LaunchOptions options;
  // One standard handle without a handle list breaks the all-three-or-none rule, and that ends the
  // process at once.
  options.std_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  EXPECT_IMMEDIATE_CRASH(LaunchProcess(ChildCommandLine(L"exit", {L"0"}), options));
}

TEST(LaunchProcessDeathTest, HandleThatCannotBeInheritedIsFatal) {
  LaunchOptions options;
  // Making this value inheritable fails, and LaunchProcess fails a CHECK instead of launching;
  // only the message prefix is matched.
  options.inherited_handles.push_back(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0)));
  EXPECT_DEATH(LaunchProcess(ChildCommandLine(L"exit", {L"0"}), options), "Check failed: ");
}

TEST(LaunchProcessTest, WorkingDirectory) {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  // GetTempPathW may return a short 8.3 form, so the long form is the one set and compared.
  wchar_t long_temp[MAX_PATH] = {};
  ::GetLongPathNameW(temp, long_temp, MAX_PATH);
  ScopedTempFile out;
  LaunchOptions options;
  options.working_directory = FilePath(long_temp);
  Process child = LaunchProcess(ChildCommandLine(L"cwd", {out.path()}), options);
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(0, WaitForExitCode(child));
  // The temp path ends in a separator while the reported directory does not, so both are stripped;
  // case is ignored in the comparison.
  std::wstring expected = FilePath(long_temp).StripTrailingSeparators().value();
  EXPECT_EQ(_wcsicmp(expected.c_str(),
                     FilePath(out.ReadWide()).StripTrailingSeparators().value().c_str()),
            0)
      << out.ReadWide();
}

TEST(LaunchProcessTest, EnvironmentChangesReachTheChild) {
  // Four parent variables cover keeping, replacing, removing, and a name that differs from a
  // change only in case.
  testing_support::ScopedEnvironmentVariable keep(L"BRELTO_LAUNCH_KEEP", L"kept");
  testing_support::ScopedEnvironmentVariable replace(L"BRELTO_LAUNCH_REPLACE", L"old");
  testing_support::ScopedEnvironmentVariable remove(L"BRELTO_LAUNCH_REMOVE", L"gone");
  testing_support::ScopedEnvironmentVariable mixed_case(L"BRELTO_LAUNCH_Case", L"mixed");
  ScopedTempFile out;
  LaunchOptions options;
  options.environment_changes = {
      {L"BRELTO_LAUNCH_NEW", L"new"},
      {L"BRELTO_LAUNCH_REPLACE", L"new value"},
      {L"BRELTO_LAUNCH_REMOVE", L""},
      {L"BRELTO_LAUNCH_CASE", L"upper"},
  };
  Process child = LaunchProcess(ChildCommandLine(L"env", {out.path()}), options);
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(0, WaitForExitCode(child));
  std::vector<std::wstring> lines = BlockLines(out.ReadWide());
  auto has = [&](const std::wstring& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has(L"BRELTO_LAUNCH_KEEP=kept"));
  EXPECT_TRUE(has(L"BRELTO_LAUNCH_NEW=new"));
  EXPECT_TRUE(has(L"BRELTO_LAUNCH_REPLACE=new value"));
  // The old line is dropped, not kept beside the new one.
  EXPECT_FALSE(has(L"BRELTO_LAUNCH_REPLACE=old"));
  EXPECT_FALSE(has(L"BRELTO_LAUNCH_REMOVE=gone"));
  // A name that differs only in case is another variable: both are passed on.
  EXPECT_TRUE(has(L"BRELTO_LAUNCH_Case=mixed"));
  EXPECT_TRUE(has(L"BRELTO_LAUNCH_CASE=upper"));
}

// With a cleared environment, the child's block comes from the changes alone: no changes give no
// lines, and an empty value adds nothing.
TEST(LaunchProcessTest, ClearedEnvironmentHoldsOnlyTheChanges) {
  struct Case {
    EnvironmentMap changes;
    std::vector<std::wstring> expected;
  } cases[] = {
      {{}, {}},
      {{{L"ONLY", L"this"}, {L"DROPPED", L""}}, {L"ONLY=this"}},
  };
  for (const Case& c : cases) {
    ScopedTempFile out;
    LaunchOptions options;
    options.clear_environment = true;
    options.environment_changes = c.changes;
    Process child = LaunchProcess(ChildCommandLine(L"env", {out.path()}), options);
    ASSERT_TRUE(child.IsValid());
    EXPECT_EQ(0, WaitForExitCode(child));
    // The emulator's loader adds its own variables to every new process.
    std::vector<std::wstring> lines;
    for (const std::wstring& line : BlockLines(out.ReadWide())) {
      // rfind with position 0 is a starts-with test; lines that begin with WINE, SystemDrive= or
      // SystemRoot= are skipped.
      if (line.rfind(L"WINE", 0) != 0 && line.rfind(L"SystemDrive=", 0) != 0 &&
          line.rfind(L"SystemRoot=", 0) != 0) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(c.expected, lines);
  }
}

// A launch with another user's token gives the child that user's own environment: neither
// the parent's variables nor the requested changes reach it.
TEST(LaunchProcessTest, UserTokenLaunchUsesTheUsersEnvironment) {
  HANDLE own_token = nullptr;
  // Duplicating the process's own token as a primary token takes the user-token path without
  // needing another account.
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own_token));
  HANDLE primary = nullptr;
  ASSERT_TRUE(::DuplicateTokenEx(own_token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                 TokenPrimary, &primary));
  ::CloseHandle(own_token);
  ::SetEnvironmentVariableW(L"BRELTO_TOKEN_PARENT", L"parent");
  ScopedTempFile out;
  LaunchOptions options;
  options.user_token = primary;
  options.environment_changes = {{L"BRELTO_TOKEN_CHANGE", L"change"}};
  // The parent variable is removed only after the launch, so it is present while the child is
  // created and its absence in the child is meaningful.
  Process child = LaunchProcess(ChildCommandLine(L"env", {out.path()}), options);
  ::SetEnvironmentVariableW(L"BRELTO_TOKEN_PARENT", nullptr);
  ::CloseHandle(primary);
  ASSERT_TRUE(child.IsValid()) << ::GetLastError();
  EXPECT_EQ(0, WaitForExitCode(child));
  std::vector<std::wstring> lines = BlockLines(out.ReadWide());
  // An empty list would mean the child wrote no environment at all, which would make the checks
  // below pass trivially.
  EXPECT_FALSE(lines.empty());
  for (const std::wstring& line : lines) {
    // rfind from position 0 returns 0 only when the line starts with the prefix, so neither prefix
    // may start any line.
    EXPECT_NE(0u, line.rfind(L"BRELTO_TOKEN_PARENT=", 0)) << line;
    EXPECT_NE(0u, line.rfind(L"BRELTO_TOKEN_CHANGE=", 0)) << line;
  }
}

TEST(LaunchProcessTest, ChildJoinsTheJob) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_TRUE(job);
  LaunchOptions options;
  options.job = job;
  // The 100 ms sleep keeps the child running while its membership in the job is checked.
  Process child = LaunchProcess(ChildCommandLine(L"sleep", {L"100"}), options);
  ASSERT_TRUE(child.IsValid());
  BOOL in_job = FALSE;
  EXPECT_TRUE(::IsProcessInJob(child.Handle(), job, &in_job));
  EXPECT_TRUE(in_job);
  EXPECT_EQ(7, WaitForExitCode(child));
  ::CloseHandle(job);
}

// A job that cannot take the child must not leave the child running: the pipe it holds
// breaks at once because the child was terminated and waited for.
TEST(LaunchProcessTest, FailedJobAssignmentLeavesNoChild) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // An event handle is not a job, so assigning the child to it fails.
  HANDLE not_a_job = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LaunchOptions options;
  options.job = not_a_job;
  options.inherited_handles.push_back(write_end);
  ::SetLastError(0);
  Process child = LaunchProcess(ChildCommandLine(L"sleep", {L"60000"}), options);
  // Read at once, before CloseHandle can change the last error.
  DWORD error = ::GetLastError();
  ::CloseHandle(write_end);
  EXPECT_FALSE(child.IsValid());
  EXPECT_NE(0u, error);
  DWORD available = 0;
  // The child held the pipe's write end. Had it kept running through its 60 seconds, the pipe
  // would still be open and the peek would succeed with no data.
  EXPECT_FALSE(::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), ::GetLastError());
  ::CloseHandle(read_end);
  ::CloseHandle(not_a_job);
}

TEST(LaunchProcessTest, ShadowStackPolicyOnlyFromWindows10Build19041) {
  // Both releases launch: the older one without the policy attribute, the newer one with
  // the mitigation policy the system accepts.
  for (DWORD build : {19040u, 19041u, 26100u}) {
    SCOPED_TRACE(build);
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    version.dwMajorVersion = 10;
    version.dwBuildNumber = build;
    // ScopedOsVersionInfoForTesting makes LaunchProcess see this build while scoped lives, so each
    // pass takes the branch for its own build.
    OsVersionInfo release(version, SYSTEM_INFO{}, 0, {});
    ScopedOsVersionInfoForTesting scoped(&release);
    LaunchOptions options;
    options.disable_shadow_stacks = true;
    Process child = LaunchProcess(ChildCommandLine(L"exit", {L"3"}), options);
    ASSERT_TRUE(child.IsValid()) << ::GetLastError();
    EXPECT_EQ(3, WaitForExitCode(child));
  }
}

TEST(LaunchProcessTest, ElevatedLaunchUsesOnlyHiddenAndWait) {
  ScopedTempFile out;
  // FromString parses the child's command-line text back into program and arguments for the shell
  // launch.
  CommandLine cmdline = CommandLine::FromString(ChildCommandLine(L"env", {out.path()}));
  LaunchOptions options;
  options.run_elevated = true;
  options.start_hidden = true;
  options.wait_for_exit = true;
  options.clear_environment = true;  // Not applied to an elevated launch.
  options.environment_changes = {{L"BRELTO_ELEVATED_MARK", L"1"}};
  ::SetEnvironmentVariableW(L"BRELTO_ELEVATED_PARENT", L"seen");
  // The parent variable exists only around this call, so finding it in the child shows the
  // elevated child inherited the parent's environment unchanged, while the requested change and
  // the clearing were not applied.
  Process child = LaunchProcessFromCommandLine(cmdline, options);
  ::SetEnvironmentVariableW(L"BRELTO_ELEVATED_PARENT", nullptr);
  ASSERT_TRUE(child.IsValid());
  int exit_code = -1;
  // wait_for_exit was honoured, so a zero timeout already yields the exit code.
  EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(0, exit_code);
  std::vector<std::wstring> lines = BlockLines(out.ReadWide());
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), L"BRELTO_ELEVATED_PARENT=seen"));
  EXPECT_EQ(lines.end(), std::find(lines.begin(), lines.end(), L"BRELTO_ELEVATED_MARK=1"));
}

TEST(LaunchProcessTest, ElevatedExitCodeIsCarried) {
  CommandLine cmdline = CommandLine::FromString(ChildCommandLine(L"exit", {L"0xE0000008"}));
  // The launch does not wait, so WaitForExitCode does; the child parses the hex argument with base
  // 0.
  Process child = LaunchElevatedProcess(cmdline, /*start_hidden=*/true, /*wait=*/false);
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(static_cast<int>(0xE0000008), WaitForExitCode(child));
}

// The blocks hold NULs, so each is built with an explicit length; for example L"A=1\0B=2\0\0"
// counts 9 units, the closing NUL included.
TEST(BuildEnvironmentBlockTest, AppliesChanges) {
  struct Case {
    const char* what;
    std::wstring block;  // Lines separated by NUL, the closing NUL included.
    EnvironmentMap changes;
    std::wstring expected;
  } cases[] = {
      {"no changes copies", std::wstring(L"A=1\0B=2\0\0", 9), {}, std::wstring(L"A=1\0B=2\0\0", 9)},
      {"empty block, no changes", std::wstring(L"\0", 1), {}, std::wstring(L"\0", 1)},
      {"replace keeps order of others and appends",
       std::wstring(L"A=1\0B=2\0C=3\0\0", 13),
       {{L"B", L"x"}},
       std::wstring(L"A=1\0C=3\0B=x\0\0", 13)},
      {"empty value removes",
       std::wstring(L"A=1\0B=2\0\0", 9),
       {{L"A", L""}},
       std::wstring(L"B=2\0\0", 5)},
      {"removing an absent name is harmless",
       std::wstring(L"A=1\0\0", 5),
       {{L"Z", L""}},
       std::wstring(L"A=1\0\0", 5)},
      {"case differs: both kept",
       std::wstring(L"Path=1\0\0", 8),
       {{L"PATH", L"2"}},
       std::wstring(L"Path=1\0PATH=2\0\0", 15)},
      {"changes appended in key order",
       std::wstring(L"\0", 1),
       {{L"b", L"2"}, {L"B", L"1"}, {L"a", L"3"}},
       std::wstring(L"B=1\0a=3\0b=2\0\0", 13)},
      {"drive lines have an empty name",
       std::wstring(L"=C:=C:\\x\0A=1\0\0", 14),
       {{L"", L""}},
       std::wstring(L"A=1\0\0", 5)},
      {"a line without '=' is named by all of it",
       std::wstring(L"NOEQ\0A=1\0\0", 10),
       {{L"NOEQ", L""}},
       std::wstring(L"A=1\0\0", 5)},
      {"value may hold '='",
       std::wstring(L"\0", 1),
       {{L"K", L"a=b"}},
       std::wstring(L"K=a=b\0\0", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // c_str() passes only a pointer, so the function reads up to the empty closing line rather
    // than to the first NUL. Appended changes follow std::map order by UTF-16 unit: "B" sorts
    // before "a" and "b", giving "B=1\0a=3\0b=2\0\0".
    EXPECT_EQ(c.expected, BuildEnvironmentBlock(c.block.c_str(), c.changes));
  }
}

TEST(BuildEnvironmentBlockDeathTest, NulInsideAChangeIsFatal) {
  // A NUL inside a value or a name would end the line early in the built block, so both cases are
  // fatal.
  EnvironmentMap bad_value = {{L"A", std::wstring(L"x\0y", 3)}};
  EXPECT_IMMEDIATE_CRASH(BuildEnvironmentBlock(L"\0", bad_value));
  EnvironmentMap bad_name = {{std::wstring(L"A\0B", 3), L"1"}};
  EXPECT_IMMEDIATE_CRASH(BuildEnvironmentBlock(L"\0", bad_name));
}

TEST(ExtendedStartupInfoTest, AttributeListLifecycle) {
  ExtendedStartupInfo info;
  // cb starts as the size of the extended structure, 112 bytes in this build, not the size of
  // STARTUPINFOW.
  EXPECT_EQ(112u, info.startup_info()->cb);
  HANDLE handle = ::GetCurrentProcess();
  // Setting an attribute before a list exists fails and creates no list.
  EXPECT_FALSE(info.UpdateAttribute(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle, sizeof(handle)));
  EXPECT_FALSE(info.has_attribute_list());
  ASSERT_TRUE(info.InitializeAttributeList(1));
  EXPECT_TRUE(info.has_attribute_list());
  EXPECT_FALSE(info.InitializeAttributeList(1));  // A second list is refused.

  ExtendedStartupInfo resized;
  // With cb reduced to the plain structure's size, no attribute list is created.
  resized.startup_info()->cb = sizeof(STARTUPINFOW);
  EXPECT_FALSE(resized.InitializeAttributeList(1));
}

}  // namespace
}  // namespace base
