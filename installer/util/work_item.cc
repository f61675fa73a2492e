#include "installer/util/work_item.h"

#include "installer/util/work_item_list.h"

namespace installer {

WorkItem::WorkItem() = default;

WorkItem::~WorkItem() = default;

bool WorkItem::Do() {
  const bool result = DoImpl();
  state_ = kAfterDo;
  return result || best_effort_;
}

void WorkItem::Rollback() {
  if (rollback_enabled_)
    RollbackImpl();
  state_ = kAfterRollback;
}

std::unique_ptr<WorkItemList> WorkItem::CreateWorkItemList() {
  return std::unique_ptr<WorkItemList>(new WorkItemList());
}

}  // namespace installer
