// File: installer/setup/setup_entry.h
//
// The setup driver's entry, called once from wWinMain: it picks the executable's personality
// (crash handler or setup), builds the run's state in a fixed order (command line, logging,
// install details, installation and installer state, crash keys, safety nets), rejects runs
// that cannot succeed here (processor, Windows version, COM, install mode, retired switches),
// hands the run to the mode dispatch, writes the run's histogram file, and ends the process
// with the mode's exit code.
//
// Thread-safety: main thread; called once per process.

#ifndef INSTALLER_SETUP_SETUP_ENTRY_H_
#define INSTALLER_SETUP_SETUP_ENTRY_H_

#include <windows.h>

namespace installer {

// Runs one setup operation for this process and ends the process with its exit code
// (TerminateProcess); it never returns.
[[noreturn]] void SetupEntry(HINSTANCE instance);

}  // namespace installer

#endif  // INSTALLER_SETUP_SETUP_ENTRY_H_
