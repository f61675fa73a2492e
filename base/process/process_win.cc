/*
 * Implements Process on a Windows process handle held in an OwnedHandle, plus a flag that stands
 * for the current process instead of a handle. Handle() gives the pseudo-handle when the flag is
 * set, so waits, ids, times and termination work alike for both; moves carry the flag over and
 * clear it in the source. The two internal helpers turn a TimeDelta into the DWORD timeout passed
 * to WaitForSingleObject.
 */
#include "base/process/process.h"

#include <windows.h>

#include <limits>

#include "base/immediate_crash.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {

namespace {

// The upper bound of Terminate's waits, both after a successful termination and for a process that
// was already exiting.
constexpr DWORD kTerminateWaitMs = 60000;

}  // namespace

namespace internal {

int64_t TimeDeltaToWaitMilliseconds(TimeDelta delta) {
  if (delta.is_max())
    return std::numeric_limits<int64_t>::max();
  if (delta.is_min())
    return std::numeric_limits<int64_t>::min();
  // Integer division truncates toward zero: 999 µs gives 0 ms, and -500 µs gives 0 rather than -1.
  return delta.InMicroseconds() / 1000;
}

uint32_t WaitMillisecondsToWin32(int64_t milliseconds) {
  if (milliseconds < 0)
    return 0;
  // INFINITE is 0xFFFFFFFF, so a value equal to it already means no limit, and anything larger is
  // capped to it rather than cut to its low 32 bits.
  if (milliseconds >= INFINITE)
    return INFINITE;
  return static_cast<uint32_t>(milliseconds);
}

}  // namespace internal

Process::Process() = default;

Process::Process(void* handle) {
  // Owning the pseudo-handle would leave is_current_process_ false for the current process;
  // Current() sets the flag instead.
  if (handle == ::GetCurrentProcess())
    ImmediateCrash();
  process_.Reset(handle);
}

Process::Process(Process&& other)
    : process_(std::move(other.process_)), is_current_process_(other.is_current_process_) {
  other.is_current_process_ = false;
}

Process& Process::operator=(Process&& other) {
  // The old handle is closed before the other's is taken, so it is not leaked.
  process_.Close();
  process_.Set(std::move(other.process_));
  is_current_process_ = other.is_current_process_;
  other.is_current_process_ = false;
  return *this;
}

Process::~Process() = default;

// static
Process Process::Current() {
  Process process;
  process.is_current_process_ = true;
  return process;
}

// static
Process Process::Open(uint32_t pid) {
  return OpenWithAccess(pid, SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE);
}

// static
Process Process::OpenWithAccess(uint32_t pid, uint32_t access) {
  HANDLE handle = ::OpenProcess(access, FALSE, pid);
  // OpenProcess returns null on failure, which gives an empty Process.
  return handle ? Process(handle) : Process();
}

bool Process::IsValid() const {
  return process_.IsValid() || is_current_process_;
}

void* Process::Handle() const {
  return is_current_process_ ? ::GetCurrentProcess() : process_.Get();
}

Process Process::Duplicate() const {
  if (is_current_process_)
    return Current();
  if (!process_.IsValid())
    return Process();
  HANDLE copy = nullptr;
  // Same access as the original, not inheritable; the copy is a new handle that the returned
  // Process owns.
  if (!::DuplicateHandle(::GetCurrentProcess(), process_.Get(), ::GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return Process();
  }
  return Process(copy);
}

void* Process::Release() {
  if (is_current_process_)
    return ::GetCurrentProcess();
  // Take leaves process_ empty, so this Process becomes invalid and the caller now owns the
  // handle.
  return process_.Take();
}

uint32_t Process::Pid() const {
  return GetProcessIdChecked(Handle());
}

Time Process::CreationTime() const {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(Handle(), &creation, &exit, &kernel, &user))
    return Time();
  ULARGE_INTEGER value;
  value.LowPart = creation.dwLowDateTime;
  value.HighPart = creation.dwHighDateTime;
  return FileTimeToTime(static_cast<int64_t>(value.QuadPart));
}

bool Process::Terminate(int exit_code, bool wait) const {
  HANDLE handle = Handle();
  if (::TerminateProcess(handle, static_cast<UINT>(exit_code))) {
    if (wait)
      ::WaitForSingleObject(handle, kTerminateWaitMs);
    return true;
  }
  if (!wait)
    return false;
  // Termination fails for a process that is already exiting: count it once it has ended.
  if (::WaitForSingleObject(handle, kTerminateWaitMs) != WAIT_OBJECT_0)
    return false;
  DWORD ignored;
  ::GetExitCodeProcess(handle, &ignored);
  return true;
}

bool Process::WaitForExit(int* exit_code) const {
  return WaitForExitWithTimeout(TimeDelta::Max(), exit_code);
}

bool Process::WaitForExitWithTimeout(TimeDelta timeout, int* exit_code) const {
  lumetra::ScopedTraceEvent trace_event(lumetra::kCategoryBase, "Process::WaitForExitWithTimeout");
  const DWORD wait =
      internal::WaitMillisecondsToWin32(internal::TimeDeltaToWaitMilliseconds(timeout));
  // Anything but WAIT_OBJECT_0, a time-out or a failure such as on an empty Process with a null
  // handle, returns false before exit_code is touched.
  if (::WaitForSingleObject(Handle(), wait) != WAIT_OBJECT_0)
    return false;
  DWORD code = 0;
  if (!::GetExitCodeProcess(Handle(), &code))
    return false;
  if (exit_code)
    *exit_code = static_cast<int>(code);
  return true;
}

uint32_t GetProcessIdChecked(void* handle) {
  if (!handle)
    return 0;
  const DWORD pid = ::GetProcessId(handle);
  if (pid == 0 && ::GetLastError() == ERROR_INVALID_HANDLE)
    ImmediateCrash();
  return pid;
}

void* GetCurrentProcessHandle() {
  return ::GetCurrentProcess();
}

}  // namespace base
