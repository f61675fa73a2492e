// Taskbar pinning: pins or unpins a shortcut on the Windows taskbar through the shell's
// pinned-list object (Windows 10 build 17763 and later only), and records in the browser's
// registry key whether the installer pinned the browser.
//
//   if (IsWin10Build17763OrLater() && PinToTaskbar(lnk)) RecordInstallerPinned(true);
//
// Pinning and unpinning create a COM object: call them on a thread where COM is initialised.
// Thread-safety: the seam below is process-wide; install a replacement only while no other
// thread pins.

#ifndef INSTALLER_UTIL_TASKBAR_PIN_H_
#define INSTALLER_UTIL_TASKBAR_PIN_H_

#include <windows.h>

#include "base/files/file_path.h"

namespace installer {

// Whether the running Windows is Windows 10 build 17763 or later.
bool IsWin10Build17763OrLater();

// Pins `shortcut` to the taskbar. False before Windows 10 build 17763, when the pinned list
// cannot be created, or when the shell refuses.
bool PinToTaskbar(const base::FilePath& shortcut);

// Unpins `shortcut` from the taskbar. False before Windows 10 build 17763, when the pinned
// list cannot be created, or when the shell refuses (for example when it was not pinned).
bool UnpinFromTaskbar(const base::FilePath& shortcut);

// Writes the DWORD "InstallerPinned" (1 or 0) under HKEY_CURRENT_USER\<registry path of the
// install mode>, creating the key. False when the key or the value cannot be written.
bool RecordInstallerPinned(bool pinned);

// The shell's pinned list. Seam: the test emulator has no taskbar and no taskband pin
// object, so tests install a fake to see which shortcut reaches the shell and to play its
// answer. The default creates the taskband pin object and calls its modify method.
class TaskbarPinApi {
 public:
  virtual ~TaskbarPinApi() = default;
  // Asks the pinned list to unpin `unpin` and pin `pin` (either may be null) as the
  // installer would. A failure code when the list cannot be created or the call fails.
  virtual HRESULT ModifyPinnedList(const base::FilePath* unpin, const base::FilePath* pin);
};

// The process-wide instance (the Windows one unless a test replaced it).
TaskbarPinApi& GetTaskbarPinApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership.
class ScopedTaskbarPinApiForTesting {
 public:
  explicit ScopedTaskbarPinApiForTesting(TaskbarPinApi* api);
  ScopedTaskbarPinApiForTesting(const ScopedTaskbarPinApiForTesting&) = delete;
  ScopedTaskbarPinApiForTesting& operator=(const ScopedTaskbarPinApiForTesting&) = delete;
  ~ScopedTaskbarPinApiForTesting();

 private:
  TaskbarPinApi* previous_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_TASKBAR_PIN_H_
