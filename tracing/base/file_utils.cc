/*
 * Implements the descriptor and handle helpers over the C runtime's low-level I/O and Win32 calls.
 * The close functions return 0 on success so that ScopedResource can treat a failed close as
 * fatal. MapFileForReading hands the file handle, mapping handle and view to one ScopedMapping.
 */
#include "tracing/base/file_utils.h"

#include <windows.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

namespace lumetra {

int CloseFile(int fd) {
  return _close(fd);
}

// Turns the BOOL result into the 0-or-minus-1 convention that ScopedResource::reset checks.
int CloseWinHandle(void* handle) {
  return CloseHandle(handle) ? 0 : -1;
}

ScopedFile FileOpen(const std::string& path, int flags, int mode) {
  LUMETRA_CHECK((flags & O_CREAT) == 0 || mode != kFileModeInvalid);
  int fd = -1;
  // Without a mode the permission is 0, and the check above allows that only when O_CREAT is
  // absent.
  const int permission = mode == kFileModeInvalid ? 0 : mode;
  // O_BINARY avoids newline translation, and _SH_DENYNO lets other openers read and write.
  if (_sopen_s(&fd, path.c_str(), flags | O_BINARY, _SH_DENYNO, permission) != 0)
    return ScopedFile();
  return ScopedFile(fd);
}

int64_t FileWriteAll(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t written = 0;
  while (written < length) {
    const size_t remaining = length - written;
    // _write takes an unsigned int count, so lengths above 0xFFFFFFFF bytes are written in pieces.
    const unsigned int count =
        remaining > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(remaining);
    const int result = _write(fd, bytes + written, count);
    // A write of 0 bytes ends the loop, and the short count is returned.
    if (result == 0)
      break;
    if (result < 0)
      return result;
    written += static_cast<size_t>(result);
  }
  return static_cast<int64_t>(written);
}

Status CopyFileContents(int fd_in, int fd_out) {
  const int64_t original_offset = _lseeki64(fd_in, 0, SEEK_CUR);
  if (original_offset < 0) {
    return ErrorStatusPrintf("Can't get offset in 'fd_in', lseek error: %s (errno: %d)",
                             strerror(errno), errno);
  }
  if (_lseeki64(fd_in, 0, SEEK_SET) < 0) {
    return ErrorStatusPrintf("Can't change the offset in 'fd_in', lseek error: %s (errno: %d)",
                             strerror(errno), errno);
  }
  Status status;
  std::unique_ptr<char[]> buffer(new char[32768]);
  for (;;) {
    // Copies in 32 KiB chunks, and the inner loop retries partial writes until the chunk is done
    // or a write fails.
    const int read = _read(fd_in, buffer.get(), 32768);
    if (read == 0)
      break;
    if (read < 0) {
      status = ErrorStatusPrintf("Read failed: %s (errno: %d)", strerror(errno), errno);
      break;
    }
    int written = 0;
    while (written < read) {
      const int result =
          _write(fd_out, buffer.get() + written, static_cast<unsigned int>(read - written));
      if (result <= 0)
        break;
      written += result;
    }
    if (written < read) {
      status = ErrorStatusPrintf("Write failed: %s (errno: %d)", strerror(errno), errno);
      break;
    }
  }
  // The offset is restored even after a read or write failure, and failing to restore it is fatal.
  LUMETRA_CHECK(_lseeki64(fd_in, original_offset, SEEK_SET) >= 0);
  return status;
}

bool FileCommit(int fd) {
  return _commit(fd) == 0;
}

ScopedMapping ScopedMapping::MapFileForReading(const std::wstring& path) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  // On failure CreateFileW returns INVALID_HANDLE_VALUE, which IsValidWinHandle treats as no
  // handle.
  if (!file)
    return ScopedMapping();
  LARGE_INTEGER size;
  // An empty file gives an empty mapping.
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0)
    return ScopedMapping();
  ScopedHandle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping)
    return ScopedMapping();
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (!view)
    return ScopedMapping();
  return ScopedMapping(std::move(file), std::move(mapping), view,
                       static_cast<size_t>(size.QuadPart));
}

bool ScopedMapping::reset() {
  bool result = true;
  // The view is unmapped before both handles are closed, and a failed unmap is reported, not
  // fatal.
  if (view_)
    result = UnmapViewOfFile(view_) != 0;
  mapping_.reset();
  size_ = 0;
  view_ = nullptr;
  file_.reset();
  return result;
}

}  // namespace lumetra
