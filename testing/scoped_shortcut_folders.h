// ScopedShortcutFolders: points every shortcut folder of both levels (desktops, Quick Launch,
// Start-menu programs, taskbar pins, application shortcuts, startup) at a fresh directory of
// its own temporary tree, so tests of code that creates, removes or retargets the browser's
// shortcuts see exactly what it wrote. The path service keeps the overrides after the scope
// (they cannot be removed); the next test's scope replaces them. Test-only; not thread-safe.

#ifndef TESTING_SCOPED_SHORTCUT_FOLDERS_H_
#define TESTING_SCOPED_SHORTCUT_FOLDERS_H_

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/base_paths.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/path_service.h"
#include "testing/scoped_temp_dir.h"

namespace testing_support {

class ScopedShortcutFolders {
 public:
  ScopedShortcutFolders() {
    if (!temp_.IsValid())
      return;
    ok_ = true;
    for (const auto& [key, name] : kFolders) {
      const base::FilePath folder = temp_.path().Append(name);
      ok_ = ok_ && base::PathService::OverrideAndCreateIfNeeded(key, folder, true, true);
      folders_[key] = folder;
    }
  }
  ScopedShortcutFolders(const ScopedShortcutFolders&) = delete;
  ScopedShortcutFolders& operator=(const ScopedShortcutFolders&) = delete;

  // Whether every folder was made and overridden.
  bool ok() const { return ok_; }
  // The folder of path key `key` (a base::BasePathKey of the list below).
  base::FilePath Folder(int key) const { return folders_.at(key); }
  // The sorted names of the entries of `key`'s folder.
  std::vector<std::wstring> Names(int key) const {
    std::vector<std::wstring> names;
    base::FileEnumerator e(Folder(key), false,
                           base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES);
    for (base::FilePath path = e.Next(); !path.empty(); path = e.Next())
      names.push_back(path.BaseName().value());
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr std::pair<int, const wchar_t*> kFolders[] = {
      {base::USER_DESKTOP_DIR, L"UserDesktop"},       {base::COMMON_DESKTOP_DIR, L"CommonDesktop"},
      {base::QUICK_LAUNCH_DIR, L"QuickLaunch"},       {base::USER_PROGRAMS_DIR, L"UserPrograms"},
      {base::COMMON_PROGRAMS_DIR, L"CommonPrograms"}, {base::TASKBAR_PINS_DIR, L"TaskBar"},
      {base::APP_SHORTCUTS_DIR, L"AppShortcuts"},     {base::USER_STARTUP_DIR, L"UserStartup"},
      {base::COMMON_STARTUP_DIR, L"CommonStartup"},
  };

 private:
  ScopedTempDir temp_;
  std::map<int, base::FilePath> folders_;
  bool ok_ = false;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_SHORTCUT_FOLDERS_H_
