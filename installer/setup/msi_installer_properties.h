// Rewriting the "DisplayVersion" and "EstimatedSize" that Windows Installer keeps for an
// MSI-driven install, once the MSI engine has finished its transaction: in the installer
// properties of the MSI product and in its uninstall entry (both registry views).
//
//   base::OwnedHandle event = installer::TakeStartupEventHandle(switch_value);
//   DWORD error = installer::OverwriteInstallerPropertiesAfterMsi(
//       std::move(event), product_code, L"1.2.3.4", size_kib);
//
// Thread-safety: main thread of the setup process; nothing is kept between calls.

#ifndef INSTALLER_SETUP_MSI_INSTALLER_PROPERTIES_H_
#define INSTALLER_SETUP_MSI_INSTALLER_PROPERTIES_H_

#include <windows.h>

#include <string>

#include "base/win/owned_handle.h"

namespace installer {

// The mutex that Windows Installer holds during its transaction.
inline constexpr wchar_t kMsiExecuteMutexName[] = L"Global\\_MSIExecute";

// The event handle whose decimal value `value` a parent setup passed on the command line.
// The value is not trusted: it gives a handle only when it parses, is not 0, and names an
// event object open in this process; the result is then a new handle of its own (with
// signal and wait rights) to that event, otherwise invalid. The handle the value names is
// never closed or adopted, since something else in the process may own it.
base::OwnedHandle TakeStartupEventHandle(const std::wstring& value);

// Signals `event` and closes it; nothing for an invalid handle.
void SignalAndCloseEvent(base::OwnedHandle event);

// Under HKEY_LOCAL_MACHINE\`key_path` in `view` (KEY_WOW64_64KEY or KEY_WOW64_32KEY): replaces
// an existing "DisplayVersion" with `display_version` and an existing "EstimatedSize" with
// `estimated_size_kib` (0 deletes it). Returns the key's open error, else the display
// version's error, else the size's error (ERROR_FILE_NOT_FOUND for a missing value); both
// values are tried whatever the other's outcome.
LONG OverwriteDisplayVersionAndEstimatedSize(const std::wstring& key_path, REGSAM view,
                                             const std::wstring& display_version,
                                             DWORD estimated_size_kib);

// Rewrites the values in the MSI product's installer properties (64-bit view) and in its
// uninstall entry (64-bit, then 32-bit view); `product_code` is the 36-character GUID text
// without braces. The installer properties' error when not 0, else 0 when either view of the
// uninstall entry was rewritten, else the 32-bit view's error.
DWORD OverwriteInstallerProperties(const std::wstring& product_code,
                                   const std::wstring& display_version, DWORD estimated_size_kib);

// Waits for the MSI transaction to end (when one runs), after signalling `startup_event` so
// that the parent setup and the MSI engine can finish, then rewrites the values with
// OverwriteInstallerProperties and returns its result.
DWORD OverwriteInstallerPropertiesAfterMsi(base::OwnedHandle startup_event,
                                           const std::wstring& product_code,
                                           const std::wstring& display_version,
                                           DWORD estimated_size_kib);

namespace internal {

// OverwriteInstallerPropertiesAfterMsi waiting on the mutex `mutex_name` in place of the MSI
// engine's, so tests can stand in for a running transaction.
DWORD OverwriteInstallerPropertiesAfterMutex(const wchar_t* mutex_name,
                                             base::OwnedHandle startup_event,
                                             const std::wstring& product_code,
                                             const std::wstring& display_version,
                                             DWORD estimated_size_kib);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_MSI_INSTALLER_PROPERTIES_H_
