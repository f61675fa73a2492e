// File: installer/util/work_item_journal.h
//
// WorkItemJournal: the undo journal of a work-item list, kept on disk so that a process
// ended from outside in the middle of the list (killed, crashed, power lost) can be undone by
// the next run. The in-process rollback of a list (WorkItemList::Rollback) covers failures
// inside the list; the journal covers the end of the process itself.
//
// Write-ahead: before a registry or file item changes the machine, it records how to put the
// changed thing back (the old value, whether a key or directory existed, where a moved tree
// went) and the journal is persisted (written, flushed, atomically replaced) before the
// change is made. A record that cannot be persisted fails the item, which then makes no
// change. Every record's undo is safe whether or not its change happened, so a process ended
// between a record and its change is undone exactly too.
//
//   {
//     WorkItemJournal::ScopedCurrent scoped(journal.get());  // items record into it
//     if (!list->Do()) list->Rollback();  // the rollback marks its undo in the journal
//   }
//   journal->Commit();  // the outcome is final
//   list.reset();       // the file items' backups go only after the commit
//
//   // At the next start, under the setup singleton, before anything touches the install:
//   WorkItemJournal::Recover(journal_path, scope, write_dir);
//
// Each item's rollback marks its records undone, so the journal on disk shrinks as a failed
// list is rolled back, and a recovery removes each record as it undoes it: no record is
// undone again after an older one was (which could undo an older record's restore).
// Items whose rollback is disabled record nothing (their changes stay after a rollback too).
// Callback items and the service item record nothing: their changes are not undone by a
// recovery (see docs/ARCHITECTURE.md for which run in an install).
//
// The file is read back bounded: a damaged file (wrong size, checksum, layout, a path outside
// the journal's scope, an unknown root key) is refused as a whole and left in place.
//
// Thread-safety: setup's main thread only; the current journal is process-wide.

#ifndef INSTALLER_UTIL_WORK_ITEM_JOURNAL_H_
#define INSTALLER_UTIL_WORK_ITEM_JOURNAL_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"

namespace installer {

class WorkItemJournal {
 public:
  // The identity of a file or directory (volume serial and file index): it survives a
  // rename, so an undo moves back only the very thing that was moved.
  struct FileId {
    uint32_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId&) const = default;
  };

  // ---- Records: each is the undo of one change -------------------------------------------

  // A registry value as it was before a change: restored (or deleted when it did not exist).
  struct RegistryValueRecord {
    HKEY root = nullptr;
    REGSAM view = 0;
    std::wstring key_path;
    std::wstring value_name;
    bool existed = false;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
  };
  // A registry key that did not exist before a change: deleted while it holds nothing.
  struct RegistryKeyCreatedRecord {
    HKEY root = nullptr;
    REGSAM view = 0;
    std::wstring key_path;
  };
  // A registry key tree as it was before its deletion: the tree at the path is replaced by
  // it (or removed when the key did not exist).
  struct RegistryKeyTreeRecord {
    struct Value {
      std::wstring name;
      DWORD type = REG_NONE;
      std::vector<uint8_t> data;
    };
    struct Key {
      std::wstring relative_path;  // Empty for the key itself; parents come first.
      std::vector<Value> values;
    };
    HKEY root = nullptr;
    REGSAM view = 0;
    std::wstring key_path;
    bool existed = false;
    std::vector<Key> keys;
  };
  // `source` (identity `source_id`, when it existed) moved to `destination`. Undone only
  // when the destination did not exist before and now holds that very file or directory: it
  // moves back. Anything else at the destination (a copy across volumes, or what an older
  // record's undo already put back) is left alone.
  struct PathMovedRecord {
    base::FilePath source;
    base::FilePath destination;
    bool destination_existed = false;
    bool has_source_id = false;
    FileId source_id;
  };
  // A directory created; removed again while empty when it did not exist before.
  struct DirectoryCreatedRecord {
    base::FilePath path;
    bool existed = false;
  };
  // An emptied directory removed; created again when missing.
  struct DirectoryRemovedRecord {
    base::FilePath path;
  };
  // A file written (a copy or a generated file) where none existed. Recorded before the
  // write (`kPending`) and completed after it: deleted only while pending (the process ended
  // between the write and its completion) or when it is still the file written (`id`).
  struct FileWrittenRecord {
    enum State : int32_t { kPending = 0, kWritten = 1, kNotWritten = 2 };
    base::FilePath path;
    bool existed = false;
    State state = kPending;
    FileId id;
  };
  // The variant index is the record's kind in the file (0 to 6, in the order above).
  using Record = std::variant<RegistryValueRecord, RegistryKeyCreatedRecord, RegistryKeyTreeRecord,
                              PathMovedRecord, DirectoryCreatedRecord, DirectoryRemovedRecord,
                              FileWrittenRecord>;

  // Outcome of `Recover`.
  enum class RecoveryResult {
    kNothingToRecover = 0,  // No journal: nothing was interrupted.
    kRolledBack = 1,        // Every record was undone; the journal is gone.
    kRefused = 2,           // The journal is damaged: nothing was done, it stays.
    kIncomplete = 3,        // Some record could not be undone: the journal stays.
  };

  // The largest journal file read back.
  static constexpr size_t kMaxFileSize = 64 * 1024 * 1024;

  // Makes the process's current journal `journal` for the scope's lifetime (null suspends
  // recording); the previous one comes back afterwards.
  class ScopedCurrent {
   public:
    explicit ScopedCurrent(WorkItemJournal* journal);
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;
    ~ScopedCurrent();

   private:
    WorkItemJournal* const previous_;
  };

  // Starts an empty journal at `path` (replacing whatever is there); every path recorded
  // must lie inside the directory `scope`. Each persist writes a temporary file in
  // `write_dir` (the run's own working folder, on the journal's volume) and renames it over
  // `path`: a process ended in between leaves that file where the next run's clean-up of
  // the folder takes it, never in a folder that is not setup's. Null when the file cannot
  // be written.
  static std::unique_ptr<WorkItemJournal> Create(const base::FilePath& path,
                                                 const base::FilePath& scope,
                                                 const base::FilePath& write_dir);
  WorkItemJournal(const WorkItemJournal&) = delete;
  WorkItemJournal& operator=(const WorkItemJournal&) = delete;
  ~WorkItemJournal();

  // The journal that items record into; null outside a ScopedCurrent.
  static WorkItemJournal* Current();

  // Each captures the state that a change about to be made alters, adds the record and
  // persists the journal. True when there is no current journal or the record is on disk;
  // false (logged) when it is not: the caller must not make the change.
  static bool WillSetRegistryValue(HKEY root, const std::wstring& key_path, REGSAM view,
                                   const std::wstring& value_name);
  static bool WillCreateRegistryKey(HKEY root, const std::wstring& key_path, REGSAM view);
  static bool WillDeleteRegistryKey(HKEY root, const std::wstring& key_path, REGSAM view);
  static bool WillMovePath(const base::FilePath& source, const base::FilePath& destination);
  static bool WillCreateDirectory(const base::FilePath& path);
  // A fresh directory inside the journal's temporary directory, recorded after the change;
  // this record and `DidWriteFile`'s completion go to disk with the next change's record.
  static bool DidCreateDirectory(const base::FilePath& path);
  static bool WillRemoveDirectory(const base::FilePath& path);
  static bool WillWriteFile(const base::FilePath& path);
  // Completes the newest pending record of `path`: whether the write made the file.
  static bool DidWriteFile(const base::FilePath& path, bool written);

  // The records count so far, and marking records [begin, end) undone (an item's rollback
  // did it): they leave the file, so a later recovery never undoes them again.
  size_t record_count() const { return records_.size(); }
  bool MarkUndone(size_t begin, size_t end);

  // Adds `record` and persists the journal; false (logged) when it cannot be persisted (the
  // record is then dropped).
  bool Append(Record record);
  // Adds the records of one change (in order) and persists the journal once; all or none.
  bool AppendAll(std::vector<Record> records);
  // The changes are final: deletes the journal file. Call before the file items' backups
  // are deleted (before the list is destroyed). False when the file stays.
  bool Commit();

  // Undoes the journal at `path` newest record first, if there is one, then deletes it. Each
  // undone record leaves the file at once, so a recovery ended half-way goes on where it
  // stopped. A damaged journal is refused (logged, left in place, nothing undone); a record
  // that cannot be undone stops the recovery and stays, with every older one. The shrinking
  // journal is written through `write_dir` as by `Create`.
  static RecoveryResult Recover(const base::FilePath& path, const base::FilePath& scope,
                                const base::FilePath& write_dir);

  // The serialized form, and its reader (false, with a reason, for any damage).
  static std::vector<uint8_t> Serialize(const base::FilePath& scope,
                                        const std::vector<Record>& records);
  static bool Parse(const std::vector<uint8_t>& bytes, const base::FilePath& scope,
                    std::vector<Record>* records, std::string* reason);

  // Every record added, undone ones included (see `undone()`).
  const std::vector<Record>& records() const { return records_; }
  const std::vector<bool>& undone() const { return undone_; }
  const base::FilePath& path() const { return path_; }

 private:
  WorkItemJournal(const base::FilePath& path, const base::FilePath& scope,
                  const base::FilePath& write_dir);
  // Adds `records` (all or none), persisting the journal when `persist` is set; without it
  // they reach the disk with the next persist.
  bool Add(std::vector<Record> records, bool persist);
  bool Persist();
  bool InScope(const base::FilePath& path) const;

  const base::FilePath path_;
  const base::FilePath scope_;
  const base::FilePath write_dir_;
  std::vector<Record> records_;
  std::vector<bool> undone_;  // Parallel to `records_`; undone records are not written.
  bool committed_ = false;
  // Persists so far and the time they took (logged at the commit).
  int writes_ = 0;
  base::TimeDelta write_time_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_WORK_ITEM_JOURNAL_H_
