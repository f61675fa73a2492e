// A minimal owner of a kernel handle for the thread and event code, closing it once and ending
// the process when the close fails (a double close or a value that never was a handle).
// Stands in for the library's owned handle until that is available.

#ifndef BASE_THREADING_INTERNAL_SCOPED_HANDLE_H_
#define BASE_THREADING_INTERNAL_SCOPED_HANDLE_H_

#include <windows.h>

#include <stdint.h>

#include <utility>

#include "base/immediate_crash.h"

namespace base::internal {

// 0 and -1 to -12 (INVALID_HANDLE_VALUE and the pseudo handles) are no handle.
inline bool IsUsableHandle(HANDLE handle) {
  return handle != nullptr &&
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) < 0xFFFFFFF4u;
}

// Closes `handle`; a failed close ends the process.
inline void CloseHandleOrCrash(HANDLE handle) {
  if (!::CloseHandle(handle)) ImmediateCrash();
}

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) { Reset(handle); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  // Closes the held handle (keeping the thread's last error) and keeps `handle` if usable.
  void Reset(HANDLE handle) {
    if (handle == handle_) return;
    const DWORD last_error = ::GetLastError();
    if (IsUsableHandle(handle_)) CloseHandleOrCrash(handle_);
    handle_ = IsUsableHandle(handle) ? handle : nullptr;
    ::SetLastError(last_error);
  }
  void Close() {
    if (IsUsableHandle(handle_)) CloseHandleOrCrash(handle_);
    handle_ = nullptr;
  }
  HANDLE Get() const { return handle_; }
  bool IsValid() const { return IsUsableHandle(handle_); }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace base::internal

#endif  // BASE_THREADING_INTERNAL_SCOPED_HANDLE_H_
