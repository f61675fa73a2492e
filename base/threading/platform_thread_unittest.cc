/*
 * Tests the Windows thread layer: sleeping, creating and joining threads, the start routine's
 * registrations, how types and boosts map to Windows priorities, raise scopes, and thread names.
 * Names are checked in the registry, the system description, capture hooks and allocation
 * contexts. Most tests run their body on a fresh thread through RunOnNewThread, so type and
 * priority changes never land on the test runner's thread and each case starts from a new thread's
 * defaults. Death tests cover the paths that end the process: out-of-range types, an unreservable
 * stack and removing an unknown handle.
 */
#include "base/threading/platform_thread.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "allocator/thread_stack_registry.h"
#include "base/metrics/thread_name_capture.h"
#include "base/threading/thread_name_registry.h"
#include "base/threading/thread_type_raise_scope.h"
#include "base/time/time.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

// Runs a function on the new thread.
template <typename F>
class FunctionDelegate : public PlatformThread::Delegate {
 public:
  // The callable is held by value, so whatever it captures by reference must outlive the thread
  // that runs it.
  explicit FunctionDelegate(F f) : f_(std::move(f)) {}
  void ThreadMain() override { f_(); }

 private:
  F f_;
};

template <typename F>
void RunOnNewThread(F f, ThreadType type = ThreadType::kDefault) {
  // The delegate is a local: Join waits for the thread to end before the delegate goes out of
  // scope. On a failed Create, ASSERT_TRUE returns from this helper, and no thread exists to
  // outlive it.
  FunctionDelegate<F> delegate(std::move(f));
  HANDLE handle = nullptr;
  ASSERT_TRUE(PlatformThread::Create(0, &delegate, &handle, type));
  PlatformThread::Join(handle);
}

// Sleeps ------------------------------------------------------------------------------------

TEST(PlatformThreadSleepTest, NonPositiveDurationsReturnAtOnce) {
  // All three values, TimeDelta::Min included, take the early return before any deadline is
  // computed. 50 ms only allows for scheduling noise.
  for (TimeDelta d : {TimeDelta(), TimeDelta::FromMicroseconds(-1), TimeDelta::Min()}) {
    const TimeTicks start = TimeTicksNow();
    PlatformThread::Sleep(d);
    EXPECT_LT(TimeTicksNow() - start, TimeDelta::FromMilliseconds(50));
  }
}

TEST(PlatformThreadSleepTest, SleepsAtLeastTheDuration) {
  // Each wait is rounded up to whole milliseconds (1 µs becomes 1 ms, 20500 µs becomes 21 ms). 15
  // ms lies near the usual timer tick, where a single ::Sleep can end short and the loop must
  // sleep again.
  for (TimeDelta d : {TimeDelta::FromMicroseconds(1), TimeDelta::FromMilliseconds(15),
                      TimeDelta::FromMicroseconds(20500)}) {
    const TimeTicks start = TimeTicksNow();
    PlatformThread::Sleep(d);
    EXPECT_GE(TimeTicksNow() - start, d);
  }
}

// Creation, joining and the start routine ------------------------------------------------------

TEST(PlatformThreadTest, JoinableThreadRunsTheDelegateOnAnotherThread) {
  // Atomic because it is written on the new thread. Join orders the plain write to `stack_top` as
  // well.
  std::atomic<DWORD> id{0};
  void* stack_top = nullptr;
  RunOnNewThread([&] {
    id = PlatformThread::CurrentId();
    // Read while the delegate runs, inside the window in which the start routine keeps the stack
    // registered.
    stack_top = slabwick::ThreadStackRegistry::Get().GetStackAddress(id);
  });
  EXPECT_NE(0u, id.load());
  EXPECT_NE(PlatformThread::CurrentId(), id.load());
  // The thread's stack top was registered while it ran and removed when it ended.
  EXPECT_NE(nullptr, stack_top);
  // Checked after Join, when the start routine has already unregistered the stack under the same
  // id.
  EXPECT_EQ(nullptr, slabwick::ThreadStackRegistry::Get().GetStackAddress(id));
}

TEST(PlatformThreadTest, NonJoinableThreadRuns) {
  // A manual-reset event stays signaled, so the wait below succeeds however late it starts.
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FunctionDelegate delegate([&] { ::SetEvent(done); });
  ASSERT_TRUE(PlatformThread::CreateNonJoinable(0, &delegate));
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(done, 10000));
  // The delegate must outlive the thread: wait until its start routine has finished.
  ::Sleep(50);
  ::CloseHandle(done);
}

TEST(PlatformThreadTest, StackSizeIsHonoured) {
  ULONG_PTR low = 0, high = 0;
  FunctionDelegate delegate([&] { ::GetCurrentThreadStackLimits(&low, &high); });
  HANDLE handle = nullptr;
  // 4 << 20 is 4 MiB of stack, reserved rather than committed.
  ASSERT_TRUE(PlatformThread::Create(4 << 20, &delegate, &handle, ThreadType::kDefault));
  PlatformThread::Join(handle);
  // The stack limits seen on the thread must span the reservation, give or take 64 KiB.
  EXPECT_GE(high - low, static_cast<ULONG_PTR>(4 << 20) - 64 * 1024);
}

TEST(PlatformThreadDeathTest, AStackThatCannotBeReservedEndsTheProcessAsOutOfMemory) {
  struct Idle : PlatformThread::Delegate {
    void ThreadMain() override {}
  } idle;
  HANDLE handle = nullptr;
  // 1 << 46 bytes cannot be reserved. CreateThread fails with a memory error, and the test expects
  // the process to exit with the out-of-memory path's code.
  EXPECT_EXIT(PlatformThread::Create(size_t{1} << 46, &idle, &handle, ThreadType::kDefault),
              testing::ExitedWithCode(static_cast<int>(0xE0000008)), "");
}

// Thread types -----------------------------------------------------------------------------

TEST(PlatformThreadTypeTest, EachTypeSetsItsWindowsPriority) {
  struct Case {
    ThreadType type;
    int priority;
  } cases[] = {
      {ThreadType::kBackground, THREAD_PRIORITY_LOWEST},
      {ThreadType::kBelowNormal, THREAD_PRIORITY_BELOW_NORMAL},
      {ThreadType::kDefault, THREAD_PRIORITY_NORMAL},
      {ThreadType::kAboveNormal, THREAD_PRIORITY_ABOVE_NORMAL},
      {ThreadType::kHighest, THREAD_PRIORITY_HIGHEST},
      {ThreadType::kTimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
  };
  // Each type is passed at creation, so ThreadFunc applies it before the delegate runs. The
  // delegate reads back both the Windows priority and the recorded effective type.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    int priority = -100;
    ThreadType seen = ThreadType::kDefault;
    RunOnNewThread(
        [&] {
          priority = ::GetThreadPriority(::GetCurrentThread());
          seen = PlatformThread::GetCurrentThreadType();
        },
        c.type);
    EXPECT_EQ(c.priority, priority);
    EXPECT_EQ(c.type, seen);
  }
}

TEST(PlatformThreadTypeTest, DefaultUntilSetAndSetOnTheCallingThreadOnly) {
  RunOnNewThread([] {
    EXPECT_EQ(ThreadType::kDefault, PlatformThread::GetCurrentThreadType());
    PlatformThread::SetCurrentThreadType(ThreadType::kBelowNormal);
    EXPECT_EQ(ThreadType::kBelowNormal, PlatformThread::GetCurrentThreadType());
    EXPECT_EQ(THREAD_PRIORITY_BELOW_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
  });
  // Read on the test's own thread: the new thread's change never reached it.
  EXPECT_EQ(THREAD_PRIORITY_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
}

TEST(PlatformThreadTypeTest, BoostsRaiseTheEffectiveType) {
  RunOnNewThread([] {
    PlatformThread::SetCurrentThreadType(ThreadType::kBelowNormal);
    // Bit 3 is kAboveNormal, above the explicit kBelowNormal (1), so the boost decides.
    internal::SetCurrentThreadTypeBoosts(1u << static_cast<int>(ThreadType::kAboveNormal));
    EXPECT_EQ(ThreadType::kAboveNormal, PlatformThread::GetCurrentThreadType());
    EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
    // An explicit type above the boost wins.
    PlatformThread::SetCurrentThreadType(ThreadType::kHighest);
    EXPECT_EQ(ThreadType::kHighest, PlatformThread::GetCurrentThreadType());
    // With boosts cleared, the effective type follows the explicit type again, here moving down to
    // kBelowNormal.
    internal::SetCurrentThreadTypeBoosts(0);
    PlatformThread::SetCurrentThreadType(ThreadType::kBelowNormal);
    EXPECT_EQ(ThreadType::kBelowNormal, PlatformThread::GetCurrentThreadType());
  });
}

TEST(PlatformThreadTypeTest, ABackgroundThreadEndsAtNormalPriority) {
  // The start routine resets a negative priority before the thread ends, so what else runs on
  // the thread at exit (thread-local destructors) does not run starved.
  HANDLE duplicate = nullptr;
  // A real handle to the thread itself, duplicated inside the delegate, lets the priority be read
  // after the start routine has returned and Join has closed the creator's handle.
  FunctionDelegate delegate([&] {
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                      &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS);
  });
  HANDLE handle = nullptr;
  ASSERT_TRUE(PlatformThread::Create(0, &delegate, &handle, ThreadType::kBackground));
  PlatformThread::Join(handle);
  ASSERT_NE(nullptr, duplicate);
  EXPECT_EQ(THREAD_PRIORITY_NORMAL, ::GetThreadPriority(duplicate));
  ::CloseHandle(duplicate);
}

TEST(PlatformThreadTypeDeathTest, TypesOutOfRangeAreFatal) {
  // 6 is one past kMaxValue.
  EXPECT_IMMEDIATE_CRASH(PlatformThread::SetCurrentThreadType(static_cast<ThreadType>(6)));
  // The test expects a raise scope that targets kTimeCritical to end the process as well.
  EXPECT_IMMEDIATE_CRASH(ThreadTypeRaiseScope raise(ThreadType::kTimeCritical));
}

// Raise scopes -----------------------------------------------------------------------------

TEST(ThreadTypeRaiseScopeTest, RaisesAndRestores) {
  RunOnNewThread([] {
    {
      ThreadTypeRaiseScope raise(ThreadType::kAboveNormal);
      EXPECT_TRUE(raise.raised());
      EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
      {
        // Nested: starts from the enclosing boost, so a lower target changes nothing.
        ThreadTypeRaiseScope lower(ThreadType::kDefault);
        EXPECT_FALSE(lower.raised());
        EXPECT_EQ(ThreadType::kAboveNormal, lower.starting_type());
        ThreadTypeRaiseScope higher(ThreadType::kHighest);
        EXPECT_TRUE(higher.raised());
        EXPECT_EQ(THREAD_PRIORITY_HIGHEST, ::GetThreadPriority(::GetCurrentThread()));
      }
      // Leaving the inner scopes restores the outer raise, not the thread's priority from before
      // any scope.
      EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
    }
    // With every scope closed, the thread is back at normal priority.
    EXPECT_EQ(THREAD_PRIORITY_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
  });
}

TEST(ThreadTypeRaiseScopeTest, AThreadAlreadyHigherIsLeftAlone) {
  RunOnNewThread(
      [] {
        // The thread was created at kHighest, above the target, so the scope changes nothing.
        ThreadTypeRaiseScope raise(ThreadType::kAboveNormal);
        EXPECT_FALSE(raise.raised());
        EXPECT_EQ(THREAD_PRIORITY_HIGHEST, ::GetThreadPriority(::GetCurrentThread()));
      },
      ThreadType::kHighest);
}

TEST(ThreadTypeRaiseScopeTest, RaisableScopeIsRaisedFromAnotherThread) {
  RunOnNewThread(
      [] {
        {
          // The scope exposes its thread's handle so that another thread can raise it. The raise
          // lasts until the scope ends, and the thread then returns to its creation type
          // kBelowNormal.
          RaisableThreadTypeScope scope;
          ASSERT_NE(nullptr, scope.thread_handle());
          // The raise comes from a second, nested thread, through the handle, not from the thread
          // being raised.
          RunOnNewThread([&] { scope.RaiseThreadType(ThreadType::kAboveNormal); });
          EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
        }
        EXPECT_EQ(THREAD_PRIORITY_BELOW_NORMAL, ::GetThreadPriority(::GetCurrentThread()));
      },
      ThreadType::kBelowNormal);
}

// Names ------------------------------------------------------------------------------------

TEST(PlatformThreadNameTest, ANamedThreadIsKnownByIdUntilItEnds) {
  DWORD id = 0;
  std::string seen;
  HRESULT description = E_FAIL;
  RunOnNewThread([&] {
    id = PlatformThread::CurrentId();
    EXPECT_STREQ("", PlatformThread::GetNameForCurrentThread());
    PlatformThread::SetName("BreltoWorker");
    // Read through the process registry by id, not through the current-thread accessor checked
    // just above.
    seen = ThreadNameRegistry::GetInstance()->GetName(id);
    using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, as the layer itself does with SetThreadDescription, so the test also
    // loads where kernel32 lacks the export.
    auto get_description = reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    ASSERT_NE(nullptr, get_description);
    PWSTR text = nullptr;
    description = get_description(::GetCurrentThread(), &text);
    if (SUCCEEDED(description)) {
      EXPECT_STREQ(L"BreltoWorker", text);
      ::LocalFree(text);
    }
  });
  EXPECT_EQ("BreltoWorker", seen);
  EXPECT_TRUE(SUCCEEDED(description));
  // After Join, ThreadFunc has removed the name, so the same id reads as empty.
  EXPECT_STREQ("", ThreadNameRegistry::GetInstance()->GetName(id));
}

TEST(PlatformThreadNameTest, AThreadNotStartedHereIsTheMainThread) {
  // A thread of the C runtime stands for the process's main thread.
  DWORD foreign_id = 0;
  // A std::thread is not started through PlatformThread::Create, so no handle of it is ever
  // registered.
  std::thread([&] {
    foreign_id = PlatformThread::CurrentId();
    PlatformThread::SetName("SnagwellMainThread");
  }).join();
  // The name outlives the thread, because no start routine of this layer removes it.
  EXPECT_STREQ("SnagwellMainThread", ThreadNameRegistry::GetInstance()->GetName(foreign_id));
  // An id the registry has never seen reads as the empty string.
  EXPECT_STREQ("", ThreadNameRegistry::GetInstance()->GetName(0xFFFFFFF0));
}

TEST(ThreadNameRegistryTest, NamesAreInternedAndObserved) {
  // A separate registry, not the process instance, so fake handles and names cannot disturb other
  // tests.
  ThreadNameRegistry registry;
  struct Observer : ThreadNameRegistry::Observer {
    void OnThreadNameChanged(const char* name) override { names.push_back(name); }
    std::vector<std::string> names;
  } observer;
  registry.AddObserver(&observer);
  // The registry only uses the handle value as a key here, so a value that was never a real handle
  // serves.
  HANDLE fake_handle = reinterpret_cast<HANDLE>(0x1234);
  registry.RegisterThread(fake_handle, PlatformThread::CurrentId());
  registry.SetName("first");
  const char* first = registry.GetName(PlatformThread::CurrentId());
  registry.SetName("second");
  registry.SetName("first");
  // Setting a name seen before gives back the same pointer, because names are interned. Observers
  // still hear every call, repeats included.
  EXPECT_EQ(first, registry.GetName(PlatformThread::CurrentId()));
  EXPECT_EQ((std::vector<std::string>{"first", "second", "first"}), observer.names);
  registry.RemoveObserver(&observer);
  registry.RemoveName(fake_handle, PlatformThread::CurrentId());
  EXPECT_STREQ("", registry.GetName(PlatformThread::CurrentId()));
}

// The installed capture hook hears the names of threads started here (not the main thread's),
// outside the registry; replacing it hands it back.
TEST(ThreadNameRegistryTest, TheInstalledCaptureHookHearsNamesOfThreadsStartedHere) {
  // The hook is process-wide: it keeps only the names given on this thread, not those of
  // threads another test left starting meanwhile.
  struct Hook : ThreadNameRegistry::NameCaptureHook {
    explicit Hook(std::vector<std::string>* names) : names(names) {}
    void OnThreadNamed(const char* name) override {
      if (PlatformThread::CurrentId() == thread)
        names->push_back(name);
    }
    std::vector<std::string>* const names;
    // Captured on the test thread when the hook is built, so only names given on that thread are
    // kept.
    const PlatformThreadId thread = PlatformThread::CurrentId();
  };
  std::vector<std::string> names;
  auto owned = std::make_unique<Hook>(&names);
  Hook* const hook = owned.get();
  std::unique_ptr<ThreadNameRegistry::NameCaptureHook> installed =
      ThreadNameRegistry::SetNameCaptureHook(std::move(owned));

  ThreadNameRegistry registry;
  // Given before RegisterThread, so the thread counts as the main thread and the hook does not
  // hear the name.
  registry.SetName("main");
  HANDLE fake_handle = reinterpret_cast<HANDLE>(0x1234);
  registry.RegisterThread(fake_handle, PlatformThread::CurrentId());
  registry.SetName("worker");
  // Putting the previous hook back returns the one being replaced, which is how `replaced` comes
  // to own the test's hook.
  std::unique_ptr<ThreadNameRegistry::NameCaptureHook> replaced =
      ThreadNameRegistry::SetNameCaptureHook(std::move(installed));
  registry.RemoveName(fake_handle, PlatformThread::CurrentId());

  EXPECT_EQ(hook, replaced.get());
  EXPECT_EQ(std::vector<std::string>{"worker"}, names);
}

TEST(ThreadNameRegistryTest, RemovingAnOldHandleKeepsTheNewerThreadOfTheSameId) {
  ThreadNameRegistry registry;
  const DWORD id = PlatformThread::CurrentId();
  HANDLE old_handle = reinterpret_cast<HANDLE>(0x10);
  HANDLE new_handle = reinterpret_cast<HANDLE>(0x20);
  registry.RegisterThread(old_handle, id);
  // A second handle under the same id models id reuse. The name set next belongs to the newer
  // entry.
  registry.RegisterThread(new_handle, id);  // The id was reused.
  registry.SetName("newer");
  // Removing the old pair leaves the newer entry and its name in place.
  registry.RemoveName(old_handle, id);
  EXPECT_STREQ("newer", registry.GetName(id));
  registry.RemoveName(new_handle, id);
  EXPECT_STREQ("", registry.GetName(id));
}

TEST(ThreadNameRegistryDeathTest, RemovingAnUnknownHandleIsFatal) {
  ThreadNameRegistry registry;
  // A handle that was never registered ends the process.
  EXPECT_IMMEDIATE_CRASH(registry.RemoveName(reinterpret_cast<HANDLE>(0x30), 1));
}

TEST(PlatformThreadNameTest, CapturedNamesReachTheAllocationContext) {
  SetThreadNameCaptureEnabled(true);
  const char* captured = nullptr;
  RunOnNewThread([&] {
    PlatformThread::SetName("Profiled");
    captured = GetThreadNameForAllocationContext();
  });
  // Capture is switched off before the second thread is named, so that thread's allocation context
  // reads null.
  SetThreadNameCaptureEnabled(false);
  EXPECT_STREQ("Profiled", captured);
  RunOnNewThread([&] {
    PlatformThread::SetName("NotProfiled");
    captured = GetThreadNameForAllocationContext();
  });
  EXPECT_EQ(nullptr, captured);
}

}  // namespace
}  // namespace base
