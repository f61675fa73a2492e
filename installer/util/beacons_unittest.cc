/*
 * Runs against a registry override named "BeaconTest". SetUp sets user-level install details for
 * the primary mode, and SetLevel replaces them to switch the level. Read and WriteTime work
 * directly on the 32-bit registry view, so tests can seed values and check what the beacons wrote
 * without going through Beacon itself.
 */
#include "installer/util/beacons.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "gtest/gtest.h"

#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

class BeaconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test at once, printing the override's error, when the registry override could not
    // be set up.
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    SetLevel(false);
  }
  // Install details are process-wide, so clearing them keeps the next test from inheriting this
  // test's level.
  void TearDown() override { SetInstallDetails(nullptr); }

  static void SetLevel(bool system_level) {
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    details->set_system_level(system_level);
    SetInstallDetails(std::move(details));
  }

  // The stored time, or nullopt when the value is missing or not a REG_QWORD.
  static std::optional<int64_t> Read(HKEY root, const std::wstring& key_path,
                                     const std::wstring& name) {
    base::RegistryKey key(root, key_path.c_str(), KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    int64_t value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    // A value of another type or size reads as missing, so the checks below also confirm that the
    // REG_QWORD type was used.
    if (!key.Valid() || key.ReadValueRaw(name.c_str(), &value, &size, &type) != ERROR_SUCCESS ||
        type != REG_QWORD || size != sizeof(value)) {
      return std::nullopt;
    }
    return value;
  }
  static void WriteTime(HKEY root, const std::wstring& key_path, const std::wstring& name,
                        int64_t value) {
    base::RegistryKey key(root, key_path.c_str(), KEY_SET_VALUE | KEY_WOW64_32KEY);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValueRaw(name.c_str(), &value, sizeof(value), REG_QWORD));
  }

  testing_support::ScopedRegistryOverride registry_{L"BeaconTest"};
};

TEST_F(BeaconTest, AFirstBeaconKeepsItsTimeAndALastBeaconMovesOn) {
  const int64_t before = base::Time::Now().ToInternalValue();
  // The value 1 lies far below any real time, so a kept time and a freshly written one are easy to
  // tell apart.
  WriteTime(HKEY_CURRENT_USER, L"Software\\Vorelund", L"FirstNotDefault", 1);
  WriteTime(HKEY_CURRENT_USER, L"Software\\Vorelund", L"LastWasDefault", 1);

  UpdateDefaultBrowserBeacons(1);  // Not default.
  EXPECT_EQ(1, Read(HKEY_CURRENT_USER, L"Software\\Vorelund", L"FirstNotDefault"));
  RecordOsUpgradeBeacon();
  RecordOsUpgradeBeacon();
  // value_or(0) turns a missing value into 0, which fails the comparison because `before` is a
  // positive time.
  EXPECT_GE(Read(HKEY_CURRENT_USER, L"Software\\Vorelund", L"LastOsUpgrade").value_or(0), before);

  UpdateDefaultBrowserBeacons(2);  // Default: the first-not-default time goes.
  EXPECT_GE(Read(HKEY_CURRENT_USER, L"Software\\Vorelund", L"LastWasDefault").value_or(0), before);
  EXPECT_FALSE(Read(HKEY_CURRENT_USER, L"Software\\Vorelund", L"FirstNotDefault"));

  UpdateDefaultBrowserBeacons(1);  // A later miss records a new first time.
  EXPECT_GE(Read(HKEY_CURRENT_USER, L"Software\\Vorelund", L"FirstNotDefault").value_or(0), before);
  // At user level, beacons go only to HKCU, so the machine hive gets no value.
  EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, L"Software\\Vorelund", L"FirstNotDefault"));
}

TEST_F(BeaconTest, StatesThatSayNothingChangeNothing) {
  // Unknown states must not even create the client-state key.
  for (int32_t state : {0, 4, -1}) {
    UpdateDefaultBrowserBeacons(state);
    EXPECT_FALSE(
        base::RegistryKey(HKEY_CURRENT_USER, L"Software\\Vorelund", KEY_QUERY_VALUE).Valid());
  }
  WriteTime(HKEY_CURRENT_USER, L"Software\\Vorelund", L"FirstNotDefault", 5);
  UpdateDefaultBrowserBeacons(0);
  EXPECT_EQ(5, Read(HKEY_CURRENT_USER, L"Software\\Vorelund", L"FirstNotDefault"));
  // State 3 acts like state 2: it stamps LastWasDefault and removes FirstNotDefault.
  UpdateDefaultBrowserBeacons(3);  // Another install mode is the default.
  EXPECT_FALSE(Read(HKEY_CURRENT_USER, L"Software\\Vorelund", L"FirstNotDefault"));
  EXPECT_TRUE(Read(HKEY_CURRENT_USER, L"Software\\Vorelund", L"LastWasDefault"));
}

TEST_F(BeaconTest, PerUserBeaconsOfASystemInstallKeepOneValuePerUser) {
  SetLevel(true);
  std::wstring sid;
  ASSERT_TRUE(base::GetCurrentUserSidString(&sid));
  // Seeds another user's SID value to show that updating the current user's value leaves it at 7.
  WriteTime(HKEY_LOCAL_MACHINE, L"Software\\Vorelund\\LastWasDefault", L"S-1-5-21-1-2-3-1001", 7);
  UpdateDefaultBrowserBeacons(2);
  RecordOsUpgradeBeacon();
  EXPECT_TRUE(Read(HKEY_LOCAL_MACHINE, L"Software\\Vorelund\\LastWasDefault", sid));
  EXPECT_EQ(
      7, Read(HKEY_LOCAL_MACHINE, L"Software\\Vorelund\\LastWasDefault", L"S-1-5-21-1-2-3-1001"));
  // No value named after the beacon may appear directly in the client-state key.
  EXPECT_FALSE(Read(HKEY_LOCAL_MACHINE, L"Software\\Vorelund", L"LastWasDefault"));
  // The per-install beacon stays one value.
  EXPECT_TRUE(Read(HKEY_LOCAL_MACHINE, L"Software\\Vorelund", L"LastOsUpgrade"));
  // At system level, HKCU stays untouched.
  EXPECT_FALSE(
      base::RegistryKey(HKEY_CURRENT_USER, L"Software\\Vorelund", KEY_QUERY_VALUE).Valid());
}

}  // namespace
}  // namespace installer
