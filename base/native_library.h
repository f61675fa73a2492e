// Loading a library (DLL) and looking up its functions.
//
//   base::ScopedNativeLibrary library(base::FilePath(L"MDMRegistration.dll"));
//   auto* fn =
//   reinterpret_cast<Fn>(library.GetFunctionPointer("IsDeviceRegisteredWithManagement"));
//
// A library named by a bare file name is looked for only in the system directory and the
// directory of the program itself, never in the current directory or on PATH: an elevated
// setup must not pick up a library planted there. A library named with a directory part is
// loaded from that directory.
//
// Loading and unloading may block; the objects here belong to one thread at a time.

#ifndef BASE_NATIVE_LIBRARY_H_
#define BASE_NATIVE_LIBRARY_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/files/file_path.h"

namespace base {

// The Windows error of a failed load; 0 when none.
struct NativeLibraryLoadError {
  uint32_t code = 0;
};

// Loads `library_path`; null on failure, with the error in `error` when it is given.
HMODULE LoadNativeLibraryHelper(const FilePath& library_path, NativeLibraryLoadError* error);

// FreeLibrary.
void UnloadNativeLibrary(HMODULE library);

// GetProcAddress of `name` in `library`.
void* GetFunctionPointerFromNativeLibrary(HMODULE library, const char* name);

// Owns a loaded library and unloads it when destroyed.
class ScopedNativeLibrary {
 public:
  explicit ScopedNativeLibrary(const FilePath& library_path);
  virtual ~ScopedNativeLibrary();
  ScopedNativeLibrary(const ScopedNativeLibrary&) = delete;
  ScopedNativeLibrary& operator=(const ScopedNativeLibrary&) = delete;

  bool is_valid() const { return module_ != nullptr; }
  HMODULE get() const { return module_; }
  const NativeLibraryLoadError& error() const { return error_; }

  // The exported function `name`, or null when it is absent or nothing is loaded.
  void* GetFunctionPointer(const char* name) const;

 private:
  HMODULE module_ = nullptr;
  NativeLibraryLoadError error_;
};

}  // namespace base

#endif  // BASE_NATIVE_LIBRARY_H_
