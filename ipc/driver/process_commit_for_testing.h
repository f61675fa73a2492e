// ProcessCommittedBytes: what the test process has committed, for tests that bound the memory a
// peer or a cache may cost.
#ifndef IPC_DRIVER_PROCESS_COMMIT_FOR_TESTING_H_
#define IPC_DRIVER_PROCESS_COMMIT_FOR_TESTING_H_

#include <windows.h>
#include <psapi.h>

#include <cstddef>
#include <cstdint>

namespace pexa {

// The process's private commit in bytes; SIZE_MAX when it cannot be read.
inline size_t ProcessCommittedBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters))) {
    return SIZE_MAX;
  }
  return counters.PrivateUsage;
}

}  // namespace pexa

#endif  // IPC_DRIVER_PROCESS_COMMIT_FOR_TESTING_H_
