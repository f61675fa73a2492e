/*
 * Release functions behind the handle owners' traits. Each one calls the matching system release
 * and, on failure, logs the system error text: fatally for kernel, file and find handles and
 * handler registrations.
 */
#include "crash/util/win/scoped_handle.h"

#include "base/logging.h"
#include "crash/util/file/file_io.h"

namespace snagwell {

void CloseKernelHandle(HANDLE handle) {
  if (!::CloseHandle(handle))
    PLOG(FATAL) << "CloseHandle";
}

void CloseFindHandle(HANDLE handle) {
  if (!::FindClose(handle))
    PLOG(FATAL) << "FindClose";
}

// File handles go through CheckedCloseFile rather than CloseKernelHandle.
void FileHandleTraits::Free(HANDLE handle) {
  CheckedCloseFile(handle);
}

void VectoredExceptionHandlerTraits::Free(void* registration) {
  if (!::RemoveVectoredExceptionHandler(registration))
    PLOG(FATAL) << "RemoveVectoredExceptionHandler";
}

void WindowTraits::Free(HWND window) {
  if (!::DestroyWindow(window))
    PLOG(ERROR) << "DestroyWindow";
}

void WindowClassTraits::Free(ATOM atom) {
  // The class is unregistered by its atom against the executable's module handle, so it must have
  // been registered with that same instance.
  if (!::UnregisterClassW(MAKEINTATOM(atom), ::GetModuleHandleW(nullptr)))
    PLOG(ERROR) << "UnregisterClass";
}

}  // namespace snagwell
