// RecordingRemoteMemory: a RemoteMemoryApi that notes every system read of another process
// (address and size) before passing it on, and can fail the reads that a predicate picks, as
// Windows fails reads of unreadable pages. Under Wine each such read is a ptrace attach and
// detach in the server, so tests of the crash capture's read pattern count them here.
//
//   testing_support::RecordingRemoteMemory recording;
//   snagwell::ScopedRemoteMemoryApiForTesting seam(&recording);
//   ...capture...
//   for (const auto& [page, times] : recording.PagesTouchedBySmallReads(8192))
//     EXPECT_EQ(1, times);
//
// Test-only; one thread at a time.

#ifndef CRASH_TEST_RECORDING_REMOTE_MEMORY_H_
#define CRASH_TEST_RECORDING_REMOTE_MEMORY_H_

#include <windows.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

#include "crash/util/win/remote_memory.h"

namespace testing_support {

class RecordingRemoteMemory : public snagwell::RemoteMemoryApi {
 public:
  struct Read {
    uint64_t address;
    size_t size;
  };
  static constexpr uint64_t kPage = 4096;

  bool ReadProcessMemory(HANDLE process, uint64_t address, void* buffer, size_t size,
                         size_t* bytes_read) override {
    reads.push_back({address, size});
    if (fail && fail(address, size)) {
      *bytes_read = 0;
      ::SetLastError(ERROR_PARTIAL_COPY);
      return false;
    }
    return RemoteMemoryApi::ReadProcessMemory(process, address, buffer, size, bytes_read);
  }

  // How many recorded reads smaller than `limit` bytes touched each page.
  std::map<uint64_t, int> PagesTouchedBySmallReads(size_t limit) const {
    std::map<uint64_t, int> pages;
    for (const Read& read : reads) {
      if (read.size == 0 || read.size >= limit)
        continue;
      for (uint64_t page = read.address & ~(kPage - 1); page < read.address + read.size;
           page += kPage) {
        ++pages[page];
      }
    }
    return pages;
  }

  // Fails every read that touches [address, address + size), as for memory of the process
  // that is not readable.
  void FailReadsTouching(uint64_t address, uint64_t size) {
    fail = [address, size](uint64_t read_address, size_t read_size) {
      return read_address < address + size && address < read_address + read_size;
    };
  }

  std::vector<Read> reads;
  // When set, reads for which it answers true fail with ERROR_PARTIAL_COPY.
  std::function<bool(uint64_t address, size_t size)> fail;
};

}  // namespace testing_support

#endif  // CRASH_TEST_RECORDING_REMOTE_MEMORY_H_
