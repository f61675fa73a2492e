/*
 * Tests callback work items, conditional work items and the conditions they consult. Recorder
 * builds callback items that log "name.do" and "name.rollback" into a shared vector, so each test
 * can compare the exact order in which items ran and were undone. SwitchCondition reads a bool the
 * test owns, which lets a test flip the answer between Do and Rollback. ConditionTest checks the
 * path-exists and file-in-use conditions against a real file in a temporary directory. The death
 * tests check that misuse of either item ends the process with an immediate crash.
 */
#include "installer/util/conditional_work_item.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/files/file_util.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using ConditionalEvents = std::vector<std::string>;

// A callback item that appends "<name>.do" / "<name>.rollback" to `events`.
std::unique_ptr<WorkItem> Recorder(const std::string& name, bool succeeds,
                                   ConditionalEvents* events) {
  // The Do callback records its event and returns `succeeds`, and the rollback callback only
  // records; `events` is held by pointer, so it must outlive the item.
  return WorkItem::CreateCallbackWorkItem(
      base::BindOnce(
          [](std::string n, bool ok, ConditionalEvents* e, const CallbackWorkItem&) {
            e->push_back(n + ".do");
            return ok;
          },
          name, succeeds, events),
      base::BindOnce([](std::string n, ConditionalEvents* e,
                        const CallbackWorkItem&) { e->push_back(n + ".rollback"); },
                     name, events));
}

// A condition whose answer the test changes at will.
class SwitchCondition : public Condition {
 public:
  // The pointer is not owned and must outlive the condition.
  explicit SwitchCondition(bool* answer) : answer_(answer) {}
  // The bool is read on every call, so a change made after construction is seen by the next
  // ShouldRun.
  bool ShouldRun() const override { return *answer_; }

 private:
  bool* answer_;
};

TEST(CallbackWorkItemTest, CallbacksSeeTheItemAndRunOnce) {
  std::string seen_label;
  bool seen_best_effort = false;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  // The returned pointer stays owned by the list, and the settings made through it below still
  // reach the callbacks because each callback reads them from the item it is handed when it runs.
  WorkItem* item = list->AddCallbackWorkItem(
      base::BindOnce(
          [](std::string* label, const CallbackWorkItem& self) {
            *label = self.log_message();
            return false;
          },
          &seen_label),
      base::BindOnce([](bool* best_effort,
                        const CallbackWorkItem& self) { *best_effort = self.best_effort(); },
                     &seen_best_effort));
  item->set_log_message("stage executable");
  item->set_best_effort(true);
  // The callback returns false, but because the item is best-effort the list still succeeds.
  EXPECT_TRUE(list->Do());  // The callback failed, but the item is best-effort.
  EXPECT_EQ("stage executable", seen_label);
  // The rollback callback reads best_effort from the item it is given, so the true seen afterwards
  // shows the setter from before Do.
  list->Rollback();
  EXPECT_TRUE(seen_best_effort);
}

TEST(CallbackWorkItemTest, FailingCallbackFailsTheList) {
  ConditionalEvents events;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->AddWorkItem(Recorder("a", true, &events));
  list->AddWorkItem(Recorder("b", false, &events));
  list->AddWorkItem(Recorder("c", true, &events));
  // Item "b" fails, so the list stops and "c" never runs, which is why no "c.do" appears below.
  EXPECT_FALSE(list->Do());
  list->Rollback();
  // The failed item "b" is rolled back too, and items are undone in reverse order: "b" before "a".
  EXPECT_EQ((ConditionalEvents{"a.do", "b.do", "b.rollback", "a.rollback"}), events);
}

TEST(ConditionalWorkItemTest, RunsTheChosenItemAndRollsBackOnlyThatOne) {
  struct Case {
    bool condition;
    bool has_if_false;
    ConditionalEvents expected;
  };
  // Every case expects Do to succeed, including the last, where the condition is false and there
  // is no item for false, so nothing runs and nothing is undone.
  const Case cases[] = {
      {true, true, {"yes.do", "yes.rollback"}},
      {false, true, {"no.do", "no.rollback"}},
      {true, false, {"yes.do", "yes.rollback"}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    ConditionalEvents events;
    bool answer = c.condition;
    std::unique_ptr<WorkItem> item(WorkItem::CreateConditionalWorkItem(
        std::make_unique<SwitchCondition>(&answer), Recorder("yes", true, &events),
        c.has_if_false ? Recorder("no", true, &events) : nullptr));
    EXPECT_TRUE(item->Do());
    // After the flip the condition names the other item, yet the expected events show that
    // rollback still goes to the item that ran.
    answer = !answer;  // A changed condition must not redirect the rollback.
    item->Rollback();
    EXPECT_EQ(c.expected, events) << c.condition << c.has_if_false;
  }
}

TEST(ConditionalWorkItemTest, ResultIsThatOfTheChosenItem) {
  ConditionalEvents events;
  bool answer = false;
  std::unique_ptr<WorkItem> item(WorkItem::CreateConditionalWorkItem(
      std::make_unique<SwitchCondition>(&answer), Recorder("yes", true, &events),
      Recorder("no", false, &events)));
  // With the answer false, only "no" runs, and its false result becomes the conditional item's
  // result.
  EXPECT_FALSE(item->Do());
  EXPECT_EQ((ConditionalEvents{"no.do"}), events);
}

class ConditionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    file_ = temp_.path().Append(L"vorelund.exe");
    // The known contents let the in-use test check afterwards that probing left the file
    // unchanged.
    ASSERT_TRUE(base::WriteFileFromView(file_, "MZ payload"));
  }

  testing_support::ScopedTempDir temp_;
  base::FilePath file_;
};

TEST_F(ConditionTest, PathExists) {
  EXPECT_TRUE(PathExistsCondition(file_).ShouldRun());
  // A directory counts as an existing path too.
  EXPECT_TRUE(PathExistsCondition(temp_.path()).ShouldRun());
  EXPECT_FALSE(PathExistsCondition(temp_.path().Append(L"missing")).ShouldRun());
}

TEST_F(ConditionTest, MissingFilesAreNotInUse) {
  // A missing file is not in use, even when its parent directory is missing as well.
  EXPECT_FALSE(FileInUseCondition(temp_.path().Append(L"missing.exe")).ShouldRun());
  EXPECT_FALSE(
      FileInUseCondition(temp_.path().Append(L"no_dir").Append(L"missing.exe")).ShouldRun());
}

TEST_F(ConditionTest, FileHeldWithoutWriteSharingIsInUse) {
  EXPECT_FALSE(FileInUseCondition(file_).ShouldRun());
  // Opening with read sharing only, and no write sharing, is what makes the condition report the
  // file as in use.
  HANDLE held = ::CreateFileW(file_.value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  EXPECT_TRUE(FileInUseCondition(file_).ShouldRun());
  ::CloseHandle(held);
  // Once the handle is closed, the same probe reports the file as free again.
  EXPECT_FALSE(FileInUseCondition(file_).ShouldRun());
  // Probing never changes the file.
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(file_, &contents));
  EXPECT_EQ("MZ payload", contents);
}

// Misuse that the items refuse by ending the process (the immediate crash).
using testing_support::DiedOfImmediateCrash;

// A second Do on a callback item ends the process.
TEST(WorkItemDeathTest, CallbackItemRunsItsCallbacksOnlyOnce) {
  EXPECT_EXIT(
      {
        std::unique_ptr<WorkItem> item(WorkItem::CreateCallbackWorkItem(
            base::BindOnce([](const CallbackWorkItem&) { return true; }),
            base::BindOnce([](const CallbackWorkItem&) {})));
        item->Do();
        item->Do();
      },
      DiedOfImmediateCrash, "");
  // Rolling back a completed item whose rollback callback is null also ends the process.
  EXPECT_EXIT(
      {
        std::unique_ptr<WorkItem> item(WorkItem::CreateCallbackWorkItem(
            base::BindOnce([](const CallbackWorkItem&) { return true; }), nullptr));
        item->Do();
        item->Rollback();
      },
      DiedOfImmediateCrash, "");
}

TEST(WorkItemDeathTest, ConditionalItemNeedsAConditionAndAnItem) {
  // Creating a conditional item without an item for true ends the process at creation, before any
  // Do.
  EXPECT_EXIT(
      {
        bool answer = true;
        WorkItem::CreateConditionalWorkItem(std::make_unique<SwitchCondition>(&answer), nullptr,
                                            nullptr);
      },
      DiedOfImmediateCrash, "");
  // A null condition ends the process at creation as well.
  EXPECT_EXIT(
      {
        ConditionalEvents events;
        WorkItem::CreateConditionalWorkItem(nullptr, Recorder("x", true, &events), nullptr);
      },
      DiedOfImmediateCrash, "");
}

}  // namespace
}  // namespace installer
