/*
 * Checks ProcessReaderWin against what threads and the system report about themselves. A parked
 * thread of this process records its stack bounds from its own TIB. It is then suspended while the
 * test reads its registers, so the reader's record for it can be compared field by field. The
 * calling thread is checked for a stack pointer inside its own stack. A suspended child is read
 * whole, including suspension counts, start time, CPU times and modules.
 */
#include "crash/snapshot/win/process_reader_win.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include "gtest/gtest.h"

#include "crash/test/probe_child.h"
#include "crash/util/win/get_function.h"
#include "crash/util/win/nt_internals.h"
#include "crash/util/win/scoped_handle.h"
#include "testing/process_threads.h"

namespace snagwell {
namespace {

// The calling thread's TEB, through the system's thread query.
const NT_TIB* CurrentTib() {
  // Laid out as the query's answer: exit status, four bytes of padding so the next field sits on
  // an 8-byte boundary, then the TEB address returned below.
  struct {
    int32_t exit_status;
    uint32_t padding;
    uint64_t teb;
    uint64_t rest[4];
  } basic = {};
  NtQueryInformationThread(::GetCurrentThread(), 0, &basic, sizeof(basic), nullptr);
  // The TEB begins with its NT_TIB, so the TEB address doubles as the TIB pointer.
  return reinterpret_cast<const NT_TIB*>(basic.teb);
}

// A thread of this process that names itself, records its own stack bounds from its TEB
// and parks on an event until released.
struct ParkedThread {
  // Both events are manual-reset and start unsignaled. Once set, release lets Main return and
  // parked lets Start return, and each stays set.
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE parked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Written by the thread before it signals parked, so they hold valid values once Start returns
  // true.
  uint64_t stack_base = 0;
  uint64_t stack_limit = 0;
  HANDLE thread = nullptr;
  DWORD id = 0;

  // Names itself, copies its stack bounds out of its own TIB, signals parked, then blocks until
  // release is set.
  static DWORD WINAPI Main(void* self_pointer) {
    auto* self = static_cast<ParkedThread*>(self_pointer);
    using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
    // Looked up at run time; when kernel32 does not export it, the thread is left unnamed.
    const auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(
        GetFunctionFromLibrary(L"kernel32.dll", "SetThreadDescription"));
    if (set_description)
      set_description(::GetCurrentThread(), L"parked th\u00e9read");
    const NT_TIB* tib = CurrentTib();
    // StackBase is the high end and StackLimit the low end of the thread's stack, so the test
    // takes the size as base minus limit.
    self->stack_base = reinterpret_cast<uint64_t>(tib->StackBase);
    self->stack_limit = reinterpret_cast<uint64_t>(tib->StackLimit);
    ::SetEvent(self->parked);
    ::WaitForSingleObject(self->release, INFINITE);
    return 0;
  }

  // True only when the thread was created and reached its parked state within 10 seconds.
  bool Start() {
    thread = ::CreateThread(nullptr, 0, &Main, this, 0, &id);
    return thread && ::WaitForSingleObject(parked, 10000) == WAIT_OBJECT_0;
  }

  // Sets release first so a parked thread can return, then waits up to 10 seconds for it before
  // closing handles; also runs when Start failed.
  ~ParkedThread() {
    ::SetEvent(release);
    if (thread) {
      ::WaitForSingleObject(thread, 10000);
      ::CloseHandle(thread);
    }
    ::CloseHandle(release);
    ::CloseHandle(parked);
  }
};

// Linear search by ID; null when the reader did not list that thread.
const ProcessReaderWin::Thread* FindThread(const std::vector<ProcessReaderWin::Thread>& threads,
                                           uint64_t id) {
  for (const auto& thread : threads) {
    if (thread.id == id)
      return &thread;
  }
  return nullptr;
}

TEST(ProcessReaderWinTest, OwnProcessParkedThreadMatchesItsOwnView) {
  ParkedThread parked;
  ASSERT_TRUE(parked.Start());
  // Held suspended by the test, so its registers stay as read here.
  ASSERT_EQ(::SuspendThread(parked.thread), 0u);
  // Filled while the thread is held suspended, so these are exactly the registers the reader must
  // report; CONTEXT needs 16-byte alignment for its floating-point save area.
  alignas(16) CONTEXT expected = {};
  expected.ContextFlags = 0x0010001F;
  ASSERT_TRUE(::GetThreadContext(parked.thread, &expected));

  ProcessReaderWin reader;
  // Reads the running process, including this thread and the still suspended parked one.
  ASSERT_TRUE(reader.Initialize(::GetCurrentProcess(), ProcessSuspensionState::kRunning));
  const auto& threads = reader.Threads();
  ::ResumeThread(parked.thread);

  std::set<uint64_t> ids;
  for (const auto& thread : threads)
    ids.insert(thread.id);
  // The reader must list exactly the threads the system reports, no more and no fewer.
  EXPECT_EQ(ids, testing_support::ThreadIdsOf(::GetCurrentProcessId()));

  const ProcessReaderWin::Thread* record = FindThread(threads, parked.id);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->context_initialized);
  EXPECT_EQ(record->suspend_count, 1u);  // The test's own suspension.
  // Exact values the reader is expected to report for this thread, as is the TEB size below.
  EXPECT_EQ(record->priority_class, 0x20u);
  const CONTEXT& actual = *record->context64();
  EXPECT_EQ(actual.Rip, expected.Rip);
  EXPECT_EQ(actual.Rsp, expected.Rsp);
  EXPECT_EQ(actual.Rbp, expected.Rbp);
  EXPECT_EQ(actual.Rbx, expected.Rbx);
  EXPECT_EQ(actual.Rsi, expected.Rsi);
  EXPECT_EQ(actual.Rdi, expected.Rdi);
  EXPECT_EQ(actual.R12, expected.R12);
  EXPECT_EQ(actual.R15, expected.R15);
  EXPECT_EQ(actual.EFlags, expected.EFlags);
  EXPECT_EQ(actual.SegCs, expected.SegCs);
  EXPECT_EQ(memcmp(&actual.FltSave, &expected.FltSave, sizeof(expected.FltSave)), 0);
  // The stack region runs from limit up to base: a limit of 0x1000 and a base of 0x5000 give a
  // size of 0x4000.
  EXPECT_EQ(record->stack_region_address, parked.stack_limit);
  EXPECT_EQ(record->stack_region_size, parked.stack_base - parked.stack_limit);
  EXPECT_EQ(record->teb_size, 6024u);
  EXPECT_NE(record->teb_address, 0u);
  // The UTF-16 description comes back as UTF-8, where U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(record->name, "parked th\xc3\xa9read");
}

TEST(ProcessReaderWinTest, OwnThreadIsCapturedWithoutSuspension) {
  ProcessReaderWin reader;
  // The calling thread is read while it is itself running the reader.
  ASSERT_TRUE(reader.Initialize(::GetCurrentProcess(), ProcessSuspensionState::kRunning));
  const ProcessReaderWin::Thread* self = FindThread(reader.Threads(), ::GetCurrentThreadId());
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(self->context_initialized);
  // A thread nobody else suspended is reported with a count of zero.
  EXPECT_EQ(self->suspend_count, 0u);
  const NT_TIB* tib = CurrentTib();
  const uint64_t rsp = self->context64()->Rsp;
  // The captured stack pointer lies inside this thread's stack, with StackLimit inclusive and
  // StackBase exclusive.
  EXPECT_GE(rsp, reinterpret_cast<uint64_t>(tib->StackLimit));
  EXPECT_LT(rsp, reinterpret_cast<uint64_t>(tib->StackBase));
  EXPECT_EQ(self->teb_address, reinterpret_cast<uint64_t>(CurrentTib()));
  // A second call answers the same list without reading again.
  EXPECT_EQ(&reader.Threads(), &reader.Threads());
}

TEST(ProcessReaderWinTest, SuspendedChildIsCapturedWhole) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  // Holds every thread of the child suspended for the rest of the test, matching kSuspended below.
  ScopedProcessSuspend suspend(child.process());
  ASSERT_TRUE(suspend.is_suspended());

  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(child.process(), ProcessSuspensionState::kSuspended));
  EXPECT_TRUE(reader.Is64Bit());
  const auto& threads = reader.Threads();
  std::set<uint64_t> ids;
  for (const auto& thread : threads) {
    ids.insert(thread.id);
    EXPECT_TRUE(thread.context_initialized) << thread.id;
    // The process-wide suspension applied above does not show in the counts.
    EXPECT_EQ(thread.suspend_count, 0u) << thread.id;
    EXPECT_NE(thread.stack_region_size, 0u) << thread.id;
    const uint64_t rsp = thread.context64()->Rsp;
    EXPECT_GE(rsp, thread.stack_region_address) << thread.id;
    EXPECT_LE(rsp, thread.stack_region_address + thread.stack_region_size) << thread.id;
  }
  EXPECT_EQ(ids, testing_support::ThreadIdsOf(::GetProcessId(child.process())));
  ASSERT_FALSE(threads.empty());

  // The first thread's count is already zero, so this exercises the floor.
  reader.DecrementThreadSuspendCounts(threads[0].id);
  for (const auto& thread : reader.Threads())
    EXPECT_EQ(thread.suspend_count, 0u);  // Never below zero.

  Timeval start, user, system;
  ASSERT_TRUE(reader.StartTime(&start));
  const Timeval now = GetTimeOfDay();
  EXPECT_LE(start.tv_sec, now.tv_sec);
  // The child started within the 600 seconds before this check.
  EXPECT_GT(start.tv_sec, now.tv_sec - 600);
  EXPECT_TRUE(reader.CPUTimes(&user, &system));
  EXPECT_FALSE(reader.Modules().empty());
}

}  // namespace
}  // namespace snagwell
