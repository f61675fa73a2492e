// Run-time lookup of system functions that older Windows versions lack, or that live only
// in ntdll.dll. Callers keep each address in a function-local static, so the lookup runs
// once per process.
//
//   static const auto nt_suspend = reinterpret_cast<NtSuspendProcessFunction>(
//       snagwell::GetFunctionFromLibrary(L"ntdll.dll", "NtSuspendProcess"));
//
// Thread-safe.

#ifndef CRASH_UTIL_WIN_GET_FUNCTION_H_
#define CRASH_UTIL_WIN_GET_FUNCTION_H_

namespace snagwell {

// The address of `function` in `library` (loaded with LoadLibraryW and left loaded), or
// null. A name written "::Name" is looked up as "Name"; "::" alone is looked up unchanged.
void* GetFunctionFromLibrary(const wchar_t* library, const char* function);

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_GET_FUNCTION_H_
