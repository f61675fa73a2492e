// The registry work items, alone and together in lists: each Do and its rollback, in both
// registry views, against a scratch key that is compared byte for byte before and after.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/create_reg_key_work_item.h"
#include "installer/util/delete_reg_key_work_item.h"
#include "installer/util/delete_reg_value_work_item.h"
#include "installer/util/set_reg_value_work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_registry_override.h"
#include "testing/scratch_registry_key.h"

namespace installer {
namespace {

using testing_support::KeyExists;
using testing_support::Snapshot;
using testing_support::Utf16Bytes;
using testing_support::WriteRaw;

// Every item works under HKEY_CURRENT_USER. The view comes from the test parameter.
const HKEY kRoot = HKEY_CURRENT_USER;

class RegistryWorkItemTest : public testing_support::ScratchKeyTest {
 protected:
  // at() throws when the key or value is missing, which fails the test instead of returning empty
  // bytes.
  std::vector<uint8_t> ValueBytes(const std::wstring& key, const std::wstring& name) {
    const auto snapshot = Snapshot(kRoot, key, view_);
    return snapshot.at(L"").at(name).second;
  }
  DWORD ValueType(const std::wstring& key, const std::wstring& name) {
    return Snapshot(kRoot, key, view_).at(L"").at(name).first;
  }
  bool HasValue(const std::wstring& key, const std::wstring& name) {
    const auto snapshot = Snapshot(kRoot, key, view_);
    // Checks for the key's own entry first, so a missing key gives false instead of a throw.
    return snapshot.count(L"") && snapshot.at(L"").count(name);
  }
};

// ---- CreateRegKeyWorkItem ---------------------------------------------------------------

TEST_P(RegistryWorkItemTest, CreateKeyMakesMissingLevelsAndRollbackRemovesThem) {
  const std::wstring top = Sub(L"A");
  std::unique_ptr<CreateRegKeyWorkItem> item(
      WorkItem::CreateCreateRegKeyWorkItem(kRoot, Sub(L"A\\B\\C"), view_));
  ASSERT_TRUE(item->Do());
  EXPECT_TRUE(item->key_created());
  // Deepest key first, so rollback can remove each key before its parent: C, then B, then A.
  EXPECT_EQ((std::vector<std::wstring>{Sub(L"A\\B\\C"), Sub(L"A\\B"), Sub(L"A")}),
            item->key_list());
  EXPECT_TRUE(KeyExists(kRoot, Sub(L"A\\B\\C"), view_));
  item->Rollback();
  // Removing A shows that all three created levels went.
  EXPECT_FALSE(KeyExists(kRoot, top, view_));
  EXPECT_TRUE(KeyExists(kRoot, path_, view_));  // Existed before: never touched.
}

TEST_P(RegistryWorkItemTest, CreateExistingKeyChangesNothing) {
  WriteRaw(kRoot, Sub(L"Existing"), view_, L"v", REG_DWORD, {1, 0, 0, 0});
  std::unique_ptr<CreateRegKeyWorkItem> item(
      WorkItem::CreateCreateRegKeyWorkItem(kRoot, Sub(L"Existing"), view_));
  ASSERT_TRUE(item->Do());
  // An existing key records nothing, so rollback has nothing to delete and the value v survives.
  EXPECT_FALSE(item->key_created());
  EXPECT_TRUE(item->key_list().empty());
  item->Rollback();
  EXPECT_TRUE(HasValue(Sub(L"Existing"), L"v"));
}

TEST_P(RegistryWorkItemTest, CreateKeyRollbackKeepsKeysThatGainedContent) {
  std::unique_ptr<CreateRegKeyWorkItem> item(
      WorkItem::CreateCreateRegKeyWorkItem(kRoot, Sub(L"A\\B\\C"), view_));
  ASSERT_TRUE(item->Do());
  // A later change that was not rolled back: a value in B.
  WriteRaw(kRoot, Sub(L"A\\B"), view_, L"later", REG_DWORD, {1, 0, 0, 0});
  item->Rollback();
  // C goes. B now holds a value and A holds B, so both must stay.
  EXPECT_FALSE(KeyExists(kRoot, Sub(L"A\\B\\C"), view_));
  EXPECT_TRUE(HasValue(Sub(L"A\\B"), L"later"));
  EXPECT_TRUE(KeyExists(kRoot, Sub(L"A"), view_));  // Not empty: it holds B.
}

// ---- DeleteRegKeyWorkItem ---------------------------------------------------------------

TEST_P(RegistryWorkItemTest, DeleteKeyRollbackRestoresTheTreeExactly) {
  const std::wstring key = Sub(L"Doomed");
  WriteRaw(kRoot, key, view_, nullptr, REG_SZ, Utf16Bytes(L"default"));
  WriteRaw(kRoot, key, view_, L"bin", REG_BINARY, {0, 1, 2});
  WriteRaw(kRoot, key + L"\\Sub\\Deeper", view_, L"n", REG_QWORD, {9, 8, 7, 6, 5, 4, 3, 2});
  // A key whose only value is an empty string, so that empty data survives the restore.
  WriteRaw(kRoot, key + L"\\Empty", view_, L"e", REG_SZ, {});
  // The snapshot is taken of the parent, so the comparison also catches anything left at the
  // deleted path.
  const auto before = Snapshot(kRoot, path_, view_);

  std::unique_ptr<WorkItem> item(WorkItem::CreateDeleteRegKeyWorkItem(kRoot, key, view_));
  ASSERT_TRUE(item->Do());
  EXPECT_FALSE(KeyExists(kRoot, key, view_));
  // Something created at the path after the deletion goes away on rollback.
  WriteRaw(kRoot, key + L"\\Intruder", view_, L"x", REG_DWORD, {1, 0, 0, 0});
  item->Rollback();
  EXPECT_EQ(before, Snapshot(kRoot, path_, view_));
}

TEST_P(RegistryWorkItemTest, DeleteMissingKeySucceedsAndRollbackOnlyDeletes) {
  const std::wstring key = Sub(L"Missing");
  std::unique_ptr<WorkItem> item(WorkItem::CreateDeleteRegKeyWorkItem(kRoot, key, view_));
  ASSERT_TRUE(item->Do());
  // A key that appeared after a delete of nothing is still removed by rollback.
  WriteRaw(kRoot, key, view_, L"x", REG_DWORD, {1, 0, 0, 0});
  item->Rollback();
  EXPECT_FALSE(KeyExists(kRoot, key, view_));
}

TEST_P(RegistryWorkItemTest, DeleteKeyWithRollbackDisabledTakesNoBackup) {
  const std::wstring key = Sub(L"Doomed");
  WriteRaw(kRoot, key, view_, L"x", REG_DWORD, {1, 0, 0, 0});
  std::unique_ptr<WorkItem> item(WorkItem::CreateDeleteRegKeyWorkItem(kRoot, key, view_));
  // With rollback disabled during Do, no backup is taken, so enabling it afterwards leaves nothing
  // to restore and the key stays deleted.
  item->set_rollback_enabled(false);
  ASSERT_TRUE(item->Do());
  item->set_rollback_enabled(true);  // Even then there is nothing to restore.
  item->Rollback();
  EXPECT_FALSE(KeyExists(kRoot, key, view_));
}

// ---- An empty key path ------------------------------------------------------------------

// An empty path names the root itself: creating it makes nothing and deleting it is refused,
// and neither touches what the root holds. They run in a scratch root standing in for
// HKEY_CURRENT_USER, so a missing guard empties that rather than the user's hive.
TEST_P(RegistryWorkItemTest, AnEmptyPathLeavesTheWholeRootAsItWas) {
  // Each case builds its item through a captureless lambda, which converts to the function pointer
  // make.
  struct Case {
    const char* name;
    std::unique_ptr<WorkItem> (*make)(REGSAM view);
    bool done;
  };
  const Case cases[] = {
      {"delete key",
       [](REGSAM view) -> std::unique_ptr<WorkItem> {
         return WorkItem::CreateDeleteRegKeyWorkItem(kRoot, L"", view);
       },
       false},
      {"create key",
       [](REGSAM view) -> std::unique_ptr<WorkItem> {
         return WorkItem::CreateCreateRegKeyWorkItem(kRoot, L"", view);
       },
       true},
  };
  for (const Case& c : cases) {
    // Created inside the loop so each case starts from an empty root. The override ends with the
    // iteration.
    testing_support::ScopedRegistryOverride registry(L"RegistryWorkItemEmptyPath");
    ASSERT_TRUE(registry.ok());
    WriteRaw(kRoot, L"", view_, L"top", REG_SZ, Utf16Bytes(L"at the root"));
    WriteRaw(kRoot, L"Software\\Vorelund\\Brelto", view_, L"pv", REG_SZ, Utf16Bytes(L"1.2.3.4"));
    WriteRaw(kRoot, L"Environment", view_, L"TEMP", REG_EXPAND_SZ, Utf16Bytes(L"%USERPROFILE%"));
    const auto before = Snapshot(kRoot, L"", view_);
    ASSERT_EQ(5u, before.size());  // Every key written above, the root included.
    std::unique_ptr<WorkItem> item = c.make(view_);
    // Deleting the root is refused, so Do returns false. Creating it succeeds but makes nothing,
    // and in both cases the snapshot is unchanged.
    EXPECT_EQ(c.done, item->Do()) << c.name;
    EXPECT_EQ(before, Snapshot(kRoot, L"", view_)) << c.name;
    // Rollback after either result must also leave the root as it was.
    item->Rollback();
    EXPECT_EQ(before, Snapshot(kRoot, L"", view_)) << c.name;
  }
}

// ---- DeleteRegValueWorkItem -------------------------------------------------------------

TEST_P(RegistryWorkItemTest, DeleteValueRollbackRestoresTypeAndBytes) {
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::vector<uint8_t> bytes;
  };
  // The empty name is the default value. 70000 bytes is more than 65536, so the restore must
  // handle large data.
  const Case cases[] = {
      {L"sz", REG_SZ, Utf16Bytes(L"text")},
      {L"", REG_SZ, Utf16Bytes(L"default value")},
      {L"dword", REG_DWORD, {1, 2, 3, 4}},
      {L"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {L"empty", REG_BINARY, {}},
      {L"none", REG_NONE, {}},
      {L"big", REG_BINARY, std::vector<uint8_t>(70000, 0xA5)},
  };
  for (const Case& c : cases) {
    WriteRaw(kRoot, path_, view_, c.name, c.type, c.bytes);
    // The neighbouring value shows that Do and rollback touch only the named value.
    WriteRaw(kRoot, path_, view_, L"neighbour", REG_DWORD, {7, 0, 0, 0});
    const auto before = Snapshot(kRoot, path_, view_);
    std::unique_ptr<DeleteRegValueWorkItem> item(
        WorkItem::CreateDeleteRegValueWorkItem(kRoot, path_, view_, c.name));
    ASSERT_TRUE(item->Do()) << c.name;
    EXPECT_EQ(DeleteRegValueWorkItem::kValueDeleted, item->status());
    EXPECT_FALSE(HasValue(path_, c.name)) << c.name;
    item->Rollback();
    EXPECT_EQ(before, Snapshot(kRoot, path_, view_)) << c.name;
  }
}

TEST_P(RegistryWorkItemTest, DeleteMissingValueOrKeySucceedsAndRollbackDoesNothing) {
  // The first pass has the key present but the value missing. The second has the key itself
  // missing.
  for (const std::wstring& key : {path_, Sub(L"NoSuchKey")}) {
    std::unique_ptr<DeleteRegValueWorkItem> item(
        WorkItem::CreateDeleteRegValueWorkItem(kRoot, key, view_, L"missing"));
    ASSERT_TRUE(item->Do());
    EXPECT_EQ(DeleteRegValueWorkItem::kValueNotFound, item->status());
    item->Rollback();
    // The status becomes kValueRolledBack even though nothing was deleted or restored.
    EXPECT_EQ(DeleteRegValueWorkItem::kValueRolledBack, item->status());
    EXPECT_FALSE(HasValue(path_, L"missing"));
  }
  // Neither Do nor rollback created the missing key.
  EXPECT_FALSE(KeyExists(kRoot, Sub(L"NoSuchKey"), view_));
}

// ---- SetRegValueWorkItem ----------------------------------------------------------------

TEST_P(RegistryWorkItemTest, SetValueWritesEachKindAndRollbackDeletesANewValue) {
  std::vector<std::unique_ptr<SetRegValueWorkItem>> items;
  items.emplace_back(
      WorkItem::CreateSetRegValueWorkItem(kRoot, path_, view_, L"sz", L"text", false));
  items.emplace_back(
      WorkItem::CreateSetRegValueWorkItem(kRoot, path_, view_, L"dw", DWORD{0x01020304}, false));
  items.emplace_back(
      WorkItem::CreateSetRegValueWorkItem(kRoot, path_, view_, L"qw", int64_t{-2}, false));
  // The empty string under the empty name writes the default value as a lone UTF-16 terminator:
  // two zero bytes.
  items.emplace_back(WorkItem::CreateSetRegValueWorkItem(kRoot, path_, view_, L"", L"", false));
  for (auto& item : items) {
    ASSERT_TRUE(item->Do());
    EXPECT_EQ(SetRegValueWorkItem::kNewValueCreated, item->status());
  }
  EXPECT_EQ(Utf16Bytes(L"text"), ValueBytes(path_, L"sz"));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), ValueType(path_, L"sz"));
  EXPECT_EQ((std::vector<uint8_t>{4, 3, 2, 1}), ValueBytes(path_, L"dw"));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), ValueType(path_, L"dw"));
  EXPECT_EQ(std::vector<uint8_t>(8, 0xFF).size(), ValueBytes(path_, L"qw").size());
  EXPECT_EQ((std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
            ValueBytes(path_, L"qw"));
  EXPECT_EQ(static_cast<DWORD>(REG_QWORD), ValueType(path_, L"qw"));
  EXPECT_EQ((std::vector<uint8_t>{0, 0}), ValueBytes(path_, L""));
  // Rollback runs in reverse order. Each item created its value, so rollback deletes it and leaves
  // the scratch key with no values.
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    (*it)->Rollback();
  EXPECT_TRUE(Snapshot(kRoot, path_, view_).at(L"").empty());
}

TEST_P(RegistryWorkItemTest, OverwriteRollbackRestoresTheOldTypeAndBytes) {
  struct Case {
    DWORD old_type;
    std::vector<uint8_t> old_bytes;
  };
  // Each old value differs from the new REG_SZ in type or content, so rollback must restore both
  // the type and the bytes, including empty data.
  const Case cases[] = {
      {REG_DWORD, {5, 0, 0, 0}},
      {REG_SZ, Utf16Bytes(L"old")},
      {REG_BINARY, {}},
      {REG_NONE, {}},
      {REG_MULTI_SZ, Utf16Bytes(std::wstring(L"a\0b\0", 4))},
  };
  for (const Case& c : cases) {
    WriteRaw(kRoot, path_, view_, L"v", c.old_type, c.old_bytes);
    const auto before = Snapshot(kRoot, path_, view_);
    std::unique_ptr<SetRegValueWorkItem> item(
        WorkItem::CreateSetRegValueWorkItem(kRoot, path_, view_, L"v", L"new", true));
    ASSERT_TRUE(item->Do());
    EXPECT_EQ(SetRegValueWorkItem::kValueOverwritten, item->status()) << c.old_type;
    EXPECT_EQ(Utf16Bytes(L"new"), ValueBytes(path_, L"v"));
    item->Rollback();
    EXPECT_EQ(before, Snapshot(kRoot, path_, view_)) << c.old_type;
  }
}

TEST_P(RegistryWorkItemTest, NoOverwriteLeavesAnExistingValue) {
  WriteRaw(kRoot, path_, view_, L"v", REG_DWORD, {5, 0, 0, 0});
  std::unique_ptr<SetRegValueWorkItem> item(
      WorkItem::CreateSetRegValueWorkItem(kRoot, path_, view_, L"v", DWORD{9}, false));
  ASSERT_TRUE(item->Do());
  EXPECT_EQ(SetRegValueWorkItem::kValueUnchanged, item->status());
  item->Rollback();
  EXPECT_EQ(SetRegValueWorkItem::kValueRolledBack, item->status());
  EXPECT_EQ((std::vector<uint8_t>{5, 0, 0, 0}), ValueBytes(path_, L"v"));
}

TEST_P(RegistryWorkItemTest, SetValueNeverCreatesTheKey) {
  std::unique_ptr<SetRegValueWorkItem> item(
      WorkItem::CreateSetRegValueWorkItem(kRoot, Sub(L"Missing"), view_, L"v", L"x", true));
  // Setting a value under a missing key fails rather than creating the key.
  EXPECT_FALSE(item->Do());
  EXPECT_FALSE(KeyExists(kRoot, Sub(L"Missing"), view_));
  item->Rollback();  // Unchanged: only logs.
}

TEST_P(RegistryWorkItemTest, CallbackSeesTheExistingStringOnly) {
  struct Case {
    bool exists;
    DWORD type;
    std::vector<uint8_t> bytes;
    std::wstring seen;
  };
  // The callback sees the existing value only when it is a string. A missing value, a single byte
  // (too short for one UTF-16 unit) and a DWORD all give an empty string, while an unterminated
  // string is read in full.
  const Case cases[] = {
      {false, REG_NONE, {}, L""},
      {true, REG_SZ, Utf16Bytes(L"--flag"), L"--flag"},
      {true, REG_SZ, Utf16Bytes(L"unterminated", false), L"unterminated"},
      {true, REG_SZ, {0x41}, L""},
      {true, REG_DWORD, {1, 0, 0, 0}, L""},
  };
  for (const Case& c : cases) {
    ::RegDeleteKeyValueW(kRoot, path_.c_str(), L"v");
    if (c.exists)
      WriteRaw(kRoot, path_, view_, L"v", c.type, c.bytes);
    const auto before = Snapshot(kRoot, path_, view_);
    std::wstring seen = L"unset";
    std::unique_ptr<SetRegValueWorkItem> item(WorkItem::CreateSetRegValueWorkItem(
        kRoot, path_, view_, L"v",
        base::BindOnce(
            [](std::wstring* out, const std::wstring& existing) {
              *out = existing;
              // The callback's return value is what gets written. For example, an existing
              // "--flag" becomes "--flag --more".
              return existing + L" --more";
            },
            &seen)));
    ASSERT_TRUE(item->Do());
    EXPECT_EQ(c.seen, seen);
    EXPECT_EQ(Utf16Bytes(c.seen + L" --more"), ValueBytes(path_, L"v"));
    item->Rollback();
    // Rollback deletes a value that was absent before, or restores the old type and bytes.
    EXPECT_EQ(before, Snapshot(kRoot, path_, view_));
  }
}

TEST_P(RegistryWorkItemTest, RollbackDisabledSavesNoPreviousValue) {
  WriteRaw(kRoot, path_, view_, L"v", REG_DWORD, {5, 0, 0, 0});
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  // With rollback disabled on the list, the item reports kNewValueCreated even over an existing
  // value. Rollback then has no old value to put back, so 6 stays.
  list->set_rollback_enabled(false);
  auto* item = static_cast<SetRegValueWorkItem*>(
      list->AddSetRegValueWorkItem(kRoot, path_, view_, L"v", DWORD{6}, true));
  ASSERT_TRUE(list->Do());
  EXPECT_EQ(SetRegValueWorkItem::kNewValueCreated, item->status());
  list->Rollback();
  EXPECT_EQ((std::vector<uint8_t>{6, 0, 0, 0}), ValueBytes(path_, L"v"));
}

// ---- Lists of registry items ------------------------------------------------------------

TEST_P(RegistryWorkItemTest, FailedListLeavesTheRegistryAsItWas) {
  // A small installation state: string values plus a nested command key that the list deletes.
  const std::wstring state = Sub(L"Vorelund");
  WriteRaw(kRoot, state, view_, L"pv", REG_SZ, Utf16Bytes(L"1.0.0.0"));
  WriteRaw(kRoot, state, view_, L"oeminstall", REG_SZ, Utf16Bytes(L"1"));
  WriteRaw(kRoot, state + L"\\Commands\\cmd", view_, L"CommandLine", REG_SZ,
           Utf16Bytes(L"\"C:\\x.exe\" --rename-brelto-exe"));
  const auto before = Snapshot(kRoot, path_, view_);

  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->AddCreateRegKeyWorkItem(kRoot, Sub(L"Uninstall\\Brelto"), view_);
  list->AddSetRegValueWorkItem(kRoot, Sub(L"Uninstall\\Brelto"), view_, L"DisplayName",
                               std::wstring(L"Brelto"), true);
  list->AddSetRegValueWorkItem(kRoot, state, view_, L"pv", std::wstring(L"2.0.0.0"), true);
  list->AddSetRegValueWorkItem(kRoot, state, view_, L"InstallerResult", DWORD{0}, true);
  list->AddDeleteRegValueWorkItem(kRoot, state, view_, L"oeminstall");
  list->AddDeleteRegKeyWorkItem(kRoot, state + L"\\Commands", view_);
  // The failing callback item makes the list's Do return false, after the earlier items have
  // already changed the registry.
  list->AddCallbackWorkItem(base::BindOnce([](const CallbackWorkItem&) { return false; }),
                            base::BindOnce([](const CallbackWorkItem&) {}));
  list->AddSetRegValueWorkItem(kRoot, state, view_, L"never", DWORD{1}, true);
  ASSERT_FALSE(list->Do());
  // The earlier items ran, so the registry differs before rollback.
  EXPECT_NE(before, Snapshot(kRoot, path_, view_));
  list->Rollback();
  // Rollback must undo every change, including the created key, the overwritten and deleted
  // values, and the deleted subtree.
  EXPECT_EQ(before, Snapshot(kRoot, path_, view_));
}

INSTANTIATE_TEST_SUITE_P(BothViews, RegistryWorkItemTest,
                         testing::Values(KEY_WOW64_32KEY, KEY_WOW64_64KEY));

// HKLM\Software is split into a 32-bit and a 64-bit view: an item given one view must
// neither see nor change the other.
TEST(RegistryViewTest, ItemsStayInTheirView) {
  // The process id in the name keeps concurrent test processes apart.
  const std::wstring key =
      L"Software\\BreltoWorkItemViewTest_" + std::to_wstring(::GetCurrentProcessId());
  const HKEY root = HKEY_LOCAL_MACHINE;
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    const REGSAM other = view == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    // A value is written in the other view first, so any change there shows up in the snapshot
    // comparisons.
    WriteRaw(root, key, other, L"pv", REG_SZ, Utf16Bytes(L"other view"));
    const auto other_before = Snapshot(root, key, other);
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    list->AddCreateRegKeyWorkItem(root, key + L"\\Sub", view);
    list->AddSetRegValueWorkItem(root, key, view, L"pv", std::wstring(L"this view"), true);
    list->AddDeleteRegValueWorkItem(root, key, view, L"missing");
    ASSERT_TRUE(list->Do());
    EXPECT_EQ(Utf16Bytes(L"this view"), Snapshot(root, key, view).at(L"").at(L"pv").second);
    EXPECT_EQ(other_before, Snapshot(root, key, other));
    list->Rollback();
    EXPECT_FALSE(KeyExists(root, key + L"\\Sub", view));
    // Rollback in this view also leaves the other view's content unchanged.
    EXPECT_EQ(other_before, Snapshot(root, key, other));
    // Deleting the key in this view must not remove the other view's key.
    std::unique_ptr<WorkItem> remove(WorkItem::CreateDeleteRegKeyWorkItem(root, key, view));
    EXPECT_TRUE(remove->Do());
    EXPECT_EQ(other_before, Snapshot(root, key, other));
    // Both views are cleaned up so the next iteration, with the views swapped, starts fresh.
    base::DeleteRegistryKeyTree(root, key.c_str(), other);
    base::DeleteRegistryKeyTree(root, key.c_str(), view);
  }
}

TEST(SetRegValueWorkItemDeathTest, RollbackOnlyOnceAndOnlyAfterDo) {
  // Rollback without a prior Do is expected to end in an immediate crash inside this block. The
  // registry override is scoped to the block.
  EXPECT_IMMEDIATE_CRASH({
    testing_support::ScopedRegistryOverride registry(L"RegistryWorkItemDeath");
    // The item opens its key before it finds that it was never done.
    base::RegistryKey software;
    software.Create(kRoot, L"Software", KEY_ALL_ACCESS);
    std::unique_ptr<WorkItem> item(
        WorkItem::CreateSetRegValueWorkItem(kRoot, L"Software", 0, L"v", DWORD{1}, true));
    item->Rollback();
  });
}

}  // namespace
}  // namespace installer
