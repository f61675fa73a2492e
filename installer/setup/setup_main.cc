// The entry of setup.exe.

#include <windows.h>

#include "installer/setup/setup_entry.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*prev_instance*/, wchar_t* /*command_line*/,
                    int /*show_command*/) {
  installer::SetupEntry(instance);
}
