// Small Windows services shared across the program: the text form of a GUID, the current
// user's SID text, the two property-store writers of the shortcut code, removal of an
// auto-launch ("Run") entry, the managed-device questions, the object-type name of a kernel
// handle, the thread's last NT status, the process-wide runtime handlers for invalid
// parameters and pure-virtual calls, and the switch that turns crash reporting off.
//
// The cached answers are computed once per process in thread-safe statics; everything else
// keeps no state. Nothing here logs.

#ifndef BASE_WIN_WIN_UTIL_H_
#define BASE_WIN_WIN_UTIL_H_

#include <windows.h>
#include <propsys.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class CommandLine;

// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5: the application user-model id of a shortcut.
extern const PROPERTYKEY kPKeyAppUserModelId;
// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 26: the toast activator class id of a shortcut.
extern const PROPERTYKEY kPKeyAppUserModelToastActivatorClsid;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal (38 characters).
std::wstring GuidToString(const GUID& guid);

// The SID text ("S-1-5-21-...") of the user of the current process token; false (and
// `sid_string` untouched) when it cannot be read.
bool GetCurrentUserSidString(std::wstring* sid_string);

// Writes `clsid` under `key` into `store`, committing only after SetValue returned exactly
// S_OK. True when the last call made succeeded.
bool SetClsidPropertyAndCommit(IPropertyStore* store, const PROPERTYKEY& key, const CLSID& clsid);

// Writes `text` as the application user-model id (VT_LPWSTR) into `store`, committing only
// after SetValue returned exactly S_OK. False for a null text or a failed call.
bool SetAppUserModelStringProperty(IPropertyStore* store, const wchar_t* text);

// Deletes the value `name` of `root`\Software\Microsoft\Windows\CurrentVersion\Run (creating
// the key when it is missing). True only when a value was deleted.
bool RemoveRunKeyValue(HKEY root, const wchar_t* name);

// Whether the machine is joined to a domain; computed once per process.
bool IsJoinedToDomain();
// Whether the machine is registered with a device-management service (asks
// "MDMRegistration.dll"); not cached.
bool IsRegisteredWithDeviceManagement();
// False at once on a home edition; otherwise IsRegisteredWithDeviceManagement, computed once.
bool IsRegisteredWithDeviceManagementCached();
// IsJoinedToDomain() || IsRegisteredWithDeviceManagementCached().
bool IsManagedDevice();

// The type name of a kernel object ("Event", "File", ...) or the NTSTATUS of the failure.
struct ObjectTypeNameResult {
  NTSTATUS status = 0;  // 0 when `name` holds the type name.
  std::wstring name;
  bool ok() const { return status == 0; }
};
// STATUS_INVALID_HANDLE for a null handle or a pseudo-handle (-1 to -12).
ObjectTypeNameResult GetObjectTypeName(HANDLE handle);

// The calling thread's last NT status.
NTSTATUS GetLastNtStatus();

// Makes invalid-parameter and pure-virtual-call events of the C runtime end the process at
// once with a breakpoint trap.
void InstallPureCallAndInvalidParameterHandlers();

// Whether `command_line` has the switch "disable-kettrel".
bool IsCrashReportingDisabledBySwitch(const CommandLine& command_line);

}  // namespace base

#endif  // BASE_WIN_WIN_UTIL_H_
