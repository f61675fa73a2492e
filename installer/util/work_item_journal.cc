/*
 * Keeps an on-disk record of the registry, directory, path and file changes an install makes, so
 * that a later run can undo them after the process died mid-change. The static `Will*` and `Did*`
 * hooks capture the state before or after one change and append it to the journal that a
 * `ScopedCurrent` made current; each persisted append rewrites the whole file with the records not
 * yet marked undone. `WorkItem::Rollback` marks an item's records undone, and `Commit` deletes the
 * file once the run succeeds. `Recover` reads a leftover file, checks its size, checksum, magic,
 * version, scope and every path, then undoes its records newest first, rewriting the file after
 * each one and deleting it when all are undone.
 */
#include "installer/util/work_item_journal.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/files/file.h"
#include "base/files/file_kind.h"
#include "base/files/file_util.h"
#include "base/hash/crc32.h"
#include "base/logging.h"
#include "base/pickle.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "installer/util/file_removal.h"
#include "installer/util/internal/registry_value_saver.h"
#include "installer/util/paths/path_inside.h"
#include "installer/util/registry_key_backup.h"
#include "installer/util/registry_util.h"

namespace installer {

namespace {

// "BRJ1" and the layout version of the file.
constexpr int32_t kMagic = 0x314A5242;
// `Parse` refuses any other value, so a file written with a different record layout is refused
// rather than misread.
constexpr int32_t kFormatVersion = 1;
// Registry names and key paths are far shorter; a longer text is damage.
constexpr size_t kMaxTextUnits = 32768;
// `WriteRecord` writes `record.index()` as the kind, so the order of the variant's alternatives
// must match the case numbers in `ReadRecord`, from 0 for `RegistryValueRecord` to 6 for
// `FileWrittenRecord`; kinds at or above this count are rejected.
constexpr int32_t kRecordKinds = std::variant_size_v<WorkItemJournal::Record>;

// Process-wide and unlocked; every hook does nothing while it is null, and the journal's
// destructor clears it only when it points at that journal.
WorkItemJournal* g_current_journal = nullptr;

// ---- Encoding -------------------------------------------------------------------------------

int32_t RootId(HKEY root) {
  // Only these two roots can be journalled: any other gives 0, which `Add` refuses and which
  // `RootFromId` turns back into null on reading.
  if (root == HKEY_CURRENT_USER)
    return 1;
  if (root == HKEY_LOCAL_MACHINE)
    return 2;
  return 0;
}

// Inverse of `RootId`; an unknown id gives nullptr, which makes `Reader::Registry` fail.
HKEY RootFromId(int32_t id) {
  switch (id) {
    case 1:
      return HKEY_CURRENT_USER;
    case 2:
      return HKEY_LOCAL_MACHINE;
    default:
      return nullptr;
  }
}

// Accepts no view or exactly one of the two WOW64 flags; both flags together, or any other bit, is
// refused.
bool IsValidView(int64_t view) {
  return view == 0 || view == KEY_WOW64_32KEY || view == KEY_WOW64_64KEY;
}

// Fixes the encoding of each field on a `base::Pickle`; `Reader` must read the same fields in the
// same order and with the same widths.
class Writer {
 public:
  void Int(int32_t value) { pickle_.WriteInt32(value); }
  void Int64(int64_t value) { pickle_.WriteInt64(value); }
  // The volume goes as 32 bits and the index as 64, cast to signed; `Reader::Id` casts them back,
  // so the round trip keeps every bit.
  void Id(const WorkItemJournal::FileId& id) {
    Int(static_cast<int32_t>(id.volume));
    Int64(static_cast<int64_t>(id.index));
  }
  void Bool(bool value) { pickle_.WriteBool(value); }
  // Writes the UTF-16 units as length-prefixed bytes with no terminator: L"ab" is 4 bytes, since
  // `wchar_t` is 2 bytes on Windows.
  void Text(const std::wstring& text) {
    pickle_.WriteBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                text.size() * sizeof(wchar_t)));
  }
  void Path(const base::FilePath& path) { Text(path.value()); }
  void Bytes(const std::vector<uint8_t>& data) { pickle_.WriteBytes(data); }
  // Root id, then view, then key path, the order `Reader::Registry` expects.
  void Registry(HKEY root, REGSAM view, const std::wstring& key_path) {
    Int(RootId(root));
    Int(static_cast<int32_t>(view));
    Text(key_path);
  }

  const base::Pickle& pickle() const { return pickle_; }

 private:
  base::Pickle pickle_;
};

// Each method returns false on short or malformed input and may leave its output partly filled;
// callers then abandon the whole record and the whole file.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : iterator_(bytes) {}

  bool Int(int32_t* value) {
    int read = 0;
    if (!iterator_.ReadInt(&read))
      return false;
    *value = read;
    return true;
  }
  bool Bool(bool* value) { return iterator_.ReadBool(value); }
  bool Id(WorkItemJournal::FileId* id) {
    int32_t volume = 0;
    int64_t index = 0;
    if (!Int(&volume) || !iterator_.ReadInt64(&index))
      return false;
    id->volume = static_cast<uint32_t>(volume);
    id->index = static_cast<uint64_t>(index);
    return true;
  }
  // Rejects an odd byte count, more than `kMaxTextUnits` units (65538 bytes is 32769 units and
  // fails) and any embedded NUL, because these names reach Win32 calls as `c_str()` and would be
  // cut at the first NUL.
  bool Text(std::wstring* text) {
    std::span<const uint8_t> bytes;
    if (!iterator_.ReadLengthPrefixed(&bytes) || bytes.size() % sizeof(wchar_t) != 0 ||
        bytes.size() / sizeof(wchar_t) > kMaxTextUnits) {
      return false;
    }
    text->resize(bytes.size() / sizeof(wchar_t));
    // The copy is skipped for empty text, so `memcpy` is never handed the span's data pointer when
    // it is empty.
    if (!bytes.empty())
      memcpy(text->data(), bytes.data(), bytes.size());
    return text->find(L'\0') == std::wstring::npos;
  }
  bool Bytes(std::vector<uint8_t>* data) {
    std::span<const uint8_t> bytes;
    if (!iterator_.ReadLengthPrefixed(&bytes))
      return false;
    data->assign(bytes.begin(), bytes.end());
    return true;
  }
  // Bounds a count by the bytes still unread, so a damaged count cannot drive a huge loop: with 40
  // bytes left at most 10 items are accepted, and a negative count is refused.
  bool Count(size_t* count) {
    int32_t value = 0;
    // Every counted item takes at least four bytes.
    if (!Int(&value) || value < 0 || static_cast<size_t>(value) > RemainingBytes() / 4)
      return false;
    *count = static_cast<size_t>(value);
    return true;
  }
  // Rejects an unknown root, a bad view or an empty path, the same checks `Add` applies, so a
  // record the journal would not write is not accepted when read either.
  bool Registry(HKEY* root, REGSAM* view, std::wstring* key_path) {
    int32_t root_id = 0;
    int32_t view_bits = 0;
    if (!Int(&root_id) || !Int(&view_bits) || !Text(key_path))
      return false;
    *root = RootFromId(root_id);
    *view = static_cast<REGSAM>(view_bits);
    return *root && IsValidView(view_bits) && !key_path->empty();
  }
  size_t RemainingBytes() const { return iterator_.RemainingBytes(); }

 private:
  base::PickleIterator iterator_;
};

// Ordinal comparison ignoring case (the `TRUE` argument), used for scope paths; a length mismatch
// answers before the API call.
bool SameText(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// `path` is absolute, names no parent, and lies strictly inside `scope`.
bool IsInside(const base::FilePath& scope, const base::FilePath& path) {
  // An empty scope contains nothing, so a journal without a scope accepts no path.
  return !scope.empty() && IsPathInside(scope, path);
}

// ---- Capturing the state before a change ------------------------------------------------------

bool CaptureValue(HKEY root, const std::wstring& key_path, REGSAM view,
                  const std::wstring& value_name, WorkItemJournal::RegistryValueRecord* record) {
  // The identity fields are filled before any read, so even a record for a missing key can undo by
  // deleting what gets written.
  record->root = root;
  record->view = view;
  record->key_path = key_path;
  record->value_name = value_name;
  base::RegistryKey key;
  if (key.Open(root, key_path.c_str(), KEY_QUERY_VALUE | view) != ERROR_SUCCESS)
    return true;  // No key, so no value: the undo deletes whatever is written.
  DWORD size = 0;
  DWORD type = REG_NONE;
  // A null buffer asks only for the size and type of the value.
  const LONG result = key.ReadValueRaw(value_name.c_str(), nullptr, &size, &type);
  if (result == ERROR_FILE_NOT_FOUND)
    return true;
  // Any result other than "not found", including an error, counts as an existing value and is
  // passed to `SaveRegistryValueForRollback`, whose return decides whether the capture succeeded.
  record->existed = true;
  return internal::SaveRegistryValueForRollback(key, value_name.c_str(), result, size, type,
                                                &record->type, &record->data);
}

// Walks the backup depth first, each key before its subkeys, with paths relative to the backed-up
// key: a key with subkey A holding B gives "", "A", "A\\B", the order in which `Undo` recreates
// them.
void FlattenKey(const RegistryKeyBackup::KeyData& data, const std::wstring& relative_path,
                std::vector<WorkItemJournal::RegistryKeyTreeRecord::Key>* keys) {
  WorkItemJournal::RegistryKeyTreeRecord::Key key;
  key.relative_path = relative_path;
  for (const RegistryKeyBackup::ValueData& value : data.value_list())
    key.values.push_back({value.name, value.type, value.data});
  keys->push_back(std::move(key));
  for (const auto& [name, subkey] : data.subkeys())
    FlattenKey(subkey, relative_path.empty() ? name : relative_path + L"\\" + name, keys);
}

// The identity of the file or directory at `path`; false when it cannot be opened.
bool ReadFileId(const base::FilePath& path, WorkItemJournal::FileId* id) {
  // `FILE_FLAG_BACKUP_SEMANTICS` lets a directory be opened too, and sharing every mode keeps the
  // open from failing just because another handle is open on the same target.
  HANDLE handle = ::CreateFileW(path.value().c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION info = {};
  const bool read = ::GetFileInformationByHandle(handle, &info) != FALSE;
  ::CloseHandle(handle);
  if (!read)
    return false;
  id->volume = info.dwVolumeSerialNumber;
  // The 64-bit index joins the two halves: high 1 and low 2 give 0x100000002.
  id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// False when the path cannot be opened, so an undo treats a vanished or replaced target as not the
// one it recorded.
bool IsFile(const base::FilePath& path, const WorkItemJournal::FileId& id) {
  WorkItemJournal::FileId found;
  return ReadFileId(path, &found) && found == id;
}

// Any failure to open, including one for lack of access, counts as a missing key.
bool KeyExists(HKEY root, const std::wstring& key_path, REGSAM view) {
  base::RegistryKey key;
  return key.Open(root, key_path.c_str(), KEY_QUERY_VALUE | view) == ERROR_SUCCESS;
}

// "A\\B\\C" gives "A\\B", and "A" gives an empty string, which ends the walk up in
// `WillCreateRegistryKey`.
std::wstring ParentKey(const std::wstring& key_path) {
  const size_t slash = key_path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : key_path.substr(0, slash);
}

// ---- Undoing one record ------------------------------------------------------------------------

bool DeleteFileClearingReadOnly(const base::FilePath& path) {
  // Retries once after clearing the read-only attribute; any other cause of failure leaves the
  // file and returns false.
  const wchar_t* name = path.value().c_str();
  if (::DeleteFileW(name))
    return true;
  const DWORD attributes = ::GetFileAttributesW(name);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      ::SetFileAttributesW(name, attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return ::DeleteFileW(name) != FALSE;
  }
  return false;
}

// A value that did not exist is deleted, with a missing key or value counting as done, so a
// recovery run again after a partial one still succeeds; a value that existed gets its key
// recreated when needed and its saved bytes written back.
bool Undo(const WorkItemJournal::RegistryValueRecord& record) {
  base::RegistryKey key;
  const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE | record.view;
  if (!record.existed) {
    if (key.Open(record.root, record.key_path.c_str(), access) != ERROR_SUCCESS)
      return true;
    const LONG result = key.DeleteValue(record.value_name.c_str());
    if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND)
      return true;
    LOG(ERROR) << "Recovery could not delete value " << record.value_name << " of "
               << record.key_path << ": " << result;
    return false;
  }
  LONG result = key.Create(record.root, record.key_path.c_str(), access);
  if (result == ERROR_SUCCESS) {
    result = internal::WriteRegistryValueBytes(key.Handle(), record.value_name.c_str(), record.type,
                                               record.data);
  }
  if (result == ERROR_SUCCESS)
    return true;
  LOG(ERROR) << "Recovery could not restore value " << record.value_name << " of "
             << record.key_path << ": " << result;
  return false;
}

// Deletes only a key that is now empty, non-recursively; a key already gone counts as undone.
bool Undo(const WorkItemJournal::RegistryKeyCreatedRecord& record) {
  base::RegistryKey key;
  if (key.Open(record.root, record.key_path.c_str(), KEY_QUERY_VALUE | record.view) !=
      ERROR_SUCCESS) {
    return true;
  }
  DWORD subkeys = 0;
  DWORD values = 0;
  if (::RegQueryInfoKeyW(key.Handle(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                         &values, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      subkeys != 0 || values != 0) {
    // Someone else's content: the key stays, as the list's own rollback leaves it.
    VLOG(1) << "Recovery leaves key " << record.key_path << ", which is not empty";
    return true;
  }
  const LONG result = key.DeleteKey(L"", /*recursive=*/false);
  if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND)
    return true;
  LOG(ERROR) << "Recovery could not delete key " << record.key_path << ": " << result;
  return false;
}

// Removes whatever lies at the key now, then, when the key had existed, recreates each flattened
// key and its values in stored order; a key saved with no data recreates just the empty key.
bool Undo(const WorkItemJournal::RegistryKeyTreeRecord& record) {
  if (KeyExists(record.root, record.key_path, record.view) &&
      !DeleteRegistryKey(record.root, record.key_path, record.view)) {
    LOG(ERROR) << "Recovery could not clear key " << record.key_path;
    return false;
  }
  if (!record.existed)
    return true;
  for (const WorkItemJournal::RegistryKeyTreeRecord::Key& saved : record.keys) {
    const std::wstring path = saved.relative_path.empty()
                                  ? record.key_path
                                  : record.key_path + L"\\" + saved.relative_path;
    base::RegistryKey key;
    LONG result = key.Create(record.root, path.c_str(), KEY_WRITE | record.view);
    for (size_t i = 0; result == ERROR_SUCCESS && i < saved.values.size(); ++i) {
      const auto& value = saved.values[i];
      // An empty value name is passed as nullptr.
      result = internal::WriteRegistryValueBytes(
          key.Handle(), value.name.empty() ? nullptr : value.name.c_str(), value.type, value.data);
    }
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Recovery could not restore key " << path << ": " << result;
      return false;
    }
  }
  return true;
}

// Moves the target back only when the destination was free before the move, the source had an
// identity, and the thing now at the destination still carries that identity.
bool Undo(const WorkItemJournal::PathMovedRecord& record) {
  // A move never replaces a destination, and only the moved thing itself goes back.
  if (record.destination_existed || !record.has_source_id ||
      !IsFile(record.destination, record.source_id)) {
    return true;
  }
  // The move back never replaces anything now at the source; `MOVEFILE_COPY_ALLOWED` lets it cross
  // volumes.
  if (!base::PathExists(record.source) &&
      ::MoveFileExW(record.destination.value().c_str(), record.source.value().c_str(),
                    MOVEFILE_COPY_ALLOWED)) {
    return true;
  }
  PLOG(ERROR) << "Recovery could not move " << record.destination << " back to " << record.source;
  return false;
}

// Only a directory this run created is removed, and only when empty, since `RemoveDirectoryW`
// deletes no contents.
bool Undo(const WorkItemJournal::DirectoryCreatedRecord& record) {
  if (record.existed || !base::DirectoryExists(record.path))
    return true;
  if (!::RemoveDirectoryW(record.path.value().c_str()))
    PLOG(WARNING) << "Recovery leaves directory " << record.path;
  // A directory that is not empty holds what another record could not undo (reported
  // there) or content of someone else's: either way it stays.
  return true;
}

// Recreates only the directory itself; `CreateDirectoryW` makes no parents, which newer records,
// undone first, have already restored.
bool Undo(const WorkItemJournal::DirectoryRemovedRecord& record) {
  if (base::DirectoryExists(record.path) ||
      ::CreateDirectoryW(record.path.value().c_str(), nullptr)) {
    return true;
  }
  PLOG(ERROR) << "Recovery could not create directory " << record.path;
  return false;
}

// A file that existed, or was never written, or is already gone, is left as is; a written record
// deletes the file only when its identity still matches, while a pending one deletes whatever lies
// at the path.
bool Undo(const WorkItemJournal::FileWrittenRecord& record) {
  using Record = WorkItemJournal::FileWrittenRecord;
  if (record.existed || record.state == Record::kNotWritten || !base::PathExists(record.path))
    return true;
  if (record.state == Record::kWritten && !IsFile(record.path, record.id))
    return true;  // Not the file written: what an older record's undo put back.
  // A directory now at the path is never deleted here; it is reported as a failure.
  if (!base::DirectoryExists(record.path) && DeleteFileClearingReadOnly(record.path))
    return true;
  PLOG(ERROR) << "Recovery could not delete " << record.path;
  return false;
}

// ---- Reading records ---------------------------------------------------------------------------

bool ReadRecord(Reader* in, const base::FilePath& scope, WorkItemJournal::Record* record) {
  // Reads the fields in the same order `WriteRecord` writes them; every path must lie inside
  // `scope`, and a path outside makes the record count as damaged.
  int32_t kind = -1;
  if (!in->Int(&kind) || kind < 0 || kind >= kRecordKinds)
    return false;
  auto path = [&](base::FilePath* out) {
    std::wstring text;
    if (!in->Text(&text))
      return false;
    *out = base::FilePath(text);
    return IsInside(scope, *out);
  };
  switch (kind) {
    case 0: {
      WorkItemJournal::RegistryValueRecord r;
      int32_t type = 0;
      if (!in->Registry(&r.root, &r.view, &r.key_path) || !in->Text(&r.value_name) ||
          !in->Bool(&r.existed) || !in->Int(&type) || !in->Bytes(&r.data)) {
        return false;
      }
      r.type = static_cast<DWORD>(type);
      *record = std::move(r);
      return true;
    }
    case 1: {
      WorkItemJournal::RegistryKeyCreatedRecord r;
      if (!in->Registry(&r.root, &r.view, &r.key_path))
        return false;
      *record = std::move(r);
      return true;
    }
    case 2: {
      WorkItemJournal::RegistryKeyTreeRecord r;
      size_t keys = 0;
      if (!in->Registry(&r.root, &r.view, &r.key_path) || !in->Bool(&r.existed) ||
          !in->Count(&keys)) {
        return false;
      }
      for (size_t k = 0; k < keys; ++k) {
        WorkItemJournal::RegistryKeyTreeRecord::Key key;
        size_t values = 0;
        if (!in->Text(&key.relative_path) || !in->Count(&values))
          return false;
        for (size_t v = 0; v < values; ++v) {
          WorkItemJournal::RegistryKeyTreeRecord::Value value;
          int32_t type = 0;
          if (!in->Text(&value.name) || !in->Int(&type) || !in->Bytes(&value.data))
            return false;
          value.type = static_cast<DWORD>(type);
          key.values.push_back(std::move(value));
        }
        r.keys.push_back(std::move(key));
      }
      *record = std::move(r);
      return true;
    }
    case 3: {
      WorkItemJournal::PathMovedRecord r;
      // `source_id` is read even when `has_source_id` is false, because `WriteRecord` always
      // writes it.
      if (!path(&r.source) || !path(&r.destination) || !in->Bool(&r.destination_existed) ||
          !in->Bool(&r.has_source_id) || !in->Id(&r.source_id)) {
        return false;
      }
      *record = std::move(r);
      return true;
    }
    case 4: {
      WorkItemJournal::DirectoryCreatedRecord r;
      if (!path(&r.path) || !in->Bool(&r.existed))
        return false;
      *record = std::move(r);
      return true;
    }
    case 5: {
      WorkItemJournal::DirectoryRemovedRecord r;
      if (!path(&r.path))
        return false;
      *record = std::move(r);
      return true;
    }
    case 6: {
      WorkItemJournal::FileWrittenRecord r;
      int32_t state = -1;
      // The range check relies on the states running from `kPending` to `kNotWritten` in that
      // order.
      if (!path(&r.path) || !in->Bool(&r.existed) || !in->Int(&state) ||
          state < WorkItemJournal::FileWrittenRecord::kPending ||
          state > WorkItemJournal::FileWrittenRecord::kNotWritten || !in->Id(&r.id)) {
        return false;
      }
      r.state = static_cast<WorkItemJournal::FileWrittenRecord::State>(state);
      *record = std::move(r);
      return true;
    }
  }
  return false;
}

// The variant index goes first, then the fields of that alternative.
void WriteRecord(const WorkItemJournal::Record& record, Writer* out) {
  out->Int(static_cast<int32_t>(record.index()));
  if (const auto* r = std::get_if<WorkItemJournal::RegistryValueRecord>(&record)) {
    out->Registry(r->root, r->view, r->key_path);
    out->Text(r->value_name);
    out->Bool(r->existed);
    out->Int(static_cast<int32_t>(r->type));
    out->Bytes(r->data);
  } else if (const auto* r = std::get_if<WorkItemJournal::RegistryKeyCreatedRecord>(&record)) {
    out->Registry(r->root, r->view, r->key_path);
  } else if (const auto* r = std::get_if<WorkItemJournal::RegistryKeyTreeRecord>(&record)) {
    out->Registry(r->root, r->view, r->key_path);
    out->Bool(r->existed);
    // Counts go as 32-bit; `Reader::Count` bounds them on the way back.
    out->Int(static_cast<int32_t>(r->keys.size()));
    for (const auto& key : r->keys) {
      out->Text(key.relative_path);
      out->Int(static_cast<int32_t>(key.values.size()));
      for (const auto& value : key.values) {
        out->Text(value.name);
        out->Int(static_cast<int32_t>(value.type));
        out->Bytes(value.data);
      }
    }
  } else if (const auto* r = std::get_if<WorkItemJournal::PathMovedRecord>(&record)) {
    out->Path(r->source);
    out->Path(r->destination);
    out->Bool(r->destination_existed);
    out->Bool(r->has_source_id);
    out->Id(r->source_id);
  } else if (const auto* r = std::get_if<WorkItemJournal::DirectoryCreatedRecord>(&record)) {
    out->Path(r->path);
    out->Bool(r->existed);
  } else if (const auto* r = std::get_if<WorkItemJournal::DirectoryRemovedRecord>(&record)) {
    out->Path(r->path);
  } else if (const auto* r = std::get_if<WorkItemJournal::FileWrittenRecord>(&record)) {
    out->Path(r->path);
    out->Bool(r->existed);
    out->Int(r->state);
    out->Id(r->id);
  }
}

// `Parse` recomputes this over the same body bytes, so a truncation or overwrite of the file
// changes it.
uint32_t Checksum(std::span<const uint8_t> bytes) {
  return ~base::Crc32(0xFFFFFFFF, bytes);
}

}  // namespace

// ---- The journal -------------------------------------------------------------------------------

WorkItemJournal::ScopedCurrent::ScopedCurrent(WorkItemJournal* journal)
    : previous_(g_current_journal) {
  // Saves the current journal and restores it on destruction, so scopes must end in reverse order
  // of their start; passing nullptr suspends journalling, as `WorkItem::Do` does for items without
  // rollback.
  g_current_journal = journal;
}

WorkItemJournal::ScopedCurrent::~ScopedCurrent() {
  g_current_journal = previous_;
}

// The scope loses its trailing separators, so it is stored and compared in one form.
WorkItemJournal::WorkItemJournal(const base::FilePath& path, const base::FilePath& scope,
                                 const base::FilePath& write_dir)
    : path_(path), scope_(scope.StripTrailingSeparators()), write_dir_(write_dir) {}

// Leaves the global alone when another journal is current, so only a stale pointer to this one is
// cleared.
WorkItemJournal::~WorkItemJournal() {
  if (g_current_journal == this)
    g_current_journal = nullptr;
}

// Refuses a journal without a write folder or outside its own scope, then writes an empty file at
// once, so the file exists before the first change; any failure returns null.
std::unique_ptr<WorkItemJournal> WorkItemJournal::Create(const base::FilePath& path,
                                                         const base::FilePath& scope,
                                                         const base::FilePath& write_dir) {
  std::unique_ptr<WorkItemJournal> journal(new WorkItemJournal(path, scope, write_dir));
  if (write_dir.empty()) {
    LOG(ERROR) << "Install journal " << path << " has no folder to write in";
    return nullptr;
  }
  if (!IsInside(journal->scope_, path)) {
    LOG(ERROR) << "Install journal " << path << " lies outside " << scope;
    return nullptr;
  }
  if (!journal->Persist())
    return nullptr;
  return journal;
}

WorkItemJournal* WorkItemJournal::Current() {
  return g_current_journal;
}

bool WorkItemJournal::InScope(const base::FilePath& path) const {
  if (IsInside(scope_, path))
    return true;
  LOG(ERROR) << "Install journal refuses to record " << path << ", outside " << scope_;
  return false;
}

// Wraps one record into a persisted `AppendAll`.
bool WorkItemJournal::Append(Record record) {
  std::vector<Record> records;
  records.push_back(std::move(record));
  return AppendAll(std::move(records));
}

bool WorkItemJournal::AppendAll(std::vector<Record> records) {
  return Add(std::move(records), /*persist=*/true);
}

// All or nothing: every record is checked before any is added, and after a failed write the added
// records are removed again, so memory matches the file on disk.
bool WorkItemJournal::Add(std::vector<Record> records, bool persist) {
  if (committed_) {
    LOG(ERROR) << "Install journal " << path_ << " is already committed";
    return false;
  }
  for (const Record& record : records) {
    bool in_scope = true;
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, PathMovedRecord>) {
            in_scope = InScope(r.source) && InScope(r.destination);
          } else if constexpr (std::is_same_v<T, DirectoryCreatedRecord> ||
                               std::is_same_v<T, DirectoryRemovedRecord> ||
                               std::is_same_v<T, FileWrittenRecord>) {
            in_scope = InScope(r.path);
          } else {
            // Covers the three registry kinds, which need a known root, a valid view and a key
            // path.
            in_scope = RootId(r.root) != 0 && IsValidView(r.view) && !r.key_path.empty();
            if (!in_scope)
              LOG(ERROR) << "Install journal refuses to record key " << r.key_path;
          }
        },
        record);
    if (!in_scope)
      return false;
  }
  // An empty batch succeeds without writing the file.
  if (records.empty())
    return true;
  const size_t count = records.size();
  for (Record& record : records) {
    records_.push_back(std::move(record));
    undone_.push_back(false);
  }
  // With `persist` false the records wait in memory and reach the disk with the next persisted
  // write.
  if (!persist || Persist())
    return true;
  records_.resize(records_.size() - count);
  undone_.resize(undone_.size() - count);
  return false;
}

// Clamps `end` to the record count, so a range recorded by another journal can never index past
// the end; the file is rewritten only when some flag changed and the journal is not committed:
// marking 3..5 again when both are already undone returns true without a write.
bool WorkItemJournal::MarkUndone(size_t begin, size_t end) {
  end = std::min(end, records_.size());
  bool changed = false;
  for (size_t i = begin; i < end; ++i) {
    changed |= !undone_[i];
    undone_[i] = true;
  }
  return !changed || committed_ || Persist();
}

// Writes only the records not yet undone, so the file shrinks as a rollback proceeds; the write
// count and time grow on failure as well.
bool WorkItemJournal::Persist() {
  const base::TimeTicks start = base::TimeTicks::Now();
  std::vector<Record> live;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (!undone_[i])
      live.push_back(records_[i]);
  }
  const std::vector<uint8_t> bytes = Serialize(scope_, live);
  const bool written = RewriteRecordFile(path_, write_dir_, bytes);
  if (!written)
    PLOG(ERROR) << "Could not write install journal " << path_;
  ++writes_;
  write_time_ += base::TimeTicks::Now() - start;
  return written;
}

// Sets `committed_` first, so later `Add` calls fail and `MarkUndone` stops rewriting even if the
// delete fails; an already missing file counts as deleted.
bool WorkItemJournal::Commit() {
  committed_ = true;
  VLOG(1) << "Install journal: " << records_.size() << " records, " << writes_ << " writes taking "
          << write_time_.InMilliseconds() << " ms";
  if (::DeleteFileW(path_.value().c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND)
    return true;
  PLOG(ERROR) << "Could not delete install journal " << path_;
  return false;
}

// ---- Recording -------------------------------------------------------------------------------

bool WorkItemJournal::WillSetRegistryValue(HKEY root, const std::wstring& key_path, REGSAM view,
                                           const std::wstring& value_name) {
  // With no current journal the hook succeeds, so runs without a journal go on unchanged.
  WorkItemJournal* journal = Current();
  if (!journal)
    return true;
  RegistryValueRecord record;
  if (!CaptureValue(root, key_path, view, value_name, &record)) {
    LOG(ERROR) << "Install journal could not read value " << value_name << " of " << key_path;
    return false;
  }
  return journal->Append(std::move(record));
}

bool WorkItemJournal::WillCreateRegistryKey(HKEY root, const std::wstring& key_path, REGSAM view) {
  WorkItemJournal* journal = Current();
  if (!journal)
    return true;
  // The missing keys from the topmost one down, so that the newest-first undo removes the
  // deepest first.
  std::vector<std::wstring> missing;
  // Walks up until an existing key: for "A\\B\\C" with only "A" present, `missing` is "A\\B" then
  // "A\\B\\C", so the undo removes C before B; an existing key adds nothing.
  for (std::wstring path = key_path; !path.empty() && !KeyExists(root, path, view);
       path = ParentKey(path)) {
    missing.insert(missing.begin(), path);
  }
  std::vector<Record> records;
  for (const std::wstring& path : missing)
    records.push_back(RegistryKeyCreatedRecord{root, view, path});
  return journal->AppendAll(std::move(records));
}

bool WorkItemJournal::WillDeleteRegistryKey(HKEY root, const std::wstring& key_path, REGSAM view) {
  WorkItemJournal* journal = Current();
  if (!journal)
    return true;
  RegistryKeyTreeRecord record;
  record.root = root;
  record.view = view;
  record.key_path = key_path;
  // A failed backup stops the change, since its undo could not restore the key.
  RegistryKeyBackup backup;
  if (!backup.Initialize(root, key_path.c_str(), view)) {
    LOG(ERROR) << "Install journal could not read key " << key_path;
    return false;
  }
  if (backup.key_data()) {
    record.existed = true;
    FlattenKey(*backup.key_data(), std::wstring(), &record.keys);
  } else {
    // Without backup data, an existing key still gets one empty entry, so the undo recreates at
    // least the key itself.
    record.existed = KeyExists(root, key_path, view);
    if (record.existed)
      record.keys.push_back({});
  }
  return journal->Append(std::move(record));
}

bool WorkItemJournal::WillMovePath(const base::FilePath& source,
                                   const base::FilePath& destination) {
  WorkItemJournal* journal = Current();
  if (!journal)
    return true;
  // The fields are source, destination and whether the destination already existed.
  PathMovedRecord record{source, destination, base::PathExists(destination)};
  record.has_source_id = ReadFileId(source, &record.source_id);
  // A missing source is recorded with no identity, which its undo ignores; an existing source that
  // cannot be identified stops the move.
  if (!record.has_source_id && base::PathExists(source)) {
    // Without its identity the move could not be undone safely.
    PLOG(ERROR) << "Install journal could not identify " << source;
    return false;
  }
  return journal->Append(std::move(record));
}

bool WorkItemJournal::WillCreateDirectory(const base::FilePath& path) {
  WorkItemJournal* journal = Current();
  if (!journal)
    return true;
  std::vector<base::FilePath> missing;
  // Walks up until an existing directory or the root, whose `DirName` is itself: with C:\a
  // present, C:\a\b\c gives C:\a\b then C:\a\b\c.
  for (base::FilePath dir = path; !base::PathExists(dir) && dir.DirName() != dir;
       dir = dir.DirName()) {
    missing.insert(missing.begin(), dir);
  }
  // An existing directory is left alone by the change and by the undo.
  std::vector<Record> records;
  for (const base::FilePath& dir : missing)
    records.push_back(DirectoryCreatedRecord{dir, /*existed=*/false});
  return journal->AppendAll(std::move(records));
}

bool WorkItemJournal::DidCreateDirectory(const base::FilePath& path) {
  WorkItemJournal* journal = Current();
  if (!journal)
    return true;
  // Reaches the disk with the record of the next change (a fresh directory inside the
  // journal's own temporary directory, which goes whole after a recovery).
  std::vector<Record> records;
  records.push_back(DirectoryCreatedRecord{path, /*existed=*/false});
  return journal->Add(std::move(records), /*persist=*/false);
}

bool WorkItemJournal::WillRemoveDirectory(const base::FilePath& path) {
  WorkItemJournal* journal = Current();
  // Records before the removal; the undo recreates an empty directory.
  return !journal || journal->Append(DirectoryRemovedRecord{path});
}

// `DidWriteFile` later settles the newest pending record for this path.
bool WorkItemJournal::WillWriteFile(const base::FilePath& path) {
  WorkItemJournal* journal = Current();
  if (!journal)
    return true;
  FileWrittenRecord record;
  record.path = path;
  record.existed = base::PathExists(path);
  return journal->Append(std::move(record));
}

bool WorkItemJournal::DidWriteFile(const base::FilePath& path, bool written) {
  WorkItemJournal* journal = Current();
  if (!journal)
    return true;
  // Searches newest first and settles only the newest pending record with an equal path; no match
  // succeeds without change.
  for (size_t i = journal->records_.size(); i-- > 0;) {
    auto* record = std::get_if<FileWrittenRecord>(&journal->records_[i]);
    if (!record || record->state != FileWrittenRecord::kPending || !(record->path == path))
      continue;
    if (!written) {
      record->state = FileWrittenRecord::kNotWritten;
    } else if (ReadFileId(path, &record->id)) {
      record->state = FileWrittenRecord::kWritten;
    } else {
      PLOG(ERROR) << "Install journal could not identify " << path;
      return false;
    }
    // Reaches the disk with the record of the next change: until then the record on disk is
    // pending, and a pending record's undo deletes the file, which is right while no later
    // change has been made.
    return true;
  }
  return true;
}

// ---- The file ------------------------------------------------------------------------------

std::vector<uint8_t> WorkItemJournal::Serialize(const base::FilePath& scope,
                                                const std::vector<Record>& records) {
  // Layout: magic, version, scope, record count, the records, then the 4 checksum bytes.
  Writer out;
  out.Int(kMagic);
  out.Int(kFormatVersion);
  out.Path(scope);
  out.Int(static_cast<int32_t>(records.size()));
  for (const Record& record : records)
    WriteRecord(record, &out);
  std::vector<uint8_t> bytes(out.pickle().data(), out.pickle().data() + out.pickle().size());
  const uint32_t checksum = Checksum(bytes);
  // Low byte first: a checksum of 0x11223344 is appended as 44 33 22 11, the order `Parse`
  // reassembles.
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<uint8_t>(checksum >> shift));
  return bytes;
}

bool WorkItemJournal::Parse(const std::vector<uint8_t>& bytes, const base::FilePath& scope,
                            std::vector<Record>* records, std::string* reason) {
  // `records` stays empty on every failure and is filled only after the whole file parsed.
  records->clear();
  // Fewer than 8 bytes cannot hold the checksum and the magic; too large a file is refused before
  // any checksum is computed.
  if (bytes.size() < 8 || bytes.size() > kMaxFileSize) {
    *reason = "size " + std::to_string(bytes.size()) + " is out of bounds";
    return false;
  }
  const std::span<const uint8_t> body(bytes.data(), bytes.size() - 4);
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i)
    stored |= static_cast<uint32_t>(bytes[body.size() + i]) << (8 * i);
  if (stored != Checksum(body)) {
    *reason = "checksum mismatch (truncated or overwritten)";
    return false;
  }
  Reader in(body);
  int32_t magic = 0;
  int32_t version = 0;
  std::wstring stored_scope;
  size_t count = 0;
  if (!in.Int(&magic) || magic != kMagic || !in.Int(&version) || version != kFormatVersion) {
    *reason = "not an install journal of this format";
    return false;
  }
  // The stored scope must equal the caller's, ignoring case and trailing separators, so a journal
  // left by another install location is refused.
  if (!in.Text(&stored_scope) ||
      !SameText(base::FilePath(stored_scope).StripTrailingSeparators().value(),
                scope.StripTrailingSeparators().value())) {
    *reason = "it belongs to another install";
    return false;
  }
  if (!in.Count(&count)) {
    *reason = "bad record count";
    return false;
  }
  std::vector<Record> parsed;
  // One damaged record refuses the whole file; nothing from it is undone.
  for (size_t i = 0; i < count; ++i) {
    Record record;
    if (!ReadRecord(&in, scope, &record)) {
      *reason = "record " + std::to_string(i) + " is damaged or names a path outside " +
                scope.AsUTF8Unsafe();
      return false;
    }
    parsed.push_back(std::move(record));
  }
  // Bytes after the last record also mean damage, even with a correct checksum.
  if (in.RemainingBytes() != 0) {
    *reason = "trailing bytes after the last record";
    return false;
  }
  *records = std::move(parsed);
  return true;
}

// Returns nothing-to-recover only when the file or its folder is absent, refuses any file that
// cannot be read or parsed and leaves it in place, and otherwise undoes records and reports
// whether all of them were undone.
WorkItemJournal::RecoveryResult WorkItemJournal::Recover(const base::FilePath& path,
                                                         const base::FilePath& scope,
                                                         const base::FilePath& write_dir) {
  std::string contents;
  std::vector<Record> records;
  std::string reason;
  // A directory, a device or a FIFO in its place is never read (a device or a FIFO could
  // keep the read waiting); it is refused like any damaged journal.
  base::FileKind kind = base::FileKind::kMissing;
  if (!base::ReadRegularFileToString(path, &contents, kMaxFileSize, &kind)) {
    if (kind == base::FileKind::kMissing) {
      // Other reasons for failing to open, such as a denied access, are refused instead of taken
      // as no journal.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)
        return RecoveryResult::kNothingToRecover;
      reason = "it cannot be opened";
    } else if (kind != base::FileKind::kRegular) {
      reason = std::string("it is ") + base::DescribeFileKind(kind) + ", not a file";
    } else {
      reason = "it cannot be read whole";
    }
  } else {
    const std::vector<uint8_t> bytes(contents.begin(), contents.end());
    Parse(bytes, scope, &records, &reason);
  }
  if (!reason.empty()) {
    LOG(ERROR) << "Refusing the install journal " << path << ": " << reason
               << ". It is left in place and nothing is undone.";
    return RecoveryResult::kRefused;
  }
  LOG(WARNING) << "An earlier setup run was interrupted; undoing its " << records.size()
               << " journalled changes from " << path;
  // Each undone record leaves the file before the next one is undone.
  WorkItemJournal journal(path, scope, write_dir);
  journal.records_ = std::move(records);
  journal.undone_.assign(journal.records_.size(), false);
  // Newest first, each record marked undone and written out before the next, so an interruption
  // here leaves only the unfinished records: with 5 records, a failure at index 2 keeps indices 0
  // to 2 and logs change 3 of 5.
  for (size_t i = journal.records_.size(); i-- > 0;) {
    if (!std::visit([](const auto& record) { return Undo(record); }, journal.records_[i]) ||
        !journal.MarkUndone(i, i + 1)) {
      LOG(ERROR) << "Recovery stopped at journalled change " << i + 1 << " of "
                 << journal.records_.size() << "; the install journal " << path
                 << " keeps it and the older ones.";
      return RecoveryResult::kIncomplete;
    }
  }
  // All records are undone, so the now empty journal is deleted; if that fails the run still
  // reports incomplete.
  if (!::DeleteFileW(path.value().c_str())) {
    PLOG(ERROR) << "Recovery could not delete the install journal " << path;
    return RecoveryResult::kIncomplete;
  }
  LOG(WARNING) << "Recovery rolled the interrupted run back.";
  return RecoveryResult::kRolledBack;
}

}  // namespace installer
