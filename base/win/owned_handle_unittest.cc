// Owned handles, the handle verifier's tracking rules, and the verifier shared across
// modules.

#include "base/win/owned_handle.h"

#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/win/handle_verifier.h"
#include "base/win/internal/handle_verifier_impl.h"
#include "testing/handle_closure_watch.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/import_slot.h"

// The linker places this symbol at the start of the current module's image, so its address equals
// this executable's HMODULE.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base {
namespace {

HANDLE NewEvent() {
  // A manual-reset, unsignaled, unnamed event: a cheap real handle that the tests can close and
  // watch.
  return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HANDLE FromValue(intptr_t v) {
  return reinterpret_cast<HANDLE>(v);
}

// Whether |h| is an open handle of this process.
bool IsOpen(HANDLE h) {
  DWORD flags = 0;
  // GetHandleInformation fails for a value that is not an open handle, so closure can be observed
  // without closing again.
  return ::GetHandleInformation(h, &flags) != FALSE;
}

// ---- OwnedHandle ----

TEST(OwnedHandleTest, InvalidValuesStayEmpty) {
  // Covers 0 and both ends of the reserved range from -1 (INVALID_HANDLE_VALUE) to -12. None of
  // them may be stored.
  for (intptr_t v : {intptr_t{0}, intptr_t{-1}, intptr_t{-2}, intptr_t{-12}}) {
    OwnedHandle h(FromValue(v));
    EXPECT_FALSE(h.IsValid()) << v;
    EXPECT_EQ(h.Get(), nullptr) << v;
  }
  // -13: low 32 bits 0xFFFFFFF3, below the reserved range, so it counts as a handle.
  EXPECT_TRUE(IsValidHandleValue(FromValue(-13)));
  // 0xFFFFFFF4 is positive as a 64-bit value, but its low 32 bits equal those of -12, so it is
  // reserved.
  EXPECT_FALSE(IsValidHandleValue(FromValue(0xFFFFFFF4)));
  // The low 32 bits are 0xFFFFFFF3, the same as -13, so the high bit set above them does not
  // matter.
  EXPECT_TRUE(IsValidHandleValue(FromValue(0x1FFFFFFF3)));
  // Only the low 32 bits are compared with the reserved range.
  EXPECT_TRUE(IsValidHandleValue(FromValue(0x100000000)));
  // The low 32 bits 0xFFFFFFFF are those of -1, so this value is treated as INVALID_HANDLE_VALUE.
  EXPECT_FALSE(IsValidHandleValue(FromValue(0x1FFFFFFFF)));
}

TEST(OwnedHandleTest, HoldsAValueOutsideTheReservedRange) {
  OwnedHandle h(FromValue(-13));
  EXPECT_TRUE(h.IsValid());
  EXPECT_EQ(h.Get(), FromValue(-13));
  (void)h.Take();  // not a real handle: do not close it
}

TEST(OwnedHandleTest, ClosesOnDestructionAndTakeGivesUpOwnership) {
  HANDLE raw = NewEvent();
  ASSERT_NE(raw, nullptr);
  {
    // The watch is created while raw is still open and queried after the owner's scope has ended.
    testing_support::HandleClosureWatch watch(raw);
    { OwnedHandle h(raw); }
    // h's destructor, run at the end of the inner scope, closed raw.
    EXPECT_TRUE(watch.IsClosed());
  }

  raw = NewEvent();
  {
    OwnedHandle h(raw);
    // Take hands raw back without closing it, so the destructor at the end of this scope has
    // nothing to close.
    EXPECT_EQ(h.Take(), raw);
    EXPECT_FALSE(h.IsValid());
  }
  // raw survived h's destruction, so the test must close it itself.
  EXPECT_TRUE(IsOpen(raw));
  ::CloseHandle(raw);
}

TEST(OwnedHandleTest, ResetWithTheHeldValueDoesNothing) {
  HANDLE raw = NewEvent();
  OwnedHandle h(raw);
  // Reset returns early when given the value it already holds, so raw stays open and held.
  h.Reset(raw);
  EXPECT_TRUE(IsOpen(raw));
  EXPECT_EQ(h.Get(), raw);
}

TEST(OwnedHandleTest, ResetClosesTheOldHandleAndKeepsLastError) {
  HANDLE first = NewEvent();
  HANDLE second = NewEvent();
  testing_support::HandleClosureWatch first_watch(first);
  testing_support::HandleClosureWatch second_watch(second);
  OwnedHandle h(first);
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  // Closing the first handle inside Reset must not change the error the caller set just before.
  h.Reset(second);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(first_watch.IsClosed());
  EXPECT_EQ(h.Get(), second);
  ::SetLastError(ERROR_ACCESS_DENIED);
  h.Reset(INVALID_HANDLE_VALUE);  // closes |second|, stores nothing
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(second_watch.IsClosed());
  EXPECT_FALSE(h.IsValid());
}

TEST(OwnedHandleTest, CloseClosesOnceAndEmpties) {
  HANDLE raw = NewEvent();
  testing_support::HandleClosureWatch raw_watch(raw);
  OwnedHandle h(raw);
  h.Close();
  EXPECT_FALSE(h.IsValid());
  EXPECT_TRUE(raw_watch.IsClosed());
  h.Close();  // empty: no second close (which would crash in the verifier)
}

TEST(OwnedHandleTest, MovingEmptiesTheSource) {
  HANDLE raw = NewEvent();
  OwnedHandle a(raw);
  ::SetLastError(ERROR_INVALID_DATA);
  // The move constructor keeps the caller's last error intact and leaves a empty.
  OwnedHandle b(std::move(a));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_FALSE(a.IsValid());
  EXPECT_EQ(b.Get(), raw);
  OwnedHandle c;
  // Move assignment goes through Set, which takes b's handle and leaves b empty.
  c = std::move(b);
  EXPECT_FALSE(b.IsValid());
  EXPECT_EQ(c.Get(), raw);
  // INVALID_HANDLE_VALUE is never stored, so both this holder and the one moved into are empty.
  OwnedHandle invalid(INVALID_HANDLE_VALUE);
  OwnedHandle moved(std::move(invalid));
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_FALSE(moved.IsValid());
}

// ---- The verifier's close check ----

TEST(HandleVerifierDeathTest, DoubleCloseCrashes) {
  // The second close of the same event must crash inside the verifier.
  EXPECT_TRAP({
    HANDLE raw = NewEvent();
    CloseHandleViaVerifier(raw);
    CloseHandleViaVerifier(raw);
  });
}

TEST(HandleVerifierDeathTest, DoubleCloseCrashesAlsoWhenDisabled) {
  // DisableHandleVerifier does not switch off the double-close crash; only tracking stops, as the
  // later tests show.
  EXPECT_TRAP({
    DisableHandleVerifier();
    HANDLE raw = NewEvent();
    CloseHandleViaVerifier(raw);
    CloseHandleViaVerifier(raw);
  });
}

// ---- Tracking rules, on private verifiers ----

class HandleTrackingTest : public testing::Test {
 protected:
  // Each test builds private verifiers on this lock, so the process-wide verifier is not touched.
  Lock lock_;
  // owner_a_ and owner_b_ are used only for their addresses, as two distinct owner identities.
  int owner_a_ = 0;
  int owner_b_ = 0;
};

TEST_F(HandleTrackingTest, BeginAndEndByTheSameOwner) {
  // The fake value 0x1234 is never closed, so tracking it needs no real handle.
  internal::HandleVerifierImpl verifier(true, &lock_);
  HANDLE h = FromValue(0x1234);
  verifier.BeginTracking(h, &owner_a_, nullptr, nullptr);
  EXPECT_EQ(verifier.tracked_count_for_testing(), 1u);
  verifier.EndTracking(h, &owner_a_, &owner_b_, nullptr);  // code addresses are not compared
  EXPECT_EQ(verifier.tracked_count_for_testing(), 0u);
  verifier.BeginTracking(h, &owner_b_, nullptr, nullptr);  // tracked again after the end
  EXPECT_EQ(verifier.tracked_count_for_testing(), 1u);
  verifier.EndTracking(h, &owner_b_, nullptr, nullptr);
}

// Three misuses: tracking a handle twice, ending it by another owner, and ending one that was
// never tracked. Each block uses a fresh verifier, so the crash comes from the call under test.
TEST_F(HandleTrackingTest, TrackingMisuseCrashes) {
  HANDLE h = FromValue(0x1234);
  EXPECT_TRAP({
    internal::HandleVerifierImpl verifier(true, &lock_);
    verifier.BeginTracking(h, &owner_a_, nullptr, nullptr);
    verifier.BeginTracking(h, &owner_a_, nullptr, nullptr);
  });
  EXPECT_TRAP({
    internal::HandleVerifierImpl verifier(true, &lock_);
    verifier.BeginTracking(h, &owner_a_, nullptr, nullptr);
    verifier.EndTracking(h, &owner_b_, nullptr, nullptr);
  });
  EXPECT_TRAP({
    internal::HandleVerifierImpl verifier(true, &lock_);
    verifier.EndTracking(h, &owner_a_, nullptr, nullptr);
  });
}

// Once disabled, a duplicate begin, an end of an unknown value and a report all return quietly,
// and nothing is counted.
TEST_F(HandleTrackingTest, DisabledVerifierTracksNothing) {
  internal::HandleVerifierImpl verifier(true, &lock_);
  verifier.Disable();
  HANDLE h = FromValue(0x1234);
  verifier.BeginTracking(h, &owner_a_, nullptr, nullptr);
  verifier.BeginTracking(h, &owner_a_, nullptr, nullptr);
  verifier.EndTracking(FromValue(0x999), &owner_b_, nullptr, nullptr);
  verifier.ReportHandleClosing(h, HandleOperation::kWrongOwner);
  EXPECT_EQ(verifier.tracked_count_for_testing(), 0u);
}

TEST_F(HandleTrackingTest, ReportingATrackedHandleCrashes) {
  internal::HandleVerifierImpl verifier(true, &lock_);
  // A report about a handle the verifier does not track does nothing.
  verifier.ReportHandleClosing(FromValue(0x4444), HandleOperation::kAlreadyTracked);  // untracked
  EXPECT_TRAP({
    internal::HandleVerifierImpl v(true, &lock_);
    v.BeginTracking(FromValue(0x4444), &owner_a_, nullptr, nullptr);
    v.ReportHandleClosing(FromValue(0x4444), HandleOperation::kAlreadyTracked);
  });
}

TEST_F(HandleTrackingTest, ReportOfATrackedHandleCrashesOnAnyThread) {
  internal::HandleVerifierImpl verifier(true, &lock_);
  HANDLE raw = NewEvent();
  testing_support::HandleClosureWatch raw_watch(raw);
  verifier.BeginTracking(raw, &owner_a_, nullptr, nullptr);
  // Another thread is not inside the verifier's own close, so its report crashes.
  EXPECT_TRAP(std::thread([&] {
                verifier.ReportHandleClosing(raw, HandleOperation::kAlreadyTracked);
              }).join());
  // Tracking must end before the verifier's own CloseHandle, which closes raw and returns true.
  verifier.EndTracking(raw, &owner_a_, nullptr, nullptr);
  EXPECT_TRUE(verifier.CloseHandle(raw));
  EXPECT_TRUE(raw_watch.IsClosed());
}

// Replaces this executable's import of kernel32's CloseHandle for the life of the scope, the
// way a hook that watches handles being closed would.
class ScopedCloseHandleHook {
 public:
  using CloseFunction = BOOL(WINAPI*)(HANDLE);

  // The constructor finds this executable's import slot for kernel32's CloseHandle. If the slot is
  // absent, nothing is replaced and installed() is false.
  explicit ScopedCloseHandleHook(CloseFunction hook)
      : slot_(testing_support::FindImportSlot("kernel32.dll", "CloseHandle")) {
    if (!slot_)
      return;
    // The original is saved before the slot is overwritten, so the hook can call through and the
    // destructor can restore it.
    original_ = reinterpret_cast<CloseFunction>(*slot_);
    testing_support::WriteImportSlot(slot_, reinterpret_cast<ULONGLONG>(hook));
  }
  ~ScopedCloseHandleHook() {
    // Restores the saved function, so later closes in the process bypass the hook.
    if (slot_)
      testing_support::WriteImportSlot(slot_, reinterpret_cast<ULONGLONG>(original_));
  }
  bool installed() const { return slot_ != nullptr; }
  // Static, because the hook is a plain WINAPI function with no object from which to reach the
  // original.
  static inline CloseFunction original_ = nullptr;

 private:
  ULONGLONG* slot_ = nullptr;
};

// The hook replaces the import for every thread of the process, so any thread that closes a
// handle meanwhile runs it: it reports and counts only the test's own handle.
internal::HandleVerifierImpl* g_hooked_verifier = nullptr;
// Atomic, because any thread of the process may run the hook while a test sets or clears this
// value.
std::atomic<HANDLE> g_hooked_handle{nullptr};
std::atomic<int> g_hook_calls{0};

BOOL WINAPI ReportingCloseHandle(HANDLE handle) {
  // Only the test's own handle is counted and reported. Other handles closed by other threads pass
  // straight through.
  if (handle != nullptr && handle == g_hooked_handle.load()) {
    ++g_hook_calls;
    g_hooked_verifier->ReportHandleClosing(handle, HandleOperation::kAlreadyTracked);
  }
  // Every call, reported or not, still reaches the real CloseHandle, so closes keep working while
  // the hook is installed.
  return ScopedCloseHandleHook::original_(handle);
}

TEST_F(HandleTrackingTest, HookSeeingTheVerifiersOwnCloseIsIgnored) {
  internal::HandleVerifierImpl verifier(true, &lock_);
  g_hooked_verifier = &verifier;
  HANDLE raw = NewEvent();
  testing_support::HandleClosureWatch raw_watch(raw);
  g_hooked_handle = raw;
  verifier.BeginTracking(raw, &owner_a_, nullptr, nullptr);
  {
    ScopedCloseHandleHook hook(&ReportingCloseHandle);
    ASSERT_TRUE(hook.installed());
    // The hook reports the close while the verifier's own CloseHandle runs: no crash.
    g_hook_calls = 0;
    EXPECT_TRUE(verifier.CloseHandle(raw));
    // One hook call shows that the verifier's close went through the hooked import, and the report
    // made there did not crash.
    EXPECT_EQ(g_hook_calls.load(), 1);
  }
  EXPECT_TRUE(raw_watch.IsClosed());
  verifier.EndTracking(raw, &owner_a_, nullptr, nullptr);
  // Cleared so that a later close of the same value, or a report to this destroyed verifier,
  // cannot come through the hook.
  g_hooked_handle = nullptr;
  g_hooked_verifier = nullptr;
}

// The test closes raw directly, not through the verifier, while raw is tracked. The hook's report
// must crash.
TEST_F(HandleTrackingTest, HookSeeingAForeignCloseOfATrackedHandleCrashes) {
  EXPECT_TRAP({
    internal::HandleVerifierImpl verifier(true, &lock_);
    g_hooked_verifier = &verifier;
    HANDLE raw = NewEvent();
    g_hooked_handle = raw;
    verifier.BeginTracking(raw, &owner_a_, nullptr, nullptr);
    ScopedCloseHandleHook hook(&ReportingCloseHandle);
    ::CloseHandle(raw);  // closed behind its owner's back
  });
}

// Four threads each track 500 distinct values, (t + 1) * 0x100000 + 4i. Thread 0, for example,
// covers 0x100004 to 0x1007D0, so no two threads share a value. Each thread ends the even i,
// leaving 250 per thread, or 1000 in all.
TEST_F(HandleTrackingTest, ConcurrentTrackingOfDistinctHandles) {
  internal::HandleVerifierImpl verifier(true, &lock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&verifier, t] {
      // Each thread's owner is a local of its own, so owners differ between threads.
      int owner = 0;
      for (intptr_t i = 1; i <= 500; ++i) {
        HANDLE h = FromValue((t + 1) * 0x100000 + i * 4);
        verifier.BeginTracking(h, &owner, nullptr, nullptr);
        if (i % 2 == 0)
          verifier.EndTracking(h, &owner, nullptr, nullptr);
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(verifier.tracked_count_for_testing(), 4u * 250u);
}

// ---- One verifier per process ----

TEST(HandleVerifierTest, ExecutableExportsAnEnabledVerifierOfItsOwn) {
  HandleVerifier* verifier = GetActiveHandleVerifier();
  ASSERT_NE(verifier, nullptr);
  // The active verifier and GetHandleVerifier() agree and belong to this executable's module.
  EXPECT_EQ(verifier, GetHandleVerifier());
  EXPECT_EQ(verifier->GetModule(), reinterpret_cast<HMODULE>(&__ImageBase));
  // The executable also exports GetHandleVerifier by name, and that export returns the same
  // object.
  auto exported = reinterpret_cast<void* (*)()>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier")));
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(exported(), verifier);
  // Enabled: tracking a handle twice through the process verifier crashes.
  EXPECT_TRAP({
    int owner = 0;
    verifier->BeginTracking(FromValue(0x7777), &owner, nullptr, nullptr);
    verifier->BeginTracking(FromValue(0x7777), &owner, nullptr, nullptr);
  });
}

// The exit code is 5 only if all 8 threads received the same non-null verifier.
TEST(HandleVerifierTest, RacingFirstUsersGetOneVerifier) {
  // In a child process, where no verifier exists yet.
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        HandleVerifier* seen[8] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&, i] {
            // Spinning on go makes the threads start their first calls almost together.
            while (!go) {
            }
            seen[i] = GetActiveHandleVerifier();
          });
        }
        go = true;
        for (std::thread& t : threads)
          t.join();
        bool same = seen[0] != nullptr;
        for (HandleVerifier* v : seen)
          same = same && v == seen[0];
        ::ExitProcess(same ? 5 : 6);
      },
      testing::ExitedWithCode(5), "");
}

// Exit code 7 is reached only if the duplicate begin and the unknown end did not crash after
// disabling.
TEST(HandleVerifierTest, DisablingTheProcessVerifierStopsTracking) {
  // In a child process, so the rest of this run keeps an enabled verifier.
  EXPECT_EXIT(
      {
        DisableHandleVerifier();
        int owner = 0;
        HandleVerifier* verifier = GetActiveHandleVerifier();
        verifier->BeginTracking(FromValue(0x7777), &owner, nullptr, nullptr);
        verifier->BeginTracking(FromValue(0x7777), &owner, nullptr, nullptr);
        verifier->EndTracking(FromValue(0x8888), &owner, nullptr, nullptr);
        ::ExitProcess(7);
      },
      testing::ExitedWithCode(7), "");
}

class SecondModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test DLL is loaded in every test's SetUp; a failure stops the test with the loader's
    // error.
    module_ = ::LoadLibraryW(L"handle_verifier_test_module.dll");
    ASSERT_NE(module_, nullptr) << ::GetLastError();
  }
  template <typename F>
  F Function(const char* name) {
    // Returns null for a missing export, which each test asserts against before calling.
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }
  HMODULE module_ = nullptr;
};

TEST_F(SecondModuleTest, AdoptsTheExecutablesVerifier) {
  auto active = Function<void* (*)()>("TestModuleActiveVerifier");
  auto own_module = Function<HMODULE (*)()>("TestModuleOwnModule");
  ASSERT_NE(active, nullptr);
  ASSERT_NE(own_module, nullptr);
  // The DLL is a different module from the executable, so it has its own copy of the verifier
  // code.
  EXPECT_NE(own_module(), reinterpret_cast<HMODULE>(&__ImageBase));  // a separate copy
  HandleVerifier* adopted = static_cast<HandleVerifier*>(active());
  // Despite that copy, the DLL's active verifier is the executable's object.
  EXPECT_EQ(adopted, GetActiveHandleVerifier());
  EXPECT_EQ(adopted->GetModule(), reinterpret_cast<HMODULE>(&__ImageBase));
}

TEST_F(SecondModuleTest, DoubleCloseInTheSecondModuleCrashes) {
  auto close = Function<BOOL (*)(HANDLE)>("TestModuleCloseHandle");
  ASSERT_NE(close, nullptr);
  HANDLE raw = NewEvent();
  testing_support::HandleClosureWatch raw_watch(raw);
  // One close through the DLL succeeds and really closes the event.
  EXPECT_TRUE(close(raw));
  EXPECT_TRUE(raw_watch.IsClosed());
  // A double close made from the DLL crashes, just as it does in the executable.
  EXPECT_TRAP({
    HANDLE again = NewEvent();
    close(again);
    close(again);
  });
}

}  // namespace
}  // namespace base
