/*
 * Each test runs twice, once at user level and once at system level. SetUp installs details with
 * that level, level_root and other_root name the matching and opposite hives, and WriteString
 * seeds string values under the client-state key so the tests can check which hive each helper
 * uses.
 */
#include "installer/util/client_state_values.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/win/registry.h"
#include "installer/util/install_details.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

class ClientStateValuesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Stops at once when the registry override is unavailable, before any hive is written.
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    details->set_system_level(system_level());
    SetInstallDetails(std::move(details));
  }
  // Clears the process-wide install details for the next test.
  void TearDown() override { SetInstallDetails(nullptr); }

  bool system_level() const { return GetParam(); }
  HKEY level_root() const { return system_level() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
  HKEY other_root() const { return system_level() ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

  static void WriteString(HKEY root, const wchar_t* name, const wchar_t* value) {
    base::RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS,
              key.Create(root, L"Software\\Vorelund", KEY_SET_VALUE | KEY_WOW64_32KEY));
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(name, value));
  }

  testing_support::ScopedRegistryOverride registry_{L"ClientStateValues"};
};

TEST_P(ClientStateValuesTest, LanguageAndBrandComeFromTheLevelsHive) {
  WriteString(level_root(), L"lang", L"fr");
  // Values in the other hive must be ignored: "de" must not win over "fr", and "OTHR" must not
  // count as a brand.
  WriteString(other_root(), L"lang", L"de");
  WriteString(other_root(), L"brand", L"OTHR");
  // The preset text shows whether a failed read left the output as it was.
  std::wstring language, brand = L"untouched";
  EXPECT_TRUE(GetUpdateClientLanguage(&language));
  EXPECT_EQ(L"fr", language);
  EXPECT_FALSE(GetUpdateClientBrand(&brand));
  EXPECT_EQ(L"untouched", brand);
  WriteString(level_root(), L"brand", L"VRLD");
  EXPECT_TRUE(GetUpdateClientBrand(&brand));
  EXPECT_EQ(L"VRLD", brand);
}

TEST_P(ClientStateValuesTest, MissingKeyOrValueLeavesOutputUntouched) {
  std::wstring language = L"untouched";
  EXPECT_FALSE(GetUpdateClientLanguage(&language));
  // The key now exists but has no "lang", which covers the second failure path of
  // ReadClientStateString.
  WriteString(level_root(), L"brand", L"VRLD");
  EXPECT_FALSE(GetUpdateClientLanguage(&language));
  EXPECT_EQ(L"untouched", language);
}

TEST_P(ClientStateValuesTest, EulaAcceptedAlwaysGoesToTheMachineHive) {
  for (bool accepted : {true, false}) {
    ASSERT_TRUE(SetEulaAcceptedValue(accepted));
    base::RegistryKey machine(HKEY_LOCAL_MACHINE, L"Software\\Vorelund",
                              KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    // The preset 7 would show through if ReadValueDW did not overwrite it.
    DWORD value = 7;
    ASSERT_EQ(ERROR_SUCCESS, machine.ReadValueDW(L"eulaaccepted", &value));
    EXPECT_EQ(accepted ? 1u : 0u, value);
  }
  base::RegistryKey user(HKEY_CURRENT_USER, L"Software\\Vorelund",
                         KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  // Passes when the user key is absent or lacks the value, since either shows that nothing was
  // written there.
  EXPECT_FALSE(user.Valid() && user.HasValue(L"eulaaccepted"));
}

TEST_P(ClientStateValuesTest, InstallerProgressFollowsTheGivenLevel) {
  WriteInstallerProgress(system_level(), L"Software\\Vorelund\\Progress", 42);
  base::RegistryKey key(level_root(), L"Software\\Vorelund\\Progress",
                        KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  DWORD value = 0;
  ASSERT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"InstallerProgress", &value));
  EXPECT_EQ(42u, value);
  base::RegistryKey other(other_root(), L"Software\\Vorelund\\Progress",
                          KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  // The key must not exist at all in the other hive, because WriteInstallerProgress creates it
  // only in the level's hive.
  EXPECT_FALSE(other.Valid());
}

// Names the two instances "System" and "User" in test output.
INSTANTIATE_TEST_SUITE_P(Levels, ClientStateValuesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "System" : "User"; });

}  // namespace
}  // namespace installer
