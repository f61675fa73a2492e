// Shortcuts of the browser: their folders, their creation and pinning, and the batch actions
// (removal, unpinning, retargeting) over the shortcuts of a folder.

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/win/shortcut.h"
#include "installer/util/file_removal.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_util_strings.h"
#include "installer/util/registry_util.h"
#include "installer/util/shell_util.h"
#include "installer/util/taskbar_pin.h"

namespace installer {

namespace {

// The enumeration pattern (*.lnk) and the suffix check both compare against this lowercase text.
constexpr wchar_t kLnkExtension[] = L".lnk";

// A shortcut that the shell or a file scanner has just opened (to read its icon after it was
// made or changed) refuses deletion for a moment: a sharing violation is tried again this
// many times, this far apart, before the removal counts as failed.
constexpr int kDeleteAttempts = 10;
// Ten attempts with nine 50 ms waits between them bound the wait at about 450 ms.
constexpr DWORD kDeleteRetryMs = 50;

// Deletes `shortcut`, waiting out a short-lived sharing violation. False with the system
// error set when it stays.
bool DeleteShortcutFile(const base::FilePath& shortcut) {
  // An empty optional means the path could not be proven to be a shortcut file; only a path that
  // no longer exists turns that into success.
  const std::optional<OwnedPath> owned = ProveShortcut(shortcut);
  if (!owned) {
    // Gone already, or no plain shortcut file: nothing of it is removed.
    if (!base::PathExists(shortcut))
      return true;
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  for (int attempt = 1;; ++attempt) {
    if (RemoveEntry(*owned))
      return true;
    // attempt counts from 1, so this stops after the tenth failed removal; any error other than a
    // sharing violation fails at once without waiting.
    if (::GetLastError() != ERROR_SHARING_VIOLATION || attempt == kDeleteAttempts)
      return false;
    ::Sleep(kDeleteRetryMs);
  }
}

// Valid locations are the contiguous range from kShortcutDesktop to kShortcutStartup, the same
// range RemoveAllShortcuts walks.
bool IsValidLocation(int32_t location) {
  return location >= ShellUtil::kShortcutDesktop && location <= ShellUtil::kShortcutStartup;
}

// The path-service key of `location`'s folder at `level`; -1 for an unknown location.
int FolderKey(ShellUtil::ShortcutLocation location, ShellUtil::ShortcutLevel level) {
  // Any level other than kSystemLevel picks the per-user folder; Quick Launch, taskbar pins and
  // app shortcuts have one key for both levels.
  const bool user = level != ShellUtil::kSystemLevel;
  switch (location) {
    case ShellUtil::kShortcutDesktop:
      return user ? base::USER_DESKTOP_DIR : base::COMMON_DESKTOP_DIR;
    case ShellUtil::kShortcutQuickLaunch:
      return base::QUICK_LAUNCH_DIR;
    case ShellUtil::kShortcutStartMenuRoot:
    case ShellUtil::kShortcutStartMenuAppsFolder:
      return user ? base::USER_PROGRAMS_DIR : base::COMMON_PROGRAMS_DIR;
    case ShellUtil::kShortcutTaskbarPins:
      return base::TASKBAR_PINS_DIR;
    case ShellUtil::kShortcutAppShortcuts:
      return base::APP_SHORTCUTS_DIR;
    case ShellUtil::kShortcutStartup:
      return user ? base::USER_STARTUP_DIR : base::COMMON_STARTUP_DIR;
  }
  // Reached for values outside the enum, such as a cast of 7 or -1; GetShortcutFolder turns it
  // into failure.
  return -1;
}

// Case-insensitive for ASCII letters only: each of the last four characters is lowered from A to Z
// before comparing, so "x.LnK" matches but "x.lnk2" does not.
bool EndsWithLnkIgnoringCase(const std::wstring& name) {
  const size_t suffix_length = std::char_traits<wchar_t>::length(kLnkExtension);
  if (name.size() < suffix_length)
    return false;
  for (size_t i = 0; i < suffix_length; ++i) {
    wchar_t c = name[name.size() - suffix_length + i];
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != kLnkExtension[i])
      return false;
  }
  return true;
}

// Falls back to the product name when no name was set, then appends .lnk unless already present;
// "A lnk" becomes "A lnk.lnk" while "A.LNK" is kept as is.
std::wstring ShortcutFileName(const ShellUtil::ShortcutProperties& properties) {
  std::wstring name = properties.has(ShellUtil::ShortcutProperties::kPropertyShortcutName)
                          ? properties.shortcut_name
                          : InstallUtil::GetProductName();
  if (!EndsWithLnkIgnoringCase(name))
    name += kLnkExtension;
  return name;
}

// kCreateIfNoSystemLevel differs from kCreateAlways only in CreateOrUpdateShortcut's choice of
// path, so both map to SHORTCUT_CREATE_ALWAYS, which also makes both eligible for pinning.
base::ShortcutOperation LinkOperation(ShellUtil::ShortcutOperation operation) {
  switch (operation) {
    case ShellUtil::kReplaceExisting:
      return base::SHORTCUT_REPLACE_EXISTING;
    case ShellUtil::kUpdateExisting:
      return base::SHORTCUT_UPDATE_EXISTING;
    case ShellUtil::kCreateAlways:
    case ShellUtil::kCreateIfNoSystemLevel:
      break;
  }
  return base::SHORTCUT_CREATE_ALWAYS;
}

// Copies only the properties whose bit is set, so an update leaves unset fields of the existing
// link as they were; setting a target also sets the working directory to the target's folder.
base::ShellLinkProperties ToLinkProperties(const ShellUtil::ShortcutProperties& properties) {
  using Properties = ShellUtil::ShortcutProperties;
  base::ShellLinkProperties link;
  if (properties.has(Properties::kPropertyTarget)) {
    link.set_target(properties.target);
    link.set_working_dir(properties.target.DirName());
  }
  if (properties.has(Properties::kPropertyArguments))
    link.set_arguments(properties.arguments);
  if (properties.has(Properties::kPropertyDescription))
    link.set_description(properties.description);
  if (properties.has(Properties::kPropertyIcon))
    link.set_icon(properties.icon, properties.icon_index);
  if (properties.has(Properties::kPropertyAppId))
    link.set_app_id(properties.app_id);
  if (properties.has(Properties::kPropertyToastActivatorClsid))
    link.set_toast_activator_clsid(properties.toast_activator_clsid);
  return link;
}

// Accepts a shortcut that starts one of the given executables (and, when required, has
// arguments).
class TargetFilter {
 public:
  // One predicate per target; an empty list makes Accepts reject every shortcut.
  TargetFilter(const std::vector<base::FilePath>& targets, bool require_arguments)
      : require_arguments_(require_arguments) {
    for (const base::FilePath& target : targets)
      predicates_.push_back(std::make_unique<ExecutableMatchPredicate>(target));
  }

  // The argument check comes first, so with require_arguments a shortcut without arguments is
  // rejected even when its target matches.
  bool Accepts(const base::FilePath& target, const std::wstring& arguments) const {
    if (require_arguments_ && arguments.empty())
      return false;
    for (const auto& predicate : predicates_) {
      if (predicate->IsSameExecutable(target))
        return true;
    }
    return false;
  }

 private:
  std::vector<std::unique_ptr<ExecutableMatchPredicate>> predicates_;
  const bool require_arguments_;
};

}  // namespace

// ---- ShortcutProperties ------------------------------------------------------------------

ShellUtil::ShortcutProperties::ShortcutProperties(ShortcutLevel level_in) : level(level_in) {}
ShellUtil::ShortcutProperties::ShortcutProperties(const ShortcutProperties&) = default;
ShellUtil::ShortcutProperties& ShellUtil::ShortcutProperties::operator=(const ShortcutProperties&) =
    default;
ShellUtil::ShortcutProperties::~ShortcutProperties() = default;

// Each setter stores its value and sets the matching bit in `options`, which has() and the copy
// into link properties test; a field assigned directly keeps its bit clear and is ignored there.
void ShellUtil::ShortcutProperties::set_target(const base::FilePath& value) {
  target = value;
  options |= kPropertyTarget;
}

void ShellUtil::ShortcutProperties::set_arguments(const std::wstring& value) {
  arguments = value;
  options |= kPropertyArguments;
}

void ShellUtil::ShortcutProperties::set_description(const std::wstring& value) {
  description = value;
  options |= kPropertyDescription;
}

// The icon path and index share one bit, so they are always set together.
void ShellUtil::ShortcutProperties::set_icon(const base::FilePath& value, int32_t index) {
  icon = value;
  icon_index = index;
  options |= kPropertyIcon;
}

void ShellUtil::ShortcutProperties::set_app_id(const std::wstring& value) {
  app_id = value;
  options |= kPropertyAppId;
}

void ShellUtil::ShortcutProperties::set_shortcut_name(const std::wstring& value) {
  shortcut_name = value;
  options |= kPropertyShortcutName;
}

void ShellUtil::ShortcutProperties::set_toast_activator_clsid(const GUID& value) {
  toast_activator_clsid = value;
  options |= kPropertyToastActivatorClsid;
}

// ---- Folders and defaults -----------------------------------------------------------------

ShellUtil::DefaultState ShellUtil::RegisterForOsUpgradeAndDefaults(
    const base::FilePath& browser_exe) {
  // Only queries and returns the default state; this function itself writes no shortcut or
  // registration.
  return GetDefaultBrowserState(browser_exe);
}

bool ShellUtil::GetShortcutFolder(ShortcutLocation location, ShortcutLevel level,
                                  base::FilePath* path) {
  // Unknown locations fail here before *path is touched; every failure path below also leaves
  // *path unchanged.
  const int key = FolderKey(location, level);
  if (key < 0)
    return false;
  base::FilePath folder;
  // The app-shortcuts folder is per app id (the per-user id for kCurrentUser, the machine-wide id
  // otherwise), and that folder must already exist.
  if (location == kShortcutAppShortcuts) {
    if (!base::PathService::Get(key, &folder) || folder.empty()) {
      LOG(ERROR) << "Could not get application shortcuts location.";
      return false;
    }
    folder = folder.Append(GetAppUserModelId(level == kCurrentUser));
    if (!base::DirectoryExists(folder)) {
      VLOG(1) << "No start screen shortcuts.";
      return false;
    }
    *path = folder;
    return true;
  }
  if (!base::PathService::Get(key, &folder) || folder.empty())
    return false;
  // The apps folder is a localized subfolder of the programs folder; its existence is not checked
  // here.
  if (location == kShortcutStartMenuAppsFolder)
    folder = folder.Append(InstallUtil::GetLocalizedString(IDS_APP_SHORTCUTS_SUBDIR_NAME_BASE));
  *path = folder;
  return true;
}

void ShellUtil::FillDefaultShortcutProperties(const base::FilePath& browser_exe,
                                              ShortcutProperties* properties) {
  // Fills only the fields still unset, so caller choices win; the app id follows the install's
  // level via IsSystemInstall(), not properties->level.
  if (!properties->has(ShortcutProperties::kPropertyTarget))
    properties->set_target(browser_exe);
  if (!properties->has(ShortcutProperties::kPropertyIcon))
    properties->set_icon(browser_exe, GetAppIconIndex());
  if (!properties->has(ShortcutProperties::kPropertyAppId))
    properties->set_app_id(GetAppUserModelId(!IsSystemInstall()));
  if (!properties->has(ShortcutProperties::kPropertyDescription))
    properties->set_description(InstallUtil::GetLocalizedString(IDS_SHORTCUT_TOOLTIP_BASE));
}

// ---- Creation -------------------------------------------------------------------------------

bool ShellUtil::CreateOrUpdateShortcut(ShortcutLocation location,
                                       const ShortcutProperties& properties,
                                       ShortcutOperation operation, bool* pinned) {
  // Only desktop, Quick Launch, Start menu root and the Start menu apps folder take new shortcuts;
  // taskbar pins, app shortcuts and startup are refused.
  if (location < kShortcutDesktop || location > kShortcutStartMenuAppsFolder)
    return false;
  const std::wstring name = ShortcutFileName(properties);

  base::FilePath system_path;
  // The all-users path is computed first for every request except Quick Launch, so a user-level
  // request also fails when the all-users folder cannot be resolved.
  if (location != kShortcutQuickLaunch) {
    base::FilePath folder;
    if (!GetShortcutFolder(location, kSystemLevel, &folder))
      return false;
    system_path = folder.Append(name);
  }

  // `path` starts as the all-users path and is replaced only for a user-level request that will
  // write its own shortcut.
  bool should_write = true;
  base::FilePath path = system_path;
  base::ShortcutOperation link_operation = LinkOperation(operation);
  if (properties.level != kSystemLevel) {
    // A user-level kCreateIfNoSystemLevel request with an existing all-users shortcut writes
    // nothing and keeps `path` on that all-users file, so a requested pin goes to it.
    if (operation == kCreateIfNoSystemLevel && !system_path.empty() &&
        base::PathExists(system_path)) {
      // The all-users shortcut serves this user too.
      should_write = false;
    } else {
      base::FilePath folder;
      if (!GetShortcutFolder(location, kCurrentUser, &folder))
        return false;
      path = folder.Append(name);
    }
  }

  // Quick Launch has no all-users shortcut to write.
  if (path.empty())
    return false;
  // should_write is false only in the deferral case; the link call is then skipped, but pinning
  // below still runs.
  if (should_write &&
      !base::CreateOrUpdateShortcutLink(path, ToLinkProperties(properties), link_operation)) {
    return false;
  }

  // Pinning happens only for create operations (kCreateIfNoSystemLevel included), only when
  // requested, and only on Windows 10 build 17763 or later; a failed pin is logged and reported
  // through *pinned but does not fail the call.
  if (link_operation == base::SHORTCUT_CREATE_ALWAYS && properties.pin_to_taskbar &&
      IsWin10Build17763OrLater()) {
    const bool pin_ok = PinToTaskbar(path);
    if (!pin_ok)
      LOG(ERROR) << "Failed to pin to taskbar " << path;
    // `pinned` is optional and is left untouched when no pin was attempted.
    if (pinned)
      *pinned = pin_ok;
    if (pin_ok)
      ::SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  }
  return true;
}

// ---- Batch actions --------------------------------------------------------------------------

bool ShellUtil::BatchShortcutAction(
    base::FunctionRef<bool(const base::FilePath& target, const std::wstring& arguments)> filter,
    base::FunctionRef<bool(const base::FilePath& shortcut)> action, ShortcutLocation location,
    ShortcutLevel level, const std::atomic<bool>* cancel) {
  // There is no all-users Quick Launch folder, so a system-level request has nothing to do and
  // succeeds without calling filter or action.
  if (level == kSystemLevel && location == kShortcutQuickLaunch)
    return true;
  base::FilePath folder;
  if (!GetShortcutFolder(location, level, &folder)) {
    LOG(WARNING) << "Cannot find path at location " << static_cast<int>(location);
    return false;
  }

  bool result = true;
  // Lists only files matching *.lnk directly in the folder, not in subfolders; other files are
  // never resolved.
  base::FileEnumerator enumerator(folder, false, base::FileEnumerator::FILES,
                                  std::wstring(L"*") + kLnkExtension);
  for (base::FilePath shortcut = enumerator.Next(); !shortcut.empty();
       shortcut = enumerator.Next()) {
    // Cancellation is checked before each shortcut and returns false at once, even if every
    // shortcut so far succeeded.
    if (cancel && cancel->load())
      return false;
    base::FilePath target;
    std::wstring arguments;
    // A shortcut that cannot be resolved fails the batch but does not stop it; the rest are still
    // filtered and acted on.
    if (!base::ResolveShortcutTarget(shortcut, &target, &arguments)) {
      LOG(ERROR) << "Cannot resolve shortcut at " << shortcut;
      result = false;
      continue;
    }
    if (filter(target, arguments))
      result = action(shortcut) && result;
  }
  return result;
}

bool ShellUtil::RemoveShortcuts(ShortcutLocation location, ShortcutLevel level,
                                const std::vector<base::FilePath>& targets) {
  // An out-of-range location crashes rather than returning false.
  CHECK(IsValidLocation(location));
  const TargetFilter filter(targets, /*require_arguments=*/false);
  auto accepts = [&filter](const base::FilePath& target, const std::wstring& arguments) {
    return filter.Accepts(target, arguments);
  };
  // Taskbar pins are unpinned and left on disk, and an unpin failure still counts as success;
  // other locations delete the file and fail when it stays.
  auto remove = [location](const base::FilePath& shortcut) {
    if (location == kShortcutTaskbarPins) {
      VLOG(1) << "Trying to unpin from taskbar " << shortcut;
      if (!UnpinFromTaskbar(shortcut))
        VLOG(1) << shortcut << " wasn't pinned to taskbar (or the unpin failed).";
      return true;
    }
    if (!DeleteShortcutFile(shortcut)) {
      PLOG(ERROR) << "Failed to remove " << shortcut;
      return false;
    }
    return true;
  };
  bool ok = BatchShortcutAction(accepts, remove, location, level, nullptr);

  // The apps folder or per-app shortcuts folder is removed only after every matching shortcut
  // went, and only when it holds no files or subfolders at all.
  if (ok && (location == kShortcutStartMenuAppsFolder || location == kShortcutAppShortcuts)) {
    base::FilePath folder;
    if (!GetShortcutFolder(location, level, &folder)) {
      LOG(WARNING) << "Cannot find path at location " << static_cast<int>(location);
      return false;
    }
    base::FileEnumerator entries(folder, false,
                                 base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES);
    // Removal also needs the folder proven as a shortcut folder; only kFailed from RemoveIfEmpty
    // makes the call false, and any other result leaves ok as it was.
    const std::optional<OwnedPath> owned = ProveShortcutFolder(folder);
    if (entries.Next().empty() && owned && RemoveIfEmpty(*owned) == RemovalResult::kFailed) {
      PLOG(ERROR) << "Cannot remove folder " << folder;
      ok = false;
    }
  }
  return ok;
}

void ShellUtil::RemoveAllShortcuts(ShortcutLevel level,
                                   const std::vector<base::FilePath>& targets) {
  // Walks every location from kShortcutDesktop to kShortcutStartup and ignores each result, so one
  // failing location does not stop the others.
  for (int32_t location = kShortcutDesktop; location <= kShortcutStartup; ++location)
    RemoveShortcuts(static_cast<ShortcutLocation>(location), level, targets);
}

bool ShellUtil::RetargetShortcutsWithArgs(ShortcutLocation location, ShortcutLevel level,
                                          const base::FilePath& old_target,
                                          const base::FilePath& new_target) {
  CHECK(IsValidLocation(location));
  // Only shortcuts that start old_target and carry arguments are retargeted; a plain shortcut to
  // the old executable is left alone.
  const TargetFilter filter({old_target}, /*require_arguments=*/true);
  auto accepts = [&filter](const base::FilePath& target, const std::wstring& arguments) {
    return filter.Accepts(target, arguments);
  };
  const ExecutableMatchPredicate old_icon(old_target);
  // Sets the new target and moves the icon only when it pointed at the old executable, keeping its
  // index; SHORTCUT_UPDATE_EXISTING leaves arguments and other fields as they were. If the icon
  // cannot be read, the target is still changed.
  auto retarget = [&](const base::FilePath& shortcut) {
    base::ShellLinkProperties updated;
    updated.set_target(new_target);
    base::ShellLinkProperties current;
    if (base::ResolveShortcutProperties(shortcut, base::ShellLinkProperties::PROPERTIES_ICON,
                                        &current)) {
      if (old_icon.IsSameExecutable(current.icon))
        updated.set_icon(new_target, current.icon_index);
    } else {
      LOG(ERROR) << "Failed to resolve " << shortcut;
    }
    if (!base::CreateOrUpdateShortcutLink(shortcut, updated, base::SHORTCUT_UPDATE_EXISTING)) {
      LOG(ERROR) << "Failed to retarget " << shortcut;
      return false;
    }
    return true;
  };
  return BatchShortcutAction(accepts, retarget, location, level, nullptr);
}

}  // namespace installer
