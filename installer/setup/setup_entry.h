// The setup driver's entry point, called from wWinMain.

#ifndef INSTALLER_SETUP_SETUP_ENTRY_H_
#define INSTALLER_SETUP_SETUP_ENTRY_H_

#include <windows.h>

namespace installer {

// Runs one setup operation for this process and returns its exit code.
int SetupEntry(HINSTANCE instance);

}  // namespace installer

#endif  // INSTALLER_SETUP_SETUP_ENTRY_H_
