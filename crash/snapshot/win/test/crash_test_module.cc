// A small library for the crash library's image-reading tests: linked with a CodeView
// ("RSDS") debug record naming "crash_test_module.pdb" and carrying a version resource, and
// loaded into an inspected child process.

#include <windows.h>

extern "C" __declspec(dllexport) int SnagwellTestModuleAnswer() {
  return 42;
}
