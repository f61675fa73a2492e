// File: tracing/base/file_utils.h
//
// Owning wrappers of C runtime file descriptors and Windows handles, the few file operations
// the tracing library needs (open, write all, copy contents, commit) and a mapped view of a
// file. File operations report failures to their caller; failing to close a valid
// descriptor or handle is fatal.
//
//   ScopedFile file = FileOpen(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
//   if (FileWriteAll(*file, data, size) != static_cast<int64_t>(size)) { ... }
//
// Thread-safety: none; each object belongs to one thread at a time.

#ifndef TRACING_BASE_FILE_UTILS_H_
#define TRACING_BASE_FILE_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tracing/base/status.h"

namespace lumetra {

// Owns one handle-like value and closes it when replaced or destroyed.
template <typename T, int (*CloseFunction)(T), bool (*IsValidValue)(T), T kInvalid>
class ScopedResource {
 public:
  ScopedResource() = default;
  explicit ScopedResource(T value) : value_(value) {}
  ScopedResource(ScopedResource&& other) noexcept : value_(other.release()) {}
  ScopedResource& operator=(ScopedResource&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ScopedResource(const ScopedResource&) = delete;
  ScopedResource& operator=(const ScopedResource&) = delete;
  ~ScopedResource() { reset(kInvalid); }

  static bool IsValid(T value) { return IsValidValue(value); }
  explicit operator bool() const { return IsValid(value_); }
  T get() const { return value_; }
  T operator*() const { return value_; }

  // Closes the held value (a failed close is fatal), then holds |value|.
  void reset(T value = kInvalid) {
    if (IsValid(value_)) {
      const int res = CloseFunction(value_);
      LUMETRA_CHECK(res == 0);
    }
    value_ = value;
  }
  T release() {
    T value = value_;
    value_ = kInvalid;
    return value;
  }

 private:
  T value_ = kInvalid;
};

int CloseFile(int fd);
int CloseWinHandle(void* handle);
inline bool IsValidFile(int fd) {
  return fd != -1;
}
// Both 0 and INVALID_HANDLE_VALUE (-1) mean no handle.
inline bool IsValidWinHandle(void* handle) {
  return handle != nullptr && handle != reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}

using ScopedFile = ScopedResource<int, CloseFile, IsValidFile, -1>;
using ScopedHandle = ScopedResource<void*, CloseWinHandle, IsValidWinHandle, nullptr>;

inline constexpr int kFileModeInvalid = -1;

// Opens |path| (binary, shared with every other opener); creating needs a mode (fatal
// otherwise). An invalid ScopedFile on failure.
ScopedFile FileOpen(const std::string& path, int flags, int mode = kFileModeInvalid);

// Writes all |length| bytes; returns the bytes written (fewer when a write returned 0) or -1.
int64_t FileWriteAll(int fd, const void* data, size_t length);

// Copies everything of |fd_in| (from its beginning) to |fd_out|, then puts |fd_in|'s offset
// back where it was.
Status CopyFileContents(int fd_in, int fd_out);

// Flushes |fd| to disk.
bool FileCommit(int fd);

// A view of a file mapped into memory, with the file and mapping handles behind it.
class ScopedMapping {
 public:
  ScopedMapping() = default;
  ScopedMapping(ScopedHandle file, ScopedHandle mapping, void* view, size_t size)
      : size_(size), view_(view), file_(std::move(file)), mapping_(std::move(mapping)) {}
  ~ScopedMapping() { reset(); }
  ScopedMapping(const ScopedMapping&) = delete;
  ScopedMapping& operator=(const ScopedMapping&) = delete;

  // Maps the whole of the file at |path| for reading; an empty mapping on failure.
  static ScopedMapping MapFileForReading(const std::wstring& path);

  // Unmaps the view and closes both handles; false when the view could not be unmapped.
  bool reset();

  void* data() const { return view_; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
  void* view_ = nullptr;
  ScopedHandle file_;
  ScopedHandle mapping_;
};

}  // namespace lumetra

#endif  // TRACING_BASE_FILE_UTILS_H_
