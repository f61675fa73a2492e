/*
 * Loads a library, which stays loaded, and returns the address of a named export, or null if the
 * load or the lookup fails.
 */
#include "crash/util/win/get_function.h"

#include <windows.h>

namespace snagwell {

void* GetFunctionFromLibrary(const wchar_t* library, const char* function) {
  HMODULE module = ::LoadLibraryW(library);
  if (!module)
    return nullptr;
  // Short-circuiting keeps each read inside the string. "::Foo" is looked up as "Foo", while "::"
  // and ":::Foo" pass unchanged.
  if (function[0] == ':' && function[1] == ':' && function[2] != '\0' && function[2] != ':')
    function += 2;
  return reinterpret_cast<void*>(::GetProcAddress(module, function));
}

}  // namespace snagwell
