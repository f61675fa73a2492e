// ConditionalWorkItem: runs one of two work items, chosen by a `Condition` evaluated when the
// item runs, and rolls back exactly the item it ran. `PathExistsCondition` and
// `FileInUseCondition` are the conditions offered here.
//
//   list->AddWorkItem(WorkItem::CreateConditionalWorkItem(
//       std::make_unique<PathExistsCondition>(old_exe), WorkItem::CreateMoveTreeWorkItem(...),
//       nullptr));
//
// Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_CONDITIONAL_WORK_ITEM_H_
#define INSTALLER_UTIL_CONDITIONAL_WORK_ITEM_H_

#include <memory>

#include "base/files/file_path.h"
#include "installer/util/work_item.h"

namespace installer {

// A test evaluated at run time.
class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool ShouldRun() const = 0;
};

class ConditionalWorkItem : public WorkItem {
 public:
  ~ConditionalWorkItem() override;

 protected:
  friend class WorkItem;
  // A null `condition` or `if_true` is a fatal error.
  ConditionalWorkItem(std::unique_ptr<Condition> condition, std::unique_ptr<WorkItem> if_true,
                      std::unique_ptr<WorkItem> if_false);

  // Evaluates the condition and runs `if_true`, or `if_false` (true when it is null).
  bool DoImpl() override;
  // Rolls back the item chosen by the last `DoImpl` (without evaluating the condition again).
  void RollbackImpl() override;

 private:
  std::unique_ptr<Condition> condition_;
  std::unique_ptr<WorkItem> if_true_;
  std::unique_ptr<WorkItem> if_false_;
  bool condition_result_ = false;
};

// True when `path` names an existing file or directory.
class PathExistsCondition : public Condition {
 public:
  explicit PathExistsCondition(const base::FilePath& path);
  bool ShouldRun() const override;

 private:
  base::FilePath path_;
};

// True when `path` cannot be opened for writing for any reason other than being missing
// (another process holds it without write sharing, access is denied, ...). A missing file is
// not in use. The file is never changed.
class FileInUseCondition : public Condition {
 public:
  explicit FileInUseCondition(const base::FilePath& path);
  bool ShouldRun() const override;

 private:
  base::FilePath path_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_CONDITIONAL_WORK_ITEM_H_
