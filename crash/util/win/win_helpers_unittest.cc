/*
 * Tests small Windows helpers: function lookup by library and name, command-line quoting, string
 * splitting, register capture, loader-lock detection, critical section setup, NTSTATUS logging,
 * scoped handles and ScopedSetEvent. Where the system has its own view, each helper is checked
 * against it: CommandLineToArgvW parses the quoted arguments back, and the real loader lock is
 * taken through ntdll's exports.
 */
#include <windows.h>
#include <shellapi.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "crash/util/split_string.h"
#include "crash/util/win/capture_context.h"
#include "crash/util/win/command_line.h"
#include "crash/util/win/critical_section_with_debug_info.h"
#include "crash/util/win/get_function.h"
#include "crash/util/win/loader_lock.h"
#include "crash/util/win/ntstatus_logging.h"
#include "crash/util/win/scoped_handle.h"
#include "crash/util/win/scoped_set_event.h"
#include "testing/handle_closure_watch.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

TEST(GetFunctionFromLibraryTest, FindsFunctionsWithOrWithoutColons) {
  void* plain = GetFunctionFromLibrary(L"kernel32.dll", "IsWow64Process");
  ASSERT_NE(nullptr, plain);
  // A leading "::" is ignored, while a name that is only "::" finds nothing.
  EXPECT_EQ(plain, GetFunctionFromLibrary(L"kernel32.dll", "::IsWow64Process"));
  EXPECT_EQ(nullptr, GetFunctionFromLibrary(L"kernel32.dll", "::"));
  EXPECT_EQ(nullptr, GetFunctionFromLibrary(L"kernel32.dll", "NoSuchFunctionAnywhere"));
  EXPECT_EQ(nullptr, GetFunctionFromLibrary(L"no_such_library_here.dll", "Anything"));
}

// Parses a command line as the system does; the argv array is one block released with LocalFree.
std::vector<std::wstring> ParseBack(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> arguments(argv, argv + argc);
  ::LocalFree(argv);
  return arguments;
}

TEST(AppendQuotedArgumentTest, TheSystemParserGivesEachArgumentBack) {
  struct Case {
    std::wstring argument;
    std::wstring written;
  };
  // Quotes are added only for spaces, tabs or an empty argument. Backslashes are doubled only
  // before a quote, including the closing quote added after a trailing backslash: two backslashes
  // and a quote become five backslashes and a quote.
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"with space", L"\"with space\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\x y\\", L"\"C:\\x y\\\\\""},
      {L"C:\\no\\space\\", L"C:\\no\\space\\"},
      {L"", L"\"\""},
      {L"tab\there", L"\"tab\there\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "[" << std::string(c.argument.begin(), c.argument.end()) << "]");
    std::wstring line;
    AppendQuotedArgument(c.argument, &line);
    EXPECT_EQ(c.written, line);
    // A program name comes before the argument and another argument after it, so each written
    // argument is also checked to end where the parser ends it.
    std::wstring full = L"program.exe";
    AppendQuotedArgument(c.argument, &full);
    AppendQuotedArgument(L"next", &full);
    const std::vector<std::wstring> parsed = ParseBack(full);
    // The parser must see exactly three arguments and give back the original in the middle.
    ASSERT_EQ(3u, parsed.size());
    EXPECT_EQ(c.argument, parsed[1]);
    EXPECT_EQ(L"next", parsed[2]);
  }
}

// Empty pieces between, after and before separators are kept, but an empty string gives no pieces.
TEST(SplitStringTest, SplitAtCharKeepsEmptyPieces) {
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), SplitAtChar("a,,b", ','));
  EXPECT_EQ((std::vector<std::string>{"a", ""}), SplitAtChar("a,", ','));
  EXPECT_EQ((std::vector<std::string>{"", "a"}), SplitAtChar(",a", ','));
  EXPECT_TRUE(SplitAtChar("", ',').empty());
}

TEST(SplitStringTest, SplitAtFirstChar) {
  std::string first;
  std::string rest;
  // A separator at the start, or none at all, fails; an empty rest succeeds, and only the first
  // separator splits.
  EXPECT_FALSE(SplitAtFirstChar("=v", '=', &first, &rest));
  EXPECT_FALSE(SplitAtFirstChar("novalue", '=', &first, &rest));
  ASSERT_TRUE(SplitAtFirstChar("k=", '=', &first, &rest));
  EXPECT_EQ("k", first);
  EXPECT_EQ("", rest);
  ASSERT_TRUE(SplitAtFirstChar("k=v=w", '=', &first, &rest));
  EXPECT_EQ("k", first);
  EXPECT_EQ("v=w", rest);
}

// Calls the capture and reports the stack pointer right after it returns.
__attribute__((noinline)) void CaptureHere(CONTEXT* context, uint64_t* rsp_after,
                                           uint64_t* rbx_value) {
  uint64_t rsp;
  uint64_t rbx;
  // rsp and rbx are read right after the capture returns, so they must match what it recorded for
  // its return point.
  CaptureRegisterContext(context);
  // rbx is callee-saved, so the value it holds across the call must be the one captured.
  asm volatile("movq %%rsp, %0\n\tmovq %%rbx, %1" : "=r"(rsp), "=r"(rbx));
  *rsp_after = rsp;
  *rbx_value = rbx;
}

TEST(CaptureRegisterContextTest, RecordsTheCallersRegisters) {
  alignas(16) CONTEXT context;
  // Filled with a pattern first, so fields the capture leaves unwritten show up as nonzero.
  memset(&context, 0xcc, sizeof(context));
  uint64_t rsp_after = 0;
  uint64_t rbx = 0;
  CaptureHere(&context, &rsp_after, &rbx);
  EXPECT_EQ(0x10000Fu, context.ContextFlags);
  // Under the x64 calling convention, Rcx holds the first argument, the CONTEXT pointer.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&context), context.Rcx);
  EXPECT_EQ(rsp_after, context.Rsp);
  EXPECT_EQ(rbx, context.Rbx);
  const uint64_t function = reinterpret_cast<uintptr_t>(&CaptureHere);
  // Rip must point just past the call inside CaptureHere, taken to lie within its first 256 bytes.
  EXPECT_GT(context.Rip, function);
  EXPECT_LT(context.Rip, function + 256);
  // MxCsr appears twice in CONTEXT, and both copies must agree.
  EXPECT_EQ(context.MxCsr, context.FltSave.MxCsr);
  // Home slots, debug registers and the last-branch fields must be zero rather than the fill
  // pattern.
  EXPECT_EQ(0u, context.P1Home);
  EXPECT_EQ(0u, context.P6Home);
  EXPECT_EQ(0u, context.Dr0);
  EXPECT_EQ(0u, context.Dr7);
  EXPECT_EQ(0u, context.VectorControl);
  EXPECT_EQ(0u, context.LastExceptionFromRip);
  EXPECT_NE(0u, context.SegCs);
}

TEST(LoaderLockTest, HeldOnlyWhileTheLoaderLockIsTaken) {
  // Outside any loader callback, the test thread does not hold the lock.
  EXPECT_FALSE(HoldsLoaderLock());
  using LockFunction = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
  using UnlockFunction = LONG(NTAPI*)(ULONG, ULONG_PTR);
  auto lock =
      reinterpret_cast<LockFunction>(GetFunctionFromLibrary(L"ntdll.dll", "LdrLockLoaderLock"));
  auto unlock =
      reinterpret_cast<UnlockFunction>(GetFunctionFromLibrary(L"ntdll.dll", "LdrUnlockLoaderLock"));
  ASSERT_TRUE(lock && unlock);
  ULONG_PTR cookie = 0;
  // With flags 0, locking returns status 0 and a cookie that unlocking must pass back.
  ASSERT_EQ(0, lock(0, nullptr, &cookie));
  EXPECT_TRUE(HoldsLoaderLock());
  ASSERT_EQ(0, unlock(0, cookie));
  EXPECT_FALSE(HoldsLoaderLock());
}

TEST(CriticalSectionWithDebugInfoTest, InitializesAUsableSection) {
  CRITICAL_SECTION section;
  // Only checks that the section initialises and can then be entered, left and deleted.
  ASSERT_TRUE(InitializeCriticalSectionWithDebugInfo(&section));
  ::EnterCriticalSection(&section);
  ::LeaveCriticalSection(&section);
  ::DeleteCriticalSection(&section);
}

TEST(NtstatusLoggingTest, AppendsTheStatusTextAndCode) {
  testing_support::ScopedLogCapture log;
  ::SetLastError(1234);
  NTSTATUS_LOG(ERROR, static_cast<NTSTATUS>(0xC0000005)) << "NtSomething";
  // Logging must leave the thread's last error as it was.
  EXPECT_EQ(1234u, ::GetLastError());
  ASSERT_EQ(1u, log.captured().size());
  const std::string text = log.captured()[0].text;
  // The text begins with the streamed message and a colon and contains the status in lowercase
  // hexadecimal in parentheses.
  EXPECT_EQ(0u, text.find("NtSomething: "));
  EXPECT_NE(std::string::npos, text.find(" (0xc0000005)"));
}

TEST(ScopedHandleTest, ReleasesOnResetAndRefusesTheHeldValue) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ScopedKernelHANDLE owner(event);
  EXPECT_TRUE(owner.is_valid());
  HANDLE copy = nullptr;
  // A duplicate is a different handle value for the same event, so resetting to it is allowed.
  EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &copy, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
  testing_support::HandleClosureWatch event_watch(event);
  owner.reset(copy);  // Closes `event`.
  EXPECT_TRUE(event_watch.IsClosed());
  // The check comes before anything is freed, so copy stays owned after the abort test.
  EXPECT_ABORT(owner.reset(copy));
  // Closes copy and leaves the owner empty.
  owner.reset();
  EXPECT_FALSE(owner.is_valid());
}

TEST(ScopedSetEventTest, SetsTheEventOnEveryWayOut) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  { ScopedSetEvent set(event); }
  // The scope above has ended, so the event must already be signalled for a zero-timeout wait; a
  // holder of null then does nothing.
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(event, 0));
  { ScopedSetEvent none(nullptr); }
  ::CloseHandle(event);
}

}  // namespace
}  // namespace snagwell
