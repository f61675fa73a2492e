// A stand-in for the browser executable. Exits at once with code 0, except with
// `--stay-running`: then it keeps running until the named event "BreltoSampleBrowserQuit" is
// signalled or 120 s pass (setting "BreltoSampleBrowserReady" once it runs), holding its own
// executable open without write sharing. Windows refuses writes to the image of a running program
// by itself; the test emulator does not, so the stand-in keeps its file in use the way a running
// browser's is.
#include <windows.h>
#include <string.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR command_line, int) {
  if (command_line && strstr(command_line, "--stay-running")) {
    wchar_t self[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    HANDLE image = INVALID_HANDLE_VALUE;
    if (length > 0 && length < MAX_PATH) {
      image =
          ::CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Tells a waiting test that the executable is now held.
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, L"BreltoSampleBrowserReady");
    if (ready)
      ::SetEvent(ready);
    HANDLE quit = ::CreateEventW(nullptr, TRUE, FALSE, L"BreltoSampleBrowserQuit");
    ::WaitForSingleObject(quit, 120 * 1000);
    if (image != INVALID_HANDLE_VALUE)
      ::CloseHandle(image);
  }
  return 0;
}
