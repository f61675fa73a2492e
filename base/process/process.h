// Process: the system's handle on a running process. Opens processes by id, stands for the
// current process without holding a handle, waits for a process to end and reads its exit
// code, terminates it, duplicates and releases its handle, and reads its id and creation
// time.
//
// A Process is a value owned by one thread at a time: movable, not copyable.
//
//   Process child = Process::Open(pid);
//   int exit_code = 0;
//   if (child.WaitForExitWithTimeout(TimeDelta::FromSeconds(5), &exit_code)) ...

#ifndef BASE_PROCESS_PROCESS_H_
#define BASE_PROCESS_PROCESS_H_

#include <stdint.h>

#include "base/time/time.h"
#include "base/win/owned_handle.h"

namespace base {

class Process {
 public:
  // Empty, not the current process.
  Process();
  // Takes ownership of `handle` (kept only when valid). The current-process pseudo-handle is
  // an immediate crash: use Current().
  explicit Process(void* handle);
  Process(Process&& other);
  Process& operator=(Process&& other);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Stands for the current process; holds no handle.
  static Process Current();
  // Opens `pid` for waiting, querying and terminating; empty on failure.
  static Process Open(uint32_t pid);
  // Opens `pid` with `access`; empty on failure.
  static Process OpenWithAccess(uint32_t pid, uint32_t access);

  // Holds a handle, or stands for the current process.
  bool IsValid() const;
  bool IsCurrentFlag() const { return is_current_process_; }
  // The pseudo-handle for the current process, else the held handle (possibly 0).
  void* Handle() const;

  // Another Process for the same process; empty when this one is empty or duplication fails.
  Process Duplicate() const;
  // Gives up the handle without closing it (the current process: its pseudo-handle, staying
  // current).
  void* Release();

  // The process id; 0 for an empty Process. A handle that Windows calls invalid is an
  // immediate crash.
  uint32_t Pid() const;
  // When the process started; a null Time when it cannot be read.
  Time CreationTime() const;

  // Terminates the process with `exit_code`. With `wait`, waits up to 60 s for it to end; a
  // process that was already exiting then counts as terminated once it has ended.
  bool Terminate(int exit_code, bool wait) const;

  // Waits for the process to end and stores its exit code (when `exit_code` is given).
  bool WaitForExit(int* exit_code) const;
  // As WaitForExit, giving up after `timeout` (zero or negative: poll; huge: forever).
  // False on time-out or failure, leaving `exit_code` untouched.
  bool WaitForExitWithTimeout(TimeDelta timeout, int* exit_code) const;

 private:
  OwnedHandle process_;
  bool is_current_process_ = false;
};

// The id of the process behind `handle`; 0 for a null handle. A handle that Windows calls
// invalid (stale or foreign) is an immediate crash.
uint32_t GetProcessIdChecked(void* handle);

// The current process's pseudo-handle.
void* GetCurrentProcessHandle();

namespace internal {

// The milliseconds of `delta` as Process waits read them: the maximum and minimum deltas map
// to the int64 extremes, anything else truncates toward zero.
int64_t TimeDeltaToWaitMilliseconds(TimeDelta delta);

// The wait argument handed to Windows for `milliseconds`: 0 for a negative value, INFINITE
// for 0xFFFFFFFF and above.
uint32_t WaitMillisecondsToWin32(int64_t milliseconds);

}  // namespace internal

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_H_
