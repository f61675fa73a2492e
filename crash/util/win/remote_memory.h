// File: crash/util/win/remote_memory.h
//
// The crash handler's one way into another process's memory: RemoteMemoryApi, the system's
// ReadProcessMemory behind a seam, and RemotePageCache, which keeps whole pages of a process
// whose memory does not change (a suspended crashed client) so that many small reads of the
// same few pages (loader entries and their names, image headers, annotation nodes) cost one
// system read per page. Under Wine every system read of another process is a ptrace attach
// and detach in the server, so the count of reads is what a capture pays.
//
//   snagwell::RemotePageCache cache(process);
//   uint8_t entry[132];
//   if (!cache.Read(address, sizeof(entry), entry))
//     ...read directly, which reports the failure...
//
// Users: ProcessInfo (its loader-list walk) and ProcessMemoryWin. One thread at a time; the
// seam is process-wide.

#ifndef CRASH_UTIL_WIN_REMOTE_MEMORY_H_
#define CRASH_UTIL_WIN_REMOTE_MEMORY_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

namespace snagwell {

// The system's read of another process's memory. Seam: Wine's ReadProcessMemory copies
// across reserved and no-access pages instead of failing with ERROR_PARTIAL_COPY, so tests
// install a reader that plays Windows' partial-copy failures (and counts reads). The
// default calls ReadProcessMemory.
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

// Whole 4096-byte pages of one process, each read once and kept. At most kMaxPages pages
// are kept; the least recently used one makes room for a new one. The pages are copies: the
// cache is only for memory that does not change while it is in use.
class RemotePageCache {
 public:
  static constexpr uint64_t kPageSize = 4096;
  static constexpr size_t kMaxPages = 512;
  // The most pages one request may touch; a larger request is not served.
  static constexpr size_t kMaxRequestPages = 2;

  // `process` is borrowed and needs read access.
  explicit RemotePageCache(HANDLE process);
  RemotePageCache(const RemotePageCache&) = delete;
  RemotePageCache& operator=(const RemotePageCache&) = delete;
  ~RemotePageCache();

  // The most pages after a request fetched with it when the caller knows them readable (a
  // structure's next page, such as a thread environment block's second, is often read next).
  static constexpr size_t kMaxReadAhead = 1;

  // Copies [address, address + size) into `buffer` from the pages it touches, reading those
  // not yet kept (neighbouring missing pages in one read, with up to `readable_after` of the
  // pages that follow the request when its last page is read, at most kMaxReadAhead). False,
  // logging nothing and keeping nothing of a read that did not complete, when the request is
  // empty, wraps, touches more than kMaxRequestPages pages or one of its pages cannot be
  // read: the caller then reads directly and reports the failure itself.
  bool Read(uint64_t address, size_t size, void* buffer, size_t readable_after = 0);

  // Whether [address, address + size) is a request Read would try to serve (non-empty, not
  // wrapping, at most kMaxRequestPages pages).
  static bool Fits(uint64_t address, size_t size);

 private:
  struct Page {
    uint64_t address = 0;
    uint64_t last_use = 0;
    std::unique_ptr<uint8_t[]> bytes;
  };

  Page* Find(uint64_t page_address);
  // Keeps `bytes` (kPageSize of them) as the page at `page_address`, evicting if full.
  void Keep(uint64_t page_address, const uint8_t* bytes);

  HANDLE process_;
  std::vector<Page> pages_;
  uint64_t clock_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_REMOTE_MEMORY_H_
