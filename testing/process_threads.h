// The threads a process has now, read through the system's thread snapshot: for tests that
// check a thread bound, compare a snapshot's threads with the system's or look at which
// threads of a client are suspended. Test-only; any thread.

#ifndef TESTING_PROCESS_THREADS_H_
#define TESTING_PROCESS_THREADS_H_

#include <windows.h>
#include <stdint.h>
#include <tlhelp32.h>

#include <map>
#include <set>

namespace testing_support {

// The ids of the threads of `process_id`; empty when the system gives no snapshot.
inline std::set<uint64_t> ThreadIdsOf(DWORD process_id) {
  std::set<uint64_t> ids;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return ids;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process_id)
      ids.insert(entry.th32ThreadID);
  }
  ::CloseHandle(snapshot);
  return ids;
}

// The suspend count of each thread of `process_id` that can be opened (SuspendThread answers
// the count before its own suspension, which ResumeThread takes back at once). Not for this
// process: a thread would suspend itself.
inline std::map<uint64_t, DWORD> SuspendCountsOf(DWORD process_id) {
  std::map<uint64_t, DWORD> counts;
  for (const uint64_t id : ThreadIdsOf(process_id)) {
    HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, static_cast<DWORD>(id));
    if (!thread)
      continue;
    const DWORD before = ::SuspendThread(thread);
    if (before != static_cast<DWORD>(-1)) {
      ::ResumeThread(thread);
      counts[id] = before;
    }
    ::CloseHandle(thread);
  }
  return counts;
}

// The number of threads of this process now; -1 when the system gives no snapshot.
inline int ThreadsOfThisProcess() {
  const std::set<uint64_t> ids = ThreadIdsOf(::GetCurrentProcessId());
  return ids.empty() ? -1 : static_cast<int>(ids.size());
}

}  // namespace testing_support

#endif  // TESTING_PROCESS_THREADS_H_
