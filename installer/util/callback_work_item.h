// CallbackWorkItem: a work item whose step and undo are callbacks supplied by whoever builds
// the list. Each callback runs at most once and receives the item, so it can read the item's
// flags and log message. Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_CALLBACK_WORK_ITEM_H_
#define INSTALLER_UTIL_CALLBACK_WORK_ITEM_H_

#include "installer/util/work_item.h"

namespace installer {

class CallbackWorkItem : public WorkItem {
 public:
  ~CallbackWorkItem() override;

 protected:
  friend class WorkItem;
  // `do_action` may be null only when the item never runs, `rollback_action` only when it
  // is never rolled back.
  CallbackWorkItem(DoCallback do_action, RollbackCallback rollback_action);

  // Runs `do_action` once; a second run, or a null action, is a fatal error.
  bool DoImpl() override;
  // Runs `rollback_action` once; a second run, or a null action, is a fatal error.
  void RollbackImpl() override;

 private:
  DoCallback do_action_;
  RollbackCallback rollback_action_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_CALLBACK_WORK_ITEM_H_
