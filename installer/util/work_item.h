// WorkItem: one transactional step of an install, update or uninstall (a registry change, a
// file-tree change, a callback) that can be carried out with `Do` and undone with
// `Rollback`. `WorkItemList` (work_item_list.h) runs an ordered sequence of them and undoes
// the executed ones newest first. The static factories below create every standard kind and
// hand the caller the owning pointer, which it moves into a list or a conditional item.
//
//   std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
//   list->AddCreateRegKeyWorkItem(HKEY_CURRENT_USER, L"Software\\Vorelund", KEY_WOW64_32KEY);
//   if (!list->Do()) list->Rollback();
//
// Thread-safety: items are used on one thread; nothing here locks.

#ifndef INSTALLER_UTIL_WORK_ITEM_H_
#define INSTALLER_UTIL_WORK_ITEM_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/files/file_path.h"

namespace installer {

class CallbackWorkItem;
class Condition;
class ConditionalWorkItem;
class CopyTreeWorkItem;
class CreateDirWorkItem;
class CreateRegKeyWorkItem;
class DeleteRegKeyWorkItem;
class DeleteRegValueWorkItem;
class DeleteTreeWorkItem;
class MoveTreeWorkItem;
class SetRegValueWorkItem;
class WorkItemJournal;
class WorkItemList;

// How a `MoveTreeWorkItem` moves.
//
//   MoveTreeOptions{.skip_if_identical = true, .lenient_deletion = true}
struct MoveTreeOptions {
  // When the destination already holds an identical hierarchy, only delete the source;
  // otherwise always move.
  bool skip_if_identical = false;
  // A copy that leaves its source behind still counts as a move.
  bool lenient_deletion = false;
};

class WorkItem {
 public:
  // What was last called on the item (not whether it succeeded).
  enum State : int32_t {
    kBeforeDo = 0,
    kAfterDo = 1,
    kAfterRollback = 2,
  };

  // Do-callback of a `CallbackWorkItem`: receives the item, returns success.
  using DoCallback = base::OnceCallback<bool(const CallbackWorkItem&)>;
  // Rollback-callback of a `CallbackWorkItem`.
  using RollbackCallback = base::OnceCallback<void(const CallbackWorkItem&)>;
  // Computes a new string value from the existing one (empty when absent or not REG_SZ).
  using GetValueFromExistingCallback = base::OnceCallback<std::wstring(const std::wstring&)>;

  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;
  virtual ~WorkItem();

  // ---- Factories (the caller owns the new item) --------------------------------------
  static std::unique_ptr<CallbackWorkItem> CreateCallbackWorkItem(DoCallback do_action,
                                                                  RollbackCallback rollback_action);
  // Takes ownership of all three; `condition` and `if_true` must not be null, `if_false`
  // may be.
  static std::unique_ptr<ConditionalWorkItem> CreateConditionalWorkItem(
      std::unique_ptr<Condition> condition, std::unique_ptr<WorkItem> if_true,
      std::unique_ptr<WorkItem> if_false);
  static std::unique_ptr<CopyTreeWorkItem> CreateCopyTreeWorkItem(const base::FilePath& source_path,
                                                                  const base::FilePath& dest_path,
                                                                  const base::FilePath& temp_dir);
  static std::unique_ptr<CreateDirWorkItem> CreateCreateDirWorkItem(const base::FilePath& path);
  static std::unique_ptr<DeleteTreeWorkItem> CreateDeleteTreeWorkItem(
      const base::FilePath& root_path, const base::FilePath& temp_dir);
  static std::unique_ptr<MoveTreeWorkItem> CreateMoveTreeWorkItem(const base::FilePath& source_path,
                                                                  const base::FilePath& dest_path,
                                                                  const base::FilePath& temp_dir,
                                                                  MoveTreeOptions options);
  // `wow64_access` is 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY.
  static std::unique_ptr<CreateRegKeyWorkItem> CreateCreateRegKeyWorkItem(HKEY root,
                                                                          const std::wstring& path,
                                                                          REGSAM wow64_access);
  static std::unique_ptr<DeleteRegKeyWorkItem> CreateDeleteRegKeyWorkItem(HKEY root,
                                                                          const std::wstring& path,
                                                                          REGSAM wow64_access);
  static std::unique_ptr<DeleteRegValueWorkItem> CreateDeleteRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name,
      const std::wstring& value_data, bool overwrite);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name,
      DWORD value_data, bool overwrite);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name,
      int64_t value_data, bool overwrite);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name,
      GetValueFromExistingCallback get_value_callback);
  static std::unique_ptr<WorkItemList> CreateWorkItemList();

  // Carries out the step. Returns its success, or true whatever happened when the item is
  // best-effort. The state becomes `kAfterDo`.
  bool Do();
  // Undoes the step when rollback is enabled; the state becomes `kAfterRollback` either way.
  // Failures are only logged.
  void Rollback();

  // A best-effort item never fails its caller.
  void set_best_effort(bool best_effort) { best_effort_ = best_effort; }
  bool best_effort() const { return best_effort_; }
  // With rollback disabled `Rollback` undoes nothing, and key deletions and value writes
  // skip the backup they would take for their undo.
  void set_rollback_enabled(bool rollback_enabled) { rollback_enabled_ = rollback_enabled; }
  bool rollback_enabled() const { return rollback_enabled_; }
  // A label printed in the log lines of lists and conditional items.
  void set_log_message(const std::string& log_message) { log_message_ = log_message; }
  const std::string& log_message() const { return log_message_; }

  State state() const { return state_; }

 protected:
  WorkItem();

  // Carries out the step; the result is the step's own success.
  virtual bool DoImpl() = 0;
  // Undoes what `DoImpl` did; only logs on failure.
  virtual void RollbackImpl() = 0;

 private:
  std::string log_message_;
  // The records this item's `Do` added to the journal that was current then, which its
  // `Rollback` marks undone (work_item_journal.h).
  WorkItemJournal* journal_ = nullptr;
  size_t journal_begin_ = 0;
  size_t journal_end_ = 0;
  State state_ = kBeforeDo;
  bool best_effort_ = false;
  bool rollback_enabled_ = true;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_WORK_ITEM_H_
