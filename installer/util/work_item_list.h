// WorkItemList: a work item made of an ordered sequence of work items. `Do` runs them in the
// order added and stops at the first one that fails; `Rollback` undoes every item that was
// run (the failed one included), newest first. The list owns all its items and destroys
// them with itself, which is when file-tree items delete their backups.
//
//   std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
//   list->set_log_message("InstallWorkItemList");
//   list->AddCreateDirWorkItem(target_dir);
//   list->AddSetRegValueWorkItem(root, key, KEY_WOW64_32KEY, L"pv", version, true);
//   if (!list->Do()) list->Rollback();
//
// A best-effort list makes every item it runs best-effort; a list with rollback disabled
// disables the rollback of every item it runs. Both flags are copied into an item just
// before it runs. Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_WORK_ITEM_LIST_H_
#define INSTALLER_UTIL_WORK_ITEM_LIST_H_

#include <deque>
#include <memory>
#include <string>

#include "installer/util/work_item.h"

namespace installer {

class WorkItemList : public WorkItem {
 public:
  WorkItemList(const WorkItemList&) = delete;
  WorkItemList& operator=(const WorkItemList&) = delete;
  // Destroys the items never run (first added first), then the executed ones (most recently
  // run first).
  ~WorkItemList() override;

  // Appends `work_item` to the items to run; the list takes ownership.
  virtual void AddWorkItem(std::unique_ptr<WorkItem> work_item);

  // Each creates the item through the factory of its kind (same arguments), appends it and
  // returns it; the list keeps ownership.
  virtual WorkItem* AddCallbackWorkItem(DoCallback do_action, RollbackCallback rollback_action);
  virtual WorkItem* AddCopyTreeWorkItem(const base::FilePath& source_path,
                                        const base::FilePath& dest_path,
                                        const base::FilePath& temp_dir);
  virtual WorkItem* AddCreateDirWorkItem(const base::FilePath& path);
  virtual WorkItem* AddCreateRegKeyWorkItem(HKEY root, const std::wstring& path,
                                            REGSAM wow64_access);
  virtual WorkItem* AddDeleteRegKeyWorkItem(HKEY root, const std::wstring& path,
                                            REGSAM wow64_access);
  virtual WorkItem* AddDeleteRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                              REGSAM wow64_access, const std::wstring& value_name);
  virtual WorkItem* AddDeleteTreeWorkItem(const base::FilePath& root_path,
                                          const base::FilePath& temp_dir);
  virtual WorkItem* AddMoveTreeWorkItem(const base::FilePath& source_path,
                                        const base::FilePath& dest_path,
                                        const base::FilePath& temp_dir, MoveTreeOptions options);
  virtual WorkItem* AddSetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                           REGSAM wow64_access, const std::wstring& value_name,
                                           GetValueFromExistingCallback get_value_callback);
  virtual WorkItem* AddSetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                           REGSAM wow64_access, const std::wstring& value_name,
                                           int64_t value_data, bool overwrite);
  virtual WorkItem* AddSetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                           REGSAM wow64_access, const std::wstring& value_name,
                                           DWORD value_data, bool overwrite);
  virtual WorkItem* AddSetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                           REGSAM wow64_access, const std::wstring& value_name,
                                           const std::wstring& value_data, bool overwrite);

  // Counts, for callers that report progress and for tests.
  size_t items_to_run_count() const { return items_to_run_.size(); }
  size_t executed_items_count() const { return executed_items_.size(); }

 protected:
  friend class WorkItem;
  WorkItemList();

  bool DoImpl() override;
  void RollbackImpl() override;

 private:
  // In the order added; items leave from the front when they run.
  std::deque<std::unique_ptr<WorkItem>> items_to_run_;
  // Newest first; an item enters just before it runs.
  std::deque<std::unique_ptr<WorkItem>> executed_items_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_WORK_ITEM_LIST_H_
