// A library that answers the device-management question with "registered". Tests copy it
// under the name of the system's device-management library into places a library search
// must not look, to show that it is never picked up there.

#include <windows.h>

extern "C" __declspec(dllexport) HRESULT WINAPI
    IsDeviceRegisteredWithManagement(BOOL* is_registered, DWORD /*upn_length*/, wchar_t* /*upn*/) {
  *is_registered = TRUE;
  return S_OK;
}
