/*
 * Runs an owned sequence of work items as one: DoImpl moves each item to the front of
 * executed_items_, passes down the list's flags and runs it, stopping at the first failure;
 * RollbackImpl walks executed_items_ from the front, so the newest item is undone first.
 */
#include "installer/util/work_item_list.h"

#include <utility>

#include "base/logging.h"

namespace installer {

WorkItemList::WorkItemList() = default;

// Pops from the front so items are destroyed in a fixed order: unrun ones first-added first, then
// executed ones newest first.
WorkItemList::~WorkItemList() {
  while (!items_to_run_.empty())
    items_to_run_.pop_front();
  while (!executed_items_.empty())
    executed_items_.pop_front();
}

void WorkItemList::AddWorkItem(std::unique_ptr<WorkItem> work_item) {
  items_to_run_.push_back(std::move(work_item));
}

bool WorkItemList::DoImpl() {
  VLOG(1) << "Beginning execution of work item list " << log_message();
  while (!items_to_run_.empty()) {
    // The item joins the executed ones before it runs, so that a failing item is rolled
    // back together with those before it.
    executed_items_.push_front(std::move(items_to_run_.front()));
    items_to_run_.pop_front();
    WorkItem* item = executed_items_.front().get();
    if (best_effort())
      item->set_best_effort(true);
    if (!rollback_enabled())
      item->set_rollback_enabled(false);
    if (!item->Do()) {
      LOG(ERROR) << "item execution failed " << item->log_message();
      LOG(ERROR) << "Failed execution of work item list " << log_message();
      return false;
    }
  }
  VLOG(1) << "Successful execution of work item list " << log_message();
  return true;
}

void WorkItemList::RollbackImpl() {
  for (const std::unique_ptr<WorkItem>& item : executed_items_)
    item->Rollback();
}

}  // namespace installer
