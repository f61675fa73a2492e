/*
 * Implements the Windows thread layer. CreateThreadInternal hands a heap ThreadStartRecord to
 * ThreadFunc on the new thread. ThreadFunc applies the requested type, registers the stack and a
 * duplicated handle, frees the record, runs the delegate and undoes those registrations. Thread
 * types live per thread in ThreadTypeState: the explicit type from SetCurrentThreadType and the
 * boost bits combine in UpdateEffectiveThreadType, which calls ApplyThreadType only when the
 * result changes. A name goes to the registry, to the system thread description when kernel32
 * exports it, and to an attached debugger through a raised exception.
 */
#include "base/threading/platform_thread.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/crash_key.h"
#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/process/memory.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/internal/thread_type_state.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_name_registry.h"
#include "base/win/handle_verifier.h"
#include "base/win/owned_handle.h"

namespace base {

namespace {

// Handed from the creating thread to the new one, which frees it before running the delegate
// (or freed by the creator when the thread could not start).
struct ThreadStartRecord {
  PlatformThread::Delegate* delegate;
  bool joinable;
  ThreadType thread_type;
};

// The state passed to SetThreadInformation(ThreadPowerThrottling).
struct PowerThrottlingState {
  ULONG version;
  ULONG control_mask;
  ULONG state_mask;
};
// Its size is passed to SetThreadInformation, so the layout must stay three ULONGs, 12 bytes, as
// the system's power-throttling structure expects.
static_assert(sizeof(PowerThrottlingState) == 12);

constexpr ULONG kPowerThrottlingCurrentVersion = 1;
constexpr ULONG kPowerThrottlingExecutionSpeed = 1;
constexpr ULONG kMemoryPriorityNormal = 5;
constexpr DWORD kDebuggerThreadNameException = 0x406D1388;

DWORD __stdcall ThreadFunc(void* parameter) {
  ThreadStartRecord* record = static_cast<ThreadStartRecord*>(parameter);
  PlatformThread::Delegate* delegate = record->delegate;
  // kDefault is skipped because a new thread already runs at normal priority, and leaving
  // `explicit_type` unset keeps the thread's ThreadTypeState untouched.
  if (record->thread_type != ThreadType::kDefault) {
    PlatformThread::SetCurrentThreadType(record->thread_type);
  }

  // GetCurrentThread yields a pseudo handle that means "the caller" wherever it is used.
  // Duplicating it gives a real handle the registry can keep as a key. If duplication fails, the
  // thread still runs but is not registered by name.
  HANDLE duplicate = nullptr;
  const bool duplicated =
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                        &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
  // The start routine's frame address stands for the top of the thread's stack.
  // JoinableThreadRunsTheDelegateOnAnotherThread checks it is registered while the delegate runs
  // and gone after.
  GetAllocatorServices().RegisterThreadStack(__builtin_frame_address(0));

  OwnedHandle thread_handle;
  const PlatformThreadId id = PlatformThread::CurrentId();
  if (duplicated) {
    thread_handle.Reset(duplicate);  // Keeps the thread's last error.
    // Keying by handle as well as id lets the registry tell this thread from a later thread that
    // reuses the same id.
    ThreadNameRegistry::GetInstance()->RegisterThread(thread_handle.Get(), id);
  }

  // Only the `delegate` copied above is needed after this point. Freeing the record here means a
  // delegate that never returns does not keep it alive.
  delete record;
  delegate->ThreadMain();

  // Removal uses the same handle and id pair as registration, so a newer thread with this id keeps
  // its name.
  if (duplicated)
    ThreadNameRegistry::GetInstance()->RemoveName(thread_handle.Get(), id);
  GetAllocatorServices().UnregisterThreadStack();
  // A negative priority (below normal or lower) is brought back to kDefault before the thread
  // exits.
  if (::GetThreadPriority(::GetCurrentThread()) < 0) {
    PlatformThread::SetCurrentThreadType(ThreadType::kDefault);
  }
  // Closed only after RemoveName, because the registry entry is keyed by this handle value and a
  // closed value can be handed out again.
  thread_handle.Close();
  return 0;
}

bool CreateThreadInternal(size_t stack_size, PlatformThread::Delegate* delegate,
                          HANDLE* out_thread_handle, ThreadType thread_type) {
  ThreadStartRecord* record =
      new ThreadStartRecord{delegate, out_thread_handle != nullptr, thread_type};
  // With a nonzero size the stack is only reserved, not committed. 0 takes the executable's
  // defaults.
  const DWORD flags = stack_size ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  HANDLE handle = ::CreateThread(nullptr, stack_size, ThreadFunc, record, flags, nullptr);
  if (handle) {
    // For a non-joinable thread the creator's handle is closed at once. The thread keeps running
    // and stays registered through its own duplicated handle.
    if (out_thread_handle) {
      *out_thread_handle = handle;
    } else {
      CloseHandleViaVerifier(handle);
    }
    return true;
  }

  const DWORD error = ::GetLastError();
  // Memory and commit errors go to TerminateBecauseOutOfMemory with the requested stack size. Any
  // other error is recorded and reported as false.
  switch (error) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_MINIMUM:
    case ERROR_COMMITMENT_LIMIT:
      TerminateBecauseOutOfMemory(stack_size);
    default:
      break;
  }
  // Allocated once per process. Each failure overwrites the key with the decimal error code, so a
  // later crash report shows the latest reason.
  static CrashKey last_error_key = AllocateCrashKey("create_thread_last_error", 32);
  SetCrashKeyValue(last_error_key, std::to_string(error));
  // CreateThread failed, so no thread ever took the record and it is still owned here.
  delete record;
  return false;
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFunction GetSetThreadDescription() {
  // Resolved once per process, at run time, so the binary still loads where kernel32 lacks
  // SetThreadDescription. In that case SetName skips the description.
  static const SetThreadDescriptionFunction function = [] {
    HMODULE kernel32 = ::GetModuleHandleW(L"Kernel32.dll");
    return kernel32 ? reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
                          ::GetProcAddress(kernel32, "SetThreadDescription")))
                    : nullptr;
  }();
  return function;
}

// The debugger's thread-naming exception is raised for the debugger only; when the debugger
// passes it back, this handler lets the thread go on after the raise.
LONG CALLBACK ContinueAfterThreadNameException(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == kDebuggerThreadNameException
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}

void SetNameForDebugger(const std::string& name) {
  // Installed once, first in the handler chain (argument 1). If it could not be installed, no
  // exception is raised at all.
  static const bool handler_installed =
      ::AddVectoredExceptionHandler(1, ContinueAfterThreadNameException) != nullptr;
  if (!handler_installed)
    return;
  // The debugger's record: type 0x1000, the name, the thread id (-1 would mean the caller),
  // flags; each a 32-bit field except the pointer, passed as argument words.
  struct {
    // On 64-bit builds the pointer's alignment pads the record to 24 bytes, so the raise passes 3
    // words; on 32-bit builds it is 16 bytes, 4 words.
    DWORD type;
    LPCSTR name;
    DWORD thread_id;
    DWORD flags;
  } info = {0x1000, name.c_str(), PlatformThread::CurrentId(), 0};
  ::RaiseException(kDebuggerThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR*>(&info));
}

void ApplyThreadType(HANDLE thread, ThreadType type) {
  // Both masks 0 leave execution speed to the system. Only kBackground and kBelowNormal set the
  // execution-speed bit in both masks, which opts the thread into throttling.
  PowerThrottlingState throttling = {kPowerThrottlingCurrentVersion, 0, 0};
  switch (type) {
    case ThreadType::kBackground: {
      ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_BEGIN);
      // Background mode also lowers the memory priority; keep memory at normal priority.
      MEMORY_PRIORITY_INFORMATION memory_priority = {kMemoryPriorityNormal};
      ::SetThreadInformation(thread, ThreadMemoryPriority, &memory_priority,
                             sizeof(memory_priority));
      // Whatever priority background mode leaves, one at or above below-normal is lowered to
      // lowest. EachTypeSetsItsWindowsPriority expects THREAD_PRIORITY_LOWEST for kBackground.
      if (::GetThreadPriority(thread) >= THREAD_PRIORITY_BELOW_NORMAL) {
        ::SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
      }
      throttling.control_mask = throttling.state_mask = kPowerThrottlingExecutionSpeed;
      break;
    }
    // Each non-background type first ends background mode, so a thread moved up from kBackground
    // loses the background settings, and then sets its own priority.
    case ThreadType::kBelowNormal:
      ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_END);
      ::SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
      throttling.control_mask = throttling.state_mask = kPowerThrottlingExecutionSpeed;
      break;
    case ThreadType::kDefault:
      ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_END);
      ::SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
      break;
    case ThreadType::kAboveNormal:
      ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_END);
      ::SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
      break;
    case ThreadType::kHighest:
      ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_END);
      ::SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
      break;
    case ThreadType::kTimeCritical:
      ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_END);
      ::SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
      break;
  }
  ::SetThreadInformation(thread, ThreadPowerThrottling, &throttling, sizeof(throttling));
}

// Index of the highest set bit, or -1 when none is set. For example, bits 0b1000 give 31 - 28 = 3.
// The zero test is needed because __builtin_clz(0) is undefined.
int HighestBoost(uint32_t bits) {
  return bits ? 31 - __builtin_clz(bits) : -1;
}

// Recomputes the calling thread's effective type and applies it when it changed.
void UpdateEffectiveThreadType() {
  internal::ThreadTypeState& state = internal::CurrentThreadTypeState();
  ThreadType effective = state.explicit_type.value_or(ThreadType::kDefault);
  // Example: explicit kBelowNormal (1) with boost bit 3 gives boost 3 > 1, so the effective type
  // is kAboveNormal. Explicit kHighest (4) with the same bit stays kHighest.
  const int boost = HighestBoost(state.boost_bits);
  if (boost > static_cast<int>(effective)) {
    // The min clamps boost bits past kMaxValue: bit 7 yields kTimeCritical, a type ApplyThreadType
    // has a case for.
    effective = static_cast<ThreadType>(std::min(boost, static_cast<int>(ThreadType::kMaxValue)));
  }
  // effective_type starts empty, so the first update always applies. After that, an unchanged
  // result skips the system calls.
  if (state.effective_type && *state.effective_type == effective)
    return;
  state.effective_type = effective;
  ApplyThreadType(::GetCurrentThread(), effective);
}

}  // namespace

namespace internal {

ThreadTypeState& CurrentThreadTypeState() {
  // thread_local gives each thread its own state, so types and boosts set on one thread never
  // reach another's.
  thread_local ThreadTypeState state;
  return state;
}

void SetCurrentThreadTypeBoosts(uint32_t boost_bits) {
  CurrentThreadTypeState().boost_bits = boost_bits;
  if (CurrentThreadTypeState().explicit_type || boost_bits)
    UpdateEffectiveThreadType();
}

uint32_t GetCurrentThreadTypeBoosts() {
  return CurrentThreadTypeState().boost_bits;
}

void ApplyThreadTypeToHandle(HANDLE thread, ThreadType type) {
  // A negative value compares below kMaxValue, hence the separate signed check. Either case ends
  // the process before ApplyThreadType's switch is reached.
  if (static_cast<int32_t>(type) < 0 || type > ThreadType::kMaxValue)
    ImmediateCrash();
  ApplyThreadType(thread, type);
}

}  // namespace internal

void PlatformThread::YieldCurrentThread() {
  ::Sleep(0);
}

void PlatformThread::Sleep(TimeDelta duration) {
  if (duration <= TimeDelta())
    return;
  // Loops on TimeTicks and sleeps only the remainder each pass, because one ::Sleep can end before
  // the deadline as TimeTicks measures it. A deadline at the maximum TimeTicks sleeps INFINITE.
  const TimeTicks deadline = TimeTicksNow() + duration;
  TimeTicks now = TimeTicksNow();
  while (now < deadline) {
    // Whole milliseconds rounded up; a finite remainder never becomes INFINITE.
    ::Sleep(deadline.is_max() ? INFINITE : internal::WaitMillisecondsFor(deadline - now));
    now = TimeTicksNow();
  }
}

void PlatformThread::SetName(const std::string& name) {
  ThreadNameRegistry::GetInstance()->SetName(name);
  if (SetThreadDescriptionFunction set_description = GetSetThreadDescription()) {
    set_description(::GetCurrentThread(), UTF8ToWide(name).c_str());
  }
  if (::IsDebuggerPresent())
    SetNameForDebugger(name);
}

const char* PlatformThread::GetNameForCurrentThread() {
  // Looked up by id, so even a thread that was not started here can have a name.
  return ThreadNameRegistry::GetInstance()->GetName(CurrentId());
}

bool PlatformThread::Create(size_t stack_size, Delegate* delegate, HANDLE* thread_handle,
                            ThreadType thread_type) {
  return CreateThreadInternal(stack_size, delegate, thread_handle, thread_type);
}

bool PlatformThread::CreateNonJoinable(size_t stack_size, Delegate* delegate) {
  return CreateThreadInternal(stack_size, delegate, nullptr, ThreadType::kDefault);
}

bool PlatformThread::CreateNonJoinableWithType(size_t stack_size, Delegate* delegate,
                                               ThreadType thread_type) {
  return CreateThreadInternal(stack_size, delegate, nullptr, thread_type);
}

void PlatformThread::Join(HANDLE thread_handle) {
  // Kept in locals so that a crash dump of a failed join shows which thread it was.
  volatile DWORD thread_id = ::GetThreadId(thread_handle);
  // GetThreadId returns 0 on failure, such as a bad handle; only then is the error captured.
  volatile DWORD last_error = thread_id ? 0 : ::GetLastError();
  (void)thread_id;
  (void)last_error;
  {
    // The wait is accounted as a kMayBlock blocking call for as long as the scope lives.
    ScopedBlockingCallWithBaseSyncPrimitives scoped_blocking_call(
        Location("Join", "..\\..\\base\\threading\\platform_thread_win.cc", 333),
        BlockingType::kMayBlock);
    // An INFINITE wait ends only on signal or failure. Anything but WAIT_OBJECT_0 ends the process
    // rather than leaving the thread unjoined.
    if (::WaitForSingleObject(thread_handle, INFINITE) != WAIT_OBJECT_0)
      ImmediateCrash();
    // Join consumes the handle: after it returns, the caller must not Join, Detach or otherwise
    // use it.
    CloseHandleViaVerifier(thread_handle);
  }
}

void PlatformThread::Detach(HANDLE thread_handle) {
  // Closing the handle does not stop the thread; it only gives up the caller's means to wait on
  // it.
  CloseHandleViaVerifier(thread_handle);
}

void PlatformThread::SetCurrentThreadType(ThreadType thread_type) {
  if (static_cast<int32_t>(thread_type) < 0 || thread_type > ThreadType::kMaxValue) {
    ImmediateCrash();
  }
  // Stored before recomputing, so a boost above the new explicit type still wins.
  internal::CurrentThreadTypeState().explicit_type = thread_type;
  UpdateEffectiveThreadType();
}

ThreadType PlatformThread::GetCurrentThreadType() {
  // Reports the type last applied, which includes boosts, not the explicit type alone.
  return internal::CurrentThreadTypeState().effective_type.value_or(ThreadType::kDefault);
}

void PlatformThread::SetThreadTypeOnHandle(HANDLE thread_handle, ThreadType thread_type) {
  // Writes no ThreadTypeState, so the target thread's recorded effective type does not change.
  internal::ApplyThreadTypeToHandle(thread_handle, thread_type);
}

}  // namespace base
