/*
 * Tests `RegistryKey`, the value and key iterators, `DeleteRegistryKeyTree` and the change watcher
 * against the live registry. `RegistryTest` gives each test a scratch key under HKEY_CURRENT_USER,
 * and its helpers (`Path`, `KeyExists`, `MakeKey`, `MakeLink`) work relative to that key.
 * `TearDown` removes any recorded symbolic links before the tree delete. `RegistryViewTest` works
 * under HKEY_LOCAL_MACHINE\Software in both the 32-bit and 64-bit views, and its tests skip
 * themselves when that hive cannot be written. Watcher callbacks report through a `WaitableEvent`
 * and an atomic counter, because they may run on another thread.
 */
#include "base/win/registry.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/test/test_sequenced_task_runner.h"
#include "base/time/time.h"
#include "testing/scoped_environment_variable.h"

namespace base {
namespace {

// A scratch key under HKEY_CURRENT_USER, unique to this process, removed with everything
// under it when the test ends.
class RegistryTest : public testing::Test {
 protected:
  // The process id and tick count keep scratch keys of concurrently running test processes apart;
  // a failed ASSERT here aborts the test before its body runs.
  void SetUp() override {
    root_path_ = L"Software\\BreltoRegistryTest\\" + std::to_wstring(::GetCurrentProcessId()) +
                 L"_" + std::to_wstring(::GetTickCount64());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, root_path_.c_str(), 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ::RegCloseKey(key);
  }

  // Links go first so that the tree delete never reaches through a leftover link into its target.
  void TearDown() override {
    DeleteLinksUnder(root_path_);
    // The remaining deletes ignore their results; the shared parent is removed only when it has no
    // subkeys left, so scratch keys of other processes survive.
    EXPECT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(HKEY_CURRENT_USER, root_path_.c_str()));
    ::RegDeleteKeyW(HKEY_CURRENT_USER, root_path_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\BreltoRegistryTest");
  }

  // A failing test may leave a link behind; remove it as a link so the tree delete of the
  // scratch key never follows it.
  void DeleteLinksUnder(const std::wstring& path) {
    // Each recorded link is deleted non-recursively, which `DeleteKey` removes as a link; a root
    // that fails to open is skipped for that link.
    for (const std::wstring& link : links_) {
      RegistryKey root(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS);
      if (root.Valid())
        root.DeleteKey(link.c_str(), false);
    }
  }

  // An empty relative path names the scratch key itself, e.g. Path(L"a\\b") gives root_path_ +
  // L"\\a\\b".
  std::wstring Path(const std::wstring& relative) const {
    return relative.empty() ? root_path_ : root_path_ + L"\\" + relative;
  }

  bool KeyExists(const std::wstring& relative) const {
    HKEY key = nullptr;
    // REG_OPTION_OPEN_LINK opens a link key itself rather than its target, so after a link is
    // deleted this reports false even while the target still exists.
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, Path(relative).c_str(), REG_OPTION_OPEN_LINK, KEY_READ,
                        &key) != ERROR_SUCCESS) {
      return false;
    }
    ::RegCloseKey(key);
    return true;
  }

  void MakeKey(const std::wstring& relative) {
    RegistryKey key;
    // Create makes missing intermediate keys too, so MakeKey(L"a\\b\\c") builds the whole chain; a
    // failed ASSERT only returns from this helper.
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, Path(relative).c_str(), KEY_ALL_ACCESS));
  }

  // Creates `relative` as a registry symbolic link to the key `target` (both relative to the
  // scratch key).
  void MakeLink(const std::wstring& relative, const std::wstring& target) {
    // Recorded before the link exists so that TearDown still tries to remove it if the create
    // below fails halfway.
    links_.push_back(relative);
    HKEY link = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(HKEY_CURRENT_USER, Path(relative).c_str(), 0, nullptr,
                                REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr,
                                &link, nullptr));
    // A link's target must be a native registry path, where HKEY_CURRENT_USER appears as
    // \REGISTRY\USER\<user SID>.
    std::wstring native = L"\\REGISTRY\\USER\\" + UserSid() + L"\\" + Path(target);
    // The REG_LINK data is stored without a terminating NUL: the size is exactly native.size() * 2
    // bytes.
    LONG result = ::RegSetValueExW(link, L"SymbolicLinkValue", 0, REG_LINK,
                                   reinterpret_cast<const BYTE*>(native.data()),
                                   static_cast<DWORD>(native.size() * sizeof(wchar_t)));
    ::RegCloseKey(link);
    ASSERT_EQ(ERROR_SUCCESS, result);
  }

  static std::wstring UserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
      return L"";
    // The token query gets a fixed 256-byte buffer; if it needs more, the call fails and an empty
    // string is returned.
    std::vector<BYTE> buffer(256);
    DWORD size = 0;
    std::wstring text;
    if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                              &size)) {
      wchar_t* sid = nullptr;
      if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        text = sid;
        ::LocalFree(sid);
      }
    }
    ::CloseHandle(token);
    return text;
  }

  // Unique per test run; set in SetUp and used by every helper.
  std::wstring root_path_;
  // Links still to be removed in TearDown; tests clear it once they have deleted their links
  // themselves.
  std::vector<std::wstring> links_;
};

// Opening, creating and closing -----------------------------------------------------------

TEST_F(RegistryTest, ConstructorCreatesOnlyWhenAskedToWrite) {
  // A read-only access mask only opens, so a missing key stays missing and the object holds
  // nothing.
  RegistryKey read_only(HKEY_CURRENT_USER, Path(L"absent").c_str(), KEY_READ);
  EXPECT_FALSE(read_only.Valid());
  EXPECT_FALSE(KeyExists(L"absent"));

  // KEY_SET_VALUE counts as asking to write, so the constructor creates the key.
  RegistryKey writer(HKEY_CURRENT_USER, Path(L"made").c_str(), KEY_SET_VALUE);
  EXPECT_TRUE(writer.Valid());
  EXPECT_TRUE(KeyExists(L"made"));

  RegistryKey reader(HKEY_CURRENT_USER, Path(L"made").c_str(), KEY_READ);
  EXPECT_TRUE(reader.Valid());
}

TEST_F(RegistryTest, CreateWithDispositionTellsNewFromExisting) {
  RegistryKey key;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, key.CreateWithDisposition(HKEY_CURRENT_USER, Path(L"k").c_str(),
                                                     &disposition, KEY_ALL_ACCESS));
  // The same call reports a new key the first time and an existing one the second time, while the
  // held key is replaced on each success.
  EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
  ASSERT_EQ(ERROR_SUCCESS, key.CreateWithDisposition(HKEY_CURRENT_USER, Path(L"k").c_str(),
                                                     &disposition, KEY_ALL_ACCESS));
  EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
}

TEST_F(RegistryTest, FailedOpenKeepsTheHeldKey) {
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"marker", 7));
  HKEY before = key.Handle();

  // The failed open must leave the earlier handle in place: the same HKEY and the marker value
  // still readable through it.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_CURRENT_USER, Path(L"absent").c_str(), KEY_READ));
  EXPECT_EQ(before, key.Handle());
  DWORD value = 0;
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"marker", &value));
  EXPECT_EQ(7u, value);
}

TEST_F(RegistryTest, ViewBitsFollowTheAccessMask) {
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_READ | KEY_WOW64_64KEY | KEY_SET_VALUE);
  ASSERT_TRUE(key.Valid());
  // Only the view bit is kept out of KEY_READ | KEY_WOW64_64KEY | KEY_SET_VALUE; Close then resets
  // it to 0.
  EXPECT_EQ(static_cast<REGSAM>(KEY_WOW64_64KEY), key.wow64_access());
  key.Close();
  EXPECT_FALSE(key.Valid());
  EXPECT_EQ(0u, key.wow64_access());

  // A null root opens nothing but keeps the requested view.
  RegistryKey no_root(nullptr, L"x", KEY_READ | KEY_WOW64_32KEY);
  EXPECT_FALSE(no_root.Valid());
  EXPECT_EQ(static_cast<REGSAM>(KEY_WOW64_32KEY), no_root.wow64_access());

  // A failed open keeps no view.
  RegistryKey failed(HKEY_CURRENT_USER, Path(L"absent").c_str(), KEY_READ | KEY_WOW64_32KEY);
  EXPECT_FALSE(failed.Valid());
  EXPECT_EQ(0u, failed.wow64_access());
}

TEST_F(RegistryTest, MoveTransfersTheKey) {
  RegistryKey first(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  ASSERT_TRUE(first.Valid());
  HKEY handle = first.Handle();

  // The move leaves the source holding no key and carries the view bits along with the handle.
  RegistryKey second(std::move(first));
  EXPECT_FALSE(first.Valid());
  EXPECT_EQ(handle, second.Handle());
  EXPECT_EQ(static_cast<REGSAM>(KEY_WOW64_64KEY), second.wow64_access());

  RegistryKey third(HKEY_CURRENT_USER, Path(L"other").c_str(), KEY_ALL_ACCESS);
  // Move-assignment replaces the key that `third` held on "other" with the moved handle, which
  // stays writable.
  third = std::move(second);
  EXPECT_FALSE(second.Valid());
  EXPECT_EQ(handle, third.Handle());
  EXPECT_EQ(ERROR_SUCCESS, third.WriteValueDW(L"v", 1));
}

TEST_F(RegistryTest, PredefinedRootsAreNeverClosed) {
  {
    RegistryKey key;
    // With an empty subkey the held key may be the predefined HKEY_CURRENT_USER itself, which the
    // destructor must not close.
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, L"", KEY_READ));
    EXPECT_TRUE(key.Valid());
  }
  {
    RegistryKey key(HKEY_CURRENT_USER, L"", KEY_READ);
    EXPECT_TRUE(key.Valid());
  }
  // HKEY_CURRENT_USER still works after both objects were destroyed.
  HKEY key = nullptr;
  // Had either destructor closed HKEY_CURRENT_USER, this open through it would fail.
  ASSERT_EQ(ERROR_SUCCESS,
            ::RegOpenKeyExW(HKEY_CURRENT_USER, root_path_.c_str(), 0, KEY_READ, &key));
  ::RegCloseKey(key);
}

// Values ----------------------------------------------------------------------------------

TEST_F(RegistryTest, NumbersReadBackOnlyFromFourByteDwordOrBinary) {
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  // The sentinel value 0x01020304 lets a successful read be told apart from the 0xDEADBEEF preset
  // in `out`.
  const DWORD four = 0x01020304;
  const ULONGLONG eight = 5;
  const wchar_t text[] = L"12";
  const wchar_t one[] = L"1";
  const BYTE two[] = {1, 2};
  struct Case {
    const wchar_t* name;
    const void* data;
    DWORD size;
    DWORD type;
    LONG expected;
  } cases[] = {
      {L"dword", &four, 4, REG_DWORD, ERROR_SUCCESS},
      {L"binary4", &four, 4, REG_BINARY, ERROR_SUCCESS},
      {L"text", text, sizeof(text), REG_SZ, ERROR_MORE_DATA},
      {L"short_text", one, 4, REG_SZ, ERROR_CANTREAD},
      {L"qword", &eight, 8, REG_QWORD, ERROR_MORE_DATA},
      {L"binary2", two, 2, REG_BINARY, ERROR_CANTREAD},
      {L"missing", nullptr, 0, REG_NONE, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.data) {
      ASSERT_EQ(ERROR_SUCCESS, key.WriteValueRaw(c.name, c.data, c.size, c.type));
    }
    DWORD out = 0xDEADBEEF;
    EXPECT_EQ(c.expected, key.ReadValueDW(c.name, &out));
    // `out` keeps its preset on every failure, which shows ReadValueDW writes it only on success.
    EXPECT_EQ(c.expected == ERROR_SUCCESS ? four : 0xDEADBEEF, out);
  }
}

TEST_F(RegistryTest, TextReadsCheckTypeAndLength) {
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  // ScopedEnvironmentVariable sets the variable for the test's duration; ok() confirms that it
  // took effect.
  testing_support::ScopedEnvironmentVariable short_var(L"BRELTO_REGISTRY_TEST", L"expanded");
  ASSERT_TRUE(short_var.ok());
  const std::wstring long_text(1100, L'a');
  const std::wstring fits(1023, L'b');
  // Expanding %BRELTO_REGISTRY_LONG% gives 1020 characters. With "123" appended that is 1023, the
  // most a text read returns; with "1234" it is 1024 and fails with ERROR_MORE_DATA.
  const std::wstring long_var(1020, L'c');
  testing_support::ScopedEnvironmentVariable long_variable(L"BRELTO_REGISTRY_LONG",
                                                           long_var.c_str());
  ASSERT_TRUE(long_variable.ok());
  const wchar_t multi[] = L"one\0two\0";
  const DWORD number = 3;
  struct Case {
    const wchar_t* name;
    std::wstring data;
    DWORD type;
    LONG expected;
    std::wstring expected_text;
  } cases[] = {
      {L"plain", L"hello", REG_SZ, ERROR_SUCCESS, L"hello"},
      {L"empty", L"", REG_SZ, ERROR_SUCCESS, L""},
      {L"longest", fits, REG_SZ, ERROR_SUCCESS, fits},
      {L"too_long", long_text, REG_SZ, ERROR_MORE_DATA, L""},
      {L"expand", L"x%BRELTO_REGISTRY_TEST%y", REG_EXPAND_SZ, ERROR_SUCCESS, L"xexpandedy"},
      {L"expand_longest", L"%BRELTO_REGISTRY_LONG%123", REG_EXPAND_SZ, ERROR_SUCCESS,
       long_var + L"123"},
      {L"expand_overflow", L"%BRELTO_REGISTRY_LONG%1234", REG_EXPAND_SZ, ERROR_MORE_DATA, L""},
      {L"multi", std::wstring(multi, 8), REG_MULTI_SZ, ERROR_CANTREAD, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value is written with its terminating NUL, (size + 1) * 2 bytes; for "multi" that adds
    // the second NUL a REG_MULTI_SZ ends with.
    ASSERT_EQ(ERROR_SUCCESS,
              key.WriteValueRaw(c.name, c.data.c_str(),
                                static_cast<DWORD>((c.data.size() + 1) * sizeof(wchar_t)), c.type));
    std::wstring out = L"untouched";
    EXPECT_EQ(c.expected, key.ReadValue(c.name, &out));
    // On failure `out` must still read "untouched", because ReadValue assigns only on success.
    EXPECT_EQ(c.expected == ERROR_SUCCESS ? c.expected_text : L"untouched", out);
  }
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"number", number));
  std::wstring out = L"untouched";
  // A REG_DWORD read as text is refused as the wrong type.
  EXPECT_EQ(ERROR_CANTREAD, key.ReadValue(L"number", &out));
  EXPECT_EQ(L"untouched", out);
}

TEST_F(RegistryTest, UnterminatedTextFillingTheBufferIsReadSafely) {
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  // 1024 units without a terminator: exactly the bytes a text read offers. Depending on the
  // registry it is read whole or refused as too long; it is never read past its end.
  const std::wstring full(1024, L'z');
  // 2048 bytes is exactly 1024 units with no terminator stored.
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueRaw(L"sz", full.data(), 2048, REG_SZ));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueRaw(L"expand", full.data(), 2048, REG_EXPAND_SZ));
  std::wstring out;
  // Either outcome is allowed, since the registry may or may not append a NUL of its own when
  // returning the data.
  LONG result = key.ReadValue(L"sz", &out);
  if (result == ERROR_SUCCESS) {
    EXPECT_EQ(full, out);
  } else {
    EXPECT_EQ(ERROR_MORE_DATA, result);
  }
  // Expanded, the unterminated source needs 1024 characters, one more than fits.
  EXPECT_EQ(ERROR_MORE_DATA, key.ReadValue(L"expand", &out));
}

TEST_F(RegistryTest, WriteValueStoresTheTerminatingNul) {
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  struct Case {
    const wchar_t* text;
    DWORD bytes;
  } cases[] = {{L"", 2}, {L"ab", 6}};
  for (const Case& c : cases) {
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"t", c.text));
    BYTE data[16];
    DWORD size = sizeof(data);
    DWORD type = REG_NONE;
    // ReadValueRaw reports the stored size and type without interpreting the data.
    ASSERT_EQ(ERROR_SUCCESS, key.ReadValueRaw(L"t", data, &size, &type));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(c.bytes, size);
  }
}

TEST_F(RegistryTest, DefaultValueCountAndDelete) {
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  // A fresh key has no default value and a value count of 0 without error.
  EXPECT_FALSE(key.HasValue(nullptr));
  RegistryKey::ValueCount count = key.GetValueCount();
  EXPECT_FALSE(count.is_error);
  EXPECT_EQ(0u, count.number);

  // A null name writes the default value, and L"" reads it back; the count of 2 includes the
  // default value.
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(nullptr, L"default"));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"n", 1));
  EXPECT_TRUE(key.HasValue(nullptr));
  EXPECT_TRUE(key.HasValue(L"n"));
  std::wstring text;
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"", &text));
  EXPECT_EQ(L"default", text);
  EXPECT_EQ(2u, key.GetValueCount().number);

  EXPECT_EQ(ERROR_SUCCESS, key.DeleteValue(L"n"));
  EXPECT_FALSE(key.HasValue(L"n"));
  // Deleting a value that is already gone passes ERROR_FILE_NOT_FOUND through.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.DeleteValue(L"n"));

  RegistryKey empty;
  // Without a held key the count is an error with a non-zero code, and writes fail.
  RegistryKey::ValueCount failed = empty.GetValueCount();
  EXPECT_TRUE(failed.is_error);
  EXPECT_NE(0u, failed.number);
  EXPECT_NE(ERROR_SUCCESS, empty.WriteValueDW(L"n", 1));
}

// Deleting keys ---------------------------------------------------------------------------

TEST_F(RegistryTest, DeleteKeyErrors) {
  RegistryKey empty;
  // With no key held both delete modes return ERROR_INVALID_HANDLE (6).
  EXPECT_EQ(ERROR_INVALID_HANDLE, empty.DeleteKey(L"x", true));
  EXPECT_EQ(ERROR_INVALID_HANDLE, empty.DeleteKey(L"x", false));

  RegistryKey root(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(root.Valid());
  // Unlike DeleteRegistryKeyTree, DeleteKey reports a missing subkey as ERROR_FILE_NOT_FOUND in
  // both modes.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, root.DeleteKey(L"absent", true));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, root.DeleteKey(L"absent", false));
}

TEST_F(RegistryTest, NonRecursiveDeleteRefusesAKeyWithSubkeys) {
  MakeKey(L"parent\\child");
  RegistryKey root(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(root.Valid());
  // Only the failure is checked, not its code; the child must survive the refused delete.
  EXPECT_NE(ERROR_SUCCESS, root.DeleteKey(L"parent", false));
  EXPECT_TRUE(KeyExists(L"parent\\child"));

  // Deleting bottom-up works without recursion: the child first, then the now-empty parent.
  EXPECT_EQ(ERROR_SUCCESS, root.DeleteKey(L"parent\\child", false));
  EXPECT_EQ(ERROR_SUCCESS, root.DeleteKey(L"parent", false));
  EXPECT_FALSE(KeyExists(L"parent"));
}

TEST_F(RegistryTest, RecursiveDeleteRemovesTheWholeTree) {
  // Uneven depths and a value held part-way down the tree; "sibling" checks that the delete stays
  // inside "tree".
  for (const wchar_t* path :
       {L"tree\\a\\a1\\a11", L"tree\\a\\a2", L"tree\\b", L"tree\\c\\c1", L"sibling"}) {
    MakeKey(path);
  }
  {
    RegistryKey value_holder(HKEY_CURRENT_USER, Path(L"tree\\a").c_str(), KEY_ALL_ACCESS);
    ASSERT_EQ(ERROR_SUCCESS, value_holder.WriteValueDW(L"v", 1));
  }
  RegistryKey root(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(root.Valid());
  EXPECT_EQ(ERROR_SUCCESS, root.DeleteKey(L"tree", true));
  EXPECT_FALSE(KeyExists(L"tree"));
  EXPECT_TRUE(KeyExists(L"sibling"));

  // A tree that is already gone counts as deleted.
  EXPECT_EQ(ERROR_SUCCESS, DeleteRegistryKeyTree(HKEY_CURRENT_USER, Path(L"tree").c_str(), 0));
}

TEST_F(RegistryTest, DeleteKeyWithEmptyNameDeletesTheHeldKey) {
  MakeKey(L"self");
  RegistryKey key(HKEY_CURRENT_USER, Path(L"self").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  // An empty name deletes the key this object holds rather than a subkey.
  EXPECT_EQ(ERROR_SUCCESS, key.DeleteKey(L"", false));
  EXPECT_FALSE(KeyExists(L"self"));
}

// A symbolic link is removed as a link, whichever way it is deleted; what it points to stays.
TEST_F(RegistryTest, LinksAreDeletedAsLinks) {
  // Both delete modes are tried; each pass rebuilds the target and the link, and deletes the
  // target at the end.
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    MakeKey(L"target\\child");
    {
      RegistryKey target(HKEY_CURRENT_USER, Path(L"target").c_str(), KEY_ALL_ACCESS);
      ASSERT_EQ(ERROR_SUCCESS, target.WriteValueDW(L"kept", 1));
    }
    MakeLink(L"link", L"target");
    // The link resolves to the target when opened normally.
    RegistryKey through(HKEY_CURRENT_USER, Path(L"link").c_str(), KEY_READ);
    ASSERT_TRUE(through.Valid());
    // The value is seen only through the target, which proves the link was opened as a redirect.
    EXPECT_TRUE(through.HasValue(L"kept"));
    through.Close();

    RegistryKey root(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
    ASSERT_TRUE(root.Valid());
    EXPECT_EQ(ERROR_SUCCESS, root.DeleteKey(L"link", recursive));
    // The link has already been removed, so TearDown need not try again.
    links_.clear();
    EXPECT_FALSE(KeyExists(L"link"));
    // The target's own subkey surviving shows that the recursive pass did not descend through the
    // link.
    EXPECT_TRUE(KeyExists(L"target\\child"));
    ASSERT_EQ(ERROR_SUCCESS, root.DeleteKey(L"target", true));
  }
}

TEST_F(RegistryTest, TreeDeleteDoesNotFollowLinksInside) {
  MakeKey(L"outside\\deep");
  MakeKey(L"tree\\plain");
  MakeLink(L"tree\\link", L"outside");
  // The tree holds a link to "outside"; the tree delete removes the link itself and leaves the
  // target's subtree.
  EXPECT_EQ(ERROR_SUCCESS, DeleteRegistryKeyTree(HKEY_CURRENT_USER, Path(L"tree").c_str(), 0));
  links_.clear();
  EXPECT_FALSE(KeyExists(L"tree"));
  EXPECT_TRUE(KeyExists(L"outside\\deep"));
}

// Registry views --------------------------------------------------------------------------

// HKEY_CURRENT_USER\Software is shared by both views, so the views are shown under the
// machine's Software key, which keeps a separate 32-bit branch.
class RegistryViewTest : public testing::Test {
 protected:
  void SetUp() override {
    // No separator after the prefix: the key is a direct child of Software, named with the process
    // id and tick count.
    path_ = L"Software\\BreltoRegistryViewTest" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(::GetTickCount64());
  }
  void TearDown() override {
    // Both views are cleared; a view where the key was never made still returns 0, because a
    // missing tree counts as deleted.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      EXPECT_EQ(ERROR_SUCCESS, DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, path_.c_str(), view));
    }
  }
  std::wstring path_;
};

TEST_F(RegistryViewTest, EachViewKeepsItsOwnKeys) {
  RegistryKey key32;
  // A failure to create in the machine hive, typically a missing right, skips the test rather than
  // failing it.
  if (key32.Create(HKEY_LOCAL_MACHINE, (path_ + L"\\sub").c_str(),
                   KEY_ALL_ACCESS | KEY_WOW64_32KEY) != ERROR_SUCCESS) {
    GTEST_SKIP() << "the machine hive is not writable";
  }
  ASSERT_EQ(ERROR_SUCCESS, key32.WriteValueDW(L"bits", 32));
  key32.Close();

  RegistryKey key64;
  // The 32-bit view's key is invisible from the 64-bit view until it is created there too.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            key64.Open(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_READ | KEY_WOW64_64KEY));
  ASSERT_EQ(ERROR_SUCCESS, key64.Create(HKEY_LOCAL_MACHINE, (path_ + L"\\sub").c_str(),
                                        KEY_ALL_ACCESS | KEY_WOW64_64KEY));
  ASSERT_EQ(ERROR_SUCCESS, key64.WriteValueDW(L"bits", 64));
  key64.Close();

  // Each view yields its own "bits" value and lists "sub" as a subkey; `wow64_access` keeps
  // exactly the view bit given.
  for (auto [view, bits] : {std::pair<REGSAM, DWORD>{KEY_WOW64_32KEY, 32},
                            std::pair<REGSAM, DWORD>{KEY_WOW64_64KEY, 64}}) {
    RegistryKey key(HKEY_LOCAL_MACHINE, (path_ + L"\\sub").c_str(), KEY_READ | view);
    ASSERT_TRUE(key.Valid());
    EXPECT_EQ(view, key.wow64_access());
    DWORD value = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"bits", &value));
    EXPECT_EQ(bits, value);
    RegistryKeyIterator subkeys(HKEY_LOCAL_MACHINE, path_.c_str(), view);
    ASSERT_TRUE(subkeys.Valid());
    EXPECT_STREQ(L"sub", subkeys.Name());
  }

  // A recursive delete in the 32-bit view leaves the 64-bit tree alone.
  RegistryKey parent32(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  ASSERT_TRUE(parent32.Valid());
  // The recursive delete through a 32-bit handle removes only the 32-bit "sub"; the 64-bit copy
  // must still open.
  EXPECT_EQ(ERROR_SUCCESS, parent32.DeleteKey(L"sub", true));
  EXPECT_FALSE(
      RegistryKey(HKEY_LOCAL_MACHINE, (path_ + L"\\sub").c_str(), KEY_READ | KEY_WOW64_32KEY)
          .Valid());
  EXPECT_TRUE(
      RegistryKey(HKEY_LOCAL_MACHINE, (path_ + L"\\sub").c_str(), KEY_READ | KEY_WOW64_64KEY)
          .Valid());
}

// Every operation, done in one view, leaves the other view untouched.
TEST_F(RegistryViewTest, OperationsStayInTheirView) {
  {
    RegistryKey probe;
    // The probe checks that the machine hive is writable, then removes the key again so that the
    // loop starts without it.
    if (probe.Create(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_ALL_ACCESS | KEY_WOW64_32KEY) !=
        ERROR_SUCCESS) {
      GTEST_SKIP() << "the machine hive is not writable";
    }
    probe.DeleteKey(L"", false);
  }
  // Each pass does everything in `view` and checks `other`; in the second pass REG_CREATED_NEW_KEY
  // shows the first pass's tree did not show up in this view.
  for (auto [view, other] : {std::pair<REGSAM, REGSAM>{KEY_WOW64_32KEY, KEY_WOW64_64KEY},
                             std::pair<REGSAM, REGSAM>{KEY_WOW64_64KEY, KEY_WOW64_32KEY}}) {
    SCOPED_TRACE(view);
    const std::wstring tree = path_ + L"\\tree";
    RegistryKey key;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, key.CreateWithDisposition(HKEY_LOCAL_MACHINE, tree.c_str(),
                                                       &disposition, KEY_ALL_ACCESS | view));
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"text", L"t"));
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"number", 7));
    EXPECT_EQ(2u, key.GetValueCount().number);
    RegistryKey child;
    // A subkey path made relative to the held handle gets "a" created on the way to "a\\b".
    ASSERT_EQ(ERROR_SUCCESS, child.Create(key.Handle(), L"a\\b", KEY_ALL_ACCESS | view));
    child.Close();

    // Nothing of it shows in the other view.
    EXPECT_FALSE(RegistryKey(HKEY_LOCAL_MACHINE, tree.c_str(), KEY_READ | other).Valid());
    // Both iterators over the other view hold no key and are invalid from the start.
    EXPECT_FALSE(RegistryValueIterator(HKEY_LOCAL_MACHINE, tree.c_str(), other).Valid());
    EXPECT_FALSE(RegistryKeyIterator(HKEY_LOCAL_MACHINE, tree.c_str(), other).Valid());

    int values = 0;
    for (RegistryValueIterator it(HKEY_LOCAL_MACHINE, tree.c_str(), view); it.Valid(); it.Next()) {
      ++values;
    }
    EXPECT_EQ(2, values);
    RegistryKeyIterator subkeys(HKEY_LOCAL_MACHINE, tree.c_str(), view);
    ASSERT_TRUE(subkeys.Valid());
    EXPECT_STREQ(L"a", subkeys.Name());

    std::wstring text;
    EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"text", &text));
    EXPECT_EQ(ERROR_SUCCESS, key.DeleteValue(L"text"));
    EXPECT_FALSE(key.HasValue(L"text"));
    // "a" still has "b", so the non-recursive delete fails; the recursive delete then succeeds
    // after "b" is gone.
    EXPECT_NE(ERROR_SUCCESS, key.DeleteKey(L"a", false));
    EXPECT_EQ(ERROR_SUCCESS, key.DeleteKey(L"a\\b", false));
    EXPECT_EQ(ERROR_SUCCESS, key.DeleteKey(L"a", true));
    EXPECT_FALSE(RegistryKey(HKEY_LOCAL_MACHINE, (tree + L"\\a").c_str(), KEY_READ | view).Valid());
    key.Close();
    // Removes what is left of the tree in this view, so the next pass starts empty.
    EXPECT_EQ(ERROR_SUCCESS, DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, tree.c_str(), view));
  }
}

// Iterators -------------------------------------------------------------------------------

TEST_F(RegistryTest, ValueIteratorVisitsFromTheHighestIndex) {
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"first", L"1"));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"second", 2));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"third", L"three"));

  std::vector<std::wstring> names;
  std::vector<int> indices;
  // A view argument of 0 uses the default view of HKEY_CURRENT_USER.
  for (RegistryValueIterator it(HKEY_CURRENT_USER, Path(L"").c_str(), 0); it.Valid(); it.Next()) {
    names.push_back(it.Name());
    indices.push_back(it.Index());
    if (names.back() == L"third") {
      EXPECT_EQ(static_cast<DWORD>(REG_SZ), it.Type());
      // 12 bytes is (5 + 1) * 2: "three" plus its terminator.
      EXPECT_EQ(12u, it.ValueSize());
      EXPECT_STREQ(L"three", it.Value());
    }
    if (names.back() == L"second") {
      EXPECT_EQ(static_cast<DWORD>(REG_DWORD), it.Type());
      EXPECT_EQ(4u, it.ValueSize());
    }
  }
  // Visiting order is the reverse of the writing order, with indices counting down to 0.
  EXPECT_EQ((std::vector<std::wstring>{L"third", L"second", L"first"}), names);
  EXPECT_EQ((std::vector<int>{2, 1, 0}), indices);
}

TEST_F(RegistryTest, ValueIteratorOverEmptyOrMissingKeyIsInvalid) {
  MakeKey(L"empty");
  RegistryValueIterator empty(HKEY_CURRENT_USER, Path(L"empty").c_str(), 0);
  // For an empty or missing key the entry is cleared: empty name and zero size.
  EXPECT_FALSE(empty.Valid());
  EXPECT_STREQ(L"", empty.Name());
  EXPECT_EQ(0u, empty.ValueSize());
  RegistryValueIterator missing(HKEY_CURRENT_USER, Path(L"missing").c_str(), 0);
  EXPECT_FALSE(missing.Valid());
  EXPECT_STREQ(L"", missing.Name());
}

TEST_F(RegistryTest, ValueIteratorGrowsForLargeValuesAndLongNames) {
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  const std::wstring large(5000, L'q');
  const std::wstring long_name(600, L'n');
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueRaw(L"large", large.c_str(),
                                             static_cast<DWORD>(large.size() * 2 + 2), REG_SZ));
  // A 600-character value name, longer than MAX_PATH, must also be read whole.
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(long_name.c_str(), 9));
  // An odd-sized binary value is still followed by a terminating unit.
  const BYTE odd[] = {'a', 0, 'b'};
  // Three bytes occupy units 0 and 1 of the value buffer, so unit 2 must be the terminating NUL
  // the iterator adds.
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueRaw(L"odd", odd, sizeof(odd), REG_BINARY));

  int seen = 0;
  for (RegistryValueIterator it(HKEY_CURRENT_USER, Path(L"").c_str(), 0); it.Valid(); it.Next()) {
    std::wstring name = it.Name();
    if (name == L"large") {
      EXPECT_EQ(large, std::wstring(it.Value()));
      EXPECT_EQ(10002u, it.ValueSize());
      ++seen;
    } else if (name == long_name) {
      // DWORD data is read back by reinterpreting the buffer; the value 9 shows the data belongs
      // to the long name.
      EXPECT_EQ(9u, *reinterpret_cast<const DWORD*>(it.Value()));
      ++seen;
    } else if (name == L"odd") {
      EXPECT_EQ(3u, it.ValueSize());
      EXPECT_EQ(L'\0', it.Value()[2]);
      ++seen;
    }
  }
  EXPECT_EQ(3, seen);
}

TEST_F(RegistryTest, KeyIteratorVisitsFromTheHighestIndex) {
  for (const wchar_t* name : {L"alpha", L"beta", L"gamma"})
    MakeKey(name);
  // "nested" is a grandchild, so it is not listed; only direct subkeys are visited.
  MakeKey(L"beta\\nested");
  std::vector<std::wstring> names;
  for (RegistryKeyIterator it(HKEY_CURRENT_USER, Path(L"").c_str()); it.Valid(); it.Next()) {
    names.push_back(it.Name());
  }
  EXPECT_EQ((std::vector<std::wstring>{L"gamma", L"beta", L"alpha"}), names);

  RegistryKeyIterator missing(HKEY_CURRENT_USER, Path(L"missing").c_str());
  EXPECT_FALSE(missing.Valid());
  EXPECT_STREQ(L"", missing.Name());
  RegistryKeyIterator leaf(HKEY_CURRENT_USER, Path(L"alpha").c_str());
  // A key with no subkeys gives an iterator that is invalid from the start.
  EXPECT_FALSE(leaf.Valid());
}

TEST_F(RegistryTest, KeyIteratorReadsTheLongestKeyName) {
  // 255 characters is the longest key name, and it fits the MAX_PATH name buffer with its
  // terminator.
  const std::wstring long_name(255, L'k');
  MakeKey(long_name);
  RegistryKeyIterator it(HKEY_CURRENT_USER, Path(L"").c_str());
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ(long_name, it.Name());
  it.Next();
  EXPECT_FALSE(it.Valid());
  // Stepping past index 0 ends the walk and clears the name.
  EXPECT_STREQ(L"", it.Name());
}

// Change watcher ----------------------------------------------------------------------------

TEST_F(RegistryTest, WatcherRunsOnceWhenTheTreeChanges) {
  MakeKey(L"watched\\child");
  RegistryKey key(HKEY_CURRENT_USER, Path(L"watched").c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid());
  EXPECT_EQ(nullptr, key.watcher());
  WaitableEvent changed;
  std::atomic<int> runs{0};
  // The callback may run on another thread, so it reports through an atomic counter and an event
  // captured by reference.
  ASSERT_EQ(ERROR_SUCCESS, key.StartWatching(BindOnce([&] {
    ++runs;
    changed.Signal();
  })));
  EXPECT_NE(nullptr, key.watcher());
  // No change has happened yet, so the event must stay unset for the 50 ms wait.
  EXPECT_FALSE(changed.TimedWait(TimeDelta::FromMilliseconds(50)));

  RegistryKey child(HKEY_CURRENT_USER, Path(L"watched\\child").c_str(), KEY_ALL_ACCESS);
  // A value written in a child key triggers the watch, because the watch covers the subtree.
  ASSERT_EQ(ERROR_SUCCESS, child.WriteValueDW(L"v", 1));
  EXPECT_TRUE(changed.TimedWait(TimeDelta::FromSeconds(10)));
  // The second change after the callback has run must not run it again; the count stays 1.
  ASSERT_EQ(ERROR_SUCCESS, child.WriteValueDW(L"v", 2));
  ::Sleep(50);
  EXPECT_EQ(1, runs.load());

  // A new watch sees the next change.
  changed.Reset();
  // A new StartWatching replaces the spent watch and sees the next change.
  ASSERT_EQ(ERROR_SUCCESS, key.StartWatching(BindOnce([&] { changed.Signal(); })));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"w", 1));
  EXPECT_TRUE(changed.TimedWait(TimeDelta::FromSeconds(10)));
}

TEST_F(RegistryTest, WatcherTornDownWithItsKeyNeverRuns) {
  std::atomic<int> runs{0};
  {
    RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
    ASSERT_EQ(ERROR_SUCCESS, key.StartWatching(BindOnce([&] { ++runs; })));
    RegistryKey moved;
    // The watcher moves with the key; destroying `moved` at the end of this scope tears the watch
    // down.
    moved = std::move(key);
    EXPECT_EQ(nullptr, key.watcher());
    EXPECT_NE(nullptr, moved.watcher());
  }
  RegistryKey writer(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  // A change after the teardown must not run the callback.
  ASSERT_EQ(ERROR_SUCCESS, writer.WriteValueDW(L"after", 1));
  ::Sleep(50);
  EXPECT_EQ(0, runs.load());
}

TEST_F(RegistryTest, WatcherReportsOnTheWatchingSequence) {
  ScopedRefPtr<TestSequencedTaskRunner> runner(new TestSequencedTaskRunner());
  // Installs the test runner as the current default for this thread; RunUntil then runs its tasks
  // until the callback has recorded its thread.
  SequencedTaskRunner::CurrentDefaultHandle current(runner);
  RegistryKey key(HKEY_CURRENT_USER, Path(L"").c_str(), KEY_ALL_ACCESS);
  DWORD ran_on = 0;
  ASSERT_EQ(ERROR_SUCCESS, key.StartWatching(BindOnce([&] { ran_on = ::GetCurrentThreadId(); })));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"changed", 1));
  EXPECT_TRUE(runner->RunUntil([&] { return ran_on != 0; }, TimeDelta::FromSeconds(10)));
  // The callback is expected to run on the test thread, the sequence StartWatching was called on.
  EXPECT_EQ(::GetCurrentThreadId(), ran_on);
}

TEST_F(RegistryTest, WatchingWithoutAKeyFails) {
  RegistryKey empty;
  // Without a key held, the request fails and no watcher object is created.
  EXPECT_NE(ERROR_SUCCESS, empty.StartWatching(BindOnce([] {})));
  EXPECT_EQ(nullptr, empty.watcher());
}

}  // namespace
}  // namespace base
