/*
 * Implements OwnedHandle's transfers and closing. Every stored value passes IsValidHandleValue, so
 * invalid ones leave the holder empty, and closes go through CloseHandleViaVerifier. Reset and the
 * move constructor restore the thread's last error after their work.
 */
#include "base/win/owned_handle.h"

#include <utility>

namespace base {

OwnedHandle::OwnedHandle(OwnedHandle&& other) noexcept {
  const DWORD last_error = ::GetLastError();
  HANDLE h = other.Take();
  if (IsValidHandleValue(h))
    handle_ = h;
  ::SetLastError(last_error);
}

void OwnedHandle::Reset(HANDLE handle) {
  // Without this early return, Reset would close the handle and then keep the closed value.
  if (handle == handle_)
    return;
  const DWORD last_error = ::GetLastError();
  Close();
  if (IsValidHandleValue(handle))
    handle_ = handle;
  ::SetLastError(last_error);
}

void OwnedHandle::Set(OwnedHandle&& other) {
  if (&other == this)
    return;
  Reset(other.Take());
}

void OwnedHandle::Close() {
  if (!IsValidHandleValue(handle_))
    return;
  CloseHandleViaVerifier(handle_);
  handle_ = nullptr;
}

}  // namespace base
