#include "base/win/shortcut.h"

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/win/com_initializer.h"
#include "base/win/win_util.h"
#include "gtest/gtest.h"
#include "testing/fake_property_store.h"

namespace base {
namespace {

// Hands the shortcut code a store of the test's own, since the system's link object keeps
// no application user-model id here.
class FakeStoreSource : public ShellLinkPropertyStoreSource {
 public:
  explicit FakeStoreSource(FakePropertyStore* store) : store_(store) {}
  HRESULT GetPropertyStore(IShellLinkW*, IPropertyStore** store) override {
    ++calls;
    if (FAILED(result))
      return result;
    store_->AddRef();
    *store = store_;
    return S_OK;
  }
  HRESULT result = S_OK;
  int calls = 0;

 private:
  FakePropertyStore* store_;
};

class ShortcutTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    wchar_t long_temp[MAX_PATH] = {};
    ::GetLongPathNameW(temp, long_temp, MAX_PATH);
    dir_ = FilePath(long_temp).Append(L"brelto_shortcut_test");
    DeletePathRecursively(dir_);
    ASSERT_TRUE(CreateDirectoryTree(dir_));
    target_ = dir_.Append(L"brelto.exe");
    other_target_ = dir_.Append(L"other.exe");
    for (const FilePath& file : {target_, other_target_})
      ASSERT_TRUE(WriteFileFromView(file, "MZ"));
    link_ = dir_.Append(L"Brelto.lnk");
  }
  void TearDown() override { DeletePathRecursively(dir_); }

  ShellLinkProperties FullProperties() const {
    ShellLinkProperties properties;
    properties.set_target(target_);
    properties.set_working_dir(dir_);
    properties.set_arguments(L"--profile-directory=\"Profile 1\"");
    properties.set_description(L"Browse the web");
    properties.set_icon(target_, 3);
    return properties;
  }

  ShellLinkProperties Resolve(const FilePath& link, uint32_t options) {
    ShellLinkProperties properties;
    EXPECT_TRUE(ResolveShortcutProperties(link, options, &properties));
    return properties;
  }

  ComInitializer com_{false};
  FilePath dir_;
  FilePath target_;
  FilePath other_target_;
  FilePath link_;
};

TEST_F(ShortcutTest, CreateWritesEveryGivenPropertyAndItsDirectory) {
  const FilePath nested = dir_.Append(L"Start Menu").Append(L"Programs").Append(L"Brelto.lnk");
  ASSERT_TRUE(CreateOrUpdateShortcutLink(nested, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  ASSERT_TRUE(PathExists(nested));

  ShellLinkProperties read = Resolve(nested, ShellLinkProperties::PROPERTIES_TARGET |
                                                 ShellLinkProperties::PROPERTIES_WORKING_DIR |
                                                 ShellLinkProperties::PROPERTIES_ARGUMENTS |
                                                 ShellLinkProperties::PROPERTIES_DESCRIPTION |
                                                 ShellLinkProperties::PROPERTIES_ICON);
  EXPECT_EQ(0x1Fu, read.options);
  EXPECT_EQ(target_.value(), read.target.value());
  EXPECT_EQ(dir_.value(), read.working_dir.value());
  EXPECT_EQ(L"--profile-directory=\"Profile 1\"", read.arguments);
  EXPECT_EQ(L"Browse the web", read.description);
  EXPECT_EQ(target_.value(), read.icon.value());
  EXPECT_EQ(3, read.icon_index);
}

TEST_F(ShortcutTest, CreateOverwritesAnExistingShortcut) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  ShellLinkProperties other;
  other.set_target(other_target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, other, ShortcutOperation::kCreateAlways));
  ShellLinkProperties read = Resolve(link_, ShellLinkProperties::PROPERTIES_TARGET |
                                                ShellLinkProperties::PROPERTIES_ARGUMENTS);
  EXPECT_EQ(other_target_.value(), read.target.value());
  EXPECT_EQ(L"", read.arguments);
}

TEST_F(ShortcutTest, ReplaceKeepsOnlyTheOldArguments) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  ShellLinkProperties replacement;
  replacement.set_target(other_target_);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, replacement,
                                         ShortcutOperation::kReplaceExisting));
  ShellLinkProperties read = Resolve(link_, ShellLinkProperties::PROPERTIES_TARGET |
                                                ShellLinkProperties::PROPERTIES_ARGUMENTS |
                                                ShellLinkProperties::PROPERTIES_DESCRIPTION);
  EXPECT_EQ(other_target_.value(), read.target.value());
  EXPECT_EQ(L"--profile-directory=\"Profile 1\"", read.arguments);
  EXPECT_EQ(L"", read.description);

  replacement.set_arguments(L"--new");
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, replacement,
                                         ShortcutOperation::kReplaceExisting));
  EXPECT_EQ(L"--new", Resolve(link_, ShellLinkProperties::PROPERTIES_ARGUMENTS).arguments);
}

TEST_F(ShortcutTest, UpdateChangesOnlyTheGivenProperties) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  ShellLinkProperties update;
  update.set_description(L"New description");
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, update, ShortcutOperation::kUpdateExisting));
  ShellLinkProperties read = Resolve(link_, ShellLinkProperties::PROPERTIES_TARGET |
                                                ShellLinkProperties::PROPERTIES_ARGUMENTS |
                                                ShellLinkProperties::PROPERTIES_DESCRIPTION);
  EXPECT_EQ(target_.value(), read.target.value());
  EXPECT_EQ(L"--profile-directory=\"Profile 1\"", read.arguments);
  EXPECT_EQ(L"New description", read.description);
}

TEST_F(ShortcutTest, ReplaceOrUpdateOfAMissingOrBrokenShortcutWritesNothing) {
  const FilePath broken = dir_.Append(L"broken.lnk");
  ASSERT_TRUE(WriteFileFromView(broken, "not a shell link"));
  ShellLinkProperties properties;
  properties.set_target(target_);
  for (ShortcutOperation operation :
       {ShortcutOperation::kReplaceExisting, ShortcutOperation::kUpdateExisting}) {
    SCOPED_TRACE(static_cast<int>(operation));
    EXPECT_FALSE(CreateOrUpdateShortcutLink(link_, properties, operation));
    EXPECT_FALSE(PathExists(link_));
    EXPECT_FALSE(CreateOrUpdateShortcutLink(broken, properties, operation));
    std::string contents;
    ASSERT_TRUE(ReadFileToString(broken, &contents));
    EXPECT_EQ("not a shell link", contents);
  }
}

TEST_F(ShortcutTest, ResolveWithNoOptionsOnlyLoads) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  ShellLinkProperties read;
  read.options = 0x7F;
  ASSERT_TRUE(ResolveShortcutProperties(link_, 0, &read));
  EXPECT_EQ(0u, read.options);
  EXPECT_FALSE(ResolveShortcutProperties(dir_.Append(L"missing.lnk"), 0, &read));
}

TEST_F(ShortcutTest, ResolveTarget) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  FilePath target;
  std::wstring args;
  ASSERT_TRUE(ResolveShortcutTarget(link_, &target, &args));
  EXPECT_EQ(target_.value(), target.value());
  EXPECT_EQ(L"--profile-directory=\"Profile 1\"", args);
  FilePath target_only;
  ASSERT_TRUE(ResolveShortcutTarget(link_, &target_only, nullptr));
  EXPECT_EQ(target_.value(), target_only.value());
  EXPECT_FALSE(ResolveShortcutTarget(dir_.Append(L"missing.lnk"), &target, &args));
}

TEST_F(ShortcutTest, AppIdAndToastActivatorReachThePropertyStore) {
  FakePropertyStore store;
  FakeStoreSource source(&store);
  const CLSID toast = {0x0C0FFEE0, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
  ShellLinkProperties properties = FullProperties();
  properties.set_app_id(L"Vorelund.Brelto");
  properties.set_toast_activator_clsid(toast);
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, properties, ShortcutOperation::kCreateAlways,
                                         source));
  EXPECT_EQ(1, source.calls);
  EXPECT_EQ(2, store.set_value_calls);
  EXPECT_EQ(2, store.commit_calls);
  EXPECT_EQ(0u, store.references());
  const PROPVARIANT* app_id = store.Find(kPKeyAppUserModelId);
  ASSERT_TRUE(app_id && app_id->vt == VT_LPWSTR);
  EXPECT_STREQ(L"Vorelund.Brelto", app_id->pwszVal);
  const PROPVARIANT* clsid = store.Find(kPKeyAppUserModelToastActivatorClsid);
  ASSERT_TRUE(clsid && clsid->vt == VT_CLSID);
  EXPECT_TRUE(IsEqualGUID(toast, *clsid->puuid));

  ShellLinkProperties read;
  ASSERT_TRUE(ResolveShortcutProperties(
      link_, ShellLinkProperties::PROPERTIES_APP_ID |
                 ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID,
      &read, source));
  EXPECT_EQ(0x60u, read.options);
  EXPECT_EQ(L"Vorelund.Brelto", read.app_id);
  EXPECT_TRUE(IsEqualGUID(toast, read.toast_activator_clsid));
}

TEST_F(ShortcutTest, WithoutPropertyStoreNoShortcutIsWritten) {
  FakePropertyStore store;
  FakeStoreSource source(&store);
  source.result = E_NOINTERFACE;
  ShellLinkProperties properties = FullProperties();
  properties.set_app_id(L"Vorelund.Brelto");
  EXPECT_FALSE(CreateOrUpdateShortcutLink(link_, properties, ShortcutOperation::kCreateAlways,
                                          source));
  EXPECT_FALSE(PathExists(link_));

  source.result = S_OK;
  store.set_value_result = E_FAIL;
  EXPECT_FALSE(CreateOrUpdateShortcutLink(link_, properties, ShortcutOperation::kCreateAlways,
                                          source));
  EXPECT_FALSE(PathExists(link_));
  EXPECT_EQ(0u, store.references());
}

TEST_F(ShortcutTest, MissingPropertiesResolveToEmptyValues) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  FakePropertyStore empty_store;
  FakeStoreSource source(&empty_store);
  ShellLinkProperties read;
  read.set_app_id(L"stale");
  read.set_toast_activator_clsid(CLSID{1});
  ASSERT_TRUE(ResolveShortcutProperties(
      link_, ShellLinkProperties::PROPERTIES_APP_ID |
                 ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID,
      &read, source));
  EXPECT_EQ(0x60u, read.options);
  EXPECT_EQ(L"", read.app_id);
  EXPECT_TRUE(IsEqualGUID(CLSID{}, read.toast_activator_clsid));
}

TEST_F(ShortcutTest, UnexpectedPropertyTypesAreSkipped) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  FakePropertyStore store;
  PROPVARIANT number;
  ::PropVariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 42;
  store.Put(kPKeyAppUserModelId, number);
  store.Put(kPKeyAppUserModelToastActivatorClsid, number);
  FakeStoreSource source(&store);
  ShellLinkProperties read;
  ASSERT_TRUE(ResolveShortcutProperties(
      link_, ShellLinkProperties::PROPERTIES_TARGET | ShellLinkProperties::PROPERTIES_APP_ID |
                 ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID,
      &read, source));
  EXPECT_EQ(static_cast<uint32_t>(ShellLinkProperties::PROPERTIES_TARGET), read.options);

  store.get_value_result = E_FAIL;
  EXPECT_FALSE(ResolveShortcutProperties(link_, ShellLinkProperties::PROPERTIES_APP_ID, &read,
                                         source));
}

TEST_F(ShortcutTest, AppIdAsBstrIsRead) {
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  FakePropertyStore store;
  PROPVARIANT text;
  ::PropVariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = ::SysAllocString(L"Vorelund.Brelto.Bstr");
  store.Put(kPKeyAppUserModelId, text);
  ::PropVariantClear(&text);
  FakeStoreSource source(&store);
  ShellLinkProperties read;
  ASSERT_TRUE(ResolveShortcutProperties(link_, ShellLinkProperties::PROPERTIES_APP_ID, &read,
                                        source));
  EXPECT_EQ(L"Vorelund.Brelto.Bstr", read.app_id);
}

TEST_F(ShortcutTest, PreconditionsAreFatal) {
  ShellLinkProperties no_target;
  no_target.set_description(L"x");
  EXPECT_DEATH(CreateOrUpdateShortcutLink(link_, no_target, ShortcutOperation::kCreateAlways),
               "");
  ASSERT_TRUE(CreateOrUpdateShortcutLink(link_, FullProperties(),
                                         ShortcutOperation::kCreateAlways));
  EXPECT_DEATH(CreateOrUpdateShortcutLink(link_, no_target, ShortcutOperation::kReplaceExisting),
               "");
  ShellLinkProperties read;
  EXPECT_DEATH(ResolveShortcutProperties(link_, 0x80, &read), "");
}

}  // namespace
}  // namespace base
