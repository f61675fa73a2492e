/*
 * Tests RegistryEntry and the ShellUtil list helpers against a registry override named for this
 * suite. The tests cover how stored data of each type compares with wanted data, and which hive
 * decides ExistsInRegistry. They also check when removal entries count as in place, that a written
 * list reads back as wanted, and that a failing list is rolled back unless written best effort.
 */
#include "installer/util/registry_entry.h"

#include <windows.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/win/registry.h"
#include "installer/util/shell_util.h"
#include "testing/scoped_environment_variable.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

// Every test uses this one key; the status test deletes it before each case so no value leaks from
// one case to the next.
constexpr wchar_t kKey[] = L"Software\\Classes\\TamsolinHTM";

class RegistryEntryTest : public ::testing::Test {
 protected:
  // Every test stops here, with the override's error, if the registry override did not come up.
  void SetUp() override { ASSERT_TRUE(registry_.ok()) << registry_.error(); }

  // Writes raw bytes with an explicit type, so tests can store data that RegistryEntry never
  // writes itself, such as an 8-byte REG_BINARY. A failed ASSERT ends only this helper.
  static void WriteRaw(HKEY root, const wchar_t* key_path, const wchar_t* name, DWORD type,
                       const void* data, DWORD size) {
    base::RegistryKey key(root, key_path, KEY_SET_VALUE);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValueRaw(name, data, size, type));
  }
  static void WriteString(HKEY root, const wchar_t* key_path, const wchar_t* name,
                          const std::wstring& text, DWORD type = REG_SZ) {
    // The size counts the terminating null: "abc" is stored as 4 wide characters, 8 bytes.
    WriteRaw(root, key_path, name, type, text.c_str(),
             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  // False both when the key is missing and when it lacks the value.
  static bool HasValue(HKEY root, const wchar_t* key_path, const wchar_t* name) {
    base::RegistryKey key(root, key_path, KEY_QUERY_VALUE);
    return key.Valid() && key.HasValue(name);
  }
  static bool HasKey(HKEY root, const wchar_t* key_path) {
    return base::RegistryKey(root, key_path, KEY_QUERY_VALUE).Valid();
  }

  testing_support::ScopedRegistryOverride registry_{L"RegistryEntryTest"};
};

// What is stored (nothing, a string of some type, a DWORD, binary data) against what the
// entry wants.
enum class Stored { kNoKey, kNoValue, kSz, kExpandSz, kDword, kBinary4, kBinary8 };

// stored_text is read only for the string kinds and stored_number only for DWORD and binary kinds;
// want_string picks which RegistryEntry constructor builds the wanted entry.
struct StatusCase {
  const char* label;
  Stored stored;
  const wchar_t* stored_text;
  DWORD stored_number;
  bool want_string;
  const wchar_t* want_text;
  DWORD want_number;
  RegistryEntry::Status expected;
};

TEST_F(RegistryEntryTest, StatusInRootComparesStoredDataWithTheWantedData) {
  // The variable gives the REG_EXPAND_SZ case a known expansion, so the stored "%...%\a.exe"
  // becomes "C:\Brelto\a.exe" and matches the wanted text ignoring case.
  testing_support::ScopedEnvironmentVariable dir(L"BRELTO_ENTRY_TEST_DIR", L"C:\\Brelto");
  ASSERT_TRUE(dir.ok());
  // A type mismatch (a DWORD where a string is wanted, a string where a DWORD is wanted, or binary
  // that is not 4 bytes) reads as kEntryNotFound, not kEntryDifferent.
  const StatusCase kCases[] = {
      {"missing key", Stored::kNoKey, nullptr, 0, true, L"x", 0, RegistryEntry::kEntryNotFound},
      {"missing value", Stored::kNoValue, nullptr, 0, true, L"x", 0, RegistryEntry::kEntryNotFound},
      {"same text", Stored::kSz, L"Tamsolin HTML", 0, true, L"Tamsolin HTML", 0,
       RegistryEntry::kEntrySame},
      {"case differs only", Stored::kSz, L"TAMSOLIN html", 0, true, L"Tamsolin HTML", 0,
       RegistryEntry::kEntrySame},
      {"other text", Stored::kSz, L"Tamsolin HTMX", 0, true, L"Tamsolin HTML", 0,
       RegistryEntry::kEntryDifferent},
      {"prefix only", Stored::kSz, L"Tamsolin", 0, true, L"Tamsolin HTML", 0,
       RegistryEntry::kEntryDifferent},
      {"empty stored, empty wanted", Stored::kSz, L"", 0, true, L"", 0, RegistryEntry::kEntrySame},
      {"expandable text after expansion", Stored::kExpandSz, L"%BRELTO_ENTRY_TEST_DIR%\\a.exe", 0,
       true, L"c:\\brelto\\A.EXE", 0, RegistryEntry::kEntrySame},
      {"DWORD stored, string wanted", Stored::kDword, nullptr, 7, true, L"7", 0,
       RegistryEntry::kEntryNotFound},
      {"same DWORD", Stored::kDword, nullptr, 1, false, nullptr, 1, RegistryEntry::kEntrySame},
      {"other DWORD", Stored::kDword, nullptr, 0, false, nullptr, 1,
       RegistryEntry::kEntryDifferent},
      {"4-byte binary with the number", Stored::kBinary4, nullptr, 1, false, nullptr, 1,
       RegistryEntry::kEntrySame},
      {"8-byte binary", Stored::kBinary8, nullptr, 1, false, nullptr, 1,
       RegistryEntry::kEntryNotFound},
      {"string stored, DWORD wanted", Stored::kSz, L"1", 0, false, nullptr, 1,
       RegistryEntry::kEntryNotFound},
  };
  // The registry call under SCOPED_TRACE clears the key with its subtree each time round; its
  // result is ignored because the key is usually already gone.
  for (const StatusCase& c : kCases) {
    SCOPED_TRACE(c.label);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    if (c.stored != Stored::kNoKey) {
      ASSERT_EQ(ERROR_SUCCESS, base::RegistryKey().Create(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS));
    }
    // Widened copy so the 8-byte binary case stores the same number in twice the bytes.
    const uint64_t wide = c.stored_number;
    switch (c.stored) {
      case Stored::kNoKey:
      case Stored::kNoValue:
        break;
      case Stored::kSz:
        WriteString(HKEY_CURRENT_USER, kKey, L"v", c.stored_text);
        break;
      case Stored::kExpandSz:
        WriteString(HKEY_CURRENT_USER, kKey, L"v", c.stored_text, REG_EXPAND_SZ);
        break;
      case Stored::kDword:
        // Four bytes, the size of the DWORD being stored.
        WriteRaw(HKEY_CURRENT_USER, kKey, L"v", REG_DWORD, &c.stored_number, 4);
        break;
      case Stored::kBinary4:
        WriteRaw(HKEY_CURRENT_USER, kKey, L"v", REG_BINARY, &c.stored_number, 4);
        break;
      case Stored::kBinary8:
        WriteRaw(HKEY_CURRENT_USER, kKey, L"v", REG_BINARY, &wide, 8);
        break;
    }
    // Same key and value name as written above; only the constructor chosen decides whether the
    // comparison is by string or by number.
    const RegistryEntry entry = c.want_string ? RegistryEntry(kKey, L"v", c.want_text)
                                              : RegistryEntry(kKey, L"v", c.want_number);
    EXPECT_EQ(c.expected, entry.StatusInRoot(HKEY_CURRENT_USER));
  }
}

// The same wanted text is stored in the machine hive first, then different text in the user's
// hive, to show which hive decides.
TEST_F(RegistryEntryTest, TheUserHiveDecidesWhenItHoldsTheValue) {
  const RegistryEntry entry(kKey, L"v", L"wanted");
  ASSERT_EQ(ERROR_SUCCESS, base::RegistryKey().Create(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS));
  WriteString(HKEY_LOCAL_MACHINE, kKey, L"v", L"wanted");
  const uint32_t kBoth = RegistryEntry::kLookInCurrentUser | RegistryEntry::kLookInLocalMachine;

  // Missing from the user's hive: the machine hive answers.
  EXPECT_TRUE(entry.ExistsInRegistry(kBoth));
  EXPECT_TRUE(entry.ExistsInRegistry(RegistryEntry::kLookInLocalMachine));
  // The user's hive has no key yet and is the only hive asked, so the answer is false.
  EXPECT_FALSE(entry.ExistsInRegistry(RegistryEntry::kLookInCurrentUser));
  // No hive bits means nothing is read and the answer is false.
  EXPECT_FALSE(entry.ExistsInRegistry(0));

  // Present in the user's hive with other data: absent, whatever the machine hive holds.
  ASSERT_EQ(ERROR_SUCCESS, base::RegistryKey().Create(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS));
  WriteString(HKEY_CURRENT_USER, kKey, L"v", L"other");
  // The user's hive now holds other data, which settles the answer as false even though the
  // machine hive matches.
  EXPECT_FALSE(entry.ExistsInRegistry(kBoth));
  EXPECT_TRUE(entry.ExistsInRegistry(RegistryEntry::kLookInLocalMachine));
}

// For removal entries, AreEntriesInPlace holds while the entry's own value with its own data is
// absent; an empty list is in place at once.
TEST_F(RegistryEntryTest, DeletionsAreInPlaceOnlyWhenTheirValueIsGone) {
  RegistryEntryList entries;
  EXPECT_TRUE(ShellUtil::AreEntriesInPlace(entries, RegistryEntry::kLookInCurrentUser));

  auto remove_key = std::make_unique<RegistryEntry>(kKey, L"CommandId", L"Browser.Launch");
  remove_key->set_removal(RegistryEntry::kRemoveKey);
  entries.push_back(std::move(remove_key));
  // The key is missing entirely.
  EXPECT_TRUE(ShellUtil::AreEntriesInPlace(entries, RegistryEntry::kLookInCurrentUser));

  // The key exists with another value, or the same value with other data: still in place.
  ASSERT_EQ(ERROR_SUCCESS, base::RegistryKey().Create(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS));
  WriteString(HKEY_CURRENT_USER, kKey, L"Other", L"Browser.Launch");
  // The same value name with different text still leaves the removal in place.
  WriteString(HKEY_CURRENT_USER, kKey, L"CommandId", L"Something.Else");
  EXPECT_TRUE(ShellUtil::AreEntriesInPlace(entries, RegistryEntry::kLookInCurrentUser));

  // The key holds the entry's own value and data: not in place.
  WriteString(HKEY_CURRENT_USER, kKey, L"CommandId", L"browser.launch");
  EXPECT_FALSE(ShellUtil::AreEntriesInPlace(entries, RegistryEntry::kLookInCurrentUser));
}

// The list mixes a default string value, a DWORD, a value removal and a key removal, so one write
// exercises every kind of work item.
TEST_F(RegistryEntryTest, AWrittenListIsInPlaceAndOnlyThen) {
  RegistryEntryList entries;
  entries.push_back(std::make_unique<RegistryEntry>(kKey, L"Tamsolin HTML Document"));
  entries.push_back(std::make_unique<RegistryEntry>(kKey, L"IconsVisible", DWORD{1}));
  auto gone = std::make_unique<RegistryEntry>(kKey, L"DelegateExecute", L"{clsid}");
  gone->set_removal(RegistryEntry::kRemoveValue);
  entries.push_back(std::move(gone));
  auto legacy = std::make_unique<RegistryEntry>(std::wstring(kKey) + L"\\legacy", L"");
  legacy->set_removal(RegistryEntry::kRemoveKey);
  entries.push_back(std::move(legacy));

  // Creating a subkey under "legacy" makes the key removal delete a subtree, not just an empty
  // key.
  ASSERT_EQ(ERROR_SUCCESS, base::RegistryKey().Create(
                               HKEY_CURRENT_USER, (std::wstring(kKey) + L"\\legacy\\sub").c_str(),
                               KEY_ALL_ACCESS));
  // With the value to be removed still present, the list is not in place before writing.
  WriteString(HKEY_CURRENT_USER, kKey, L"DelegateExecute", L"{clsid}");
  EXPECT_FALSE(ShellUtil::AreEntriesInPlace(entries, RegistryEntry::kLookInCurrentUser));

  EXPECT_TRUE(ShellUtil::AddRegistryEntries(HKEY_CURRENT_USER, entries, false));
  EXPECT_TRUE(ShellUtil::AreEntriesInPlace(entries, RegistryEntry::kLookInCurrentUser));
  base::RegistryKey key(HKEY_CURRENT_USER, kKey, KEY_QUERY_VALUE);
  std::wstring text;
  DWORD number = 0;
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"", &text));
  EXPECT_EQ(L"Tamsolin HTML Document", text);
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"IconsVisible", &number));
  EXPECT_EQ(1u, number);
  EXPECT_FALSE(key.HasValue(L"DelegateExecute"));
  // The removed key is gone together with its subkey.
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, (std::wstring(kKey) + L"\\legacy").c_str()));
  // Nothing went to the other hive.
  EXPECT_FALSE(HasKey(HKEY_LOCAL_MACHINE, kKey));
}

// An empty list reports success and creates nothing, not even the Software key.
TEST_F(RegistryEntryTest, AnEmptyListSucceedsWithoutWriting) {
  RegistryEntryList entries;
  EXPECT_TRUE(ShellUtil::AddRegistryEntries(HKEY_CURRENT_USER, entries, false));
  EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, L"Software"));
}

// A key name component longer than 255 characters cannot be created: the entry fails.
RegistryEntryList ListWithFailureInTheMiddle() {
  // The middle entry's 300-character key name cannot be created, so the list fails after its first
  // entry.
  RegistryEntryList entries;
  entries.push_back(std::make_unique<RegistryEntry>(kKey, L"first", L"1"));
  entries.push_back(std::make_unique<RegistryEntry>(
      std::wstring(kKey) + L"\\" + std::wstring(300, L'x'), L"bad", L"2"));
  entries.push_back(std::make_unique<RegistryEntry>(kKey, L"third", L"3"));
  return entries;
}

// The earlier "first" value must keep its old data and "third" must never appear: a list written
// without best effort is undone as a whole when any entry fails.
TEST_F(RegistryEntryTest, AFailingListLeavesTheRegistryAsItWas) {
  ASSERT_EQ(ERROR_SUCCESS, base::RegistryKey().Create(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS));
  WriteString(HKEY_CURRENT_USER, kKey, L"first", L"earlier");
  EXPECT_FALSE(ShellUtil::AddRegistryEntries(HKEY_CURRENT_USER, ListWithFailureInTheMiddle(),
                                             /*best_effort=*/false));
  base::RegistryKey key(HKEY_CURRENT_USER, kKey, KEY_QUERY_VALUE);
  std::wstring text;
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"first", &text));
  EXPECT_EQ(L"earlier", text);
  EXPECT_FALSE(key.HasValue(L"third"));
}

// With best effort the call still returns true, and the entries on both sides of the failure stay
// written.
TEST_F(RegistryEntryTest, ABestEffortListGoesOnPastAFailureAndKeepsItsWrites) {
  EXPECT_TRUE(ShellUtil::AddRegistryEntries(HKEY_CURRENT_USER, ListWithFailureInTheMiddle(),
                                            /*best_effort=*/true));
  EXPECT_TRUE(HasValue(HKEY_CURRENT_USER, kKey, L"first"));
  EXPECT_TRUE(HasValue(HKEY_CURRENT_USER, kKey, L"third"));
}

}  // namespace
}  // namespace installer
