// A module for the module-cache and stack-copy tests: it is linked with a CodeView record
// (build ID and PDB name), and a test thread spins inside it while it is sampled.

#include <windows.h>

extern "C" __declspec(dllexport)
    __attribute__((noinline)) long SpinInModule(volatile long* stop, volatile long* counter) {
  // A few locals on the stack so that the frame is not empty.
  volatile long local[8] = {};
  while (!*stop) {
    ++*counter;
    local[*counter & 7] = *counter;
  }
  return local[0];
}
