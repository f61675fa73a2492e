/*
 * Builds callback work items, either alone through the WorkItem factory or appended to a list.
 * DoImpl and RollbackImpl each move their callback out, clear the member, then run it once with
 * the item itself as argument.
 */
#include "installer/util/callback_work_item.h"

#include <memory>
#include <utility>

#include "base/check.h"
#include "installer/util/work_item_list.h"

namespace installer {

std::unique_ptr<CallbackWorkItem> WorkItem::CreateCallbackWorkItem(
    DoCallback do_action, RollbackCallback rollback_action) {
  return std::unique_ptr<CallbackWorkItem>(
      new CallbackWorkItem(std::move(do_action), std::move(rollback_action)));
}

WorkItem* WorkItemList::AddCallbackWorkItem(DoCallback do_action,
                                            RollbackCallback rollback_action) {
  std::unique_ptr<WorkItem> item =
      CreateCallbackWorkItem(std::move(do_action), std::move(rollback_action));
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  // The list now owns the item; the returned pointer lets the caller adjust it, for example set
  // its flags.
  return added;
}

CallbackWorkItem::CallbackWorkItem(DoCallback do_action, RollbackCallback rollback_action)
    : do_action_(std::move(do_action)), rollback_action_(std::move(rollback_action)) {}

CallbackWorkItem::~CallbackWorkItem() = default;

bool CallbackWorkItem::DoImpl() {
  CHECK(!do_action_.is_null());
  DoCallback action = std::move(do_action_);
  // Resets the moved-from member to a known null state, so a second run fails the CHECK above
  // rather than running a moved-from callback.
  do_action_ = DoCallback();
  return std::move(action).Run(*this);
}

void CallbackWorkItem::RollbackImpl() {
  CHECK(!rollback_action_.is_null());
  RollbackCallback action = std::move(rollback_action_);
  rollback_action_ = RollbackCallback();
  std::move(action).Run(*this);
}

}  // namespace installer
