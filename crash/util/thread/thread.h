// SnagwellThread: a plain Win32 thread running a subclass's ThreadMain, for the crash
// handler's background work outside the platform's task machinery. Start and Join from the
// owning thread; a thread must be joined before it is destroyed or started again.

#ifndef CRASH_UTIL_THREAD_THREAD_H_
#define CRASH_UTIL_THREAD_THREAD_H_

#include <windows.h>

namespace snagwell {

class SnagwellThread {
 public:
  SnagwellThread() = default;
  SnagwellThread(const SnagwellThread&) = delete;
  SnagwellThread& operator=(const SnagwellThread&) = delete;
  virtual ~SnagwellThread();

  // Starts the thread (default stack size); failure ends the process ("CreateThread").
  void Start();
  // Waits without limit for the thread to end; afterwards no thread is held.
  void Join();

 private:
  virtual void ThreadMain() = 0;
  static DWORD WINAPI ThreadEntry(void* self);

  HANDLE thread_ = nullptr;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_THREAD_THREAD_H_
