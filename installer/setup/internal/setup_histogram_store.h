// File: installer/setup/internal/setup_histogram_store.h
//
// The histogram store of a setup run: when destroyed, unless disabled and once it has a
// storage directory, it writes the run's histograms as "SetupMetrics-<pid>.pma" into the
// folder "SetupMetrics" of that directory, provided the folder already exists (the install
// work items create it; the store never does). This is the least form the setup entry needs
// until the metrics library offers its persistent allocator: the file holds one text line
// per histogram of the in-memory StatisticsRecorder ("name kind min max buckets flags total"
// followed by "bucket:count" pairs). WriteSetupHistogramFile is the one call to swap.
//
// Thread-safety: main thread only.

#ifndef INSTALLER_SETUP_INTERNAL_SETUP_HISTOGRAM_STORE_H_
#define INSTALLER_SETUP_INTERNAL_SETUP_HISTOGRAM_STORE_H_

#include "base/files/file_path.h"

namespace installer::internal {

inline constexpr wchar_t kSetupMetricsName[] = L"SetupMetrics";

// Writes the process's histograms into `storage_dir`\SetupMetrics\SetupMetrics-<pid>.pma when
// that folder exists. True when a file was written.
bool WriteSetupHistogramFile(const base::FilePath& storage_dir);

class SetupHistogramStore {
 public:
  SetupHistogramStore() = default;
  SetupHistogramStore(const SetupHistogramStore&) = delete;
  SetupHistogramStore& operator=(const SetupHistogramStore&) = delete;
  // Writes the file unless disabled or without a directory.
  ~SetupHistogramStore();

  void set_storage_dir(const base::FilePath& dir) { storage_dir_ = dir; }
  void Disable() { disabled_ = true; }
  bool disabled() const { return disabled_; }

 private:
  base::FilePath storage_dir_;
  bool disabled_ = false;
};

}  // namespace installer::internal

#endif  // INSTALLER_SETUP_INTERNAL_SETUP_HISTOGRAM_STORE_H_
