/*
 * Builds the update client's directory from a base folder chosen by scope, and appends a file name
 * to it for the log and history paths. Both file helpers go through InUpdaterDirectory, so a
 * failed base lookup gives nullopt for all three.
 */
#include "installer/util/paths/win_path_util.h"

#include "base/base_paths.h"
#include "base/logging.h"
#include "base/path_service.h"

namespace installer {

namespace {

std::optional<base::FilePath> InUpdaterDirectory(UpdaterScope scope, const wchar_t* name) {
  std::optional<base::FilePath> directory = GetUpdaterInstallDirectory(scope);
  if (!directory)
    return std::nullopt;
  return directory->Append(name);
}

}  // namespace

std::optional<base::FilePath> GetUpdaterInstallDirectory(UpdaterScope scope) {
  base::FilePath app_data;
  // Only kSystem picks the 32-bit program files; kUser and any other value use local app data.
  const int key =
      scope == UpdaterScope::kSystem ? base::PROGRAM_FILES_X86_DIR : base::LOCAL_APP_DATA_DIR;
  if (!base::PathService::Get(key, &app_data)) {
    LOG(ERROR) << "Can't retrieve app data directory.";
    return std::nullopt;
  }
  return app_data.Append(L"Tamsolin").Append(L"TamsolinUpdater");
}

std::optional<base::FilePath> GetUpdaterLogFilePath(UpdaterScope scope) {
  return InUpdaterDirectory(scope, L"updater.log");
}

std::optional<base::FilePath> GetUpdaterHistoryFilePath(UpdaterScope scope) {
  return InUpdaterDirectory(scope, L"updater_history.jsonl");
}

}  // namespace installer
