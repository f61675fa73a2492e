/*
 * Tests Process and the process iterator against real child processes. ProcessTest copies the test
 * executable under a name unique to its scratch directory and starts copies suspended, so they run
 * no code yet can be waited on, terminated and found by name; TearDown kills any copy left
 * running. Basic tests use the current process, death tests check the two immediate crashes, and a
 * table test checks the conversion of TimeDelta to Windows wait milliseconds.
 */
#include "base/process/process.h"

#include <windows.h>

#include <atomic>
#include <cwctype>
#include <set>
#include <string>
#include <thread>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/process/process_iterator.h"
#include "testing/base_trace_recorder.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// Starts a suspended copy of this test executable: a real process that runs no code until
// it is terminated.
Process StartSuspended(const FilePath& exe) {
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  // The path is quoted so a path with spaces stays one argument; CreateProcessW needs a writable
  // command line, hence data() of a non-const string.
  std::wstring command_line = L"\"" + exe.value() + L"\"";
  if (!base::CreateProcessRetryingStartupFailure([&] {
        return ::CreateProcessW(exe.value().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                CREATE_SUSPENDED, nullptr, nullptr, &startup, &info);
      })) {
    return Process();
  }
  ::CloseHandle(info.hThread);
  // The Process owns hProcess; the thread handle is not needed, and closing it leaves the
  // suspended thread as it is.
  return Process(info.hProcess);
}

// A process that ends at once with `exit_code`.
Process StartExiting(const FilePath& exe, int exit_code) {
  Process process = StartSuspended(exe);
  // Terminating a suspended process sets its exit code without running any of its code.
  if (process.IsValid())
    ::TerminateProcess(process.Handle(), static_cast<UINT>(exit_code));
  return process;
}

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.IsValid());
    wchar_t self[MAX_PATH];
    ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, self, MAX_PATH));
    // A copy under a name no other process has, so name-based searches find only ours. The
    // process id alone is not enough: ids are reused, and copies left suspended by an earlier
    // test process that was killed would match. The scratch directory's name is unique.
    exe_name_ = L"brelto_victim_" + temp_dir_.path().BaseName().value() + L".exe";
    exe_ = temp_dir_.path().Append(exe_name_);
    ASSERT_TRUE(CopyFileToPath(FilePath(self), exe_));
  }

  void TearDown() override {
    // exe_name_ is empty when SetUp failed before naming the copy, and an empty name would match
    // nothing anyway.
    if (!exe_name_.empty())
      KillProcesses(exe_name_, 1, nullptr);
  }

  testing_support::ScopedTempDir temp_dir_;
  std::wstring exe_name_;
  FilePath exe_;
};

TEST(ProcessBasicsTest, EmptyAndCurrent) {
  Process empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_FALSE(empty.IsCurrentFlag());
  EXPECT_EQ(nullptr, empty.Handle());
  EXPECT_EQ(0u, empty.Pid());
  EXPECT_FALSE(empty.Duplicate().IsValid());
  // An empty Process hands Windows a null handle, so the wait fails and returns false.
  EXPECT_FALSE(empty.WaitForExit(nullptr));
  EXPECT_TRUE(empty.CreationTime().is_null());
  EXPECT_FALSE(Process(nullptr).IsValid());

  Process current = Process::Current();
  EXPECT_TRUE(current.IsValid());
  EXPECT_TRUE(current.IsCurrentFlag());
  EXPECT_EQ(::GetCurrentProcess(), current.Handle());
  EXPECT_EQ(::GetCurrentProcessId(), current.Pid());
  EXPECT_FALSE(current.CreationTime().is_null());
  // Duplicating the current process gives another flagged Process, not a real handle.
  EXPECT_TRUE(current.Duplicate().IsCurrentFlag());
  EXPECT_EQ(::GetCurrentProcess(), current.Release());
  // Releasing the current process keeps it current, unlike releasing an opened handle.
  EXPECT_TRUE(current.IsValid());
  EXPECT_EQ(::GetCurrentProcess(), GetCurrentProcessHandle());
}

TEST(ProcessBasicsTest, OpenTheCurrentProcessById) {
  Process process = Process::Open(::GetCurrentProcessId());
  ASSERT_TRUE(process.IsValid());
  EXPECT_FALSE(process.IsCurrentFlag());
  EXPECT_EQ(::GetCurrentProcessId(), process.Pid());
  // Both read the same process, so the creation times match exactly.
  EXPECT_EQ(Process::Current().CreationTime(), process.CreationTime());
  // Polling a running process times out.
  EXPECT_FALSE(process.WaitForExitWithTimeout(TimeDelta(), nullptr));
  // An id that cannot be opened gives an empty Process.
  EXPECT_FALSE(Process::Open(0xFFFFFFF1).IsValid());
}

TEST(ProcessBasicsTest, MovingEmptiesTheSource) {
  Process current = Process::Current();
  Process moved(std::move(current));
  EXPECT_TRUE(moved.IsCurrentFlag());
  EXPECT_FALSE(current.IsValid());
  // Moving clears the source's flag as well as its handle.
  EXPECT_FALSE(current.IsCurrentFlag());

  Process opened = Process::Open(::GetCurrentProcessId());
  // Move-assigning an opened handle over a current Process drops the flag, so the target is no
  // longer current.
  moved = std::move(opened);
  EXPECT_FALSE(moved.IsCurrentFlag());
  EXPECT_TRUE(moved.IsValid());
  EXPECT_FALSE(opened.IsValid());
}

TEST(ProcessBasicsTest, ReleaseGivesUpTheHandle) {
  Process process = Process::Open(::GetCurrentProcessId());
  HANDLE handle = process.Release();
  EXPECT_FALSE(process.IsValid());
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(::GetCurrentProcessId(), GetProcessIdChecked(handle));
  EXPECT_TRUE(::CloseHandle(handle));  // Still open: Release did not close it.
  EXPECT_EQ(0u, GetProcessIdChecked(nullptr));
}

TEST(ProcessDeathTest, CurrentPseudoHandleIsRefused) {
  EXPECT_IMMEDIATE_CRASH(Process(::GetCurrentProcess()));
}

TEST(ProcessDeathTest, StaleHandleIdIsFatal) {
  EXPECT_IMMEDIATE_CRASH(GetProcessIdChecked(reinterpret_cast<HANDLE>(0x7FF0)));
}

TEST(ProcessWaitTest, MillisecondsForWindows) {
  // Worked cases: 999 µs truncates to 0 ms; -5 ms and Min clamp to 0, a poll; 0xFFFFFFFE ms is the
  // longest finite wait, while 0xFFFFFFFF equals INFINITE and so, like larger values and Max,
  // waits without limit.
  const struct {
    TimeDelta delta;
    uint32_t expected;
  } kCases[] = {
      {TimeDelta(), 0},
      {TimeDelta::FromMicroseconds(999), 0},
      {TimeDelta::FromMilliseconds(1500), 1500},
      {TimeDelta::FromMilliseconds(-5), 0},
      {TimeDelta::Min(), 0},
      {TimeDelta::FromMilliseconds(0xFFFFFFFELL), 0xFFFFFFFE},
      {TimeDelta::FromMilliseconds(0xFFFFFFFFLL), INFINITE},
      {TimeDelta::FromMilliseconds(0x100000000LL), INFINITE},
      {TimeDelta::Max(), INFINITE},
  };
  for (const auto& c : kCases) {
    // The failing delta is printed in microseconds to tell the cases apart.
    EXPECT_EQ(c.expected,
              internal::WaitMillisecondsToWin32(internal::TimeDeltaToWaitMilliseconds(c.delta)))
        << c.delta.InMicroseconds();
  }
}

TEST_F(ProcessTest, WaitReadsTheExitCode) {
  Process process = StartExiting(exe_, 42);
  ASSERT_TRUE(process.IsValid());
  int exit_code = 0;
  EXPECT_TRUE(process.WaitForExit(&exit_code));
  EXPECT_EQ(42, exit_code);
  // Once the process has ended, a zero-timeout poll succeeds at once.
  EXPECT_TRUE(process.WaitForExitWithTimeout(TimeDelta(), nullptr));
}

TEST_F(ProcessTest, WaitIsTracedAsOneSlice) {
  Process process = StartExiting(exe_, 0);
  ASSERT_TRUE(process.IsValid());
  testing_support::BaseTraceRecorder recorder;
  EXPECT_TRUE(process.WaitForExitWithTimeout(TimeDelta::FromSeconds(5), nullptr));
  std::vector<std::pair<std::string, int32_t>> slices;
  for (const lumetra::test::DecodedEvent& event : recorder.Events()) {
    // Instant events are left out so only slice begin and end events remain.
    if (event.type != lumetra::kInstant)
      slices.emplace_back(event.name, event.type);
  }
  ASSERT_FALSE(slices.empty());
  // The first slice must be the wait's own begin and the last an end, so the wait is traced as a
  // slice that opens and closes.
  EXPECT_EQ("Process::WaitForExitWithTimeout", slices.front().first);
  EXPECT_EQ(lumetra::kSliceBegin, slices.front().second);
  EXPECT_EQ(lumetra::kSliceEnd, slices.back().second);
}

TEST_F(ProcessTest, TimeoutLeavesTheExitCodeUntouched) {
  Process process = StartSuspended(exe_);
  ASSERT_TRUE(process.IsValid());
  int exit_code = 7;
  // A suspended process never ends on its own, so a 10 ms wait and a negative one, which only
  // polls, both time out.
  EXPECT_FALSE(process.WaitForExitWithTimeout(TimeDelta::FromMilliseconds(10), &exit_code));
  EXPECT_FALSE(process.WaitForExitWithTimeout(TimeDelta::FromMilliseconds(-10), &exit_code));
  EXPECT_EQ(7, exit_code);
  EXPECT_TRUE(process.Terminate(3, /*wait=*/true));
  EXPECT_TRUE(process.WaitForExit(&exit_code));
  EXPECT_EQ(3, exit_code);
}

TEST_F(ProcessTest, TerminateOfAnEndedProcess) {
  Process process = StartExiting(exe_, 5);
  ASSERT_TRUE(process.IsValid());
  ASSERT_TRUE(process.WaitForExit(nullptr));
  // Terminating an ended process fails; with wait it counts as terminated once ended.
  if (!::TerminateProcess(process.Handle(), 6)) {
    EXPECT_FALSE(process.Terminate(6, /*wait=*/false));
    EXPECT_TRUE(process.Terminate(6, /*wait=*/true));
  }
  int exit_code = 0;
  EXPECT_TRUE(process.WaitForExit(&exit_code));
  // Neither the raw TerminateProcess nor Terminate changes the exit code of a process that has
  // already ended.
  EXPECT_EQ(5, exit_code);
}

TEST_F(ProcessTest, DuplicateRefersToTheSameProcess) {
  Process process = StartSuspended(exe_);
  ASSERT_TRUE(process.IsValid());
  Process copy = process.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  // The copy is a separate handle to the same process.
  EXPECT_NE(process.Handle(), copy.Handle());
  EXPECT_EQ(process.Pid(), copy.Pid());
  EXPECT_TRUE(copy.Terminate(9, true));
  int exit_code = 0;
  // Terminating through the copy ends the process the original handle refers to.
  EXPECT_TRUE(process.WaitForExit(&exit_code));
  EXPECT_EQ(9, exit_code);
}

// Accepts only the process with one id, to single out one of several copies sharing the name.
class PidFilter : public ProcessFilter {
 public:
  explicit PidFilter(uint32_t pid) : pid_(pid) {}
  bool Includes(const ProcessEntry& entry) const override { return entry.pid() == pid_; }

 private:
  uint32_t pid_;
};

TEST_F(ProcessTest, IteratorFindsProcessesByNameIgnoringCase) {
  Process a = StartSuspended(exe_);
  Process b = StartSuspended(exe_);
  ASSERT_TRUE(a.IsValid() && b.IsValid());

  // The name is searched in upper case to check that matching ignores case.
  std::wstring upper = exe_name_;
  for (wchar_t& c : upper)
    c = static_cast<wchar_t>(::towupper(c));
  std::set<uint32_t> found;
  ProcessByNameIterator by_name(upper, nullptr);
  while (const ProcessEntry* entry = by_name.NextProcessEntry())
    found.insert(entry->pid());
  // Exactly the two copies match, because the copy's name is unique to this test's scratch
  // directory.
  EXPECT_EQ((std::set<uint32_t>{a.Pid(), b.Pid()}), found);

  PidFilter only_b(b.Pid());
  ProcessByNameIterator filtered(exe_name_, &only_b);
  // The filter applies after the name match, so only b is yielded and then the iteration ends.
  const ProcessEntry* entry = filtered.NextProcessEntry();
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(b.Pid(), entry->pid());
  EXPECT_EQ(nullptr, filtered.NextProcessEntry());

  // The plain iterator sees this process too.
  bool saw_self = false;
  ProcessIterator all(nullptr);
  while (const ProcessEntry* e = all.NextProcessEntry())
    saw_self |= e->pid() == ::GetCurrentProcessId();
  EXPECT_TRUE(saw_self);
}

// Processes that are still starting are listed without a name; an empty name must not
// match them (killing "the processes named ''" would end whatever starts at that moment).
TEST_F(ProcessTest, EmptyNameMatchesNoProcessEvenOneStillStarting) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  // Keeps creating and ending processes while the main thread takes snapshots, so some snapshots
  // catch a process still starting.
  std::thread starter([&] {
    while (!stop) {
      Process process = StartSuspended(exe_);
      if (process.IsValid())
        process.Terminate(0, /*wait=*/true);
      ++started;
    }
  });
  int matches = 0;
  // Stops at the first match or after 500 snapshots.
  for (int i = 0; i < 500 && matches == 0; ++i) {
    ProcessByNameIterator by_name(L"", nullptr);
    while (by_name.NextProcessEntry())
      ++matches;
  }
  stop = true;
  starter.join();
  EXPECT_EQ(0, matches);
  // Checks that the starter thread ran, so the race was actually set up.
  EXPECT_GT(started.load(), 0);
}

TEST_F(ProcessTest, KillProcessesTerminatesTheMatchingOnes) {
  EXPECT_TRUE(KillProcesses(exe_name_, 1, nullptr));  // None running.
  Process a = StartSuspended(exe_);
  Process b = StartSuspended(exe_);
  ASSERT_TRUE(a.IsValid() && b.IsValid());
  PidFilter only_a(a.Pid());
  // Only the process the filter accepts is killed.
  EXPECT_TRUE(KillProcesses(exe_name_, 17, &only_a));
  int exit_code = 0;
  // KillProcesses waits for each termination, so a zero-timeout poll already sees the exit.
  EXPECT_TRUE(a.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(17, exit_code);
  // b, rejected by the filter, is still running.
  EXPECT_FALSE(b.WaitForExitWithTimeout(TimeDelta(), nullptr));
}

TEST_F(ProcessTest, WaitForProcessesToExit) {
  EXPECT_TRUE(WaitForProcessesToExit(exe_name_, TimeDelta(), nullptr));  // None running.
  Process running = StartSuspended(exe_);
  ASSERT_TRUE(running.IsValid());
  // A zero wait only polls the running copy, and a 50 ms wait times out as well.
  EXPECT_FALSE(WaitForProcessesToExit(exe_name_, TimeDelta(), nullptr));
  EXPECT_FALSE(WaitForProcessesToExit(exe_name_, TimeDelta::FromMilliseconds(50), nullptr));
  ASSERT_TRUE(running.Terminate(0, true));
  EXPECT_TRUE(WaitForProcessesToExit(exe_name_, TimeDelta::FromSeconds(5), nullptr));
}

TEST_F(ProcessTest, WaitBeyondThirtyTwoBitsDoesNotWrapToAShortWait) {
  Process running = StartSuspended(exe_);
  ASSERT_TRUE(running.IsValid());
  // 2^32 + 300 ms: its low 32 bits alone would be a wait of about 300 ms.
  std::thread terminator([&running] {
    ::Sleep(1500);
    // The termination comes after 1.5 s, long after a 300 ms wait would have given up, so the call
    // returns true only when the full wait is kept.
    running.Terminate(0, /*wait=*/false);
  });
  EXPECT_TRUE(
      WaitForProcessesToExit(exe_name_, TimeDelta::FromMilliseconds((1LL << 32) + 300), nullptr));
  terminator.join();
}

TEST_F(ProcessTest, CleanupKillsTheSurvivors) {
  Process running = StartSuspended(exe_);
  ASSERT_TRUE(running.IsValid());
  // The zero wait fails on the suspended copy, so CleanupProcesses kills it with 23 and still
  // returns the wait's false.
  EXPECT_FALSE(CleanupProcesses(exe_name_, TimeDelta(), 23, nullptr));
  int exit_code = 0;
  EXPECT_TRUE(running.WaitForExitWithTimeout(TimeDelta::FromSeconds(5), &exit_code));
  EXPECT_EQ(23, exit_code);
  // No copy is left, so the wait succeeds and nothing is killed.
  EXPECT_TRUE(CleanupProcesses(exe_name_, TimeDelta(), 23, nullptr));
}

}  // namespace
}  // namespace base
