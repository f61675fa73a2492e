// Iterating over a snapshot of the running processes, optionally filtered by executable name
// and by a caller's ProcessFilter, and the whole-system operations built on it: wait for all
// processes of one executable to end, kill them, or wait and then kill the survivors.
//
// An iterator is used on one thread; the free functions are synchronous and may block for up
// to the given wait per process.
//
//   ProcessByNameIterator it(L"brelto.exe", nullptr);
//   while (const ProcessEntry* entry = it.NextProcessEntry()) ...

#ifndef BASE_PROCESS_PROCESS_ITERATOR_H_
#define BASE_PROCESS_PROCESS_ITERATOR_H_

#include <windows.h>
#include <stdint.h>
#include <tlhelp32.h>

#include <string>

#include "base/time/time.h"

namespace base {

// One process of the snapshot, as the system fills it.
struct ProcessEntry : PROCESSENTRY32W {
  uint32_t pid() const { return th32ProcessID; }
  uint32_t parent_pid() const { return th32ParentProcessID; }
  const wchar_t* exe_file() const { return szExeFile; }
};

// Chooses the processes an iterator yields.
class ProcessFilter {
 public:
  virtual ~ProcessFilter() = default;
  virtual bool Includes(const ProcessEntry& entry) const = 0;
};

class ProcessIterator {
 public:
  // Takes a snapshot of all processes; `filter` (not owned, may be null) must outlive the
  // iterator. A failed snapshot yields nothing.
  explicit ProcessIterator(const ProcessFilter* filter);
  ProcessIterator(const ProcessIterator&) = delete;
  ProcessIterator& operator=(const ProcessIterator&) = delete;
  virtual ~ProcessIterator();

  // The next accepted entry (valid until the next call), or null at the end.
  const ProcessEntry* NextProcessEntry();

 protected:
  // Whether the current entry is yielded: the filter's answer, true without one.
  virtual bool Accepts();

  const ProcessEntry& entry() const { return entry_; }

 private:
  // Reads the next snapshot entry into entry_; false at the end.
  bool CheckForNextProcess();

  HANDLE snapshot_;
  bool started_iteration_ = false;
  ProcessEntry entry_;
  const ProcessFilter* filter_;
};

// Yields the processes whose executable file name equals `executable_name`, ignoring case.
// An empty name matches nothing: a process that is still starting is listed without a name,
// and must not be taken for a match.
class ProcessByNameIterator : public ProcessIterator {
 public:
  ProcessByNameIterator(std::wstring executable_name, const ProcessFilter* filter);

 protected:
  bool Accepts() override;

 private:
  std::wstring executable_name_;
};

// Terminates every process of `executable_name` accepted by `filter` with `exit_code`,
// waiting for each. Visits every process even after a failure; false when any could not be
// opened or terminated. True when none matched.
bool KillProcesses(const std::wstring& executable_name, int exit_code, const ProcessFilter* filter);

// Waits, `wait` in total, for every process of `executable_name` accepted by `filter` to end.
// False when one is still running at the deadline or cannot be opened; true when none
// matched.
bool WaitForProcessesToExit(const std::wstring& executable_name, TimeDelta wait,
                            const ProcessFilter* filter);

// WaitForProcessesToExit, then KillProcesses when the wait failed. Returns the wait's result.
bool CleanupProcesses(const std::wstring& executable_name, TimeDelta wait, int exit_code,
                      const ProcessFilter* filter);

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_ITERATOR_H_
