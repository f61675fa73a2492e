/*
 * Implements small Windows helpers, most of which wrap a single system call: GUID formatting, the
 * process user's SID text, property-store writes, removal of a Run-key value, the domain and
 * device-management questions, object-type lookup, the last NT status and the runtime crash
 * handlers. Entry points in shlwapi, ntdll, the device-management library and the runtime DLL are
 * found with GetProcAddress and called through local function-pointer types. The domain answer,
 * the cached device-management answer and the ntdll entry points live in function-local statics,
 * so each is computed once per process.
 */
#include "base/win/win_util.h"

#include <objbase.h>
#include <propvarutil.h>
#include <strsafe.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/check.h"
#include "base/command_line.h"
#include "base/crash_key.h"
#include "base/files/file_path.h"
#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/native_library.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"
#include "base/win/access_token.h"
#include "base/win/registry.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

constexpr GUID kAppUserModelFormatId = {
    0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr ULONG kObjectTypeBufferSize = 168;
constexpr int kOsDomainMember = 28;  // OS_DOMAINMEMBER

// The first bytes of an object-type record: a counted UTF-16 string.
struct CountedTypeName {
  USHORT length;  // In bytes.
  USHORT maximum_length;
  wchar_t* buffer;
};

// Compares only the low 32 bits: -1 becomes 0xFFFFFFFF and -12 becomes 0xFFFFFFF4, so the values
// -1 through -12 count as pseudo-handles.
bool IsPseudoOrNullHandle(HANDLE handle) {
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  return handle == nullptr || value >= 0xFFFFFFF4u;
}

// Both handlers ignore their arguments and end the process through ImmediateCrash instead of
// returning to the runtime.
void __cdecl InvalidParameterHandler(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                     uintptr_t) {
  ImmediateCrash();
}

void __cdecl PureCallHandler() {
  ImmediateCrash();
}

bool IsDeviceRegisteredWithManagementNow() {
  ScopedMayLoadLibraryAtBackgroundPriority may_load_library(
      Location("operator()", __FILE__, __LINE__), nullptr);
  ScopedNativeLibrary library(FilePath(L"MDMRegistration.dll"));
  if (!library.is_valid())
    return false;
  using IsDeviceRegisteredWithManagementFunction = HRESULT(WINAPI*)(BOOL*, DWORD, wchar_t*);
  auto is_registered = reinterpret_cast<IsDeviceRegisteredWithManagementFunction>(
      library.GetFunctionPointer("IsDeviceRegisteredWithManagement"));
  if (!is_registered)
    return false;
  BOOL registered = FALSE;
  const HRESULT hr = is_registered(&registered, 0, nullptr);
  // Only a successful call that also set the flag counts; a failing HRESULT gives false even if
  // the flag was set.
  return SUCCEEDED(hr) && registered;
}

}  // namespace

const PROPERTYKEY kPKeyAppUserModelId = {kAppUserModelFormatId, 5};
const PROPERTYKEY kPKeyAppUserModelToastActivatorClsid = {kAppUserModelFormatId, 26};

std::wstring GuidToString(const GUID& guid) {
  // 39 slots: 32 hex digits, 4 dashes and 2 braces make 38 characters, plus the terminating NUL.
  wchar_t buffer[39];
  const HRESULT hr = ::StringCchPrintfW(
      buffer, std::size(buffer), L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
      guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
      guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  CHECK(SUCCEEDED(hr));
  return std::wstring(buffer, 38);
}

bool GetCurrentUserSidString(std::wstring* sid_string) {
  std::optional<win::AccessToken> token =
      win::AccessToken::FromCurrentProcess(/*impersonation=*/false, 0);
  if (!token)
    return false;
  std::optional<std::wstring> text = token->User().ToSddlString();
  if (!text)
    return false;
  *sid_string = std::move(*text);
  return true;
}

bool SetClsidPropertyAndCommit(IPropertyStore* store, const PROPERTYKEY& key, const CLSID& clsid) {
  PROPVARIANT value;
  ::PropVariantInit(&value);
  HRESULT hr = ::InitPropVariantFromCLSID(clsid, &value);
  if (FAILED(hr))
    return false;
  hr = store->SetValue(key, value);
  // Only an exact S_OK leads to Commit; S_FALSE skips Commit yet still passes SUCCEEDED, so the
  // function then returns true without committing.
  if (hr == S_OK)
    hr = store->Commit();
  ::PropVariantClear(&value);
  return SUCCEEDED(hr);
}

bool SetAppUserModelStringProperty(IPropertyStore* store, const wchar_t* text) {
  if (!text)
    return false;
  const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  // The copy is made in COM task memory because the PROPVARIANT takes it over; the caller's text
  // is never owned.
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
  if (!copy)
    return false;
  std::memcpy(copy, text, bytes);
  PROPVARIANT value;
  ::PropVariantInit(&value);
  value.vt = VT_LPWSTR;
  value.pwszVal = copy;  // Freed by PropVariantClear.
  HRESULT hr = store->SetValue(kPKeyAppUserModelId, value);
  if (hr == S_OK)
    hr = store->Commit();
  ::PropVariantClear(&value);
  return SUCCEEDED(hr);
}

bool RemoveRunKeyValue(HKEY root, const wchar_t* name) {
  RegistryKey key(root, kRunKey, KEY_SET_VALUE);
  // Any failure of DeleteValue, including a name that is not there, gives false.
  return key.DeleteValue(name) == ERROR_SUCCESS;
}

bool IsJoinedToDomain() {
  // The lambda runs once, on the first call, and its answer is kept for the process, including a
  // false that comes from shlwapi failing to load.
  static const bool joined = [] {
    using IsOSFunction = BOOL(WINAPI*)(DWORD);
    HMODULE shlwapi = ::LoadLibraryExW(L"shlwapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!shlwapi)
      return false;
    // The export is looked up by ordinal, not by name; if that export is missing the result is
    // false.
    auto is_os = reinterpret_cast<IsOSFunction>(
        reinterpret_cast<void*>(::GetProcAddress(shlwapi, MAKEINTRESOURCEA(437))));
    return is_os && is_os(kOsDomainMember);
  }();
  return joined;
}

bool IsRegisteredWithDeviceManagement() {
  return IsDeviceRegisteredWithManagementNow();
}

bool IsRegisteredWithDeviceManagementCached() {
  // The edition is checked on every call before the static is reached, so a home edition returns
  // false without ever loading the device-management library.
  if (OsVersionInfo::GetInstance()->edition() == EditionClass::kHome)
    return false;
  // The first call on a non-home edition fixes the answer for the rest of the process.
  static const bool registered = IsRegisteredWithDeviceManagement();
  return registered;
}

bool IsManagedDevice() {
  return IsJoinedToDomain() || IsRegisteredWithDeviceManagementCached();
}

ObjectTypeNameResult GetObjectTypeName(HANDLE handle) {
  ObjectTypeNameResult result;
  // These handles are rejected before the system call and return STATUS_INVALID_HANDLE with an
  // empty name.
  if (IsPseudoOrNullHandle(handle)) {
    result.status = kStatusInvalidHandle;
    return result;
  }
  using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto nt_query_object = reinterpret_cast<NtQueryObjectFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  auto buffer = std::make_unique<uint8_t[]>(kObjectTypeBufferSize);
  ULONG needed = 0;
  const NTSTATUS status = nt_query_object(handle, 2 /* ObjectTypeInformation */, buffer.get(),
                                          kObjectTypeBufferSize, &needed);
  // Any nonzero status comes back with an empty name; a length mismatch also records the needed
  // size in a crash key and dumps without crashing.
  if (status != 0) {
    if (status == kStatusInfoLengthMismatch) {
      static CrashKey length_key = AllocateCrashKey("NtQueryObject-type_info_length", 32);
      ScopedCrashKey scoped_length(length_key, std::to_string(needed));
      DumpWithoutCrashing(Location("GetObjectTypeName", __FILE__, __LINE__), 86400000000LL);
    }
    result.status = status;
    return result;
  }
  CountedTypeName name;
  std::memcpy(&name, buffer.get(), sizeof(name));
  if (!name.buffer) {
    CHECK(name.length <= 1);
    return result;
  }
  // length counts bytes, so "Event" with a length of 10 gives 5 characters; the name is not read
  // up to a NUL.
  result.name.assign(name.buffer, name.length / sizeof(wchar_t));
  return result;
}

NTSTATUS GetLastNtStatus() {
  using RtlGetLastNtStatusFunction = NTSTATUS(NTAPI*)();
  static const auto rtl_get_last_nt_status =
      reinterpret_cast<RtlGetLastNtStatusFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
  return rtl_get_last_nt_status();
}

void InstallPureCallAndInvalidParameterHandlers() {
  // The runtime DLL keeps its own handlers, which its checked functions call; the import
  // library's functions of the same names only keep a copy in this module. Set both.
  using InvalidParameterHandlerFunction =
      void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t);
  using SetInvalidParameterHandlerFunction =
      InvalidParameterHandlerFunction(__cdecl*)(InvalidParameterHandlerFunction);
  using PureCallHandlerFunction = void(__cdecl*)();
  using SetPureCallHandlerFunction = PureCallHandlerFunction(__cdecl*)(PureCallHandlerFunction);
  // This runs only when the runtime DLL is already loaded, and each setter is used only if its
  // export is found.
  if (HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll")) {
    if (auto set_invalid_parameter = reinterpret_cast<SetInvalidParameterHandlerFunction>(
            reinterpret_cast<void*>(::GetProcAddress(runtime, "_set_invalid_parameter_handler")))) {
      set_invalid_parameter(InvalidParameterHandler);
    }
    if (auto set_pure_call = reinterpret_cast<SetPureCallHandlerFunction>(
            reinterpret_cast<void*>(::GetProcAddress(runtime, "_set_purecall_handler")))) {
      set_pure_call(PureCallHandler);
    }
  }
  // These calls run in every case, so this module's own copies are set even when the runtime DLL
  // is absent.
  _set_invalid_parameter_handler(InvalidParameterHandler);
  _set_purecall_handler(PureCallHandler);
}

bool IsCrashReportingDisabledBySwitch(const CommandLine& command_line) {
  return command_line.HasSwitch("disable-kettrel");
}

}  // namespace base
