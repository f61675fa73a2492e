#include "installer/setup/update_active_setup_version_work_item.h"

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "gtest/gtest.h"

#include "base/logging.h"
#include "base/win/registry.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

constexpr wchar_t kActiveSetupKey[] =
    L"Software\\Microsoft\\Active Setup\\Installed Components\\{TEST-COMPONENT}";

using Operation = UpdateActiveSetupVersionWorkItem::Operation;

class UpdateActiveSetupVersionWorkItemTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    base::RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, kActiveSetupKey, KEY_ALL_ACCESS));
  }

  // Writes `previous` as "Version" (no value when null).
  void SetPrevious(const wchar_t* previous) {
    if (!previous)
      return;
    base::RegistryKey key(HKEY_LOCAL_MACHINE, kActiveSetupKey, KEY_SET_VALUE);
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"Version", previous));
  }

  // The "Version" text, or "<absent>".
  std::wstring ReadVersion() const {
    base::RegistryKey key(HKEY_LOCAL_MACHINE, kActiveSetupKey, KEY_QUERY_VALUE);
    std::wstring value;
    if (key.ReadValue(L"Version", &value) != ERROR_SUCCESS)
      return L"<absent>";
    return value;
  }

  // Runs the item in a list, returning the list for a later rollback.
  std::unique_ptr<WorkItemList> RunInList(Operation operation) {
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    list->AddWorkItem(
        std::make_unique<UpdateActiveSetupVersionWorkItem>(kActiveSetupKey, operation));
    EXPECT_TRUE(list->Do());
    return list;
  }

  testing_support::ScopedRegistryOverride registry_{L"UpdateActiveSetupVersionWorkItemTest"};
};

struct VersionCase {
  const wchar_t* previous;  // null: no value
  Operation operation;
  const wchar_t* expected;
};

TEST_F(UpdateActiveSetupVersionWorkItemTest, RewritesThePreviousValue) {
  const VersionCase kCases[] = {
      // Nothing before: a fresh value either way.
      {nullptr, Operation::kUpdate, L"43,0,0,0"},
      {nullptr, Operation::kUpdateAndBumpSelectiveTrigger, L"43,0,0,0"},
      // A current value is kept, or its selective trigger raised.
      {L"43,1,2,3", Operation::kUpdate, L"43,1,2,3"},
      {L"43,1,2,3", Operation::kUpdateAndBumpSelectiveTrigger, L"43,1,3,3"},
      // An old major resets every part, without a bump on that run.
      {L"42,9,9,9", Operation::kUpdate, L"43,0,0,0"},
      {L"42,9,9,9", Operation::kUpdateAndBumpSelectiveTrigger, L"43,0,0,0"},
      // Too few parts are padded, the major is fixed at 43.
      {L"44,1,2", Operation::kUpdate, L"43,1,2,0"},
      {L"44,1,2", Operation::kUpdateAndBumpSelectiveTrigger, L"43,1,3,0"},
      // Empty pieces and pieces beyond the fourth are dropped before the rules apply.
      {L"43,,1,2,3,4", Operation::kUpdate, L"43,1,2,3"},
      {L"43,,1,2,3,4", Operation::kUpdateAndBumpSelectiveTrigger, L"43,1,3,3"},
      // Blanks around pieces are removed.
      {L" 43 , 7 ,\t8 , 9 ", Operation::kUpdateAndBumpSelectiveTrigger, L"43,7,9,9"},
      // A major that is no number counts as 0.
      {L"abc,1,2,3", Operation::kUpdateAndBumpSelectiveTrigger, L"43,0,0,0"},
      {L"", Operation::kUpdate, L"43,0,0,0"},
  };
  for (const VersionCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "previous=" << (c.previous ? c.previous : L"(none)")
                                    << " operation=" << c.operation);
    base::RegistryKey key(HKEY_LOCAL_MACHINE, kActiveSetupKey, KEY_SET_VALUE);
    key.DeleteValue(L"Version");
    SetPrevious(c.previous);
    RunInList(c.operation);
    EXPECT_EQ(c.expected, ReadVersion());
  }
}

TEST_F(UpdateActiveSetupVersionWorkItemTest, UnreadableTriggerIsLoggedAndRestartsAtOne) {
  SetPrevious(L"43, 5 ,x,7");
  testing_support::ScopedLogCapture log;
  RunInList(Operation::kUpdateAndBumpSelectiveTrigger);
  EXPECT_EQ(L"43,5,1,7", ReadVersion());
  EXPECT_TRUE(log.Contains(
      base::LOGGING_WARNING,
      "Couldn't process previous SELECTIVE_TRIGGER Active Setup version component: x"));
}

TEST_F(UpdateActiveSetupVersionWorkItemTest, RollbackRestoresThePriorState) {
  // A value that was replaced comes back as it was.
  SetPrevious(L"42,9,9,9");
  std::unique_ptr<WorkItemList> list = RunInList(Operation::kUpdateAndBumpSelectiveTrigger);
  EXPECT_EQ(L"43,0,0,0", ReadVersion());
  list->Rollback();
  EXPECT_EQ(L"42,9,9,9", ReadVersion());

  // A value that the item created is removed again.
  base::RegistryKey key(HKEY_LOCAL_MACHINE, kActiveSetupKey, KEY_SET_VALUE);
  ASSERT_EQ(ERROR_SUCCESS, key.DeleteValue(L"Version"));
  list = RunInList(Operation::kUpdate);
  EXPECT_EQ(L"43,0,0,0", ReadVersion());
  list->Rollback();
  EXPECT_EQ(L"<absent>", ReadVersion());
}

TEST_F(UpdateActiveSetupVersionWorkItemTest, RollbackDisabledKeepsTheNewValue) {
  SetPrevious(L"43,1,2,3");
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  auto item = std::make_unique<UpdateActiveSetupVersionWorkItem>(
      kActiveSetupKey, Operation::kUpdateAndBumpSelectiveTrigger);
  item->set_rollback_enabled(false);
  list->AddWorkItem(std::move(item));
  ASSERT_TRUE(list->Do());
  list->Rollback();
  EXPECT_EQ(L"43,1,3,3", ReadVersion());
}

TEST_F(UpdateActiveSetupVersionWorkItemTest, MissingKeyFailsUnlessBestEffort) {
  ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software"));

  UpdateActiveSetupVersionWorkItem item(kActiveSetupKey, Operation::kUpdate);
  EXPECT_FALSE(item.Do());
  item.Rollback();

  UpdateActiveSetupVersionWorkItem best_effort(kActiveSetupKey, Operation::kUpdate);
  best_effort.set_best_effort(true);
  EXPECT_TRUE(best_effort.Do());
  best_effort.Rollback();
  EXPECT_EQ(L"<absent>", ReadVersion());
}

}  // namespace
}  // namespace installer
