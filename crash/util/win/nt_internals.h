// The native system calls the crash library uses, looked up in ntdll.dll once per process
// on first use (the toolchain's import libraries do not offer them all). Each wrapper calls
// the function with the caller's arguments and returns its status; a function the system
// lacks answers STATUS_NOT_IMPLEMENTED.

#ifndef CRASH_UTIL_WIN_NT_INTERNALS_H_
#define CRASH_UTIL_WIN_NT_INTERNALS_H_

#include <windows.h>
#include <stdint.h>
#include <winternl.h>

namespace snagwell {

inline constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS kStatusProcessIsTerminating = static_cast<NTSTATUS>(0xC000010A);
inline constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);

inline bool NtSuccess(NTSTATUS status) {
  return status >= 0;
}

// Information classes used here.
inline constexpr ULONG kProcessBasicInformation = 0;
inline constexpr ULONG kProcessWow64Information = 26;
inline constexpr ULONG kSystemExtendedHandleInformation = 64;
inline constexpr ULONG kObjectBasicInformation = 0;
inline constexpr ULONG kObjectTypeInformation = 2;

NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG information_class, void* information,
                                   ULONG length, ULONG* return_length);
NTSTATUS NtQuerySystemInformation(ULONG information_class, void* information, ULONG length,
                                  ULONG* return_length);
NTSTATUS NtQueryObject(HANDLE handle, ULONG information_class, void* information, ULONG length,
                       ULONG* return_length);
NTSTATUS NtSuspendProcess(HANDLE process);
NTSTATUS NtResumeProcess(HANDLE process);
NTSTATUS NtOpenThread(HANDLE* thread, ACCESS_MASK access, void* object_attributes, void* client_id);
NTSTATUS NtQueryInformationThread(HANDLE thread, ULONG information_class, void* information,
                                  ULONG length, ULONG* return_length);
// RtlGetUnloadEventTraceEx: the process's unloaded-module trace (size, count, array).
void RtlGetUnloadEventTraceEx(ULONG** element_size, ULONG** element_count, void** trace);

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_NT_INTERNALS_H_
