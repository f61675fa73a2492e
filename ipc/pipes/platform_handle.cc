/*
 * Holds at most one real Windows handle. It closes the handle through the handle verifier on
 * reset, move-assignment or destruction, and release hands the handle back without closing it.
 */
#include "ipc/pipes/platform_handle.h"

#include "base/win/handle_verifier.h"

namespace dovi {

DoviPlatformHandle::DoviPlatformHandle(HANDLE handle) {
  const uint64_t value = reinterpret_cast<uint64_t>(handle);
  // 0 or a pseudo-handle leaves the holder empty. For example, INVALID_HANDLE_VALUE has low 32
  // bits 0xFFFFFFFF, which is not below 0xFFFFFFF4.
  if (IsRealHandleValue(value)) {
    kind_ = Kind::kWindows;
    value_ = value;
  }
}

DoviPlatformHandle::DoviPlatformHandle(DoviPlatformHandle&& other) noexcept
    : kind_(other.kind_), value_(other.value_) {
  other.kind_ = Kind::kNone;
  other.value_ = 0;
}

DoviPlatformHandle& DoviPlatformHandle::operator=(DoviPlatformHandle&& other) noexcept {
  // Without this check, a self-move would close the very handle it is meant to keep.
  if (this != &other) {
    reset();
    kind_ = other.kind_;
    value_ = other.value_;
    other.kind_ = Kind::kNone;
    other.value_ = 0;
  }
  return *this;
}

void DoviPlatformHandle::reset() {
  if (kind_ == Kind::kWindows)
    base::CloseHandleViaVerifier(get());
  kind_ = Kind::kNone;
  value_ = 0;
}

HANDLE DoviPlatformHandle::release() {
  HANDLE handle = kind_ == Kind::kWindows ? get() : nullptr;
  kind_ = Kind::kNone;
  value_ = 0;
  return handle;
}

}  // namespace dovi
