// The thread layer over Windows: the current thread's id and handle, sleeping and yielding,
// creating and joining threads, thread types and the Windows priorities they map to, and
// thread names (for debuggers, the system's thread description and the process-wide
// `ThreadNameRegistry`, see thread_name_registry.h). Temporary raises of a thread's type are
// in thread_type_raise_scope.h.
//
//   class Worker : public base::PlatformThread::Delegate {
//     void ThreadMain() override { ... }
//   };
//   HANDLE handle;
//   if (base::PlatformThread::Create(0, &worker, &handle, base::ThreadType::kDefault))
//     base::PlatformThread::Join(handle);
//
// Thread-safety: every function may be called from any thread; the type functions act on the
// calling thread's own state.

#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/time/time.h"

namespace base {

using PlatformThreadId = DWORD;

// Thread types in increasing priority. Anything above `kTimeCritical` is a fatal error.
enum class ThreadType : int32_t {
  kBackground = 0,
  kBelowNormal = 1,
  kDefault = 2,
  kAboveNormal = 3,
  kHighest = 4,
  kTimeCritical = 5,
  kMaxValue = kTimeCritical,
};

class PlatformThread {
 public:
  // The code a new thread runs.
  class Delegate {
   public:
    virtual void ThreadMain() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  PlatformThread() = delete;

  static PlatformThreadId CurrentId() { return ::GetCurrentThreadId(); }
  // The pseudo handle of the calling thread; valid only on that thread, never closed.
  static HANDLE CurrentHandle() { return ::GetCurrentThread(); }
  // Gives up the rest of the time slice (Sleep(0)).
  static void YieldCurrentThread();
  // Sleeps at least `duration` on the monotonic clock; zero or negative returns at once.
  static void Sleep(TimeDelta duration);

  // Names the calling thread in the name registry, in the system's thread description and,
  // under a debugger, for the debugger.
  static void SetName(const std::string& name);
  // The calling thread's registered name; "" when it has none. The text stays valid.
  static const char* GetNameForCurrentThread();

  // Starts a joinable thread running `delegate->ThreadMain()`; `thread_handle` receives its
  // handle, which the caller must `Join` or `Detach`. `stack_size` 0 is the default.
  // Returns false (and records the error in a crash key) when the thread could not start;
  // running out of memory ends the process.
  static bool Create(size_t stack_size, Delegate* delegate, HANDLE* thread_handle,
                     ThreadType thread_type);
  // Starts a thread whose handle is closed at once, with `kDefault` or the given type.
  static bool CreateNonJoinable(size_t stack_size, Delegate* delegate);
  static bool CreateNonJoinableWithType(size_t stack_size, Delegate* delegate,
                                        ThreadType thread_type);

  // Waits for the thread to end and closes its handle. A failed wait ends the process.
  static void Join(HANDLE thread_handle);
  // Closes the handle without waiting.
  static void Detach(HANDLE thread_handle);

  // Sets the calling thread's type; the effective type also honours active boosts.
  static void SetCurrentThreadType(ThreadType thread_type);
  // The calling thread's effective type; `kDefault` when none was ever set.
  static ThreadType GetCurrentThreadType();
  // Applies the Windows priority and power-throttling settings of `thread_type` to a thread.
  static void SetThreadTypeOnHandle(HANDLE thread_handle, ThreadType thread_type);
};

namespace internal {

// Task scheduling's per-thread boosts: bit i set means a boost to type i is active. The
// calling thread's effective type becomes the larger of its explicit type and the highest
// boost, applied at once.
void SetCurrentThreadTypeBoosts(uint32_t boost_bits);
uint32_t GetCurrentThreadTypeBoosts();

}  // namespace internal

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
