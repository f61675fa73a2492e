/*
 * Tests ExceptionSnapshotWin against the current process, using an EXCEPTION_POINTERS block built
 * in the test itself. The first test captures a real raised exception with a vectored handler and
 * compares it field by field. Later tests edit record_ and g_context directly to cover the
 * parameter cap, chained records, the marker record and each early failure with its logged
 * message.
 */
#include "crash/snapshot/win/exception_snapshot_win.h"

#include <windows.h>
#include <string.h>

#include "gtest/gtest.h"

#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

// What a vectored handler saw of a real exception raised on this thread.
alignas(16) CONTEXT g_context;
// The global context is also what pointers_ refers to, so later tests set its ContextFlags before
// reading it.
EXCEPTION_RECORD g_record;

// Only the test's own code is recorded. Returning CONTINUE_EXECUTION lets RaiseException return
// normally to the test.
LONG CALLBACK Record(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != 0xE0A1B2C3)
    return EXCEPTION_CONTINUE_SEARCH;
  g_record = *pointers->ExceptionRecord;
  g_context = *pointers->ContextRecord;
  return EXCEPTION_CONTINUE_EXECUTION;
}

class ExceptionSnapshotWinTest : public testing::Test {
 protected:
  void SetUp() override {
    // The reader targets this same process, so the addresses of pointers_, record_ and g_context
    // can be read through it directly.
    ASSERT_TRUE(reader_.Initialize(::GetCurrentProcess(), ProcessSuspensionState::kRunning));
    pointers_.ExceptionRecord = &record_;
    pointers_.ContextRecord = &g_context;
  }
  uint64_t PointersAddress() const { return reinterpret_cast<uint64_t>(&pointers_); }

  ProcessReaderWin reader_;
  EXCEPTION_RECORD record_ = {};
  EXCEPTION_POINTERS pointers_ = {};
};

TEST_F(ExceptionSnapshotWinTest, RealExceptionEqualsItsRecord) {
  void* handler = ::AddVectoredExceptionHandler(1, &Record);
  const ULONG_PTR arguments[] = {1, 0x10000000000ull, 3};
  ::RaiseException(0xE0A1B2C3, 0, 3, arguments);
  ::RemoveVectoredExceptionHandler(handler);
  record_ = g_record;
  ASSERT_EQ(record_.ExceptionCode, 0xE0A1B2C3u);

  ExceptionSnapshotWin exception;
  // A null budget is passed, which is why the test expects no extra memory afterwards.
  ASSERT_TRUE(exception.Initialize(&reader_, ::GetCurrentThreadId(), PointersAddress(), nullptr));
  EXPECT_EQ(exception.ThreadID(), ::GetCurrentThreadId());
  EXPECT_EQ(exception.ExceptionCode(), record_.ExceptionCode);
  EXPECT_EQ(exception.ExceptionFlags(), record_.ExceptionFlags);
  EXPECT_EQ(exception.ExceptionAddress(), reinterpret_cast<uint64_t>(record_.ExceptionAddress));
  // All three RaiseException arguments appear in order, including the value above 32 bits.
  EXPECT_EQ(exception.Codes(), std::vector<uint64_t>({1, 0x10000000000ull, 3}));
  ASSERT_EQ(exception.Context()->architecture, CPUArchitecture::kX86_64);
  EXPECT_EQ(exception.Context()->x86_64->rip, g_context.Rip);
  EXPECT_EQ(exception.Context()->x86_64->rsp, g_context.Rsp);
  EXPECT_EQ(exception.Context()->x86_64->rbx, g_context.Rbx);
  EXPECT_TRUE(exception.ExtraMemory().empty());  // No budget.
}

TEST_F(ExceptionSnapshotWinTest, ParametersAreCappedAndChainsDropped) {
  EXCEPTION_RECORD inner = {};
  record_.ExceptionCode = 0xC0000005;
  // The record claims 20 parameters, but only 15 fit and are filled, so Codes()[14] must be 100 +
  // 14 = 114.
  record_.NumberParameters = 20;  // More than the record holds: the first 15 are kept.
  for (int i = 0; i < 15; ++i)
    record_.ExceptionInformation[i] = 100 + i;
  // A non-null chain pointer is enough to trigger the warning; the inner record's contents are
  // never read.
  record_.ExceptionRecord = &inner;
  // Gives the context the x64 architecture bit and all five basic groups, so it converts even when
  // this test runs alone and g_context is otherwise zero.
  g_context.ContextFlags = 0x0010001F;
  testing_support::ScopedLogCapture log;
  ExceptionSnapshotWin exception;
  ASSERT_TRUE(exception.Initialize(&reader_, ::GetCurrentThreadId(), PointersAddress(), nullptr));
  ASSERT_EQ(exception.Codes().size(), 15u);
  EXPECT_EQ(exception.Codes()[14], 114u);
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "dropping chained ExceptionRecord"));
}

TEST_F(ExceptionSnapshotWinTest, MarkerReportsTheNamedThreadOrItself) {
  record_.ExceptionCode = ExceptionSnapshotWin::kSimulatedExceptionCode;
  record_.ExceptionAddress = reinterpret_cast<void*>(0x1234);
  record_.NumberParameters = 2;
  // With parameter 0 set to 0, the marker is treated as an ordinary record: its own code, the
  // address 0x1234 and both parameters are reported.
  record_.ExceptionInformation[0] = 0;
  record_.ExceptionInformation[1] = 5;
  g_context.ContextFlags = 0x0010001F;
  {
    ExceptionSnapshotWin exception;
    ASSERT_TRUE(exception.Initialize(&reader_, ::GetCurrentThreadId(), PointersAddress(), nullptr));
    EXPECT_EQ(exception.ExceptionCode(), ExceptionSnapshotWin::kSimulatedExceptionCode);
    EXPECT_EQ(exception.ExceptionAddress(), 0x1234u);
    EXPECT_EQ(exception.Codes(), std::vector<uint64_t>({0, 5}));
  }
  {
    // Naming a thread reports code 5 from parameter 1, with flags EXCEPTION_NONCONTINUABLE (1), no
    // codes, and the address taken from that thread's captured instruction pointer.
    record_.ExceptionInformation[0] = ::GetCurrentThreadId();
    ExceptionSnapshotWin exception;
    ASSERT_TRUE(exception.Initialize(&reader_, ::GetCurrentThreadId(), PointersAddress(), nullptr));
    EXPECT_EQ(exception.ExceptionCode(), 5u);
    EXPECT_EQ(exception.ExceptionFlags(), 1u);
    EXPECT_TRUE(exception.Codes().empty());
    EXPECT_EQ(exception.ExceptionAddress(), exception.Context()->x86_64->rip);
    EXPECT_NE(exception.ExceptionAddress(), 0u);
  }
  {
    // 0xFFFFFFF0 is 4294967280 in decimal, the number the warning prints.
    record_.ExceptionInformation[0] = 0xFFFFFFF0;  // No such thread.
    testing_support::ScopedLogCapture log;
    ExceptionSnapshotWin exception;
    EXPECT_FALSE(
        exception.Initialize(&reader_, ::GetCurrentThreadId(), PointersAddress(), nullptr));
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "thread 4294967280 not found"));
  }
}

TEST_F(ExceptionSnapshotWinTest, UnreadableInputFailsWithItsMessage) {
  struct Case {
    uint32_t thread_id;
    bool null_record;
    bool bad_pointers;
    const char* message;
  };
  // A thread ID of 0 in a case means the current thread. Each case fails at a different step: the
  // thread lookup, the null record pointer, or an unreadable pointers address (0x10).
  const Case cases[] = {
      {0xFFFFFFF0, false, false, "thread ID 4294967280 not found in process"},
      {0, true, false, "null ExceptionRecord"},
      {0, false, true, "EXCEPTION_POINTERS read failed"},
  };
  for (const Case& c : cases) {
    // Reset on every pass, because the null-record case would otherwise carry over to the next
    // one.
    pointers_.ExceptionRecord = c.null_record ? nullptr : &record_;
    testing_support::ScopedLogCapture log;
    ExceptionSnapshotWin exception;
    EXPECT_FALSE(exception.Initialize(&reader_, c.thread_id ? c.thread_id : ::GetCurrentThreadId(),
                                      c.bad_pointers ? 0x10 : PointersAddress(), nullptr));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, c.message)) << c.message;
  }
}

}  // namespace
}  // namespace snagwell
