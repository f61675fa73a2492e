/*
 * Loads the WinRT string and activation functions from combase.dll on first use, then wraps each
 * one so that callers get E_NOTIMPL, an empty text or a no-op when the library or an export is
 * missing. Nothing links against the runtime. ActivateRuntimeClass builds a temporary HSTRING for
 * the class name, activates it and frees the name whichever way activation ends.
 */
#include "installer/setup/internal/app_install_abi.h"

namespace installer::internal {

namespace {

struct RuntimeFunctions {
  HRESULT(WINAPI* create_string)(const wchar_t*, UINT32, HSTRING*) = nullptr;
  HRESULT(WINAPI* delete_string)(HSTRING) = nullptr;
  const wchar_t*(WINAPI* raw_buffer)(HSTRING, UINT32*) = nullptr;
  HRESULT(WINAPI* activate_instance)(HSTRING, IInspectable**) = nullptr;
};

template <typename T>
void Lookup(HMODULE module, const char* name, T* function) {
  *function = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const RuntimeFunctions& Runtime() {
  // The lambda runs once, on the first call, because a function-local static is initialized only
  // once. The table it returns is then kept for the whole process. A slot stays null for any
  // export that GetProcAddress cannot find, and the wrappers below check that slot before each
  // call.
  static const RuntimeFunctions functions = [] {
    RuntimeFunctions result;
    // LOAD_LIBRARY_SEARCH_SYSTEM32 limits the search to the system directory.
    HMODULE combase = ::LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (combase) {
      Lookup(combase, "WindowsCreateString", &result.create_string);
      Lookup(combase, "WindowsDeleteString", &result.delete_string);
      Lookup(combase, "WindowsGetStringRawBuffer", &result.raw_buffer);
      Lookup(combase, "RoActivateInstance", &result.activate_instance);
    }
    return result;
  }();
  return functions;
}

}  // namespace

HRESULT CreateHString(const std::wstring& text, HSTRING* string) {
  *string = nullptr;
  if (!Runtime().create_string)
    return E_NOTIMPL;
  return Runtime().create_string(text.c_str(), static_cast<UINT32>(text.size()), string);
}

void DeleteHString(HSTRING string) {
  if (string && Runtime().delete_string)
    Runtime().delete_string(string);
}

std::wstring HStringText(HSTRING string) {
  if (!string || !Runtime().raw_buffer)
    return std::wstring();
  UINT32 length = 0;
  const wchar_t* buffer = Runtime().raw_buffer(string, &length);
  return buffer ? std::wstring(buffer, length) : std::wstring();
}

HRESULT ActivateRuntimeClass(const wchar_t* class_name, IInspectable** instance) {
  *instance = nullptr;
  if (!Runtime().activate_instance)
    return E_NOTIMPL;
  HSTRING name = nullptr;
  HRESULT hr = CreateHString(class_name, &name);
  if (FAILED(hr))
    return hr;
  hr = Runtime().activate_instance(name, instance);
  // The name is freed whether or not activation succeeded.
  DeleteHString(name);
  return hr;
}

}  // namespace installer::internal
