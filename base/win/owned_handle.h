// File: base/win/owned_handle.h
//
// OwnedHandle owns a Windows handle and closes it through the process's handle verifier
// (base/win/handle_verifier.h), so that a double close crashes at the faulty close. It holds
// 0 or a valid handle: 0 and -1 to -12 (INVALID_HANDLE_VALUE and the pseudo-handles) are
// never stored.
//
//   base::OwnedHandle file(::CreateFileW(...));
//   if (!file.IsValid()) return ::GetLastError();
//   ::ReadFile(file.Get(), ...);
//   // closed at scope end
//
// Thread-safety: a plain value, not synchronised; move-only.

#ifndef BASE_WIN_OWNED_HANDLE_H_
#define BASE_WIN_OWNED_HANDLE_H_

#include <windows.h>

#include <utility>

#include "base/win/handle_verifier.h"

namespace base {

class OwnedHandle {
 public:
  // Empty.
  OwnedHandle() = default;
  // Takes ownership of |handle| if it is valid; an invalid value leaves the holder empty.
  explicit OwnedHandle(HANDLE handle) { Reset(handle); }
  // Takes |other|'s handle; |other| becomes empty. The thread's last error is preserved.
  OwnedHandle(OwnedHandle&& other) noexcept;
  // The moving form of Reset.
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    Set(std::move(other));
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Close(); }

  // Replaces the held handle with |handle|: nothing when they are equal; otherwise closes
  // the held one and keeps |handle| only if valid. The thread's last error is preserved.
  void Reset(HANDLE handle);
  // Takes |other|'s handle (|other| becomes empty) and proceeds as Reset.
  void Set(OwnedHandle&& other);
  // Closes the held handle (if any); the holder is empty afterwards. The thread's last
  // error is not preserved.
  void Close();

  HANDLE Get() const { return handle_; }
  bool IsValid() const { return IsValidHandleValue(handle_); }
  // Returns the handle and leaves the holder empty without closing it.
  [[nodiscard]] HANDLE Take() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace base

#endif  // BASE_WIN_OWNED_HANDLE_H_
