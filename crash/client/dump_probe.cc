#include "crash/client/dump_probe.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "base/service_slot.h"
#include "crash/util/misc/minidump_layout.h"
#include "crash/util/win/scoped_handle.h"
#include "crash/util/win/time.h"

namespace snagwell {

namespace {

base::ServiceSlot<UnlistedDumpReader> g_dump_reader;

// A dump file of a known size, read through a window of its bytes: the reader reads a dump
// record by record, and each record would otherwise cost a system call. Notes a read that
// failed (as opposed to one that ended at the end of the file), so that a dump the file
// system could not give is left alone rather than judged.
class DumpFile final : public FileReaderBase {
 public:
  DumpFile(HANDLE file, uint64_t size) : file_(file), size_(size) {}

  FileOperationResult Read(void* buffer, size_t size) override {
    if (position_ >= size_ || size == 0)
      return 0;
    if (position_ < window_start_ || position_ >= window_start_ + window_.size()) {
      if (!Fill())
        return -1;
    }
    const uint64_t offset = position_ - window_start_;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, window_.size() - offset));
    memcpy(buffer, window_.data() + offset, count);
    position_ += count;
    return static_cast<FileOperationResult>(count);
  }

  FileOffset Seek(FileOffset offset, int32_t whence) override {
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(position_)
                                              : static_cast<int64_t>(size_);
    if (offset < 0 && base < -offset)
      return -1;
    position_ = static_cast<uint64_t>(base + offset);
    return static_cast<FileOffset>(position_);
  }

  bool failed() const { return failed_; }

 private:
  static constexpr size_t kWindow = 64 * 1024;

  // Reads the window at the current position.
  bool Fill() {
    window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - position_)));
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(position_);
    at.OffsetHigh = static_cast<DWORD>(position_ >> 32);
    DWORD read = 0;
    if (!::ReadFile(file_, window_.data(), static_cast<DWORD>(window_.size()), &read, &at) ||
        read != window_.size()) {
      PLOG(ERROR) << "ReadFile";
      failed_ = true;
      window_.clear();
      return false;
    }
    window_start_ = position_;
    return true;
  }

  HANDLE file_;
  uint64_t size_;
  uint64_t position_ = 0;
  uint64_t window_start_ = 0;
  std::vector<char> window_;
  bool failed_ = false;
};

// The state of the dump open as `file`, `file_size` bytes long.
DumpState DumpStateOf(HANDLE file, uint64_t file_size) {
  DumpFile dump(file, file_size);
  uint32_t signature = 0;
  if (file_size < sizeof(signature))
    return DumpState::kUnfinished;
  if (!dump.ReadExactly(&signature, sizeof(signature)))
    return DumpState::kLeaveAlone;
  // The writer puts the signature in last: without it, its writer never finished it.
  if (signature != kMinidumpSignature)
    return DumpState::kUnfinished;
  const UnlistedDumpReader* reader = g_dump_reader.Get();
  if (!reader) {
    LOG(WARNING) << "no minidump reader installed: an unlisted dump is left alone";
    return DumpState::kLeaveAlone;
  }
  const DumpReading reading = reader->Read(&dump);
  if (dump.failed())
    return DumpState::kLeaveAlone;
  return reading == DumpReading::kRead ? DumpState::kComplete : DumpState::kPartial;
}

}  // namespace

std::unique_ptr<UnlistedDumpReader> SetUnlistedDumpReader(
    std::unique_ptr<UnlistedDumpReader> reader) {
  return g_dump_reader.Install(std::move(reader));
}

DumpState ProbeUnlistedDump(const base::FilePath& path, int64_t* creation_time) {
  ScopedFileHANDLE file(::CreateFileW(path.value().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK)
    return DumpState::kLeaveAlone;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size))
    return DumpState::kLeaveAlone;
  const DumpState state = DumpStateOf(file.get(), static_cast<uint64_t>(size.QuadPart));
  if (state != DumpState::kComplete)
    return state;
  FILETIME created, written;
  *creation_time = ::GetFileTime(file.get(), &created, nullptr, &written)
                       ? std::min(FiletimeToTimespecEpoch(created).tv_sec,
                                  FiletimeToTimespecEpoch(written).tv_sec)
                       : _time64(nullptr);
  return DumpState::kComplete;
}

}  // namespace snagwell
