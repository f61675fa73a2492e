#include "ipc/driver/committed_view.h"

#include <windows.h>

#include <cstdint>

namespace pexa {

bool IsWholeViewCommitted(const void* view, size_t size) {
  if (view == nullptr || size == 0)
    return false;
  const auto* at = static_cast<const uint8_t*>(view);
  const uint8_t* const end = at + size;
  // One region per run of pages alike; a committed view is one region, so one query.
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(at, &info, sizeof(info)) != sizeof(info) || info.State != MEM_COMMIT ||
        info.Type != MEM_MAPPED || info.AllocationBase != view || info.RegionSize == 0) {
      return false;
    }
    const auto* region_end = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize;
    if (region_end <= at)
      return false;
    at = region_end;
  }
  return true;
}

}  // namespace pexa
