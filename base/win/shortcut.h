// Shell shortcuts (.lnk files): creating, replacing and updating them through the shell's
// link object and its property store, and reading their target, arguments and other
// properties back. The installer uses them for the browser's desktop, start-menu and
// taskbar shortcuts (with the application user-model id and the toast activator class id).
//
// COM must be initialised on the calling thread. The functions keep no shared state and
// may block on file and shell work.

#ifndef BASE_WIN_SHORTCUT_H_
#define BASE_WIN_SHORTCUT_H_

#include <windows.h>
#include <shobjidl.h>
#include <propsys.h>

#include <cstdint>
#include <string>

#include "base/files/file_path.h"

namespace base {

// The properties of a shortcut; a field takes part in a write, and is filled by a read, only
// when its option bit is set (the setters set it).
struct ShellLinkProperties {
  enum Option : uint32_t {
    PROPERTIES_TARGET = 1u << 0,
    PROPERTIES_WORKING_DIR = 1u << 1,
    PROPERTIES_ARGUMENTS = 1u << 2,
    PROPERTIES_DESCRIPTION = 1u << 3,
    PROPERTIES_ICON = 1u << 4,
    PROPERTIES_APP_ID = 1u << 5,
    PROPERTIES_TOAST_ACTIVATOR_CLSID = 1u << 6,
    PROPERTIES_ALL = 0x7F,
  };

  ShellLinkProperties();
  ShellLinkProperties(const ShellLinkProperties&);
  ShellLinkProperties& operator=(const ShellLinkProperties&);
  ~ShellLinkProperties();

  void set_target(const FilePath& value) { target = value; options |= PROPERTIES_TARGET; }
  void set_working_dir(const FilePath& value) {
    working_dir = value;
    options |= PROPERTIES_WORKING_DIR;
  }
  void set_arguments(const std::wstring& value) {
    arguments = value;
    options |= PROPERTIES_ARGUMENTS;
  }
  void set_description(const std::wstring& value) {
    description = value;
    options |= PROPERTIES_DESCRIPTION;
  }
  void set_icon(const FilePath& path, int32_t index) {
    icon = path;
    icon_index = index;
    options |= PROPERTIES_ICON;
  }
  void set_app_id(const std::wstring& value) {
    app_id = value;
    options |= PROPERTIES_APP_ID;
  }
  void set_toast_activator_clsid(const CLSID& value) {
    toast_activator_clsid = value;
    options |= PROPERTIES_TOAST_ACTIVATOR_CLSID;
  }

  FilePath target;
  FilePath working_dir;
  std::wstring arguments;
  std::wstring description;
  FilePath icon;
  int32_t icon_index = -1;
  std::wstring app_id;
  CLSID toast_activator_clsid = {};
  uint32_t options = 0;
};

enum class ShortcutOperation : int32_t {
  // Creates the shortcut (and its directory), overwriting an existing file.
  kCreateAlways = 0,
  // Rebuilds an existing shortcut from the given properties; the old arguments are kept
  // when none are given. Fails when the shortcut does not load.
  kReplaceExisting = 1,
  // Changes only the given properties of an existing shortcut.
  kUpdateExisting = 2,
};

// Seam: the test emulator's shell link has no working property store (an application
// user-model id written to it is silently dropped), so the code reaches the store only
// through this hook, and tests hand in a store of their own to see what reaches it.
class ShellLinkPropertyStoreSource {
 public:
  virtual ~ShellLinkPropertyStoreSource();
  // The property store of `link` (QueryInterface). The caller releases it.
  virtual HRESULT GetPropertyStore(IShellLinkW* link, IPropertyStore** store);
};

// Writes the shortcut at `shortcut_path` as `operation` says. Creating or replacing without
// a target is a fatal error. False when any shell call fails; nothing is written then.
bool CreateOrUpdateShortcutLink(const FilePath& shortcut_path,
                                const ShellLinkProperties& properties,
                                ShortcutOperation operation);
bool CreateOrUpdateShortcutLink(const FilePath& shortcut_path,
                                const ShellLinkProperties& properties,
                                ShortcutOperation operation,
                                ShellLinkPropertyStoreSource& store_source);

// Reads the properties named by `options` (at most PROPERTIES_ALL) into `properties`, whose
// option bits are reset to what was read. False when the file does not load or a read
// fails (fields read before stay filled).
bool ResolveShortcutProperties(const FilePath& shortcut_path, uint32_t options,
                               ShellLinkProperties* properties);
bool ResolveShortcutProperties(const FilePath& shortcut_path, uint32_t options,
                               ShellLinkProperties* properties,
                               ShellLinkPropertyStoreSource& store_source);

// Reads the target and/or the arguments (each output may be null).
bool ResolveShortcutTarget(const FilePath& shortcut_path, FilePath* target_path,
                           std::wstring* args);

}  // namespace base

#endif  // BASE_WIN_SHORTCUT_H_
