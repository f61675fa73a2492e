// Message ids and the result histogram of install statuses.

#include "installer/setup/install_status.h"

#include "base/metrics/histogram_functions.h"

namespace installer {

namespace {

struct StatusMessage {
  InstallStatus status;
  int32_t message_id;
};

// Base ids of the localized string table; the selected language's offset is added on load.
constexpr StatusMessage kStatusMessages[] = {
    {EXISTING_VERSION_LAUNCHED, 2010},           // Already installed for all users.
    {HIGHER_VERSION_EXISTS, 2174},               // A more recent version is installed.
    {INSTALL_FAILED, 2092},                      // Unspecified error.
    {OS_NOT_SUPPORTED, 2502},                    // Requires Windows 10 or higher.
    {OS_ERROR, 2420},                            // An operating system error occurred.
    {TEMP_DIR_FAILED, 2666},                     // Could not create a temporary directory.
    {UNCOMPRESSION_FAILED, 2748},                // Failed to uncompress the archive.
    {INVALID_ARCHIVE, 2338},                     // The archive is corrupted or invalid.
    {INSUFFICIENT_RIGHTS, 2256},                 // No rights for a system-level install.
    {SAME_VERSION_REPAIR_FAILED, 2994},          // Same version is running.
    {UNPACKING_FAILED, 2748},                    // Failed to uncompress the archive.
    {SETUP_SINGLETON_ACQUISITION_FAILED, 2584},  // Another operation is in progress.
};

}  // namespace

int32_t GetInstallStatusMessageId(InstallStatus status) {
  for (const StatusMessage& entry : kStatusMessages) {
    if (entry.status == status)
      return entry.message_id;
  }
  return 0;
}

void RecordInstallStatusHistogram(InstallStatus status) {
  base::RecordHistogramExactLinear(kInstallResultHistogram, ToInt(status),
                                   kInstallResultHistogramExclusiveMax);
}

}  // namespace installer
