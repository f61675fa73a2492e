/*
 * Answers the executable and module paths and the Windows shell folders through Win32 and shell
 * calls, and derives a few keys from others through PathService. The helpers wrap the CSIDL,
 * known-folder and module-name calls; each returns false on failure and writes *result only on
 * success. Keys that are not handled here return false, so that the service can ask the next
 * provider.
 */
#include "base/base_paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/win/windows_version.h"

// The module this code is linked into.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base {

namespace {

// {A3918781-E5F2-4890-B3D9-A7E54332328C}: the application shortcuts folder.
constexpr GUID kFolderIdApplicationShortcuts = {
    0xA3918781, 0xE5F2, 0x4890, {0xB3, 0xD9, 0xA7, 0xE5, 0x43, 0x32, 0x32, 0x8C}};
// {A52BBA46-E9E1-435F-B3D9-28DAA648C0F6}: the OneDrive folder.
constexpr GUID kFolderIdOneDrive = {
    0xA52BBA46, 0xE9E1, 0x435F, {0xB3, 0xD9, 0x28, 0xDA, 0xA6, 0x48, 0xC0, 0xF6}};

bool GetCsidlPath(int csidl, FilePath* result) {
  wchar_t buffer[MAX_PATH] = {};
  // SHGFP_TYPE_CURRENT asks for the folder's current location rather than its default one.
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer)))
    return false;
  *result = FilePath(buffer);
  return true;
}

// The string the shell returns is freed whether or not the call succeeded, and *result is set only
// on success.
bool GetKnownFolderPath(const GUID& folder_id, FilePath* result) {
  wchar_t* text = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(folder_id, 0, nullptr, &text);
  if (SUCCEEDED(hr))
    *result = FilePath(text);
  ::CoTaskMemFree(text);
  return SUCCEEDED(hr);
}

bool GetModulePath(HMODULE module, FilePath* result) {
  wchar_t buffer[MAX_PATH] = {};
  // A zero return from GetModuleFileNameW means failure.
  if (::GetModuleFileNameW(module, buffer, MAX_PATH) == 0)
    return false;
  *result = FilePath(buffer);
  return true;
}

bool GetQuickLaunchPath(FilePath* result) {
  FilePath app_data;
  if (!PathService::Get(ROAMING_APP_DATA_DIR, &app_data))
    return false;
  *result = app_data.Append(L"Microsoft").Append(L"Internet Explorer").Append(L"Quick Launch");
  return true;
}

}  // namespace

bool PathProviderWin(int key, FilePath* result) {
  FilePath path;
  switch (key) {
    case EXE_FILE:
      // A null module handle names the executable of the current process.
      return GetModulePath(nullptr, result);
    case MODULE_FILE:
      // The address of __ImageBase is the load address of the module this code is in, which serves
      // as its handle.
      return GetModulePath(reinterpret_cast<HMODULE>(&__ImageBase), result);
    case USER_DESKTOP_DIR:
      return GetCsidlPath(CSIDL_DESKTOPDIRECTORY, result);
    case SOURCE_ROOT_DIR: {
      // Two levels above the executable's directory; "." when that is unknown.
      PathService::Get(EXE_DIR, &path);
      *result = path.DirName().DirName();
      return true;
    }
    case WINDOWS_DIR:
    case SYSTEM_DIR: {
      // A failure leaves the buffer empty, which the service treats as failure.
      wchar_t buffer[MAX_PATH] = {};
      if (key == WINDOWS_DIR)
        ::GetWindowsDirectoryW(buffer, MAX_PATH);
      else
        ::GetSystemDirectoryW(buffer, MAX_PATH);
      *result = FilePath(buffer);
      return true;
    }
    case PROGRAM_FILES_DIR:
    case PROGRAM_FILES_NATIVE_DIR:
      return GetCsidlPath(CSIDL_PROGRAM_FILES, result);
    case PROGRAM_FILES_X86_DIR:
      // On an x86 processor there is no separate 32-bit folder, so the plain program files folder
      // answers this key.
      return GetCsidlPath(GetProcessorArchitecture() == ProcessorArchitecture::kX86
                              ? CSIDL_PROGRAM_FILES
                              : CSIDL_PROGRAM_FILESX86,
                          result);
    case INTERNET_CACHE_DIR:
      return GetCsidlPath(CSIDL_INTERNET_CACHE, result);
    case COMMON_PROGRAMS_DIR:
      return GetCsidlPath(CSIDL_COMMON_PROGRAMS, result);
    case USER_PROGRAMS_DIR:
      return GetCsidlPath(CSIDL_PROGRAMS, result);
    case COMMON_STARTUP_DIR:
      return GetCsidlPath(CSIDL_COMMON_STARTUP, result);
    case USER_STARTUP_DIR:
      return GetCsidlPath(CSIDL_STARTUP, result);
    case ROAMING_APP_DATA_DIR:
      return GetCsidlPath(CSIDL_APPDATA, result);
    case LOCAL_APP_DATA_DIR:
      return GetCsidlPath(CSIDL_LOCAL_APPDATA, result);
    case COMMON_APP_DATA_DIR:
      return GetCsidlPath(CSIDL_COMMON_APPDATA, result);
    case APP_SHORTCUTS_DIR:
      return GetKnownFolderPath(kFolderIdApplicationShortcuts, result);
    case COMMON_DESKTOP_DIR:
      return GetCsidlPath(CSIDL_COMMON_DESKTOPDIRECTORY, result);
    case QUICK_LAUNCH_DIR:
      return GetQuickLaunchPath(result);
    // Taskbar pins and implicit shortcuts sit under Quick Launch\User Pinned, so if Quick Launch
    // cannot be found, these keys fail too.
    case TASKBAR_PINS_DIR:
      if (!GetQuickLaunchPath(&path))
        return false;
      *result = path.Append(L"User Pinned").Append(L"TaskBar");
      return true;
    case IMPLICIT_APP_SHORTCUTS_DIR:
      if (!GetQuickLaunchPath(&path))
        return false;
      *result = path.Append(L"User Pinned").Append(L"ImplicitAppShortcuts");
      return true;
    case FONTS_DIR:
      return GetCsidlPath(CSIDL_FONTS, result);
    case SYSTEM_TEMP_DIR:
      // Prefers Windows\SystemTemp when it is writable; otherwise it falls back to the program
      // files folder if that is writable, and fails if neither is.
      if (PathService::Get(WINDOWS_DIR, &path)) {
        path = path.Append(L"SystemTemp");
        if (PathIsWritable(path)) {
          *result = path;
          return true;
        }
      }
      if (PathService::Get(PROGRAM_FILES_DIR, &path) && PathIsWritable(path)) {
        *result = path;
        return true;
      }
      return false;
    case ONE_DRIVE_DIR:
      // OneDrive has no CSIDL value, so it is looked up by its known-folder id.
      return GetKnownFolderPath(kFolderIdOneDrive, result);
    default:
      return false;
  }
}

}  // namespace base
