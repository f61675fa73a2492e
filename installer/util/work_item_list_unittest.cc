#include "installer/util/work_item_list.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/scoped_log_capture.h"

namespace installer {
namespace {

// A step that records every call it gets (as "<name>.do", "<name>.rollback", "<name>.gone")
// and whose own work succeeds or fails as told.
class RecordingItem : public WorkItem {
 public:
  RecordingItem(std::string name, bool succeeds, std::vector<std::string>* events)
      : name_(std::move(name)), succeeds_(succeeds), events_(events) {
    set_log_message(name_);
  }
  ~RecordingItem() override { events_->push_back(name_ + ".gone"); }

 protected:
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
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    list->AddWorkItem(new RecordingItem("first", true, &events));
    list->AddWorkItem(new RecordingItem("second", false, &events));
    list->AddWorkItem(new RecordingItem("third", true, &events));
    EXPECT_FALSE(list->Do());
    EXPECT_EQ((Events{"first.do", "second.do"}), events);
    EXPECT_EQ(1u, list->items_to_run_count());
    EXPECT_EQ(2u, list->executed_items_count());
    events.clear();
    list->Rollback();
    EXPECT_EQ((Events{"second.rollback", "first.rollback"}), events);
    events.clear();
  }
  // The item never run goes first, then the executed ones, most recently run first.
  EXPECT_EQ((Events{"third.gone", "second.gone", "first.gone"}), events);
}

TEST(WorkItemListTest, EmptyListAndFinishedListSucceedWithoutWork) {
  Events events;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  EXPECT_TRUE(list->Do());
  list->Rollback();
  list->AddWorkItem(new RecordingItem("only", true, &events));
  EXPECT_TRUE(list->Do());
  EXPECT_TRUE(list->Do());  // Nothing left to run.
  EXPECT_EQ((Events{"only.do"}), events);
}

TEST(WorkItemListTest, BestEffortItemFailureLetsTheListGoOnAndIsStillRolledBack) {
  Events events;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->AddWorkItem(new RecordingItem("a", true, &events));
  auto* loose = new RecordingItem("loose", false, &events);
  loose->set_best_effort(true);
  list->AddWorkItem(loose);
  list->AddWorkItem(new RecordingItem("b", true, &events));
  EXPECT_TRUE(list->Do());
  list->Rollback();
  EXPECT_EQ((Events{"a.do", "loose.do", "b.do", "b.rollback", "loose.rollback", "a.rollback"}),
            events);
}

TEST(WorkItemListTest, BestEffortListRunsEveryItemAndMarksThem) {
  Events events;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->set_best_effort(true);
  auto* failing = new RecordingItem("failing", false, &events);
  auto* next = new RecordingItem("next", true, &events);
  list->AddWorkItem(failing);
  list->AddWorkItem(next);
  EXPECT_FALSE(failing->best_effort());  // Copied only when the item runs.
  EXPECT_TRUE(list->Do());
  EXPECT_TRUE(failing->best_effort());
  EXPECT_TRUE(next->best_effort());
  EXPECT_EQ((Events{"failing.do", "next.do"}), events);
}

TEST(WorkItemListTest, RollbackDisabledListUndoesNothingButMarksItsItems) {
  Events events;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->set_rollback_enabled(false);
  auto* a = new RecordingItem("a", true, &events);
  auto* b = new RecordingItem("b", false, &events);
  list->AddWorkItem(a);
  list->AddWorkItem(b);
  EXPECT_FALSE(list->Do());
  EXPECT_FALSE(a->rollback_enabled());
  EXPECT_FALSE(b->rollback_enabled());
  list->Rollback();
  EXPECT_EQ((Events{"a.do", "b.do"}), events);
  EXPECT_EQ(WorkItem::kAfterDo, a->state());  // The list itself skipped its undo.
}

TEST(WorkItemListTest, ItemWithRollbackDisabledIsSkippedButMarkedRolledBack) {
  Events events;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  auto* kept = new RecordingItem("kept", true, &events);
  kept->set_rollback_enabled(false);
  list->AddWorkItem(new RecordingItem("a", true, &events));
  list->AddWorkItem(kept);
  list->AddWorkItem(new RecordingItem("fails", false, &events));
  EXPECT_FALSE(list->Do());
  list->Rollback();
  EXPECT_EQ((Events{"a.do", "kept.do", "fails.do", "fails.rollback", "a.rollback"}), events);
  EXPECT_EQ(WorkItem::kAfterRollback, kept->state());
}

TEST(WorkItemListTest, NestedListReceivesOuterFlagsOnlyWhenRun) {
  Events events;
  std::unique_ptr<WorkItemList> outer(WorkItem::CreateWorkItemList());
  WorkItemList* inner = WorkItem::CreateWorkItemList();
  auto* inner_item = new RecordingItem("inner", false, &events);
  inner->AddWorkItem(inner_item);
  outer->AddWorkItem(new RecordingItem("before", true, &events));
  outer->AddWorkItem(inner);
  outer->AddWorkItem(new RecordingItem("after", true, &events));
  outer->set_best_effort(true);
  outer->set_rollback_enabled(false);
  EXPECT_TRUE(inner->rollback_enabled());
  EXPECT_TRUE(outer->Do());
  EXPECT_TRUE(inner->best_effort());
  EXPECT_TRUE(inner_item->best_effort());
  EXPECT_FALSE(inner_item->rollback_enabled());
  outer->Rollback();
  EXPECT_EQ((Events{"before.do", "inner.do", "after.do"}), events);
}

TEST(WorkItemListTest, NestedListFailureStopsTheOuterListAndRollsBackInside) {
  Events events;
  std::unique_ptr<WorkItemList> outer(WorkItem::CreateWorkItemList());
  WorkItemList* inner = WorkItem::CreateWorkItemList();
  inner->AddWorkItem(new RecordingItem("i1", true, &events));
  inner->AddWorkItem(new RecordingItem("i2", false, &events));
  outer->AddWorkItem(new RecordingItem("o1", true, &events));
  outer->AddWorkItem(inner);
  outer->AddWorkItem(new RecordingItem("o2", true, &events));
  EXPECT_FALSE(outer->Do());
  outer->Rollback();
  EXPECT_EQ((Events{"o1.do", "i1.do", "i2.do", "i2.rollback", "i1.rollback", "o1.rollback"}),
            events);
}

TEST(WorkItemListTest, FailureIsLoggedWithTheItemAndListLabels) {
  Events events;
  testing_support::ScopedLogCapture capture;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->set_log_message("InUseUpdateWorkItemList");
  list->AddWorkItem(new RecordingItem("CopyBrelto", false, &events));
  EXPECT_FALSE(list->Do());
  EXPECT_TRUE(capture.Contains(base::LOGGING_ERROR, "item execution failed CopyBrelto"));
  EXPECT_TRUE(capture.Contains(base::LOGGING_ERROR,
                               "Failed execution of work item list InUseUpdateWorkItemList"));
}

}  // namespace
}  // namespace installer
