// File: base/metrics/persistent_histogram_storage.h
//
// PersistentHistogramStorage: the histogram store of a short-lived process. Construction
// makes a 1 MiB segment in process memory the global histogram allocator, so every histogram
// created afterwards lives there; destruction writes the used part of the segment to
// "<base dir>\<name>\<pid>_<time>.pma" (time: microseconds since 1601-01-01 UTC).
//
//   PersistentHistogramStorage storage("SetupMetrics",
//       PersistentHistogramStorage::StorageDirManagement::kUseExisting);
//   ... once the install target is known:
//   storage.set_storage_base_dir(target_path);
//
// Thread-safety: constructed and destroyed on the main thread; the histograms it holds may
// be recorded from any thread.

#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_

#include <string>
#include <string_view>

#include "base/files/file_path.h"

namespace base {

class PersistentHistogramStorage {
 public:
  // What happens when the storage directory is missing at write time.
  enum class StorageDirManagement { kCreate = 0, kUseExisting = 1 };

  // Creates the global histogram allocator named `allocator_name` (nothing when one exists
  // already or no memory can be had).
  PersistentHistogramStorage(std::string_view allocator_name,
                             StorageDirManagement storage_dir_management);
  PersistentHistogramStorage(const PersistentHistogramStorage&) = delete;
  PersistentHistogramStorage& operator=(const PersistentHistogramStorage&) = delete;
  // Updates the usage histogram and writes the segment's file (see the file comment); every
  // failure is one ERROR log line.
  ~PersistentHistogramStorage();

  // The directory under which the "<name>" storage directory lies.
  void set_storage_base_dir(const FilePath& storage_base_dir) {
    storage_base_dir_ = storage_base_dir;
  }
  // No file is written at destruction.
  void Disable() { disabled_ = true; }

 private:
  FilePath storage_base_dir_;
  const StorageDirManagement storage_dir_management_;
  bool disabled_ = false;
};

namespace internal {
// "<process_id>_<time_value>" ("%ld_%lld"), the file name of a storage before ".pma".
std::wstring StorageFileBaseName(long process_id, long long time_value);
}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_
