// ProcessCommittedBytes: what the test process has committed, for tests that bound the memory a
// peer or a cache may cost.
#ifndef IPC_DRIVER_PROCESS_COMMIT_FOR_TESTING_H_
#define IPC_DRIVER_PROCESS_COMMIT_FOR_TESTING_H_

#include <windows.h>
#include <psapi.h>

#include <cstddef>
#include <cstdint>

namespace pexa {

// The process's private commit in bytes; SIZE_MAX when it cannot be read. Wine reports a
// private usage of 0 on a machine without swap (it passes on the swap in use): the committed
// private regions of the address space are added up instead.
inline size_t ProcessCommittedBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters))) {
    return SIZE_MAX;
  }
  if (counters.PrivateUsage != 0)
    return counters.PrivateUsage;
  size_t committed = 0;
  MEMORY_BASIC_INFORMATION region{};
  const char* address = nullptr;
  while (::VirtualQuery(address, &region, sizeof(region)) == sizeof(region)) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
      committed += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= address)
      break;
    address = next;
  }
  return committed;
}

}  // namespace pexa

#endif  // IPC_DRIVER_PROCESS_COMMIT_FOR_TESTING_H_
