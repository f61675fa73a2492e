/*
 * Walks a Toolhelp snapshot taken once at construction, so processes started later are not seen.
 * NextProcessEntry pulls entries through CheckForNextProcess and asks the virtual Accepts whether
 * to yield each; ProcessByNameIterator puts a name match before the caller's filter. The three
 * free functions each run one by-name iteration and act on every yielded entry.
 */
#include "base/process/process_iterator.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "base/files/file_path.h"
#include "base/process/process.h"

namespace base {

ProcessIterator::ProcessIterator(const ProcessFilter* filter)
    : snapshot_(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)), filter_(filter) {
  memset(&entry_, 0, sizeof(entry_));
}

ProcessIterator::~ProcessIterator() {
  if (snapshot_ != INVALID_HANDLE_VALUE)
    ::CloseHandle(snapshot_);
}

const ProcessEntry* ProcessIterator::NextProcessEntry() {
  while (CheckForNextProcess()) {
    if (Accepts())
      return &entry_;
  }
  return nullptr;
}

bool ProcessIterator::CheckForNextProcess() {
  if (snapshot_ == INVALID_HANDLE_VALUE)
    return false;
  // The entry is cleared and dwSize set before every read, as the Process32 functions need the
  // size filled in.
  memset(&entry_, 0, sizeof(entry_));
  entry_.dwSize = sizeof(PROCESSENTRY32W);
  if (!started_iteration_) {
    started_iteration_ = true;
    return ::Process32FirstW(snapshot_, &entry_) != 0;
  }
  return ::Process32NextW(snapshot_, &entry_) != 0;
}

bool ProcessIterator::Accepts() {
  return !filter_ || filter_->Includes(entry_);
}

ProcessByNameIterator::ProcessByNameIterator(std::wstring executable_name,
                                             const ProcessFilter* filter)
    : ProcessIterator(filter), executable_name_(std::move(executable_name)) {}

bool ProcessByNameIterator::Accepts() {
  // Checked before the name compare, since a still-starting process is listed with an empty name
  // and would compare equal to an empty executable_name_.
  if (executable_name_.empty())
    return false;
  if (FilePath::CompareIgnoreCase(executable_name_, entry().szExeFile) != 0)
    return false;
  return ProcessIterator::Accepts();
}

bool KillProcesses(const std::wstring& executable_name, int exit_code,
                   const ProcessFilter* filter) {
  bool result = true;
  ProcessByNameIterator iter(executable_name, filter);
  while (const ProcessEntry* entry = iter.NextProcessEntry()) {
    Process process = Process::Open(entry->pid());
    if (!process.IsValid()) {
      result = false;
      continue;
    }
    // Terminate runs before the && so an earlier failure does not skip terminating the rest.
    result = process.Terminate(exit_code, /*wait=*/true) && result;
  }
  return result;
}

bool WaitForProcessesToExit(const std::wstring& executable_name, TimeDelta wait,
                            const ProcessFilter* filter) {
  const DWORD start = ::GetTickCount();
  const int64_t wait_ms = internal::TimeDeltaToWaitMilliseconds(wait);
  bool result = true;
  ProcessByNameIterator iter(executable_name, filter);
  while (const ProcessEntry* entry = iter.NextProcessEntry()) {
    // Unsigned DWORD subtraction gives the right elapsed time even when the tick count wraps
    // between the two reads.
    const DWORD elapsed = ::GetTickCount() - start;
    // Each process gets what is left of one overall budget: with 5000 ms and 2000 ms already
    // spent, the next wait is 3000 ms.
    int64_t remaining = wait_ms - static_cast<int64_t>(elapsed);
    if (wait_ms == std::numeric_limits<int64_t>::min() || remaining < 0)
      remaining = 0;
    // A remaining time beyond 32 bits waits without limit rather than wrapping around to a
    // short wait.
    remaining = std::min<int64_t>(remaining, INFINITE);
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, entry->pid());
    // A failed OpenProcess leaves process null; the wait on it fails, so the result turns false
    // just as for a process still running.
    const DWORD wait_result = ::WaitForSingleObject(process, static_cast<DWORD>(remaining));
    if (process)
      ::CloseHandle(process);
    result = result && wait_result == WAIT_OBJECT_0;
  }
  return result;
}

bool CleanupProcesses(const std::wstring& executable_name, TimeDelta wait, int exit_code,
                      const ProcessFilter* filter) {
  const bool exited = WaitForProcessesToExit(executable_name, wait, filter);
  // KillProcesses's own result is dropped: the caller learns only whether the processes ended by
  // themselves.
  if (!exited)
    KillProcesses(executable_name, exit_code, filter);
  return exited;
}

}  // namespace base
