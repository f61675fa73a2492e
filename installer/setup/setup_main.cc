// The entry of setup.exe.

#include <windows.h>

#include "allocator/platform_services.h"
#include "base/metrics/platform_services.h"
#include "installer/setup/setup_entry.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*prev_instance*/, wchar_t* /*command_line*/,
                    int /*show_command*/) {
  // The services that the allocator and the metrics library install for the platform library
  // below them (crash reporting installs its crash-key store later, in the entry).
  slabwick::InstallPlatformServices();
  base::InstallMetricsPlatformServices();
  installer::SetupEntry(instance);
}
