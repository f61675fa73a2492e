#include "installer/util/work_item.h"

#include <optional>

#include "installer/util/work_item_journal.h"
#include "installer/util/work_item_list.h"

namespace installer {

WorkItem::WorkItem() = default;

WorkItem::~WorkItem() = default;

bool WorkItem::Do() {
  // What a rollback would not undo is not journalled either: a recovery undoes exactly what
  // the rollback would.
  std::optional<WorkItemJournal::ScopedCurrent> no_journal;
  if (!rollback_enabled_)
    no_journal.emplace(nullptr);
  journal_ = WorkItemJournal::Current();
  journal_begin_ = journal_ ? journal_->record_count() : 0;
  const bool result = DoImpl();
  journal_end_ = journal_ ? journal_->record_count() : 0;
  state_ = kAfterDo;
  return result || best_effort_;
}

void WorkItem::Rollback() {
  WorkItemJournal* const journal = WorkItemJournal::Current();
  if (rollback_enabled_) {
    // An undo is no change to journal.
    WorkItemJournal::ScopedCurrent no_journal(nullptr);
    RollbackImpl();
  }
  // Undone here, so never again by a recovery. Until this point a recovery may apply the
  // item's records once more over its own partial undo, which each record's undo allows.
  if (journal && journal == journal_)
    journal->MarkUndone(journal_begin_, journal_end_);
  state_ = kAfterRollback;
}

std::unique_ptr<WorkItemList> WorkItem::CreateWorkItemList() {
  return std::unique_ptr<WorkItemList>(new WorkItemList());
}

}  // namespace installer
