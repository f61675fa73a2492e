// Shortcuts: creation, replacement, update and reading of shell link (.lnk) files through
// the shell's link object, its persist-file interface and its property store.
//
// The installer creates the browser's desktop, start-menu and taskbar shortcuts with
// CreateOrUpdateShortcutLink (with the application user-model id and the toast activator
// class id) and reads existing shortcuts with ResolveShortcutTarget.
//
//   base::ShellLinkProperties properties;
//   properties.set_target(exe);
//   properties.set_arguments(L"--profile-directory=Default");
//   properties.set_app_id(L"Brelto");
//   base::CreateOrUpdateShortcutLink(lnk, properties, base::SHORTCUT_CREATE_ALWAYS);
//
// Every call blocks on file and shell work and must run on a thread where COM is
// initialised. The functions keep no shared state; the property-store seam below is
// process-wide and is replaced by tests only.

#ifndef BASE_WIN_SHORTCUT_H_
#define BASE_WIN_SHORTCUT_H_

#include <windows.h>
#include <propsys.h>
#include <shobjidl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/files/file_path.h"

namespace base {

// What a shortcut write or read covers. A field takes part in a write, and is filled by a
// read, only when its bit is set in `options`; each setter stores its value and sets its bit.
struct ShellLinkProperties {
  enum IndividualProperties : uint32_t {
    PROPERTIES_TARGET = 1U << 0,
    PROPERTIES_WORKING_DIR = 1U << 1,
    PROPERTIES_ARGUMENTS = 1U << 2,
    PROPERTIES_DESCRIPTION = 1U << 3,
    PROPERTIES_ICON = 1U << 4,
    PROPERTIES_APP_ID = 1U << 5,
    PROPERTIES_TOAST_ACTIVATOR_CLSID = 1U << 6,
    // The largest valid option set.
    PROPERTIES_ALL = 0x7F,
  };

  void set_target(const FilePath& value);
  void set_working_dir(const FilePath& value);
  void set_arguments(std::wstring_view value);
  void set_description(std::wstring_view value);
  // The icon file and the index of the icon in it; both travel under one bit.
  void set_icon(const FilePath& value, int32_t index);
  void set_app_id(std::wstring_view value);
  void set_toast_activator_clsid(const GUID& value);

  FilePath target;
  FilePath working_dir;
  std::wstring arguments;
  std::wstring description;
  FilePath icon;
  int32_t icon_index = -1;
  std::wstring app_id;
  // Meaningful only under PROPERTIES_TOAST_ACTIVATOR_CLSID.
  GUID toast_activator_clsid = {};
  uint32_t options = 0;
};

// How CreateOrUpdateShortcutLink treats an existing file.
enum ShortcutOperation : uint32_t {
  // Writes a new shortcut, overwriting any file at the path; creates the parent directories.
  SHORTCUT_CREATE_ALWAYS = 0,
  // Rebuilds an existing shortcut from the given properties only; its arguments are kept
  // unless new ones are given. Fails when no shortcut loads from the path.
  SHORTCUT_REPLACE_EXISTING = 1,
  // Changes only the given properties of an existing shortcut. Fails when no shortcut loads
  // from the path.
  SHORTCUT_UPDATE_EXISTING = 2,
};

// Writes the shortcut at `shortcut_path` as `operation` says and tells the shell. Creating or
// replacing without a target ends the process. False on any failure; a failure before the
// save leaves no shortcut file behind (directories created for it stay).
bool CreateOrUpdateShortcutLink(const FilePath& shortcut_path,
                                const ShellLinkProperties& properties, ShortcutOperation operation);

// Reads the fields named by `options` (at most PROPERTIES_ALL, else the process ends) from
// the shortcut into `properties`, whose options become the set of fields read. False when
// the file does not load or a read fails; fields read before a failure stay filled. An
// unexpected property type logs a warning and leaves that field out without failing.
bool ResolveShortcutProperties(const FilePath& shortcut_path, uint32_t options,
                               ShellLinkProperties* properties);

// Reads the target and/or the arguments of a shortcut; either output may be null.
bool ResolveShortcutTarget(const FilePath& shortcut_path, FilePath* target_path,
                           std::wstring* args);

// The shell services a shortcut call reaches beyond the link object itself. The default asks
// the link for its store and calls SHChangeNotify. Seam: Wine's link object hands out a
// property store that silently drops every value (the app id and toast activator never
// reach the file), and Wine has no shell listening for change notifications; tests install a
// fake with `ScopedShortcutShellApiForTesting` to see what the shortcut code writes into the
// store and which notification it sends.
class ShortcutShellApi {
 public:
  virtual ~ShortcutShellApi();
  // The property store of `link`, with a reference for the caller; a failure code or a null
  // store means none.
  virtual HRESULT GetPropertyStore(IShellLinkW* link, IPropertyStore** store);
  // Tells the shell that `path` was created (SHCNE_CREATE) or updated (SHCNE_UPDATEITEM).
  virtual void NotifyShell(LONG event_id, const FilePath& path);
};

// The process-wide instance: the system's unless a test installed a fake.
ShortcutShellApi& GetShortcutShellApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership. Scopes nest.
class ScopedShortcutShellApiForTesting {
 public:
  explicit ScopedShortcutShellApiForTesting(ShortcutShellApi* api);
  ScopedShortcutShellApiForTesting(const ScopedShortcutShellApiForTesting&) = delete;
  ScopedShortcutShellApiForTesting& operator=(const ScopedShortcutShellApiForTesting&) = delete;
  ~ScopedShortcutShellApiForTesting();

 private:
  ShortcutShellApi* previous_;
};

}  // namespace base

#endif  // BASE_WIN_SHORTCUT_H_
