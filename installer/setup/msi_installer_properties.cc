/*
 * Rewrites the DisplayVersion and EstimatedSize values of an MSI product once the Windows
 * Installer transaction has finished. OverwriteInstallerPropertiesAfterMsi forwards to
 * internal::OverwriteInstallerPropertiesAfterMutex. That function signals the parent's startup
 * event, waits on the named mutex, then calls OverwriteInstallerProperties.
 * OverwriteInstallerProperties builds three key locations and runs
 * OverwriteDisplayVersionAndEstimatedSize on each one. TakeStartupEventHandle turns a command-line
 * number into a duplicated event handle, checked by IsEventHandle through NtQueryObject, and
 * SignalAndCloseEvent consumes that handle. Nothing is kept between calls except the NtQueryObject
 * address, which a function-local static caches.
 */
#include "installer/setup/msi_installer_properties.h"

#include <stdint.h>

#include <string_view>
#include <utility>

#include "base/check.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "installer/util/install_util.h"

namespace installer {

namespace {

constexpr wchar_t kDisplayVersion[] = L"DisplayVersion";
constexpr wchar_t kEstimatedSize[] = L"EstimatedSize";

// The leading part of the object-type record that NtQueryObject returns for
// ObjectTypeInformation (class 2): the type's name as a counted UTF-16 string.
struct ObjectTypeName {
  // Length excludes any terminating null, so the compare below uses exactly length / 2 characters
  // of the name.
  uint16_t length;          // in bytes
  uint16_t maximum_length;  // in bytes
  const wchar_t* buffer;
};
using NtQueryObjectFunction = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
constexpr int kObjectTypeInformation = 2;

// Whether `handle` is an open handle of this process to an event object.
bool IsEventHandle(HANDLE handle) {
  DWORD flags = 0;
  // GetHandleInformation fails for a number that is not an open handle of this process, so such
  // values are rejected before NtQueryObject ever sees them.
  if (!::GetHandleInformation(handle, &flags))
    return false;
  // Resolved once and cached for the life of the process; if the export cannot be found, every
  // handle is rejected.
  static const auto nt_query_object = reinterpret_cast<NtQueryObjectFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!nt_query_object)
    return false;
  // The record holds the name's characters after its fixed fields; 1 KiB holds any type's.
  alignas(8) uint8_t buffer[1024] = {};
  ULONG returned = 0;
  // A negative NTSTATUS is an error, so any failed query counts as "not an event".
  if (nt_query_object(handle, kObjectTypeInformation, buffer, sizeof(buffer), &returned) < 0)
    return false;
  const auto* type = reinterpret_cast<const ObjectTypeName*>(buffer);
  if (!type->buffer)
    return false;
  // An exact, case-sensitive compare of the type name, so a handle to any other object type, such
  // as a mutex, yields false.
  return std::wstring_view(type->buffer, type->length / sizeof(wchar_t)) == L"Event";
}

const char* ViewName(REGSAM view) {
  // Used only for log text; any view without KEY_WOW64_32KEY, including 0, is reported as 64.
  return (view & KEY_WOW64_32KEY) ? "32" : "64";
}

}  // namespace

base::OwnedHandle TakeStartupEventHandle(const std::wstring& value) {
  unsigned handle_value = 0;
  // StringToUint rejects empty text, letters, signs, trailing characters and values above
  // 4294967295; 0 is refused separately because it names no handle.
  if (!base::StringToUint(value, &handle_value) || handle_value == 0)
    return base::OwnedHandle();
  // The parsed number is widened to pointer size so it can be compared against this process's
  // handle table.
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle_value));
  if (!IsEventHandle(handle)) {
    LOG(ERROR) << "Ignoring startup event handle " << handle_value
               << ": it is not an event handle of this process";
    return base::OwnedHandle();
  }
  // The value may name a handle that something else in this process owns, so it is never
  // adopted or closed here: the event is used through a duplicate of its own. The inherited
  // handle stays open until the process ends.
  HANDLE duplicate = nullptr;
  // Only the rights SetEvent and a wait need are requested, and the duplicate is not inheritable.
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &duplicate,
                         EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, 0)) {
    PLOG(ERROR) << "Ignoring startup event handle " << handle_value;
    return base::OwnedHandle();
  }
  return base::OwnedHandle(duplicate);
}

void SignalAndCloseEvent(base::OwnedHandle event) {
  if (!event.IsValid())
    return;
  if (!::SetEvent(event.Get())) {
    DWORD error = ::GetLastError();
    // An invalid handle is only skipped; any other SetEvent failure asks for a crash dump without
    // stopping, passing a one-day interval.
    if (error != ERROR_INVALID_HANDLE)
      base::DumpWithoutCrashing(FROM_HERE, base::TimeDelta::FromDays(1));
  }
  // The handle is closed whether or not SetEvent succeeded.
  event.Close();
}

LONG OverwriteDisplayVersionAndEstimatedSize(const std::wstring& key_path, REGSAM view,
                                             const std::wstring& display_version,
                                             DWORD estimated_size_kib) {
  base::RegistryKey key;
  // Open, not Create: a missing key yields its open error (ERROR_FILE_NOT_FOUND) and is never
  // created, and `view` picks the 32- or 64-bit registry view.
  LONG result =
      key.Open(HKEY_LOCAL_MACHINE, key_path.c_str(), KEY_QUERY_VALUE | KEY_SET_VALUE | view);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Skipping installer properties update because registry key " << key_path
            << " does not exist in " << ViewName(view) << "bit hive";
    return result;
  }

  std::wstring old_version;
  // The old value is read to confirm it exists and to log it: a DisplayVersion that was not there
  // is never added.
  LONG version_result = key.ReadValue(kDisplayVersion, &old_version);
  if (version_result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to set DisplayVersion: " << kDisplayVersion << " not found under "
               << key_path;
  } else {
    version_result = key.WriteValue(kDisplayVersion, display_version.c_str());
    if (version_result == ERROR_SUCCESS) {
      VLOG(1) << "Set DisplayVersion at " << key_path << " to " << display_version << " from "
              << old_version;
    } else {
      LOG(ERROR) << "Failed to set DisplayVersion: " << kDisplayVersion
                 << " could not be written under " << key_path;
    }
  }

  DWORD old_size = 0;
  LONG size_result = key.ReadValueDW(kEstimatedSize, &old_size);
  if (size_result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to set EstimatedSize: " << kEstimatedSize << " not found under "
               << key_path;
  } else if (estimated_size_kib == 0) {
    size_result = key.DeleteValue(kEstimatedSize);
    if (size_result == ERROR_SUCCESS) {
      VLOG(1) << "Deleted EstimatedSize at " << key_path;
    } else {
      LOG(ERROR) << "Failed to delete EstimatedSize: " << kEstimatedSize
                 << " could not be deleted under " << key_path;
    }
  } else {
    size_result = key.WriteValueDW(kEstimatedSize, estimated_size_kib);
    if (size_result == ERROR_SUCCESS) {
      VLOG(1) << "Set EstimatedSize at " << key_path << " to " << estimated_size_kib << " from "
              << old_size;
    } else {
      LOG(ERROR) << "Failed to set EstimatedSize: " << kEstimatedSize
                 << " could not be written under " << key_path;
    }
  }

  // The version error takes precedence: version missing and size written returns
  // ERROR_FILE_NOT_FOUND; both written returns ERROR_SUCCESS.
  return version_result != ERROR_SUCCESS ? version_result : size_result;
}

DWORD OverwriteInstallerProperties(const std::wstring& product_code,
                                   const std::wstring& display_version, DWORD estimated_size_kib) {
  // The installer properties sit under the S-1-5-18 user data, keyed by PackGuidForInstaller's
  // form of the product code, while the uninstall entry uses the product code in braces as given.
  const std::wstring properties_path =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\" +
      PackGuidForInstaller(product_code) + L"\\InstallProperties";
  const std::wstring uninstall_path =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" + product_code + L"}";

  // All three rewrites run before any result is examined, so a failure in one never skips the
  // others.
  LONG properties = OverwriteDisplayVersionAndEstimatedSize(properties_path, KEY_WOW64_64KEY,
                                                            display_version, estimated_size_kib);
  LONG uninstall_64 = OverwriteDisplayVersionAndEstimatedSize(uninstall_path, KEY_WOW64_64KEY,
                                                              display_version, estimated_size_kib);
  LONG uninstall_32 = OverwriteDisplayVersionAndEstimatedSize(uninstall_path, KEY_WOW64_32KEY,
                                                              display_version, estimated_size_kib);
  if (properties != ERROR_SUCCESS)
    return static_cast<DWORD>(properties);
  // Either uninstall view is enough: properties 0, 64-bit ERROR_FILE_NOT_FOUND and 32-bit 0
  // returns 0; with both views missing, the 32-bit error is returned.
  return uninstall_64 == ERROR_SUCCESS ? ERROR_SUCCESS : static_cast<DWORD>(uninstall_32);
}

DWORD OverwriteInstallerPropertiesAfterMsi(base::OwnedHandle startup_event,
                                           const std::wstring& product_code,
                                           const std::wstring& display_version,
                                           DWORD estimated_size_kib) {
  // Production always waits on the Windows Installer mutex; only the internal function takes
  // another name.
  return internal::OverwriteInstallerPropertiesAfterMutex(kMsiExecuteMutexName,
                                                          std::move(startup_event), product_code,
                                                          display_version, estimated_size_kib);
}

namespace internal {

DWORD OverwriteInstallerPropertiesAfterMutex(const wchar_t* mutex_name,
                                             base::OwnedHandle startup_event,
                                             const std::wstring& product_code,
                                             const std::wstring& display_version,
                                             DWORD estimated_size_kib) {
  // SYNCHRONIZE is the only right a wait needs; if no object by this name exists, the open fails
  // and the immediate path below is taken.
  base::OwnedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, mutex_name));
  if (!mutex.IsValid()) {
    PLOG(ERROR) << "Overwriting installer properties immediately after failing to open the "
                   "MSI mutex";
    // The event is signalled on this path too, so the parent is released whether or not a
    // transaction runs; the priority is not touched here.
    SignalAndCloseEvent(std::move(startup_event));
    return OverwriteInstallerProperties(product_code, display_version, estimated_size_kib);
  }

  VLOG(1) << "Blocking to acquire MSI mutex.";
  // Realtime priority lets this process take the mutex the moment the MSI engine lets go,
  // before anything else of the transaction's clean-up can touch the values again.
  const bool raised_priority =
      ::SetPriorityClass(::GetCurrentProcess(), REALTIME_PRIORITY_CLASS) != FALSE;
  // The parent setup waits for this signal, and the MSI engine waits for the parent: signal
  // before blocking on the mutex, or the three processes wait on each other for ever.
  SignalAndCloseEvent(std::move(startup_event));

  DWORD result = ERROR_SUCCESS;
  const DWORD wait = ::WaitForSingleObject(mutex.Get(), INFINITE);
  // WAIT_ABANDONED also gives this thread ownership, so both outcomes count as acquired and the
  // mutex must be released afterwards.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    VLOG(1) << "Acquired MSI mutex; overwriting installer properties.";
    // The rewrite runs while this process holds the mutex, and the priority is lowered and the
    // mutex released only after it finishes.
    result = OverwriteInstallerProperties(product_code, display_version, estimated_size_kib);
    if (raised_priority)
      ::SetPriorityClass(::GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    ::ReleaseMutex(mutex.Get());
  } else {
    PLOG(ERROR) << "Overwriting installer properties in 10s after failing to wait for the MSI "
                   "mutex";
    // The wait failed, so nothing orders this rewrite after the transaction; a fixed ten-second
    // pause comes first.
    base::PlatformThread::Sleep(base::TimeDelta::FromSeconds(10));
    result = OverwriteInstallerProperties(product_code, display_version, estimated_size_kib);
    if (raised_priority)
      ::SetPriorityClass(::GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
  }
  return result;
}

}  // namespace internal

}  // namespace installer
