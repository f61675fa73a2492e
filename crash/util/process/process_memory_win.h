// ProcessMemoryWin: ProcessMemory over ReadProcessMemory, with the process's memory map
// (ProcessInfo) to read the readable beginning of a range.
//
//   snagwell::ProcessMemoryWin memory;
//   if (!memory.Initialize(process)) return false;
//
// The system read goes through RemoteMemoryApi (below). One thread at a time; the seam is
// process-wide.

#ifndef CRASH_UTIL_PROCESS_PROCESS_MEMORY_WIN_H_
#define CRASH_UTIL_PROCESS_PROCESS_MEMORY_WIN_H_

#include <windows.h>

#include "crash/util/process/process_memory.h"
#include "crash/util/win/process_info.h"

namespace snagwell {

// The system's read of another process's memory. Seam: Wine's ReadProcessMemory copies
// across reserved and no-access pages instead of failing with ERROR_PARTIAL_COPY, so tests
// install a reader that plays Windows' partial-copy failures. The default calls
// ReadProcessMemory.
class RemoteMemoryApi {
 public:
  virtual ~RemoteMemoryApi() = default;
  // ReadProcessMemory's contract: true when all `size` bytes were read; false with the
  // thread's last error set otherwise; `bytes_read` gets what was copied.
  virtual bool ReadProcessMemory(HANDLE process, uint64_t address, void* buffer, size_t size,
                                 size_t* bytes_read);
};

// The process-wide instance (the system's unless a test replaced it).
RemoteMemoryApi& GetRemoteMemoryApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership.
class ScopedRemoteMemoryApiForTesting {
 public:
  explicit ScopedRemoteMemoryApiForTesting(RemoteMemoryApi* api);
  ScopedRemoteMemoryApiForTesting(const ScopedRemoteMemoryApiForTesting&) = delete;
  ScopedRemoteMemoryApiForTesting& operator=(const ScopedRemoteMemoryApiForTesting&) = delete;
  ~ScopedRemoteMemoryApiForTesting();

 private:
  RemoteMemoryApi* previous_;
};

class ProcessMemoryWin final : public ProcessMemory {
 public:
  ProcessMemoryWin();
  ProcessMemoryWin(const ProcessMemoryWin&) = delete;
  ProcessMemoryWin& operator=(const ProcessMemoryWin&) = delete;
  ~ProcessMemoryWin() override;

  // Binds to `process` (borrowed) and reads its ProcessInfo; false after logging
  // "Failed to initialize ProcessInfo.".
  bool Initialize(HANDLE process);

  // One ReadProcessMemory; on a partial copy, once more for the rest of the first page.
  int64_t ReadUpTo(uint64_t address, size_t size, void* buffer) const override;

  // The readable beginning of [address, address + size): the bytes read, 0 when its start
  // is unreadable or nothing in it is (both logged).
  size_t ReadAvailableMemory(uint64_t address, size_t size, void* buffer) const;

  const ProcessInfo& process_info() const { return process_info_; }

 private:
  HANDLE process_ = nullptr;
  ProcessInfo process_info_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_PROCESS_PROCESS_MEMORY_WIN_H_
