// A second module for the handle verifier's tests: it carries its own copy of the library
// and answers which verifier it uses, as a DLL loaded into the test executable would.

#include <windows.h>

#include "base/win/handle_verifier.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

// The verifier this module adopted (or built).
extern "C" __declspec(dllexport) void* TestModuleActiveVerifier() {
  return base::GetActiveHandleVerifier();
}

// This module's own base address.
extern "C" __declspec(dllexport) HMODULE TestModuleOwnModule() {
  return reinterpret_cast<HMODULE>(&__ImageBase);
}

// Closes |handle| through this module's view of the verifier.
extern "C" __declspec(dllexport) BOOL TestModuleCloseHandle(HANDLE handle) {
  return base::CloseHandleViaVerifier(handle);
}
