#include "base/native_library.h"

#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"

namespace base {

namespace {

// For a bare file name: the program's own directory and the system directory, nothing else.
constexpr DWORD kBareNameSearchFlags =
    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
// For a path with a directory part: its own directory for its dependencies, then the
// default safe directories.
constexpr DWORD kPathSearchFlags =
    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;  // 0x1100

bool IsBareFileName(const FilePath& path) {
  return path.value().find_first_of(L"\\/:") == std::wstring::npos;
}

}  // namespace

HMODULE LoadNativeLibraryHelper(const FilePath& library_path, NativeLibraryLoadError* error) {
  ScopedBlockingCall scoped_blocking_call(
      Location("LoadNativeLibraryHelper", "../../base/native_library_win.cc", 29),
      BlockingType::kMayBlock);
  ScopedMayLoadLibraryAtBackgroundPriority may_load_library(
      Location("LoadNativeLibraryHelper", "../../base/native_library_win.cc", 35), nullptr);

  if (IsBareFileName(library_path)) {
    // The legacy search order would also look in the current directory and on PATH, where
    // anyone may have placed a library of that name: no fallback for bare names.
    HMODULE module = ::LoadLibraryExW(library_path.value().c_str(), nullptr, kBareNameSearchFlags);
    if (!module && error)
      error->code = ::GetLastError();
    return module;
  }

  HMODULE module = ::LoadLibraryExW(library_path.value().c_str(), nullptr, kPathSearchFlags);
  if (module)
    return module;
  if (error)
    error->code = ::GetLastError();

  // Fall back to the legacy search with the library's own directory as the current one,
  // so that dependencies beside it are found; the caller's current directory comes back.
  wchar_t saved_directory[MAX_PATH] = {};
  const DWORD saved_length = ::GetCurrentDirectoryW(MAX_PATH, saved_directory);
  const bool restore_directory = saved_length > 0 && saved_length < MAX_PATH &&
                                 ::SetCurrentDirectoryW(library_path.DirName().value().c_str());
  module = ::LoadLibraryW(library_path.value().c_str());
  if (!module && error)
    error->code = ::GetLastError();
  if (restore_directory)
    ::SetCurrentDirectoryW(saved_directory);
  return module;
}

void UnloadNativeLibrary(HMODULE library) {
  ::FreeLibrary(library);
}

void* GetFunctionPointerFromNativeLibrary(HMODULE library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(library, name));
}

ScopedNativeLibrary::ScopedNativeLibrary(const FilePath& library_path)
    : module_(LoadNativeLibraryHelper(library_path, &error_)) {}

ScopedNativeLibrary::~ScopedNativeLibrary() {
  if (module_)
    UnloadNativeLibrary(module_);
}

void* ScopedNativeLibrary::GetFunctionPointer(const char* name) const {
  if (!module_)
    return nullptr;
  return GetFunctionPointerFromNativeLibrary(module_, name);
}

}  // namespace base
