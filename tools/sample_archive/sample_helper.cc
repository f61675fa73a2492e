// A stand-in for the browser's helper executables and modules (proxy launcher, notification
// helper, elevation service, tracing service, error-reporting and event-log modules): exits
// at once with code 0.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return 0;
}
