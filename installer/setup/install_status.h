// File: installer/setup/install_status.h
//
// What goes with an install status (installer/util/install_status.h): statuses that the user
// should see carry a message id of the localized string table, whose text becomes
// "InstallerResultUIString"; every run's status is the sample of the histogram
// "Setup.Install.Result".
//
//   installer::InstallStatus status = installer::INSTALL_FAILED;
//   int message_id = installer::GetInstallStatusMessageId(status);  // 2092
//   installer::RecordInstallStatusHistogram(status);
//
// Thread-safety: constant data and pure functions.

#ifndef INSTALLER_SETUP_INSTALL_STATUS_H_
#define INSTALLER_SETUP_INSTALL_STATUS_H_

#include <stdint.h>

#include "installer/util/install_status.h"

namespace installer {

// Name and shape of the result histogram: linear, 1 to 80, 81 buckets, so every status has a
// bucket of its own.
inline constexpr char kInstallResultHistogram[] = "Setup.Install.Result";
inline constexpr int32_t kInstallResultHistogramExclusiveMax = 80;

// The message id (a base id of the localized string table) that goes with `status` where a
// run writes result values, or 0 for a status that carries none. Statuses 14 and 60 have a
// message only where the dispatch writes one (14 at start-up, 60 for install and uninstall);
// callers that write nothing for them there pass 0 instead.
int32_t GetInstallStatusMessageId(InstallStatus status);

// Adds `status` to "Setup.Install.Result". Statuses outside 0..79 land in the histogram's
// underflow or overflow bucket.
void RecordInstallStatusHistogram(InstallStatus status);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_STATUS_H_
