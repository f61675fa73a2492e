// Owners of Windows handles and registrations that release what they hold when reset or
// destroyed: kernel handles, file and pipe handles, directory searches, vectored exception
// handlers, windows and window classes.
//
//   snagwell::ScopedKernelHANDLE event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
//   if (!event.is_valid()) ...
//
// Setting an owner to the value it already holds ends the process: that value would be
// released while still in use. A failed close of a kernel, file or find handle or a failed
// handler removal is fatal; a failed window or class release is logged. Not thread-safe.

#ifndef CRASH_UTIL_WIN_SCOPED_HANDLE_H_
#define CRASH_UTIL_WIN_SCOPED_HANDLE_H_

#include <windows.h>
#include <stdlib.h>

#include <utility>

namespace snagwell {

template <class Traits>
class ScopedGeneric {
 public:
  using Type = typename Traits::Type;

  ScopedGeneric() : value_(Traits::None()) {}
  explicit ScopedGeneric(Type value) : value_(Traits::None()) { reset(value); }
  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ~ScopedGeneric() { reset(); }

  // Releases the held value (if any) and holds `value`.
  void reset(Type value = Traits::None()) {
    if (value != Traits::None() && value == value_)
      abort();
    Type old = value_;
    value_ = value;
    if (old != Traits::None())
      Traits::Free(old);
  }
  // Gives up the held value without releasing it.
  Type release() { return std::exchange(value_, Traits::None()); }
  Type get() const { return value_; }
  bool is_valid() const { return value_ != Traits::None(); }

 private:
  Type value_;
};

// CloseHandle through the process's handle verifier; fatal on failure.
void CloseKernelHandle(HANDLE handle);
// FindClose; fatal on failure.
void CloseFindHandle(HANDLE handle);

struct KernelHandleTraits {
  using Type = HANDLE;
  static HANDLE None() { return nullptr; }
  static void Free(HANDLE handle) { CloseKernelHandle(handle); }
};
struct FileHandleTraits {
  using Type = HANDLE;
  static HANDLE None() { return INVALID_HANDLE_VALUE; }
  static void Free(HANDLE handle);
};
struct FindHandleTraits {
  using Type = HANDLE;
  static HANDLE None() { return INVALID_HANDLE_VALUE; }
  static void Free(HANDLE handle) { CloseFindHandle(handle); }
};
struct VectoredExceptionHandlerTraits {
  using Type = void*;
  static void* None() { return nullptr; }
  static void Free(void* registration);
};
struct WindowTraits {
  using Type = HWND;
  static HWND None() { return nullptr; }
  static void Free(HWND window);
};
struct WindowClassTraits {
  using Type = ATOM;
  static ATOM None() { return 0; }
  static void Free(ATOM atom);
};

using ScopedKernelHANDLE = ScopedGeneric<KernelHandleTraits>;
using ScopedFileHANDLE = ScopedGeneric<FileHandleTraits>;
using ScopedSearchHANDLE = ScopedGeneric<FindHandleTraits>;
using ScopedVectoredExceptionRegistration = ScopedGeneric<VectoredExceptionHandlerTraits>;
using ScopedWindow = ScopedGeneric<WindowTraits>;
using ScopedWindowClass = ScopedGeneric<WindowClassTraits>;

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_SCOPED_HANDLE_H_
