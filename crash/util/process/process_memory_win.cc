/*
 * Reads another process's memory through the RemoteMemoryApi seam, consulting the memory map from
 * ProcessInfo to decide when the optional RemotePageCache may serve a read and which leading part
 * of a range ReadAvailableMemory can read. ReadUpTo tries the cache, then one system read, then a
 * retry limited to the first page after a partial copy; the base class's Read and string readers
 * call it repeatedly.
 */
#include "crash/util/process/process_memory_win.h"

#include <stdio.h>

#include <algorithm>

#include "base/logging.h"

namespace snagwell {
namespace {

constexpr uint64_t kPageSize = 4096;

}  // namespace

ProcessMemoryWin::ProcessMemoryWin() = default;
ProcessMemoryWin::~ProcessMemoryWin() = default;

bool ProcessMemoryWin::Initialize(HANDLE process) {
  process_ = process;
  process_info_ = &own_process_info_;
  // Rebinding with a handle drops any page cache given by an earlier Initialize.
  page_cache_ = nullptr;
  if (!own_process_info_.Initialize(process)) {
    LOG(ERROR) << "Failed to initialize ProcessInfo.";
    return false;
  }
  return true;
}

void ProcessMemoryWin::Initialize(const ProcessInfo* process_info, RemotePageCache* page_cache) {
  process_ = process_info->process();
  process_info_ = process_info;
  page_cache_ = page_cache;
}

bool ProcessMemoryWin::IsReadable(uint64_t address, size_t size) const {
  const AlignedVector<MEMORY_BASIC_INFORMATION64>& map = process_info_->MemoryInfo();
  const uint64_t end = address + size;
  // The region holding `address`: the last one that starts at or before it.
  auto region = std::upper_bound(map.begin(), map.end(), address,
                                 [](uint64_t value, const MEMORY_BASIC_INFORMATION64& item) {
                                   return value < item.BaseAddress;
                                 });
  if (region == map.begin())
    return false;
  --region;
  uint64_t at = address;
  // Walks consecutive regions; a gap, an uncommitted region, or PAGE_NOACCESS or PAGE_GUARD
  // anywhere in the span makes it unreadable.
  for (; region != map.end(); ++region) {
    const uint64_t region_end = region->BaseAddress + region->RegionSize;
    if (region->BaseAddress > at || region_end <= at || region->State != MEM_COMMIT ||
        (region->Protect & (PAGE_NOACCESS | PAGE_GUARD))) {
      return false;
    }
    if (region_end >= end)
      return true;
    at = region_end;
  }
  return false;
}

int64_t ProcessMemoryWin::ReadUpTo(uint64_t address, size_t size, void* buffer) const {
  if (page_cache_ && RemotePageCache::Fits(address, size)) {
    // The whole pages the request touches must be readable, as the cache reads them whole.
    const uint64_t first = address & ~(RemotePageCache::kPageSize - 1);
    const uint64_t last = (address + size - 1) | (RemotePageCache::kPageSize - 1);
    // last is UINT64_MAX when the span reaches the top of the address space, where last + 1 wraps
    // to 0, so such reads skip the cache.
    if (last != UINT64_MAX && IsReadable(first, static_cast<size_t>(last + 1 - first))) {
      size_t readable_after = 0;
      // Counts readable pages after the request, up to kMaxReadAhead, for the cache to fetch in
      // the same read; the middle test stops once the next page's address would wrap.
      while (readable_after < RemotePageCache::kMaxReadAhead &&
             last + 1 + (readable_after + 1) * RemotePageCache::kPageSize > last &&
             IsReadable(last + 1 + readable_after * RemotePageCache::kPageSize,
                        RemotePageCache::kPageSize)) {
        ++readable_after;
      }
      // When the cache cannot serve the read, it falls through to the system read.
      if (page_cache_->Read(address, size, buffer, readable_after))
        return static_cast<int64_t>(size);
    }
  }
  RemoteMemoryApi* api = &GetRemoteMemoryApi();
  size_t read = 0;
  bool ok = api->ReadProcessMemory(process_, address, buffer, size, &read);
  // A read that runs into an unreadable page can fail whole; retrying up to the first page's end
  // returns the readable prefix. Page offset 0xf9c with size 8192 retries 100 bytes.
  if (!ok && ::GetLastError() == ERROR_PARTIAL_COPY) {
    const uint64_t to_page_end = kPageSize - (address % kPageSize);
    ok =
        api->ReadProcessMemory(process_, address, buffer,
                               size < to_page_end ? size : static_cast<size_t>(to_page_end), &read);
  }
  if (!ok) {
    PLOG(ERROR) << "ReadMemory at 0x" << std::hex << address << std::dec << " of " << size
                << " bytes failed";
    return -1;
  }
  return static_cast<int64_t>(read);
}

size_t ProcessMemoryWin::ReadAvailableMemory(uint64_t address, size_t size, void* buffer) const {
  if (size == 0)
    return 0;
  const std::vector<CheckedAddressRange> readable =
      process_info_->GetReadableRanges(CheckedAddressRange(true, address, size));
  char text[96];
  if (readable.empty()) {
    snprintf(text, sizeof(text), "range at 0x%llx, size 0x%zx completely inaccessible",
             static_cast<unsigned long long>(address), size);
    LOG(ERROR) << text;
    return 0;
  }
  // Only a readable range beginning at address is read; one starting further in is no prefix of
  // the request.
  if (readable[0].Base() != address) {
    snprintf(text, sizeof(text), "start of range at 0x%llx, size 0x%zx inaccessible",
             static_cast<unsigned long long>(address), size);
    LOG(ERROR) << text;
    return 0;
  }
  const int64_t count = ReadUpTo(address, static_cast<size_t>(readable[0].Size()), buffer);
  // A failed read reports 0 bytes, as an unreadable start does.
  return count < 0 ? 0 : static_cast<size_t>(count);
}

}  // namespace snagwell
