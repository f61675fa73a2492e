// ProcessMemoryWin: ProcessMemory over ReadProcessMemory, with the process's memory map
// (ProcessInfo) to read the readable beginning of a range.
//
//   snagwell::ProcessMemoryWin memory;
//   if (!memory.Initialize(process)) return false;
//
// The system read goes through RemoteMemoryApi (remote_memory.h). A reader bound to a
// suspended process may be given a RemotePageCache: small reads of readable pages are then
// served from whole pages read once. One thread at a time; the seam is process-wide.

#ifndef CRASH_UTIL_PROCESS_PROCESS_MEMORY_WIN_H_
#define CRASH_UTIL_PROCESS_PROCESS_MEMORY_WIN_H_

#include <windows.h>

#include "crash/util/process/process_memory.h"
#include "crash/util/win/process_info.h"
#include "crash/util/win/remote_memory.h"

namespace snagwell {

class ProcessMemoryWin final : public ProcessMemory {
 public:
  ProcessMemoryWin();
  ProcessMemoryWin(const ProcessMemoryWin&) = delete;
  ProcessMemoryWin& operator=(const ProcessMemoryWin&) = delete;
  ~ProcessMemoryWin() override;

  // Binds to `process` (borrowed) and reads its ProcessInfo; false after logging
  // "Failed to initialize ProcessInfo.".
  bool Initialize(HANDLE process);
  // Binds to the process of `process_info` (initialised; borrowed, as is `page_cache`, and
  // both must outlive the reader), without reading the process information again. With a
  // page cache, reads that touch at most RemotePageCache::kMaxRequestPages pages, all of
  // them readable in the memory map, go through it; only for a process whose memory does
  // not change while the reader is in use.
  void Initialize(const ProcessInfo* process_info, RemotePageCache* page_cache);

  // One ReadProcessMemory (or the page cache); on a partial copy, once more for the rest of
  // the first page.
  int64_t ReadUpTo(uint64_t address, size_t size, void* buffer) const override;

  // The readable beginning of [address, address + size): the bytes read, 0 when its start
  // is unreadable or nothing in it is (both logged).
  size_t ReadAvailableMemory(uint64_t address, size_t size, void* buffer) const;

  const ProcessInfo& process_info() const { return *process_info_; }

 private:
  // Whether [address, address + size) lies in readable memory of the map.
  bool IsReadable(uint64_t address, size_t size) const;

  HANDLE process_ = nullptr;
  // The reader's own process information, or the borrowed one.
  ProcessInfo own_process_info_;
  const ProcessInfo* process_info_ = &own_process_info_;
  RemotePageCache* page_cache_ = nullptr;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_PROCESS_PROCESS_MEMORY_WIN_H_
