/*
 * Checks WorkItemList using RecordingItem, a step that logs each Do, Rollback and destruction into
 * a shared event vector, so each test can compare the exact order of calls across items, flags,
 * nested lists and the error log lines written on failure.
 */
#include "installer/util/work_item_list.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "testing/scoped_log_capture.h"

namespace installer {
namespace {

// A step that records every call it gets (as "<name>.do", "<name>.rollback", "<name>.gone")
// and whose own work succeeds or fails as told.
class RecordingItem : public WorkItem {
 public:
  // Uses the name as the log message, which the logging test expects to find in the failure line.
  RecordingItem(std::string name, bool succeeds, std::vector<std::string>* events)
      : name_(std::move(name)), succeeds_(succeeds), events_(events) {
    set_log_message(name_);
  }
  // Records destruction so a test can check the order in which the owning list destroys its items.
  ~RecordingItem() override { events_->push_back(name_ + ".gone"); }

 protected:
  // Returning succeeds_ lets a test choose which step fails; the event is recorded either way.
  bool DoImpl() override {
    events_->push_back(name_ + ".do");
    return succeeds_;
  }
  void RollbackImpl() override { events_->push_back(name_ + ".rollback"); }

 private:
  const std::string name_;
  const bool succeeds_;
  std::vector<std::string>* events_;
};

using Events = std::vector<std::string>;

// Hands `item` to `list` and returns it for the test to watch.
template <typename T>
T* AddTo(WorkItemList* list, std::unique_ptr<T> item) {
  // The raw pointer is taken before the move; it stays valid only while the list owns and keeps
  // the item.
  T* watched = item.get();
  list->AddWorkItem(std::move(item));
  return watched;
}

// The base class by itself: a failed Do still moves the state to kAfterDo, best effort turns a
// failed Do into success, and with rollback disabled Rollback changes the state but never reaches
// RollbackImpl, so no c.rollback event appears.
TEST(WorkItemTest, DoAndRollbackRecordWhatWasCalledAndBestEffortNeverFails) {
  Events events;
  RecordingItem failing("a", /*succeeds=*/false, &events);
  EXPECT_EQ(WorkItem::kBeforeDo, failing.state());
  EXPECT_FALSE(failing.Do());
  EXPECT_EQ(WorkItem::kAfterDo, failing.state());
  failing.Rollback();
  EXPECT_EQ(WorkItem::kAfterRollback, failing.state());

  RecordingItem best_effort("b", /*succeeds=*/false, &events);
  best_effort.set_best_effort(true);
  EXPECT_TRUE(best_effort.Do());

  RecordingItem no_rollback("c", /*succeeds=*/true, &events);
  no_rollback.set_rollback_enabled(false);
  EXPECT_TRUE(no_rollback.Do());
  no_rollback.Rollback();
  EXPECT_EQ(WorkItem::kAfterRollback, no_rollback.state());
  EXPECT_EQ((Events{"a.do", "a.rollback", "b.do", "c.do"}), events);
}

TEST(WorkItemListTest, StopsAtFirstFailureAndRollsBackExecutedItemsNewestFirst) {
  Events events;
  {
    std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
    list->AddWorkItem(std::make_unique<RecordingItem>("first", true, &events));
    list->AddWorkItem(std::make_unique<RecordingItem>("second", false, &events));
    list->AddWorkItem(std::make_unique<RecordingItem>("third", true, &events));
    // second fails, so third never runs and stays in items_to_run_.
    EXPECT_FALSE(list->Do());
    EXPECT_EQ((Events{"first.do", "second.do"}), events);
    EXPECT_EQ(1u, list->items_to_run_count());
    EXPECT_EQ(2u, list->executed_items_count());
    events.clear();
    // The failed item is undone too, since DoImpl moved it to executed_items_ before running it.
    list->Rollback();
    EXPECT_EQ((Events{"second.rollback", "first.rollback"}), events);
    events.clear();
  }
  // The item never run goes first, then the executed ones, most recently run first.
  EXPECT_EQ((Events{"third.gone", "second.gone", "first.gone"}), events);
}

// Do on an empty list succeeds, and a second Do finds items_to_run_ emptied by the first, so
// only.do appears once.
TEST(WorkItemListTest, EmptyListAndFinishedListSucceedWithoutWork) {
  Events events;
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  EXPECT_TRUE(list->Do());
  list->Rollback();
  list->AddWorkItem(std::make_unique<RecordingItem>("only", true, &events));
  EXPECT_TRUE(list->Do());
  EXPECT_TRUE(list->Do());  // Nothing left to run.
  EXPECT_EQ((Events{"only.do"}), events);
}

TEST(WorkItemListTest, BestEffortItemFailureLetsTheListGoOnAndIsStillRolledBack) {
  Events events;
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  list->AddWorkItem(std::make_unique<RecordingItem>("a", true, &events));
  auto loose = std::make_unique<RecordingItem>("loose", false, &events);
  loose->set_best_effort(true);
  list->AddWorkItem(std::move(loose));
  list->AddWorkItem(std::make_unique<RecordingItem>("b", true, &events));
  // The item's own best-effort flag makes its failure count as success, so the list goes on to b;
  // the item is still in executed_items_ and is rolled back between b and a.
  EXPECT_TRUE(list->Do());
  list->Rollback();
  EXPECT_EQ((Events{"a.do", "loose.do", "b.do", "b.rollback", "loose.rollback", "a.rollback"}),
            events);
}

TEST(WorkItemListTest, BestEffortListRunsEveryItemAndMarksThem) {
  Events events;
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  // Set before the items are added; DoImpl copies it into each item as it runs, so the failure of
  // failing does not stop next.
  list->set_best_effort(true);
  auto* failing = AddTo(list.get(), std::make_unique<RecordingItem>("failing", false, &events));
  auto* next = AddTo(list.get(), std::make_unique<RecordingItem>("next", true, &events));
  EXPECT_FALSE(failing->best_effort());  // Copied only when the item runs.
  EXPECT_TRUE(list->Do());
  EXPECT_TRUE(failing->best_effort());
  EXPECT_TRUE(next->best_effort());
  EXPECT_EQ((Events{"failing.do", "next.do"}), events);
}

TEST(WorkItemListTest, RollbackDisabledListUndoesNothingButMarksItsItems) {
  Events events;
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  list->set_rollback_enabled(false);
  auto* a = AddTo(list.get(), std::make_unique<RecordingItem>("a", true, &events));
  auto* b = AddTo(list.get(), std::make_unique<RecordingItem>("b", false, &events));
  EXPECT_FALSE(list->Do());
  EXPECT_FALSE(a->rollback_enabled());
  EXPECT_FALSE(b->rollback_enabled());
  list->Rollback();
  EXPECT_EQ((Events{"a.do", "b.do"}), events);
  EXPECT_EQ(WorkItem::kAfterDo, a->state());  // The list itself skipped its undo.
}

TEST(WorkItemListTest, ItemWithRollbackDisabledIsSkippedButMarkedRolledBack) {
  Events events;
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  auto kept_item = std::make_unique<RecordingItem>("kept", true, &events);
  kept_item->set_rollback_enabled(false);
  list->AddWorkItem(std::make_unique<RecordingItem>("a", true, &events));
  auto* kept = AddTo(list.get(), std::move(kept_item));
  list->AddWorkItem(std::make_unique<RecordingItem>("fails", false, &events));
  EXPECT_FALSE(list->Do());
  list->Rollback();
  // kept is skipped during rollback because its own flag is off, yet its state still reaches
  // kAfterRollback, as for c in the first test.
  EXPECT_EQ((Events{"a.do", "kept.do", "fails.do", "fails.rollback", "a.rollback"}), events);
  EXPECT_EQ(WorkItem::kAfterRollback, kept->state());
}

TEST(WorkItemListTest, NestedListReceivesOuterFlagsOnlyWhenRun) {
  Events events;
  std::unique_ptr<WorkItemList> outer = WorkItem::CreateWorkItemList();
  std::unique_ptr<WorkItemList> inner_list = WorkItem::CreateWorkItemList();
  auto* inner_item =
      AddTo(inner_list.get(), std::make_unique<RecordingItem>("inner", false, &events));
  outer->AddWorkItem(std::make_unique<RecordingItem>("before", true, &events));
  WorkItemList* inner = AddTo(outer.get(), std::move(inner_list));
  outer->AddWorkItem(std::make_unique<RecordingItem>("after", true, &events));
  // Flags are set after the items are added, so they must be applied at run time: outer passes
  // them to inner, and inner passes them on to inner_item when it runs.
  outer->set_best_effort(true);
  outer->set_rollback_enabled(false);
  EXPECT_TRUE(inner->rollback_enabled());
  // inner_item's failure is forgiven by the best-effort flag passed down through inner, so outer
  // goes on to after and succeeds.
  EXPECT_TRUE(outer->Do());
  EXPECT_TRUE(inner->best_effort());
  EXPECT_TRUE(inner_item->best_effort());
  EXPECT_FALSE(inner_item->rollback_enabled());
  outer->Rollback();
  EXPECT_EQ((Events{"before.do", "inner.do", "after.do"}), events);
}

TEST(WorkItemListTest, NestedListFailureStopsTheOuterListAndRollsBackInside) {
  Events events;
  std::unique_ptr<WorkItemList> outer = WorkItem::CreateWorkItemList();
  std::unique_ptr<WorkItemList> inner = WorkItem::CreateWorkItemList();
  inner->AddWorkItem(std::make_unique<RecordingItem>("i1", true, &events));
  inner->AddWorkItem(std::make_unique<RecordingItem>("i2", false, &events));
  outer->AddWorkItem(std::make_unique<RecordingItem>("o1", true, &events));
  outer->AddWorkItem(std::move(inner));
  outer->AddWorkItem(std::make_unique<RecordingItem>("o2", true, &events));
  // i2 fails, so inner fails and outer stops before o2; rolling back outer undoes inner, which
  // undoes i2 then i1, before o1.
  EXPECT_FALSE(outer->Do());
  outer->Rollback();
  EXPECT_EQ((Events{"o1.do", "i1.do", "i2.do", "i2.rollback", "i1.rollback", "o1.rollback"}),
            events);
}

TEST(WorkItemListTest, FailureIsLoggedWithTheItemAndListLabels) {
  Events events;
  // Captures log output for this scope so the test can look for the ERROR lines DoImpl writes.
  testing_support::ScopedLogCapture capture;
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  list->set_log_message("InUseUpdateWorkItemList");
  list->AddWorkItem(std::make_unique<RecordingItem>("CopyBrelto", false, &events));
  EXPECT_FALSE(list->Do());
  EXPECT_TRUE(capture.Contains(base::LOGGING_ERROR, "item execution failed CopyBrelto"));
  EXPECT_TRUE(capture.Contains(base::LOGGING_ERROR,
                               "Failed execution of work item list InUseUpdateWorkItemList"));
}

}  // namespace
}  // namespace installer
