// File: ipc/pipes/platform_handle.h
// DoviPlatformHandle: one owned Windows handle of the message-pipe layer, closed through the
// process's handle verifier. 0 and values whose low 32 bits are 0xFFFFFFF4 or above (the
// pseudo-handles and INVALID_HANDLE_VALUE) count as no handle and are never held.
//
//   DoviPlatformHandle section(::CreateFileMappingW(...));
//   if (!section.is_valid()) return false;
//
// Thread-safety: a plain move-only value, not synchronised.
#ifndef IPC_PIPES_PLATFORM_HANDLE_H_
#define IPC_PIPES_PLATFORM_HANDLE_H_

#include <windows.h>

#include <cstdint>

namespace dovi {

// Whether `value` names a real handle (not 0, not a pseudo-handle).
constexpr bool IsRealHandleValue(uint64_t value) {
  const uint32_t low = static_cast<uint32_t>(value);
  return low != 0 && low < 0xFFFFFFF4u;
}

class DoviPlatformHandle {
 public:
  enum class Kind : uint32_t { kNone = 0, kWindows = 1 };

  DoviPlatformHandle() = default;
  // Adopts `handle`; an invalid value leaves the holder empty.
  explicit DoviPlatformHandle(HANDLE handle);
  DoviPlatformHandle(DoviPlatformHandle&& other) noexcept;
  // Closes a held handle, then takes `other`'s; `other` becomes empty.
  DoviPlatformHandle& operator=(DoviPlatformHandle&& other) noexcept;
  DoviPlatformHandle(const DoviPlatformHandle&) = delete;
  DoviPlatformHandle& operator=(const DoviPlatformHandle&) = delete;
  ~DoviPlatformHandle() { reset(); }

  Kind kind() const { return kind_; }
  bool is_valid() const { return kind_ == Kind::kWindows; }
  HANDLE get() const { return reinterpret_cast<HANDLE>(value_); }
  uint64_t value() const { return value_; }

  // Closes a held handle; the holder is empty afterwards.
  void reset();
  // Gives the handle up without closing it; the holder is empty afterwards.
  [[nodiscard]] HANDLE release();

 private:
  Kind kind_ = Kind::kNone;
  uint64_t value_ = 0;
};

}  // namespace dovi

#endif  // IPC_PIPES_PLATFORM_HANDLE_H_
