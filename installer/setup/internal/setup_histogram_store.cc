/*
 * Serializes the process's in-memory histograms into a text file inside an existing SetupMetrics
 * folder. SetupHistogramStore calls this from its destructor unless it was disabled or never given
 * a directory.
 */
#include "installer/setup/internal/setup_histogram_store.h"

#include <windows.h>

#include <stdio.h>

#include <sstream>
#include <string>

#include "base/files/file_util.h"
#include "base/metrics/statistics_recorder.h"

namespace installer::internal {

bool WriteSetupHistogramFile(const base::FilePath& storage_dir) {
  if (storage_dir.empty())
    return false;
  const base::FilePath folder = storage_dir.Append(kSetupMetricsName);
  if (!base::DirectoryExists(folder))
    return false;
  std::string text;
  for (const std::string& name : base::StatisticsRecorder::GetHistogramNames()) {
    base::HistogramSnapshot snapshot;
    if (!base::StatisticsRecorder::GetSnapshot(name, &snapshot))
      continue;
    std::ostringstream line;
    line << snapshot.name << ' ' << static_cast<int>(snapshot.kind) << ' ' << snapshot.minimum
         << ' ' << snapshot.maximum << ' ' << snapshot.bucket_count << ' ' << snapshot.flags
         << ' ' << snapshot.total_count;
    for (const auto& [bucket, count] : snapshot.counts)
      line << ' ' << bucket << ':' << count;
    line << '\n';
    text.append(line.str());
  }
  wchar_t file_name[64];
  // The process id in the name keeps separate setup runs from writing to one file.
  // "SetupMetrics-", up to ten digits and ".pma" fit well inside 64 characters.
  swprintf(file_name, 64, L"%ls-%lu.pma", kSetupMetricsName,
           static_cast<unsigned long>(::GetCurrentProcessId()));
  const base::FilePath file = folder.Append(file_name);
  return base::WriteFileFromView(file, text);
}

SetupHistogramStore::~SetupHistogramStore() {
  // Both conditions are checked here, so a store that was only default-constructed writes nothing.
  if (!disabled_ && !storage_dir_.empty())
    WriteSetupHistogramFile(storage_dir_);
}

}  // namespace installer::internal
