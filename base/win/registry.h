// Registry access: `RegistryKey` owns one open key together with the registry view (32-bit or
// 64-bit) it was opened in; `RegistryValueIterator` and `RegistryKeyIterator` walk the values
// or subkeys of a key from the last index down to the first. Every operation returns the Win32
// error of the registry call unchanged (0 is success), except for the few codes produced here:
// 6 (no key held), 234 (expanded text too long), 1012 (value of the wrong type or size) and 5
// (a symbolic link could not be deleted and its status has no mapping). A key can also run a
// callback once when it or its subtree changes (`RegistryKey::StartWatching`).
//
//   RegistryKey key(HKEY_CURRENT_USER, L"Software\\Vorelund", KEY_SET_VALUE);
//   if (key.Valid()) key.WriteValueDW(L"InstallerResult", 0);
//
// Thread-safety: a key or an iterator is used by one thread at a time; nothing here locks. A
// watch callback runs on a thread-pool thread.

#ifndef BASE_WIN_REGISTRY_H_
#define BASE_WIN_REGISTRY_H_

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/win/object_watcher.h"
#include "base/win/owned_handle.h"

namespace base {

// The change watcher of a key: an event that the registry signals when the key or its subtree
// changes, the watch on that event, and the callback to run once.
class RegistryKeyWatcher {
 public:
  RegistryKeyWatcher();
  RegistryKeyWatcher(const RegistryKeyWatcher&) = delete;
  RegistryKeyWatcher& operator=(const RegistryKeyWatcher&) = delete;
  // Stops the watch (waiting for a callback that is running), releases the callback, then
  // closes the event.
  virtual ~RegistryKeyWatcher();

  // Asks the registry to signal a change of `key` or its subkeys and runs `callback` once
  // (on a thread-pool thread) when it does. Returns the Win32 error of the request.
  LONG StartWatching(HKEY key, OnceClosure callback);
  // Runs the stored callback once; a missing callback is a fatal error.
  virtual void OnObjectSignaled(HANDLE object);

 private:
  OwnedHandle event_;
  ObjectWatcher object_watcher_;
  OnceClosure callback_;
};

class RegistryKey {
 public:
  // Result of `GetValueCount`: when `is_error`, `number` is the Win32 error of the query;
  // otherwise it is the number of values of the key.
  struct ValueCount {
    bool is_error;
    DWORD number;
  };

  RegistryKey();
  // Creates `rootkey`\`subkey` when `access` asks to write (KEY_SET_VALUE, KEY_CREATE_SUB_KEY
  // or KEY_CREATE_LINK), otherwise opens it. On failure the object holds no key; test `Valid`.
  RegistryKey(HKEY rootkey, const wchar_t* subkey, REGSAM access);
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // Creates or opens `rootkey`\`subkey`. On success the held key is replaced; on failure it
  // is kept and the error returned.
  LONG Create(HKEY rootkey, const wchar_t* subkey, REGSAM access);
  // As `Create`; `disposition` receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  LONG CreateWithDisposition(HKEY rootkey, const wchar_t* subkey, DWORD* disposition,
                             REGSAM access);
  // Opens an existing key; replaces the held key only on success.
  LONG Open(HKEY rootkey, const wchar_t* subkey, REGSAM access);
  // Closes the held key (a predefined root is never closed) and forgets the view bits.
  void Close();

  // True when a key is held.
  bool Valid() const { return key_ != nullptr; }
  HKEY Handle() const { return key_; }
  // The KEY_WOW64_32KEY / KEY_WOW64_64KEY bits the key was opened with.
  REGSAM wow64_access() const { return wow64access_; }

  // True when the value `name` exists (null: the default value).
  bool HasValue(const wchar_t* name) const;
  ValueCount GetValueCount() const;

  // Deletes the subkey `name` (an empty name: the held key itself), with all its descendants
  // when `recursive`. A registry symbolic link is deleted as a link, never its target.
  LONG DeleteKey(const wchar_t* name, bool recursive);
  LONG DeleteValue(const wchar_t* name);

  // Reads a 4-byte REG_DWORD or REG_BINARY value; `out` is written only on success.
  LONG ReadValueDW(const wchar_t* name, DWORD* out) const;
  // Reads a REG_SZ or REG_EXPAND_SZ value (references expanded) of at most 1023 characters;
  // `out` is assigned only on success.
  LONG ReadValue(const wchar_t* name, std::wstring* out) const;
  // Raw query: `size` is the buffer size in, the data size out; `type` may be null.
  LONG ReadValueRaw(const wchar_t* name, void* data, DWORD* size, DWORD* type) const;

  LONG WriteValueDW(const wchar_t* name, DWORD value);
  // Writes REG_SZ including the terminating NUL.
  LONG WriteValue(const wchar_t* name, const wchar_t* text);
  LONG WriteValueRaw(const wchar_t* name, const void* data, DWORD size, DWORD type);

  // Runs `callback` once, on a thread-pool thread, when the key or its subtree changes; a
  // later call replaces the watch. Returns the Win32 error of the change request.
  LONG StartWatching(OnceClosure callback);
  // The key's change watcher; null unless a watch was started.
  RegistryKeyWatcher* watcher() const { return key_watcher_.get(); }

 private:
  void ReplaceKey(HKEY key, REGSAM access);

  HKEY key_ = nullptr;
  REGSAM wow64access_ = 0;
  std::unique_ptr<RegistryKeyWatcher> key_watcher_;
};

// Deletes `rootkey`\`name` and everything under it in the view `wow64access`. A key that is
// already gone counts as deleted (0); symbolic links are removed as links.
LONG DeleteRegistryKeyTree(HKEY rootkey, const wchar_t* name, REGSAM wow64access);

// Walks the values of a key from the highest index down to 0.
class RegistryValueIterator {
 public:
  RegistryValueIterator(HKEY rootkey, const wchar_t* subkey, REGSAM wow64access);
  RegistryValueIterator(const RegistryValueIterator&) = delete;
  RegistryValueIterator& operator=(const RegistryValueIterator&) = delete;
  ~RegistryValueIterator();

  // True while a key is held and values remain.
  bool Valid() const;
  // Steps to the next lower index and reads that value.
  void Next();

  // The current value's name, its data (NUL-terminated), size in bytes and REG_* type.
  const wchar_t* Name() const { return name_.c_str(); }
  const wchar_t* Value() const { return value_.data(); }
  DWORD ValueSize() const { return value_size_; }
  DWORD Type() const { return type_; }
  int Index() const { return index_; }

 private:
  bool Read();
  void ClearEntry();

  HKEY key_ = nullptr;
  int index_ = -1;
  std::wstring name_;
  std::vector<wchar_t> value_;
  DWORD value_size_ = 0;
  DWORD type_ = 0;
};

// Walks the subkeys of a key from the highest index down to 0.
class RegistryKeyIterator {
 public:
  RegistryKeyIterator(HKEY rootkey, const wchar_t* subkey);
  RegistryKeyIterator(HKEY rootkey, const wchar_t* subkey, REGSAM wow64access);
  RegistryKeyIterator(const RegistryKeyIterator&) = delete;
  RegistryKeyIterator& operator=(const RegistryKeyIterator&) = delete;
  ~RegistryKeyIterator();

  bool Valid() const;
  void Next();
  // The current subkey's name; empty when it could not be read (for example a name of 260
  // characters or more).
  const wchar_t* Name() const { return name_; }
  int Index() const { return index_; }

 private:
  void Initialize(HKEY rootkey, const wchar_t* subkey, REGSAM wow64access);
  bool Read();

  HKEY key_ = nullptr;
  int index_ = -1;
  wchar_t name_[MAX_PATH] = {};
};

}  // namespace base

#endif  // BASE_WIN_REGISTRY_H_
