/*
 * Wraps the Win32 registry API. RegistryKey owns one open key, never closing predefined roots, and
 * reads and writes values on it. It also deletes subkeys and can hand a change watch to a
 * RegistryKeyWatcher, which runs a callback on a pool thread. DeleteRegistryKeyTree removes a key
 * and all of its children. The two iterators walk a key's values or subkeys from the highest index
 * down. Results are Win32 error codes. Symbolic-link keys are opened as links and deleted as links
 * through ntdll's NtDeleteKey, not followed.
 */
#include "base/win/registry.h"

#include <winternl.h>

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/immediate_crash.h"

namespace base {

namespace {

// These view bits are kept from the access mask, so later deletes open keys in the same 32- or
// 64-bit view.
constexpr REGSAM kWow64AccessMask = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
// Access bits that make the two-argument constructor create rather than open.
constexpr REGSAM kCreateAccessMask = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;
// Text reads go through a fixed buffer of this many UTF-16 units.
constexpr DWORD kTextBufferUnits = 1024;
// The longest value name the registry allows, in characters.
constexpr DWORD kMaxValueNameUnits = 16384;

// Predefined roots (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, ...) have values that are not
// positive as signed integers; they are never closed.
bool IsPredefinedKey(HKEY key) {
  // Predefined roots are sign-extended 32-bit constants with the top bit set, so they are
  // negative. Null is also ≤ 0, but callers test for null first.
  return reinterpret_cast<intptr_t>(key) <= 0;
}

void CloseKeyUnlessPredefined(HKEY key) {
  if (key && !IsPredefinedKey(key))
    ::RegCloseKey(key);
}

using NtDeleteKeyFunction = NTSTATUS(NTAPI*)(HANDLE);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

struct NtdllFunctions {
  NtDeleteKeyFunction nt_delete_key = nullptr;
  RtlNtStatusToDosErrorFunction status_to_error = nullptr;
};

const NtdllFunctions& GetNtdllFunctions() {
  // The lambda runs once under C++ static initialization, even with concurrent callers. A missing
  // export stays null, and callers fall back to ERROR_ACCESS_DENIED.
  static const NtdllFunctions functions = [] {
    NtdllFunctions f;
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll) {
      f.nt_delete_key = reinterpret_cast<NtDeleteKeyFunction>(
          reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtDeleteKey")));
      f.status_to_error = reinterpret_cast<RtlNtStatusToDosErrorFunction>(
          reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
    return f;
  }();
  return functions;
}

// When `key` (opened with REG_OPTION_OPEN_LINK) is a registry symbolic link, deletes the link
// itself and returns the outcome; returns nothing when the key is no link.
std::optional<LONG> DeleteKeyIfSymbolicLink(HKEY key) {
  DWORD type = 0;
  // With a null buffer and size this asks only for the type. ERROR_FILE_NOT_FOUND means the value
  // is absent, so the key is not a link.
  LONG result = ::RegQueryValueExW(key, L"SymbolicLinkValue", nullptr, &type, nullptr, nullptr);
  if (result == ERROR_FILE_NOT_FOUND)
    return std::nullopt;
  if (result != ERROR_SUCCESS)
    return result;
  // A value of another type means an ordinary key that happens to have this name.
  if (type != REG_LINK)
    return std::nullopt;

  const NtdllFunctions& ntdll = GetNtdllFunctions();
  if (!ntdll.nt_delete_key)
    return ERROR_ACCESS_DENIED;
  // The handle was opened with REG_OPTION_OPEN_LINK, so this removes the link and leaves its
  // target alone. A status of 0 is success.
  NTSTATUS status = ntdll.nt_delete_key(key);
  if (status == 0)
    return ERROR_SUCCESS;
  if (!ntdll.status_to_error)
    return ERROR_ACCESS_DENIED;
  return static_cast<LONG>(ntdll.status_to_error(status));
}

}  // namespace

// RegistryKey -----------------------------------------------------------------------------

RegistryKey::RegistryKey() = default;

RegistryKey::RegistryKey(HKEY rootkey, const wchar_t* subkey, REGSAM access) {
  // With a null root nothing is opened, and only the view bits are kept. Errors from Create or
  // Open below are dropped as well, leaving key_ null.
  if (!rootkey) {
    wow64access_ = access & kWow64AccessMask;
    return;
  }
  // KEY_READ has none of these bits and opens. KEY_WRITE includes KEY_SET_VALUE and creates.
  if (access & kCreateAccessMask) {
    Create(rootkey, subkey, access);
  } else {
    Open(rootkey, subkey, access);
  }
}

// The watcher moves with the key, so it goes on watching the same key; other is left empty.
RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)),
      wow64access_(std::exchange(other.wow64access_, 0)),
      key_watcher_(std::move(other.key_watcher_)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this == &other)
    return *this;
  // Closing a watched key signals its watch: the former watcher goes first, so its callback
  // does not run for a key that is merely being replaced.
  key_watcher_.reset();
  Close();
  key_ = std::exchange(other.key_, nullptr);
  std::swap(wow64access_, other.wow64access_);
  key_watcher_ = std::move(other.key_watcher_);
  return *this;
}

RegistryKey::~RegistryKey() {
  // As in move assignment: the watch stops before the key's close would signal it.
  key_watcher_.reset();
  Close();
}

void RegistryKey::ReplaceKey(HKEY key, REGSAM access) {
  // Only reached after a successful open or create. A failed Open or Create returns earlier and
  // keeps the previous key.
  CloseKeyUnlessPredefined(key_);
  key_ = key;
  wow64access_ = access & kWow64AccessMask;
}

LONG RegistryKey::Create(HKEY rootkey, const wchar_t* subkey, REGSAM access) {
  // The disposition, whether the key was created or already existed, is dropped.
  DWORD disposition = 0;
  return CreateWithDisposition(rootkey, subkey, &disposition, access);
}

LONG RegistryKey::CreateWithDisposition(HKEY rootkey, const wchar_t* subkey, DWORD* disposition,
                                        REGSAM access) {
  HKEY key = nullptr;
  LONG result = ::RegCreateKeyExW(rootkey, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                  nullptr, &key, disposition);
  if (result != ERROR_SUCCESS)
    return result;
  ReplaceKey(key, access);
  return ERROR_SUCCESS;
}

LONG RegistryKey::Open(HKEY rootkey, const wchar_t* subkey, REGSAM access) {
  HKEY key = nullptr;
  LONG result = ::RegOpenKeyExW(rootkey, subkey, 0, access, &key);
  if (result != ERROR_SUCCESS)
    return result;
  ReplaceKey(key, access);
  return ERROR_SUCCESS;
}

void RegistryKey::Close() {
  // An empty object returns here with its view bits unchanged.
  if (!key_)
    return;
  CloseKeyUnlessPredefined(key_);
  key_ = nullptr;
  wow64access_ = 0;
}

bool RegistryKey::HasValue(const wchar_t* name) const {
  // All outputs are null, so this only tests for existence. Any error, access denied included,
  // reads as absent.
  return ::RegQueryValueExW(key_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

RegistryKey::ValueCount RegistryKey::GetValueCount() const {
  DWORD count = 0;
  LONG result = ::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &count, nullptr, nullptr, nullptr, nullptr);
  // On failure the first field is true and the second carries the error code; on success the
  // second is the count.
  if (result != ERROR_SUCCESS)
    return {true, static_cast<DWORD>(result)};
  return {false, count};
}

LONG RegistryKey::DeleteKey(const wchar_t* name, bool recursive) {
  // An empty object fails before any registry call.
  if (!key_)
    return ERROR_INVALID_HANDLE;

  HKEY subkey = nullptr;
  // KEY_QUERY_VALUE lets DeleteKeyIfSymbolicLink read SymbolicLinkValue. REG_OPTION_OPEN_LINK
  // opens a link itself, not its target.
  LONG result = ::RegOpenKeyExW(key_, name, REG_OPTION_OPEN_LINK,
                                wow64access_ | DELETE | KEY_QUERY_VALUE, &subkey);
  if (result != ERROR_SUCCESS)
    return result;

  if (recursive) {
    ::RegCloseKey(subkey);
    return DeleteRegistryKeyTree(key_, name, wow64access_);
  }

  std::optional<LONG> link_result = DeleteKeyIfSymbolicLink(subkey);
  if (link_result) {
    result = *link_result;
  } else {
    // The empty name deletes the key this handle refers to. The call fails if the key still has
    // subkeys.
    result = ::RegDeleteKeyExW(subkey, L"", wow64access_, 0);
  }
  ::RegCloseKey(subkey);
  return result;
}

LONG RegistryKey::DeleteValue(const wchar_t* name) {
  return ::RegDeleteValueW(key_, name);
}

LONG RegistryKey::ReadValueDW(const wchar_t* name, DWORD* out) const {
  DWORD type = REG_NONE;
  // Only 4 bytes are offered, so a longer value fails in the query. A shorter one reaches the size
  // check: a 2-byte REG_BINARY gives ERROR_CANTREAD. On any failure out is left unchanged.
  DWORD size = sizeof(DWORD);
  DWORD value = 0;
  LONG result = ReadValueRaw(name, &value, &size, &type);
  if (result != ERROR_SUCCESS)
    return result;
  if ((type != REG_DWORD && type != REG_BINARY) || size != sizeof(DWORD)) {
    return ERROR_CANTREAD;
  }
  *out = value;
  return ERROR_SUCCESS;
}

LONG RegistryKey::ReadValue(const wchar_t* name, std::wstring* out) const {
  // One unit more than is offered to the registry, so the data is always NUL-terminated even
  // when the value fills the whole offered size without a terminator of its own.
  std::wstring raw(kTextBufferUnits + 1, L'\0');
  DWORD type = REG_NONE;
  // 1024 units are 2048 bytes. Longer data fails the query with ERROR_MORE_DATA, and nothing is
  // assigned.
  DWORD size = kTextBufferUnits * sizeof(wchar_t);
  LONG result = ReadValueRaw(name, raw.data(), &size, &type);
  if (result != ERROR_SUCCESS)
    return result;

  if (type == REG_SZ) {
    // Stops at the first NUL or at 1024 units, so the stored terminator is dropped and anything
    // after an embedded NUL is cut off.
    out->assign(raw.c_str(), ::wcsnlen(raw.c_str(), kTextBufferUnits));
    return ERROR_SUCCESS;
  }
  if (type == REG_EXPAND_SZ) {
    std::wstring expanded(kTextBufferUnits, L'\0');
    // The count includes the terminator, and 0 means failure. A 1500-character expansion returns
    // 1501, more than 1024, and gives ERROR_MORE_DATA.
    DWORD count = ::ExpandEnvironmentStringsW(raw.c_str(), expanded.data(), kTextBufferUnits);
    if (count == 0 || count > kTextBufferUnits)
      return ERROR_MORE_DATA;
    out->assign(expanded.c_str(), ::wcsnlen(expanded.c_str(), kTextBufferUnits));
    return ERROR_SUCCESS;
  }
  // Any other type, REG_DWORD or REG_MULTI_SZ for example, is refused.
  return ERROR_CANTREAD;
}

LONG RegistryKey::ReadValueRaw(const wchar_t* name, void* data, DWORD* size, DWORD* type) const {
  // size is in bytes on the way in and out, and type may be null.
  return ::RegQueryValueExW(key_, name, nullptr, type, static_cast<BYTE*>(data), size);
}

LONG RegistryKey::WriteValueDW(const wchar_t* name, DWORD value) {
  return WriteValueRaw(name, &value, sizeof(value), REG_DWORD);
}

LONG RegistryKey::WriteValue(const wchar_t* name, const wchar_t* text) {
  // The terminator is counted: L"abc" is written as (3 + 1) * 2 = 8 bytes.
  size_t bytes = (::wcslen(text) + 1) * sizeof(wchar_t);
  // Guards the narrowing of a size_t byte count to the DWORD the registry takes.
  if (bytes > MAXDWORD)
    return ERROR_INVALID_PARAMETER;
  return WriteValueRaw(name, text, static_cast<DWORD>(bytes), REG_SZ);
}

LONG RegistryKey::WriteValueRaw(const wchar_t* name, const void* data, DWORD size, DWORD type) {
  return ::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size);
}

LONG RegistryKey::StartWatching(OnceClosure callback) {
  // The new watcher is built apart from the current one. A failure keeps the current watcher. On
  // success the old one is destroyed, and its destructor stops its watch.
  auto watcher = std::make_unique<RegistryKeyWatcher>();
  LONG result = watcher->StartWatching(key_, std::move(callback));
  if (result != ERROR_SUCCESS)
    return result;
  key_watcher_ = std::move(watcher);
  return ERROR_SUCCESS;
}

// RegistryKeyWatcher ----------------------------------------------------------------------

RegistryKeyWatcher::RegistryKeyWatcher() = default;

RegistryKeyWatcher::~RegistryKeyWatcher() {
  // The callback runs on a pool thread: stop the watch (waiting for a running callback) before
  // the callback is released. Closing the watched key signals the event, so a watch that is
  // still registered here may be about to fire.
  object_watcher_.StopWatching();
  callback_ = OnceClosure();
  // The members then go in reverse order: the watcher, then the event.
}

LONG RegistryKeyWatcher::StartWatching(HKEY key, OnceClosure callback) {
  // The event is made once, manual-reset and unsignaled, and reused by every later StartWatching.
  if (!event_.IsValid()) {
    event_.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.IsValid())
      return static_cast<LONG>(::GetLastError());
  }
  // The earlier watch is stopped before the event is reset and rearmed, so it does not fire in
  // between.
  object_watcher_.StopWatching();
  ::ResetEvent(event_.Get());
  constexpr DWORD kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                            REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY |
                            REG_NOTIFY_THREAD_AGNOSTIC;
  // Watches the whole subtree and signals the event asynchronously. REG_NOTIFY_THREAD_AGNOSTIC
  // keeps the request from being tied to the calling thread. Each request reports one change, so
  // watching again needs a new call.
  LONG result = ::RegNotifyChangeKeyValue(key, TRUE, kFilter, event_.Get(), TRUE);
  if (result != ERROR_SUCCESS)
    return result;
  // Stored before the wait starts, because the signal may arrive at once on a pool thread, and
  // OnObjectSignaled crashes on an empty callback.
  callback_ = std::move(callback);
  HANDLE event = event_.Get();
  if (!object_watcher_.StartWatchingOnce(
          event, BindOnce(&RegistryKeyWatcher::OnObjectSignaled, this, event))) {
    // Dropped on failure, so no stale callback is left for a later start.
    callback_ = OnceClosure();
    return ERROR_INVALID_HANDLE;
  }
  return ERROR_SUCCESS;
}

void RegistryKeyWatcher::OnObjectSignaled(HANDLE) {
  if (callback_.is_null())
    ImmediateCrash();
  // Moved out before running, so callback_ is empty from then on. A later signal without a new
  // StartWatching hits the crash check.
  OnceClosure callback = std::move(callback_);
  std::move(callback).Run();
}

// Tree delete -----------------------------------------------------------------------------

LONG DeleteRegistryKeyTree(HKEY rootkey, const wchar_t* name, REGSAM wow64access) {
  HKEY key = nullptr;
  LONG result =
      ::RegOpenKeyExW(rootkey, name, REG_OPTION_OPEN_LINK,
                      wow64access | DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key);
  // A missing key counts as deleted. This covers an absent tree and a child that vanishes between
  // enumeration and open.
  if (result == ERROR_FILE_NOT_FOUND)
    return ERROR_SUCCESS;
  if (result != ERROR_SUCCESS)
    return result;

  // A link is removed as a link, and its target's children are never enumerated.
  std::optional<LONG> link_result = DeleteKeyIfSymbolicLink(key);
  if (link_result) {
    ::RegCloseKey(key);
    return *link_result;
  }

  // A leaf is deleted directly. Only a failure, such as a key that has subkeys, leads to the child
  // loop.
  result = ::RegDeleteKeyExW(key, L"", wow64access, 0);
  if (result != ERROR_SUCCESS) {
    // Each successful child delete removes the first child, so index 0 is asked every time.
    constexpr DWORD kNameUnits = 256;
    wchar_t child[kNameUnits];
    for (;;) {
      DWORD length = kNameUnits;
      // The loop ends when no child remains to enumerate or the enumeration fails.
      if (::RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      // Stopping at the first failing child matters: that child would stay at index 0, and the
      // loop would never end.
      if (DeleteRegistryKeyTree(key, child, wow64access) != ERROR_SUCCESS)
        break;
    }
    // When a child could not be deleted this fails, and its error is the one reported.
    result = ::RegDeleteKeyExW(key, L"", wow64access, 0);
  }
  ::RegCloseKey(key);
  return result;
}

// RegistryValueIterator -------------------------------------------------------------------

RegistryValueIterator::RegistryValueIterator(HKEY rootkey, const wchar_t* subkey,
                                             REGSAM wow64access)
    : name_(MAX_PATH, L'\0'), value_(MAX_PATH, L'\0') {
  // name_ and value_ start at MAX_PATH units each. The key is opened read-only in the requested
  // view.
  if (::RegOpenKeyExW(rootkey, subkey, 0, KEY_READ | wow64access, &key_) != ERROR_SUCCESS) {
    // A failed open leaves key_ null, so Valid is false and Read only clears the entry.
    key_ = nullptr;
  } else {
    DWORD count = 0;
    if (::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                           nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      ::RegCloseKey(key_);
      key_ = nullptr;
    } else {
      // Starts at the last value and counts down. With 0 values the index is -1, so the walk is
      // already over.
      index_ = static_cast<int>(count) - 1;
    }
  }
  Read();
}

RegistryValueIterator::~RegistryValueIterator() {
  if (key_)
    ::RegCloseKey(key_);
}

bool RegistryValueIterator::Valid() const {
  return key_ != nullptr && index_ != -1;
}

void RegistryValueIterator::Next() {
  // At -1 the index stays put, and Read clears the entry.
  if (index_ != -1)
    --index_;
  Read();
}

void RegistryValueIterator::ClearEntry() {
  name_[0] = L'\0';
  value_[0] = L'\0';
  value_size_ = 0;
}

bool RegistryValueIterator::Read() {
  if (!key_ || index_ == -1) {
    ClearEntry();
    return false;
  }

  // The data size leaves room for one terminating unit after the value.
  auto offered_data_size = [this] {
    // With 260 units: 520 bytes minus 2 gives 518 offered. The spare unit holds the terminator
    // written at the end of Read.
    return static_cast<DWORD>((value_.size() * sizeof(wchar_t)) & ~size_t{1}) - 2;
  };
  // The name buffer is offered at its capacity, which can exceed its current size.
  DWORD name_size = static_cast<DWORD>(name_.capacity());
  name_.resize(name_size);
  DWORD offered_name_size = name_size;
  value_size_ = offered_data_size();
  LONG result = ::RegEnumValueW(key_, static_cast<DWORD>(index_), name_.data(), &name_size, nullptr,
                                &type_, reinterpret_cast<BYTE*>(value_.data()), &value_size_);
  if (result == ERROR_MORE_DATA) {
    // value_size_ now holds the needed bytes, rounded up to units. 1001 bytes gives 501 units, the
    // buffer grows to 502, and 1002 bytes are offered.
    size_t units = (static_cast<size_t>(value_size_) + 1) / 2;
    if (value_.size() <= units)
      value_.resize(units + 1, L'\0');
    // A name that did not fit leaves the length as offered: offer the longest legal name.
    DWORD next_name_size =
        name_size == offered_name_size ? kMaxValueNameUnits : static_cast<DWORD>(name_.capacity());
    name_.resize(std::max<size_t>(next_name_size, name_.size()));
    name_size = next_name_size;
    value_size_ = offered_data_size();
    // The second call uses the larger buffers. If it still fails, for example because the value
    // grew again, the entry is cleared.
    result = ::RegEnumValueW(key_, static_cast<DWORD>(index_), name_.data(), &name_size, nullptr,
                             &type_, reinterpret_cast<BYTE*>(value_.data()), &value_size_);
  }
  if (result != ERROR_SUCCESS) {
    ClearEntry();
    return false;
  }
  // Writes the terminator within the buffer, because the offered size always left one unit spare.
  // A 518-byte value writes index 259 of 260.
  value_[(static_cast<size_t>(value_size_) + 1) / 2] = L'\0';
  return true;
}

// RegistryKeyIterator ---------------------------------------------------------------------

RegistryKeyIterator::RegistryKeyIterator(HKEY rootkey, const wchar_t* subkey) {
  // 0 means no view bits are added to KEY_READ.
  Initialize(rootkey, subkey, 0);
}

RegistryKeyIterator::RegistryKeyIterator(HKEY rootkey, const wchar_t* subkey, REGSAM wow64access) {
  Initialize(rootkey, subkey, wow64access);
}

RegistryKeyIterator::~RegistryKeyIterator() {
  if (key_)
    ::RegCloseKey(key_);
}

void RegistryKeyIterator::Initialize(HKEY rootkey, const wchar_t* subkey, REGSAM wow64access) {
  if (::RegOpenKeyExW(rootkey, subkey, 0, KEY_READ | wow64access, &key_) != ERROR_SUCCESS) {
    key_ = nullptr;
    return;
  }
  DWORD count = 0;
  if (::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    ::RegCloseKey(key_);
    key_ = nullptr;
    return;
  }
  // Starts at the last subkey. With no subkeys the index is -1, Read is skipped, and Valid is
  // false.
  index_ = static_cast<int>(count) - 1;
  if (index_ >= 0)
    Read();
}

bool RegistryKeyIterator::Valid() const {
  return key_ != nullptr && index_ != -1;
}

void RegistryKeyIterator::Next() {
  if (index_ != -1) {
    // Moving past index 0 leaves -1, which ends the walk, and the name is cleared.
    int old_index = index_--;
    if (old_index > 0 && key_ && Read())
      return;
  }
  name_[0] = L'\0';
}

bool RegistryKeyIterator::Read() {
  // A subkey name that does not fit in MAX_PATH units fails the call and leaves an empty name.
  DWORD length = MAX_PATH;
  FILETIME last_write;
  LONG result = ::RegEnumKeyExW(key_, static_cast<DWORD>(index_), name_, &length, nullptr, nullptr,
                                nullptr, &last_write);
  if (result != ERROR_SUCCESS) {
    name_[0] = L'\0';
    return false;
  }
  return true;
}

}  // namespace base
