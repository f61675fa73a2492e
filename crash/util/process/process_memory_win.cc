#include "crash/util/process/process_memory_win.h"

#include <stdio.h>

#include "base/logging.h"

namespace snagwell {
namespace {

constexpr uint64_t kPageSize = 4096;

RemoteMemoryApi* g_test_remote_memory_api = nullptr;

}  // namespace

bool RemoteMemoryApi::ReadProcessMemory(HANDLE process, uint64_t address, void* buffer, size_t size,
                                        size_t* bytes_read) {
  SIZE_T read = 0;
  const BOOL ok =
      ::ReadProcessMemory(process, reinterpret_cast<const void*>(address), buffer, size, &read);
  *bytes_read = read;
  return ok != FALSE;
}

RemoteMemoryApi& GetRemoteMemoryApi() {
  static RemoteMemoryApi system_api;
  return g_test_remote_memory_api ? *g_test_remote_memory_api : system_api;
}

ScopedRemoteMemoryApiForTesting::ScopedRemoteMemoryApiForTesting(RemoteMemoryApi* api)
    : previous_(g_test_remote_memory_api) {
  g_test_remote_memory_api = api;
}

ScopedRemoteMemoryApiForTesting::~ScopedRemoteMemoryApiForTesting() {
  g_test_remote_memory_api = previous_;
}

ProcessMemoryWin::ProcessMemoryWin() = default;
ProcessMemoryWin::~ProcessMemoryWin() = default;

bool ProcessMemoryWin::Initialize(HANDLE process) {
  process_ = process;
  if (!process_info_.Initialize(process)) {
    LOG(ERROR) << "Failed to initialize ProcessInfo.";
    return false;
  }
  return true;
}

int64_t ProcessMemoryWin::ReadUpTo(uint64_t address, size_t size, void* buffer) const {
  RemoteMemoryApi* api = &GetRemoteMemoryApi();
  size_t read = 0;
  bool ok = api->ReadProcessMemory(process_, address, buffer, size, &read);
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
      process_info_.GetReadableRanges(CheckedAddressRange(true, address, size));
  char text[96];
  if (readable.empty()) {
    snprintf(text, sizeof(text), "range at 0x%llx, size 0x%zx completely inaccessible",
             static_cast<unsigned long long>(address), size);
    LOG(ERROR) << text;
    return 0;
  }
  if (readable[0].Base() != address) {
    snprintf(text, sizeof(text), "start of range at 0x%llx, size 0x%zx inaccessible",
             static_cast<unsigned long long>(address), size);
    LOG(ERROR) << text;
    return 0;
  }
  const int64_t count = ReadUpTo(address, static_cast<size_t>(readable[0].Size()), buffer);
  return count < 0 ? 0 : static_cast<size_t>(count);
}

}  // namespace snagwell
