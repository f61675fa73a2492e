/*
 * Tests the Windows shortcut helpers by writing real .lnk files into a temporary directory while
 * ScopedShortcutShellApiForTesting routes property-store requests and shell notifications to
 * FakeShellApi. The fake hands out one in-memory ShortcutPropertyStore that keeps what is set,
 * counts SetValue calls, commits and references, and can be told to fail reads or writes. Tests
 * can then check what reached the store and that each reference was released. The ShortcutTest
 * fixture initializes COM, writes the target, second target and icon files, and installs the fake
 * in SetUp. Tests that need the system store reset the scope first, and death tests check the
 * preconditions that end the process.
 */
#include "base/win/shortcut.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <propidl.h>
#include <shlobj.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/win/com_initializer.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// Format id that SetValue expects on every key; GetValue answers keys under any other format id
// with an empty variant and success.
constexpr GUID kFormatAppUserModel = {
    0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
// Property ids under that format id; the tests look the app id and the activator up in the fake
// store by these keys.
constexpr DWORD kAppIdPropertyId = 5;
constexpr DWORD kToastActivatorPropertyId = 26;
// Activator CLSID written by the tests and compared with IsEqualGUID after it round-trips through
// the fake store.
constexpr GUID kToastClsid = {
    0x1234ABCD, 0x5678, 0x9ABC, {0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

bool FileExists(const FilePath& path) {
  return PathExists(path);
}

// Gives the whole file, or an empty string when it cannot be read, so a missing file and an empty
// one compare alike.
std::string ReadBytes(const FilePath& path) {
  std::string bytes;
  return ReadFileToString(path, &bytes) ? bytes : std::string();
}

// Writes exactly `bytes`; SetUp uses it only to make the target and icon files exist.
bool WriteBytes(const FilePath& path, const std::string& bytes) {
  return WriteFileFromView(path, bytes);
}

// An in-memory property store: keeps what is set, counts commits, and can be told to answer
// SetValue or GetValue with a chosen result.
class ShortcutPropertyStore final : public IPropertyStore {
 public:
  ShortcutPropertyStore() = default;
  ShortcutPropertyStore(const ShortcutPropertyStore&) = delete;
  ShortcutPropertyStore& operator=(const ShortcutPropertyStore&) = delete;
  // Put hands each stored variant to the map, so each one is cleared here exactly once.
  ~ShortcutPropertyStore() {
    for (auto& [key, value] : values_)
      ::PropVariantClear(&value);
  }

  // The values set, keyed by property id (all keys of interest share one format id).
  const PROPVARIANT* Find(DWORD id) const {
    // The pointer stays owned by the store; a later Put for the same id clears and replaces what
    // it points at.
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Stores `value` (taken over) as if it had been set and committed.
  void Put(DWORD id, PROPVARIANT value) {
    // The old value's memory is released before the overwrite; afterwards the map owns `value`, so
    // the caller must not clear it.
    auto it = values_.find(id);
    if (it != values_.end())
      ::PropVariantClear(&it->second);
    values_[id] = value;
  }
  int commits() const { return commits_; }
  int set_calls() const { return set_calls_; }
  // Goes back to zero when every reference handed out has been released, which the tests use to
  // check that the code under test releases the store.
  LONG references() const { return references_; }
  // A failing result makes SetValue return it without storing; S_FALSE still stores the value and
  // is returned after it.
  void set_set_value_result(HRESULT result) { set_value_result_ = result; }
  // A failing result makes every GetValue return it with an empty variant.
  void set_get_value_result(HRESULT result) { get_value_result_ = result; }

  // IUnknown. The store lives on the test's stack; references are only counted.
  IFACEMETHODIMP QueryInterface(REFIID riid, void** object) override {
    // Only these two interfaces are offered; any other request gets E_NOINTERFACE and a null
    // pointer.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyStore)) {
      *object = static_cast<IPropertyStore*>(this);
      // The reference taken here is balanced by the caller's Release, keeping references() at zero
      // once the caller is done.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Counting only: the store is a member of FakeShellApi, so Release never deletes it even when
  // the count reaches zero.
  IFACEMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++references_); }
  IFACEMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--references_); }

  // IPropertyStore.
  IFACEMETHODIMP GetCount(DWORD* count) override {
    *count = static_cast<DWORD>(values_.size());
    return S_OK;
  }
  // Not implemented, so code that enumerates the store instead of asking by key gets E_NOTIMPL.
  IFACEMETHODIMP GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  // The variant is initialized first so the caller always gets a valid empty variant, including on
  // the failure path.
  IFACEMETHODIMP GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    ::PropVariantInit(value);
    if (FAILED(get_value_result_))
      return get_value_result_;
    // Keys under another format id read as VT_EMPTY with success, not as an error.
    if (!IsEqualGUID(key.fmtid, kFormatAppUserModel))
      return S_OK;
    const PROPVARIANT* stored = Find(key.pid);
    if (stored && stored->vt == VT_BSTR) {
      // Copied by hand: the platform's variant copy may stop a BSTR at an embedded 0.
      value->vt = VT_BSTR;
      value->bstrVal = ::SysAllocStringLen(stored->bstrVal, ::SysStringLen(stored->bstrVal));
      return S_OK;
    }
    // Types other than BSTR are deep-copied; the caller owns and clears the copy.
    if (stored)
      return ::PropVariantCopy(value, stored);
    // An id never set also reads as VT_EMPTY with success.
    return S_OK;
  }
  IFACEMETHODIMP SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    // Counted before the failure check, so a test can tell a call was attempted even when it was
    // refused.
    ++set_calls_;
    if (FAILED(set_value_result_))
      return set_value_result_;
    EXPECT_TRUE(IsEqualGUID(key.fmtid, kFormatAppUserModel));
    PROPVARIANT copy;
    ::PropVariantInit(&copy);
    // A deep copy, so the store's value does not depend on the caller's variant staying alive.
    EXPECT_EQ(S_OK, ::PropVariantCopy(&copy, &value));
    Put(key.pid, copy);
    // Here the result is S_OK or S_FALSE, since failures returned above.
    return set_value_result_;
  }
  IFACEMETHODIMP Commit() override {
    // Only counted; nothing is persisted, which lets tests check the number of commits per write.
    ++commits_;
    return S_OK;
  }

 private:
  std::map<DWORD, PROPVARIANT> values_;
  LONG references_ = 0;
  int commits_ = 0;
  int set_calls_ = 0;
  HRESULT set_value_result_ = S_OK;
  HRESULT get_value_result_ = S_OK;
};

// Serves the fake store in place of the link's own and records the shell notifications.
class FakeShellApi final : public ShortcutShellApi {
 public:
  // Counts each request, including failing ones, so a test can assert that the store was never
  // asked for.
  HRESULT GetPropertyStore(IShellLinkW*, IPropertyStore** store) override {
    ++store_requests;
    // On failure the out pointer is nulled and the chosen error returned, as a real missing store
    // would.
    if (FAILED(store_result)) {
      *store = nullptr;
      return store_result;
    }
    // The reference is handed to the caller, whose Release brings references() back down.
    store_.AddRef();
    *store = &store_;
    return S_OK;
  }
  // Records the event and the path in call order, so tests can inspect notifications[0] and
  // notifications[1].
  void NotifyShell(LONG event_id, const FilePath& path) override {
    notifications.emplace_back(event_id, path.value());
  }

  ShortcutPropertyStore& store() { return store_; }

  // Set to a failing HRESULT to make GetPropertyStore refuse; it stays in force for later calls in
  // the same test.
  HRESULT store_result = S_OK;
  int store_requests = 0;
  std::vector<std::pair<LONG, std::wstring>> notifications;

 private:
  ShortcutPropertyStore store_;
};

class ShortcutTest : public testing::Test {
 protected:
  void SetUp() override {
    // COM must be up before any shell link object can be created.
    ASSERT_TRUE(com_.Succeeded());
    ASSERT_TRUE(dir_.IsValid());
    // Installs the fake for the whole test; TearDown resets it before the members are destroyed.
    shell_scope_.emplace(&shell_);
    target_ = dir_.path().Append(L"brelto.exe");
    ASSERT_TRUE(WriteBytes(target_, "MZ"));
    other_target_ = dir_.path().Append(L"other.exe");
    ASSERT_TRUE(WriteBytes(other_target_, "MZ"));
    icon_ = dir_.path().Append(L"icons.dll");
    ASSERT_TRUE(WriteBytes(icon_, "MZ"));
    // Only the path is chosen; no file exists there until a test writes one.
    lnk_ = dir_.path().Append(L"Brelto.lnk");
  }
  void TearDown() override { shell_scope_.reset(); }

  // Every field but the property-store ones.
  ShellLinkProperties FullProperties() const {
    ShellLinkProperties properties;
    properties.set_target(target_);
    properties.set_working_dir(dir_.path());
    properties.set_arguments(L"--profile-directory=\"Profile 1\"");
    properties.set_description(L"Browse the web");
    properties.set_icon(icon_, 3);
    return properties;
  }

  // Expects the read to succeed but returns whatever was filled in either way, so a test still
  // sees partial results.
  ShellLinkProperties Resolve(uint32_t options) {
    ShellLinkProperties read;
    EXPECT_TRUE(ResolveShortcutProperties(lnk_, options, &read));
    return read;
  }

  // Passing false lets the fixture uninitialize COM without the check that blocks an early uninit.
  ComInitializer com_{/*block_premature_uninit=*/false};
  testing_support::ScopedTempDir dir_;
  FakeShellApi shell_;
  // Optional so a test can reset it and run against the system's own property store.
  std::optional<ScopedShortcutShellApiForTesting> shell_scope_;
  FilePath target_;
  FilePath other_target_;
  FilePath icon_;
  FilePath lnk_;
};

// All link fields but app id and activator, so a resolve or write with only these never asks for
// the store.
constexpr uint32_t kLinkFields =
    ShellLinkProperties::PROPERTIES_TARGET | ShellLinkProperties::PROPERTIES_WORKING_DIR |
    ShellLinkProperties::PROPERTIES_ARGUMENTS | ShellLinkProperties::PROPERTIES_DESCRIPTION |
    ShellLinkProperties::PROPERTIES_ICON;

// A default ShellLinkProperties has no bits and icon index -1; each setter ORs in only its own
// bit, set_icon also stores the index, and after all seven setters the mask equals PROPERTIES_ALL.
TEST(ShellLinkPropertiesTest, EachSetterStoresItsValueAndSetsOnlyItsBit) {
  ShellLinkProperties properties;
  EXPECT_EQ(0u, properties.options);
  EXPECT_EQ(-1, properties.icon_index);

  properties.set_description(L"d");
  EXPECT_EQ(uint32_t{ShellLinkProperties::PROPERTIES_DESCRIPTION}, properties.options);
  properties.set_icon(FilePath(L"C:\\i.ico"), 7);
  EXPECT_EQ(7, properties.icon_index);
  properties.set_app_id(L"Vorelund.Brelto");
  properties.set_toast_activator_clsid(kToastClsid);
  EXPECT_EQ(uint32_t{ShellLinkProperties::PROPERTIES_DESCRIPTION |
                     ShellLinkProperties::PROPERTIES_ICON | ShellLinkProperties::PROPERTIES_APP_ID |
                     ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID},
            properties.options);
  properties.set_target(FilePath(L"C:\\t.exe"));
  properties.set_working_dir(FilePath(L"C:\\"));
  properties.set_arguments(L"a");
  EXPECT_EQ(uint32_t{ShellLinkProperties::PROPERTIES_ALL}, properties.options);
}

// --- Creating ---

TEST_F(ShortcutTest, CreateWritesEveryLinkFieldAndResolveReadsThemBack) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, FullProperties(), SHORTCUT_CREATE_ALWAYS));
  ASSERT_TRUE(FileExists(lnk_));

  ShellLinkProperties read = Resolve(kLinkFields);
  EXPECT_EQ(kLinkFields, read.options);
  EXPECT_EQ(target_.value(), read.target.value());
  EXPECT_EQ(dir_.path().value(), read.working_dir.value());
  EXPECT_EQ(L"--profile-directory=\"Profile 1\"", read.arguments);
  EXPECT_EQ(L"Browse the web", read.description);
  EXPECT_EQ(icon_.value(), read.icon.value());
  EXPECT_EQ(3, read.icon_index);
  // No property store is needed when neither app id nor activator is involved.
  EXPECT_EQ(0, shell_.store_requests);
}

TEST_F(ShortcutTest, CreateMakesTheMissingParentDirectories) {
  // Neither "Start Menu" nor "Programs" exists yet, so the write has to create both levels.
  const FilePath nested =
      dir_.path().Append(L"Start Menu").Append(L"Programs").Append(L"Brelto.lnk");
  ShellLinkProperties properties;
  properties.set_target(target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(nested, properties, SHORTCUT_CREATE_ALWAYS));
  FilePath read_target;
  ASSERT_TRUE(ResolveShortcutTarget(nested, &read_target, nullptr));
  EXPECT_EQ(target_.value(), read_target.value());
}

TEST_F(ShortcutTest, CreateFailsWhenAParentIsAFile) {
  // A plain file where a directory is needed makes creating the parent fail, and no shell
  // notification may follow.
  const FilePath blocker = dir_.path().Append(L"blocker");
  ASSERT_TRUE(WriteBytes(blocker, "x"));
  ShellLinkProperties properties;
  properties.set_target(target_);
  EXPECT_FALSE(CreateOrUpdateShortcutLink(blocker.Append(L"Brelto.lnk"), properties,
                                          SHORTCUT_CREATE_ALWAYS));
  EXPECT_TRUE(shell_.notifications.empty());
}

// The first write finds no file and reports SHCNE_CREATE; the second overwrites it and reports
// SHCNE_UPDATEITEM.
TEST_F(ShortcutTest, NotificationSaysCreatedForANewFileAndUpdatedForAnOverwrite) {
  ShellLinkProperties properties;
  properties.set_target(target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
  ASSERT_EQ(2u, shell_.notifications.size());
  EXPECT_EQ(SHCNE_CREATE, shell_.notifications[0].first);
  EXPECT_EQ(lnk_.value(), shell_.notifications[0].second);
  EXPECT_EQ(SHCNE_UPDATEITEM, shell_.notifications[1].first);
}

// SHORTCUT_CREATE_ALWAYS starts from a blank link, so the arguments and description of the first
// write read back empty.
TEST_F(ShortcutTest, CreateOverwritesAnExistingShortcutWithOnlyTheGivenFields) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, FullProperties(), SHORTCUT_CREATE_ALWAYS));
  ShellLinkProperties properties;
  properties.set_target(other_target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));

  ShellLinkProperties read = Resolve(kLinkFields);
  EXPECT_EQ(other_target_.value(), read.target.value());
  EXPECT_EQ(L"", read.arguments);
  EXPECT_EQ(L"", read.description);
}

// --- Replacing and updating ---

TEST_F(ShortcutTest, ReplaceKeepsTheOldArgumentsAndDropsWhatIsNotGiven) {
  // SHORTCUT_REPLACE_EXISTING keeps the old arguments when none are given, yet drops the
  // description, working dir and icon.
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, FullProperties(), SHORTCUT_CREATE_ALWAYS));
  ShellLinkProperties replacement;
  replacement.set_target(other_target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, replacement, SHORTCUT_REPLACE_EXISTING));

  ShellLinkProperties read = Resolve(kLinkFields);
  EXPECT_EQ(other_target_.value(), read.target.value());
  EXPECT_EQ(L"--profile-directory=\"Profile 1\"", read.arguments);
  EXPECT_EQ(L"", read.description);
  EXPECT_EQ(L"", read.working_dir.value());
  EXPECT_EQ(L"", read.icon.value());
  // The replace counts as an update of an existing file, so the second notification is
  // SHCNE_UPDATEITEM.
  ASSERT_EQ(2u, shell_.notifications.size());
  EXPECT_EQ(SHCNE_UPDATEITEM, shell_.notifications[1].first);
}

TEST_F(ShortcutTest, ReplaceWithArgumentsUsesTheNewOnes) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, FullProperties(), SHORTCUT_CREATE_ALWAYS));
  ShellLinkProperties replacement;
  replacement.set_target(target_);
  replacement.set_arguments(L"--new-window");
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, replacement, SHORTCUT_REPLACE_EXISTING));
  std::wstring args;
  ASSERT_TRUE(ResolveShortcutTarget(lnk_, nullptr, &args));
  EXPECT_EQ(L"--new-window", args);
}

TEST_F(ShortcutTest, ArgumentsLongerThanAPathSurviveAReplaceAndAResolveWhole) {
  // Appends "--flag0 ", "--flag1 ", ... until at least 1000 characters, well over the
  // 260-character MAX_PATH, so a path-sized buffer would cut the arguments when they are carried
  // over or read.
  std::wstring long_arguments;
  for (int i = 0; long_arguments.size() < 1000; ++i)
    long_arguments += L"--flag" + std::to_wstring(i) + L" ";
  ShellLinkProperties properties;
  properties.set_target(target_);
  properties.set_arguments(long_arguments);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
  ShellLinkProperties replacement;
  replacement.set_target(other_target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, replacement, SHORTCUT_REPLACE_EXISTING));

  std::wstring args;
  ASSERT_TRUE(ResolveShortcutTarget(lnk_, nullptr, &args));
  EXPECT_EQ(long_arguments, args);
}

// SHORTCUT_UPDATE_EXISTING changes only the description; every other field, icon index included,
// keeps its first value.
TEST_F(ShortcutTest, UpdateChangesOnlyTheGivenFields) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, FullProperties(), SHORTCUT_CREATE_ALWAYS));
  ShellLinkProperties update;
  update.set_description(L"New description");
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, update, SHORTCUT_UPDATE_EXISTING));

  ShellLinkProperties read = Resolve(kLinkFields);
  EXPECT_EQ(L"New description", read.description);
  EXPECT_EQ(target_.value(), read.target.value());
  EXPECT_EQ(L"--profile-directory=\"Profile 1\"", read.arguments);
  EXPECT_EQ(icon_.value(), read.icon.value());
  EXPECT_EQ(3, read.icon_index);
}

// Replacing or updating needs a shortcut to start from: a missing file or one that is no
// link fails, and leaves the path as it was.
TEST_F(ShortcutTest, ReplaceOrUpdateWithoutAValidShortcutWritesNothing) {
  struct Case {
    const char* name;
    ShortcutOperation operation;
    const char* existing;  // Null: no file at the path.
  };
  // Each operation is tried both with no file and with a file whose bytes are not a shell link.
  const Case kCases[] = {
      {"replace missing", SHORTCUT_REPLACE_EXISTING, nullptr},
      {"update missing", SHORTCUT_UPDATE_EXISTING, nullptr},
      {"replace garbage", SHORTCUT_REPLACE_EXISTING, "this is no shell link at all"},
      {"update garbage", SHORTCUT_UPDATE_EXISTING, "this is no shell link at all"},
  };
  ShellLinkProperties properties;
  properties.set_target(target_);
  // The app id is set so the final check can show the store was never written when the write
  // fails.
  properties.set_app_id(L"Vorelund.Brelto");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(lnk_.value().c_str());
    if (c.existing) {
      ASSERT_TRUE(WriteBytes(lnk_, c.existing));
    }
    EXPECT_FALSE(CreateOrUpdateShortcutLink(lnk_, properties, c.operation));
    if (c.existing) {
      // The garbage file must be byte-for-byte unchanged after the failed write.
      EXPECT_EQ(c.existing, ReadBytes(lnk_));
    } else {
      EXPECT_FALSE(FileExists(lnk_));
    }
  }
  EXPECT_TRUE(shell_.notifications.empty());
  // No SetValue across all four cases, so the check for an existing shortcut comes before the
  // store is touched.
  EXPECT_EQ(0, shell_.store().set_calls());
}

// --- The property store ---

TEST_F(ShortcutTest, AppIdReachesTheStoreAsACommittedWideString) {
  ShellLinkProperties properties;
  properties.set_target(target_);
  properties.set_app_id(L"Vorelund.Brelto.Canary");
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));

  const PROPVARIANT* app_id = shell_.store().Find(kAppIdPropertyId);
  ASSERT_NE(nullptr, app_id);
  // The app id reaches the store as VT_LPWSTR, not as a BSTR.
  ASSERT_EQ(VT_LPWSTR, app_id->vt);
  EXPECT_STREQ(L"Vorelund.Brelto.Canary", app_id->pwszVal);
  EXPECT_EQ(nullptr, shell_.store().Find(kToastActivatorPropertyId));
  // One commit for the one store value, and no activator entry since none was set.
  EXPECT_EQ(1, shell_.store().commits());
  // Zero references left means every store pointer the write obtained was released.
  EXPECT_EQ(0, shell_.store().references()) << "the store must be released";
  EXPECT_TRUE(FileExists(lnk_));
}

TEST_F(ShortcutTest, ToastActivatorReachesTheStoreAsACommittedClsid) {
  ShellLinkProperties properties;
  properties.set_target(target_);
  properties.set_app_id(L"Vorelund.Brelto");
  properties.set_toast_activator_clsid(kToastClsid);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));

  const PROPVARIANT* clsid = shell_.store().Find(kToastActivatorPropertyId);
  ASSERT_NE(nullptr, clsid);
  ASSERT_EQ(VT_CLSID, clsid->vt);
  EXPECT_TRUE(IsEqualGUID(kToastClsid, *clsid->puuid));
  // With both app id and activator set, the store sees two commits.
  EXPECT_EQ(2, shell_.store().commits());

  // What reached the store reads back through the same store.
  ShellLinkProperties read = Resolve(ShellLinkProperties::PROPERTIES_APP_ID |
                                     ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID);
  EXPECT_EQ(L"Vorelund.Brelto", read.app_id);
  EXPECT_TRUE(IsEqualGUID(kToastClsid, read.toast_activator_clsid));
}

TEST_F(ShortcutTest, ASetValueThatReportsSFalseSucceedsWithoutCommit) {
  // S_FALSE is not a failure, so the write succeeds, but the value is never committed.
  shell_.store().set_set_value_result(S_FALSE);
  ShellLinkProperties properties;
  properties.set_target(target_);
  properties.set_app_id(L"Vorelund.Brelto");
  EXPECT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
  EXPECT_EQ(1, shell_.store().set_calls());
  EXPECT_EQ(0, shell_.store().commits());
}

TEST_F(ShortcutTest, AStoreFailureFailsTheWriteBeforeAnythingIsSaved) {
  struct Case {
    const char* name;
    HRESULT store_result;
    HRESULT set_value_result;
    uint32_t store_fields;
  };
  // The store is either unavailable or refuses the one value it is given; each case must fail the
  // whole write.
  const Case kCases[] = {
      {"no store", E_NOINTERFACE, S_OK, ShellLinkProperties::PROPERTIES_APP_ID},
      {"app id refused", S_OK, E_ACCESSDENIED, ShellLinkProperties::PROPERTIES_APP_ID},
      {"activator refused", S_OK, E_ACCESSDENIED,
       ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both knobs are set again in each iteration, since the fake keeps them between cases.
    shell_.store_result = c.store_result;
    shell_.store().set_set_value_result(c.set_value_result);
    ShellLinkProperties properties;
    properties.set_target(target_);
    if (c.store_fields & ShellLinkProperties::PROPERTIES_APP_ID)
      properties.set_app_id(L"Vorelund.Brelto");
    if (c.store_fields & ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID)
      properties.set_toast_activator_clsid(kToastClsid);
    EXPECT_FALSE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
    // No .lnk file is left behind, so the store work happens before the link is saved.
    EXPECT_FALSE(FileExists(lnk_));
    // The store reference is released on the failure path too.
    EXPECT_EQ(0, shell_.store().references());
  }
  EXPECT_TRUE(shell_.notifications.empty());
}

// The system's own store on this platform may drop the values, but a write through it must
// still produce a working shortcut.
TEST_F(ShortcutTest, TheSystemStoreStillYieldsAWorkingShortcut) {
  // Drops the fake so the link's own property store is used.
  shell_scope_.reset();
  ShellLinkProperties properties;
  properties.set_target(target_);
  properties.set_app_id(L"Vorelund.Brelto");
  // A failed write here means the platform gives no store, which is not what this test checks.
  if (!CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS))
    GTEST_SKIP() << "the link object offers no property store here";
  FilePath read_target;
  ASSERT_TRUE(ResolveShortcutTarget(lnk_, &read_target, nullptr));
  EXPECT_EQ(target_.value(), read_target.value());
}

// --- Resolving ---

TEST_F(ShortcutTest, ResolveWithNoOptionsSucceedsOnceTheFileLoads) {
  ShellLinkProperties properties;
  properties.set_target(target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
  ShellLinkProperties read;
  // The resolve with options 0 must clear this to zero, so stale bits never survive a read.
  read.options = ShellLinkProperties::PROPERTIES_ALL;  // Cleared by the read.
  ASSERT_TRUE(ResolveShortcutProperties(lnk_, 0, &read));
  EXPECT_EQ(0u, read.options);
  // With no store fields requested, the store is never asked for.
  EXPECT_EQ(0, shell_.store_requests);
}

TEST_F(ShortcutTest, ResolveFailsForAMissingOrInvalidFile) {
  // A missing file and a file that is not a link both fail, for ResolveShortcutTarget as well.
  ShellLinkProperties read;
  EXPECT_FALSE(ResolveShortcutProperties(dir_.path().Append(L"missing.lnk"), 0, &read));
  ASSERT_TRUE(WriteBytes(lnk_, "garbage"));
  EXPECT_FALSE(ResolveShortcutProperties(lnk_, 0, &read));
  FilePath target;
  std::wstring args;
  EXPECT_FALSE(ResolveShortcutTarget(lnk_, &target, &args));
}

// A null output is skipped and left as it was; with both null the call still succeeds once the
// file loads.
TEST_F(ShortcutTest, ResolveTargetFillsOnlyTheOutputsAsked) {
  ShellLinkProperties properties;
  properties.set_target(target_);
  properties.set_arguments(L"--flag");
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
  FilePath target;
  std::wstring args = L"untouched";
  ASSERT_TRUE(ResolveShortcutTarget(lnk_, &target, nullptr));
  EXPECT_EQ(target_.value(), target.value());
  EXPECT_EQ(L"untouched", args);
  ASSERT_TRUE(ResolveShortcutTarget(lnk_, nullptr, &args));
  EXPECT_EQ(L"--flag", args);
  EXPECT_TRUE(ResolveShortcutTarget(lnk_, nullptr, nullptr));
}

// Builds a variant of `type` that owns its memory; the caller, here the store's Put, takes
// ownership. VT_EMPTY and unlisted types get no payload.
PROPVARIANT MakeVariant(VARTYPE type) {
  PROPVARIANT value;
  ::PropVariantInit(&value);
  value.vt = type;
  switch (type) {
    case VT_LPWSTR: {
      const wchar_t kText[] = L"Vorelund.Brelto.Lpwstr";
      // sizeof(kText) counts the terminator, so the copied string is terminated.
      value.pwszVal = static_cast<wchar_t*>(::CoTaskMemAlloc(sizeof(kText)));
      std::memcpy(value.pwszVal, kText, sizeof(kText));
      break;
    }
    case VT_BSTR:
      // The counted length wins over the embedded terminator.
      value.bstrVal = ::SysAllocStringLen(L"Brelto\0Bstr", 11);
      break;
    case VT_CLSID:
      value.puuid = static_cast<CLSID*>(::CoTaskMemAlloc(sizeof(CLSID)));
      *value.puuid = kToastClsid;
      break;
    // A plain value with no allocation; readers are expected to reject it as an app id or
    // activator.
    case VT_UI4:
      value.ulVal = 7;
      break;
    default:
      break;
  }
  return value;
}

// A global because the log handler is a plain function pointer with no user data.
bool g_saw_variant_warning = false;
bool CaptureVariantWarning(int32_t severity, const char*, int32_t, size_t start,
                           const std::string& str) {
  // Compares only the message text from `start`, and only that exact warning, so other warnings
  // leave the flag alone.
  if (severity == LOGGING_WARNING &&
      str.compare(start, std::string::npos, "Unexpected variant type: 19\n") == 0) {
    g_saw_variant_warning = true;
  }
  return true;
}

// How each stored variant type reads back as the app id.
TEST_F(ShortcutTest, AppIdReadsEachVariantTypeAsItsText) {
  struct Case {
    VARTYPE type;
    bool has_app_id;
    std::wstring app_id;
  };
  // LPWSTR gives its text; BSTR keeps all 11 counted characters across the embedded 0; VT_EMPTY
  // counts as present with empty text; VT_UI4 is rejected with a warning.
  const Case kCases[] = {
      {VT_LPWSTR, true, L"Vorelund.Brelto.Lpwstr"},
      {VT_BSTR, true, std::wstring(L"Brelto\0Bstr", 11)},
      {VT_EMPTY, true, L""},
      {VT_UI4, false, L""},
  };
  ShellLinkProperties properties;
  properties.set_target(target_);
  // A link with only a target; the app id values come from writing the fake store directly.
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
  SetLogMessageHandler(&CaptureVariantWarning);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    g_saw_variant_warning = false;
    // Put bypasses SetValue, so the code under test sees exactly the variant MakeVariant built.
    shell_.store().Put(kAppIdPropertyId, MakeVariant(c.type));
    ShellLinkProperties read;
    // The target is requested too, showing that an app id of the wrong type still lets the resolve
    // succeed and fill the target.
    ASSERT_TRUE(ResolveShortcutProperties(
        lnk_, ShellLinkProperties::PROPERTIES_TARGET | ShellLinkProperties::PROPERTIES_APP_ID,
        &read));
    EXPECT_EQ(c.has_app_id, (read.options & ShellLinkProperties::PROPERTIES_APP_ID) != 0);
    EXPECT_EQ(c.app_id, read.app_id);
    EXPECT_EQ(target_.value(), read.target.value());
    // The warning appears exactly when the type is rejected.
    EXPECT_EQ(!c.has_app_id, g_saw_variant_warning);
  }
  // The handler is removed so the global flag does not outlive the test.
  SetLogMessageHandler(nullptr);
}

TEST_F(ShortcutTest, ToastActivatorReadsEachVariantType) {
  struct Case {
    VARTYPE type;
    bool has_clsid;
    GUID clsid;
  };
  // VT_EMPTY reads as present with the all-zero GUID; VT_UI4 is rejected and leaves the GUID zero.
  const Case kCases[] = {
      {VT_CLSID, true, kToastClsid},
      {VT_EMPTY, true, GUID{}},
      {VT_UI4, false, GUID{}},
  };
  ShellLinkProperties properties;
  properties.set_target(target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
  SetLogMessageHandler(&CaptureVariantWarning);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    g_saw_variant_warning = false;
    shell_.store().Put(kToastActivatorPropertyId, MakeVariant(c.type));
    ShellLinkProperties read;
    ASSERT_TRUE(ResolveShortcutProperties(
        lnk_, ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID, &read));
    EXPECT_EQ(c.has_clsid,
              (read.options & ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID) != 0);
    EXPECT_TRUE(IsEqualGUID(c.clsid, read.toast_activator_clsid));
    EXPECT_EQ(!c.has_clsid, g_saw_variant_warning);
  }
  SetLogMessageHandler(nullptr);
}

TEST_F(ShortcutTest, AStoreReadFailureFailsTheResolveButKeepsTheFieldsReadBefore) {
  ShellLinkProperties properties;
  properties.set_target(target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(lnk_, properties, SHORTCUT_CREATE_ALWAYS));
  // Every GetValue now fails; the target is read first and stays in the result.
  shell_.store().set_get_value_result(E_FAIL);
  ShellLinkProperties read;
  EXPECT_FALSE(ResolveShortcutProperties(
      lnk_, ShellLinkProperties::PROPERTIES_TARGET | ShellLinkProperties::PROPERTIES_APP_ID,
      &read));
  // Only the target bit is set, so a failed store read does not mark the app id as present.
  EXPECT_EQ(uint32_t{ShellLinkProperties::PROPERTIES_TARGET}, read.options);
  EXPECT_EQ(target_.value(), read.target.value());

  // A missing store fails the resolve too; `read` is reused with its earlier contents.
  shell_.store_result = E_NOINTERFACE;
  EXPECT_FALSE(ResolveShortcutProperties(
      lnk_, ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID, &read));
}

// --- Preconditions ---

using ShortcutDeathTest = ShortcutTest;

// Both create and replace need a target, while an update does not, as the update test shows.
TEST_F(ShortcutDeathTest, CreatingOrReplacingWithoutATargetEndsTheProcess) {
  ShellLinkProperties no_target;
  no_target.set_description(L"d");
  EXPECT_IMMEDIATE_CRASH(CreateOrUpdateShortcutLink(lnk_, no_target, SHORTCUT_CREATE_ALWAYS));
  EXPECT_IMMEDIATE_CRASH(CreateOrUpdateShortcutLink(lnk_, no_target, SHORTCUT_REPLACE_EXISTING));
}

// `lnk_` was never written, so the crash comes from the unknown option bits rather than from a
// failed load, which would only return false.
TEST_F(ShortcutDeathTest, ResolvingWithUnknownOptionBitsEndsTheProcess) {
  ShellLinkProperties read;
  EXPECT_IMMEDIATE_CRASH(ResolveShortcutProperties(lnk_, 0x80, &read));
}

}  // namespace
}  // namespace base
