/*
 * Wraps native ntdll functions so that callers need no import library for them. On its first call,
 * each wrapper resolves its export by name through LookUp and keeps the pointer in a
 * function-local static. Later calls pass the caller's arguments through unchanged and return the
 * function's own status. When the export is missing, the status wrappers return
 * kStatusNotImplemented rather than calling through a null pointer. RtlGetUnloadEventTraceEx,
 * which returns nothing, sets its three outputs to null instead. The wrappers share no state and
 * need no order of calls.
 */
#include "crash/util/win/nt_internals.h"

#include "crash/util/win/get_function.h"

namespace snagwell {
namespace {

// The cast checks nothing, so Function must match the export's real parameters and NTAPI calling
// convention; each wrapper spells these out in its own alias.
template <class Function>
Function LookUp(const char* name) {
  return reinterpret_cast<Function>(GetFunctionFromLibrary(L"ntdll.dll", name));
}

}  // namespace

NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG information_class, void* information,
                                   ULONG length, ULONG* return_length) {
  using Function = NTSTATUS(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  // The static is initialized once even when threads race on the first call. A null result is kept
  // too, so a missing export is looked up only once per process.
  static const Function function = LookUp<Function>("NtQueryInformationProcess");
  if (!function)
    return kStatusNotImplemented;
  return function(process, information_class, information, length, return_length);
}

NTSTATUS NtQuerySystemInformation(ULONG information_class, void* information, ULONG length,
                                  ULONG* return_length) {
  using Function = NTSTATUS(NTAPI*)(ULONG, void*, ULONG, ULONG*);
  static const Function function = LookUp<Function>("NtQuerySystemInformation");
  if (!function)
    return kStatusNotImplemented;
  return function(information_class, information, length, return_length);
}

NTSTATUS NtQueryObject(HANDLE handle, ULONG information_class, void* information, ULONG length,
                       ULONG* return_length) {
  using Function = NTSTATUS(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  static const Function function = LookUp<Function>("NtQueryObject");
  if (!function)
    return kStatusNotImplemented;
  return function(handle, information_class, information, length, return_length);
}

NTSTATUS NtSuspendProcess(HANDLE process) {
  using Function = NTSTATUS(NTAPI*)(HANDLE);
  static const Function function = LookUp<Function>("NtSuspendProcess");
  if (!function)
    return kStatusNotImplemented;
  return function(process);
}

NTSTATUS NtResumeProcess(HANDLE process) {
  using Function = NTSTATUS(NTAPI*)(HANDLE);
  static const Function function = LookUp<Function>("NtResumeProcess");
  if (!function)
    return kStatusNotImplemented;
  return function(process);
}

NTSTATUS NtOpenThread(HANDLE* thread, ACCESS_MASK access, void* object_attributes,
                      void* client_id) {
  using Function = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, void*, void*);
  static const Function function = LookUp<Function>("NtOpenThread");
  if (!function)
    return kStatusNotImplemented;
  return function(thread, access, object_attributes, client_id);
}

NTSTATUS NtQueryInformationThread(HANDLE thread, ULONG information_class, void* information,
                                  ULONG length, ULONG* return_length) {
  using Function = NTSTATUS(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  static const Function function = LookUp<Function>("NtQueryInformationThread");
  if (!function)
    return kStatusNotImplemented;
  return function(thread, information_class, information, length, return_length);
}

void RtlGetUnloadEventTraceEx(ULONG** element_size, ULONG** element_count, void** trace) {
  using Function = void(NTAPI*)(ULONG**, ULONG**, void**);
  static const Function function = LookUp<Function>("RtlGetUnloadEventTraceEx");
  // Callers cannot tell a missing export from an empty trace; either way they get null pointers,
  // never the uninitialized ones they passed in.
  if (!function) {
    *element_size = nullptr;
    *element_count = nullptr;
    *trace = nullptr;
    return;
  }
  function(element_size, element_count, trace);
}

}  // namespace snagwell
