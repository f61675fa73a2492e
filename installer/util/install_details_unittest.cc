/*
 * Exercises the install-details getters against the primary install mode and against edited copies
 * of it. Before each test, the fixture installs user-level details for the primary mode, and
 * afterwards it clears the global. Tests that need another mode or level call Install again, which
 * replaces and frees the previous details. The death tests use no fixture, so they set or clear
 * the global themselves and check that getters stop the process when details, or a copied text
 * field, are missing.
 */
#include "installer/util/install_details.h"

#include <objbase.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "testing/immediate_crash_death_test.h"

namespace installer {
namespace {

// Installs details for one test and clears them afterwards.
class InstallDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override { Install(kInstallModes[PRIMARY_INSTALL_INDEX], false); }
  // Frees the details and leaves the global null between tests.
  void TearDown() override { SetInstallDetails(nullptr); }

  // The returned pointer stays owned by the global; it is valid only until the next
  // SetInstallDetails call, which frees it.
  static InstallDetails* Install(const InstallMode& mode, bool system_level) {
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&mode);
    details->set_system_level(system_level);
    InstallDetails* raw = details.get();
    SetInstallDetails(std::move(details));
    return raw;
  }
};

// The expected strings follow from the primary mode's empty suffix: the sub-directory, registry
// and uninstall paths carry no trailing text, and each service name differs from its display name
// only by the spaces.
TEST_F(InstallDetailsTest, PrimaryModeNamesAndPaths) {
  EXPECT_EQ(L"Vorelund\\Vorelund", GetInstallSubDirectory());
  EXPECT_EQ(L"Software\\Vorelund\\Vorelund", GetRegistryPath());
  EXPECT_EQ(L"Software\\Vorelund", GetClientStateKeyPath());
  EXPECT_EQ(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vorelund Vorelund",
            GetUninstallRegistryPath());
  EXPECT_EQ(
      L"Software\\Microsoft\\Active Setup\\Installed Components\\"
      L"{7D2B3E1D-D096-4594-9D8F-A6667F12E0AC}",
      GetActiveSetupPath());
  EXPECT_EQ(L"VorelundElevationService", GetElevationServiceName());
  EXPECT_EQ(L"Vorelund Elevation Service", GetElevationServiceDisplayName());
  EXPECT_EQ(L"VorelundTracingService", GetTracingServiceName());
  EXPECT_EQ(L"Vorelund Tracing Service", GetTracingServiceDisplayName());
  EXPECT_STREQ(L"TamsolinHTM", GetBrowserProgIdPrefix());
  EXPECT_STREQ(L"Tamsolin PDF Document", GetPdfProgIdDescription());
  EXPECT_STREQ("vorelund", GetBrowserUrlScheme());
  EXPECT_EQ(L"{A2DF06F9-A21A-44A8-8A99-8B9C84F29160}", GetDelegateExecuteClsid());
  EXPECT_EQ(3, GetHtmlFileIconIndex());
  EXPECT_EQ(4, GetPdfFileIconIndex());
  EXPECT_TRUE(SupportsSetAsDefaultBrowser());
  EXPECT_TRUE(SupportsSystemLevel());
}

TEST_F(InstallDetailsTest, ServiceGuidsMatchTheirBracedText) {
  struct Case {
    const GUID& guid;
    const wchar_t* text;
  } cases[] = {
      {GetToastActivatorClsid(), L"{635EFA6F-08D6-4EC9-BD14-8A0FDE975159}"},
      {GetElevatorClsid(), L"{D133B120-6DB4-4D6B-8BFE-83BF8CA1B1B0}"},
      {GetElevatorIid(), L"{BB19A0E5-00C6-4966-94B2-5AFEC6FED93A}"},
      {GetTracingServiceClsid(), L"{83F69367-442D-447F-8BCC-0E3F97BE9CF2}"},
      {GetTracingServiceIid(), L"{A3FD580A-FFD4-4075-9174-75D0B199D3CB}"},
  };
  // StringFromGUID2 writes the braced upper-case form, 38 characters plus the terminator, and
  // returns that count of 39, so a 40-character buffer fits it.
  for (const Case& c : cases) {
    wchar_t text[40] = {};
    ASSERT_EQ(39, ::StringFromGUID2(c.guid, text, 40));
    EXPECT_STREQ(c.text, text);
  }
}

TEST_F(InstallDetailsTest, SuffixedModeAppliesSuffixOnlyWhereAsked) {
  // Working on a copy leaves the shared kInstallModes table unchanged; only install_suffix
  // differs.
  InstallMode suffixed = kInstallModes[PRIMARY_INSTALL_INDEX];
  suffixed.install_suffix = L" Beta";
  Install(suffixed, false);
  EXPECT_EQ(L"Vorelund\\Vorelund Beta", GetInstallSubDirectory());
  EXPECT_EQ(L"Software\\Vorelund\\Vorelund Beta", GetRegistryPath());
  EXPECT_EQ(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vorelund Vorelund Beta",
            GetUninstallRegistryPath());
  // With include_suffix false the " Beta" suffix is left out. The argument itself is extended and
  // returned by reference, so path and the result match.
  std::wstring path = L"C:\\x\\";
  EXPECT_EQ(L"C:\\x\\Vorelund\\Vorelund", AppendInstallSubDirectory(suffixed, false, path));
  EXPECT_EQ(L"C:\\x\\Vorelund\\Vorelund", path);
  // The client-state key is shared by every mode and ignores the GUID.
  EXPECT_EQ(L"Software\\Vorelund", GetClientStateKeyPathForGuid(L"{0000-1111}"));
  EXPECT_EQ(L"Software\\Vorelund", GetClientStateKeyPath(GetInstallDetails()));
}

TEST_F(InstallDetailsTest, ServiceNamesDropEveryWhiteSpace) {
  InstallMode spaced = kInstallModes[PRIMARY_INSTALL_INDEX];
  // A tab and a double space: the service names must drop each of them, while the display name and
  // the base app name keep the text as given.
  spaced.base_app_name = L"Vore\tlund  X";
  Install(spaced, false);
  EXPECT_EQ(L"VorelundXElevationService", GetElevationServiceName());
  EXPECT_EQ(L"Vore\tlund  X Elevation Service", GetElevationServiceDisplayName());
  EXPECT_EQ(L"VorelundXTracingService", GetTracingServiceName());
  EXPECT_EQ(L"Vore\tlund  X", GetBaseAppName());
}

TEST_F(InstallDetailsTest, NewDetailsAreEmptyWithSizeAndVersion) {
  InstallDetails details;
  // The size field records sizeof(Payload). channel_length is 0 because the payload is
  // zero-initialised, not because it was set from the empty channel.
  EXPECT_EQ(sizeof(InstallDetails::Payload), details.payload()->size);
  EXPECT_STREQ(kProductVersion, details.product_version());
  EXPECT_EQ(L"", details.channel());
  EXPECT_EQ(0u, details.payload()->channel_length);
  EXPECT_EQ(nullptr, details.channel_override());
  EXPECT_FALSE(details.system_level());
  EXPECT_FALSE(details.is_extended_stable_channel());
  EXPECT_EQ(sizeof(InstallMode), kInstallModes[PRIMARY_INSTALL_INDEX].size);
}

// The order matters: "" before any channel, "beta" once set, then "extended" only while
// with_extended_stable is true; passing false still yields "beta".
TEST_F(InstallDetailsTest, ChannelNameHonoursExtendedOnlyWhenFlagged) {
  InstallDetails* details = Install(kInstallModes[PRIMARY_INSTALL_INDEX], false);
  EXPECT_EQ(L"", GetChannelName(true));
  details->set_channel(L"beta");
  EXPECT_EQ(L"beta", GetChannelName(true));
  details->set_is_extended_stable_channel(true);
  EXPECT_EQ(L"extended", GetChannelName(true));
  EXPECT_EQ(L"beta", GetChannelName(false));
}

TEST_F(InstallDetailsTest, ChannelSwitchSelectsNothingInThisBuild) {
  // A non-empty override at both levels still produces a default ChannelInfo, which shows the
  // inputs are ignored.
  const std::wstring override_value = L"dev";
  for (bool system_level : {false, true}) {
    ChannelInfo info =
        DetermineChannel(kInstallModes[PRIMARY_INSTALL_INDEX], system_level, &override_value);
    EXPECT_EQ(L"", info.channel_name);
    EXPECT_EQ(ChannelOrigin::kInstallMode, info.origin);
    EXPECT_FALSE(info.is_extended_stable);
    EXPECT_EQ(L"", info.update_ap);
    EXPECT_EQ(L"", info.update_cohort_name);
  }
}

TEST_F(InstallDetailsTest, ReplacingDetailsSwitchesWhatGettersRead) {
  // SetUp installed user-level details, so this starts false; Install then replaces them with
  // system-level ones.
  EXPECT_FALSE(IsSystemInstall());
  Install(kInstallModes[PRIMARY_INSTALL_INDEX], true);
  EXPECT_TRUE(IsSystemInstall());
  EXPECT_TRUE(GetInstallDetails().system_level());
}

TEST_F(InstallDetailsTest, OwnedStringsBackThePayloadPointers) {
  InstallDetails details;
  std::wstring source = L"stable";
  details.set_channel(source);
  details.set_channel_override(L"canary");
  details.set_update_ap(L"x64-stable");
  details.set_update_cohort_name(L"cohort");
  // Changing the caller's string after set_channel shows that the payload points at the owned
  // copy; the length 6 is that of "stable".
  source.assign(L"changed");
  EXPECT_STREQ(L"stable", details.payload()->channel);
  EXPECT_EQ(6u, details.payload()->channel_length);
  EXPECT_STREQ(L"canary", details.channel_override());
  EXPECT_STREQ(L"x64-stable", details.update_ap());
  EXPECT_STREQ(L"cohort", details.update_cohort_name());
}

TEST(InstallDetailsDeathTest, GettersNeedTheDetails) {
  // There is no fixture here, so the global is cleared explicitly before checking that each getter
  // stops the process.
  SetInstallDetails(nullptr);
  EXPECT_IMMEDIATE_CRASH(GetInstallDetails());
  EXPECT_IMMEDIATE_CRASH(GetRegistryPath());
  EXPECT_IMMEDIATE_CRASH(IsSystemInstall());
  EXPECT_EQ(nullptr, GetInstallDetailsIfSet());
}

TEST(InstallDetailsDeathTest, NullTextFieldStopsTheProcess) {
  // Only install_suffix is null, so getters that copy it stop, while GetClientStateKeyPath, which
  // never reads it, still answers.
  InstallMode broken = kInstallModes[PRIMARY_INSTALL_INDEX];
  broken.install_suffix = nullptr;
  auto details = std::make_unique<InstallDetails>();
  details->set_mode(&broken);
  SetInstallDetails(std::move(details));
  EXPECT_IMMEDIATE_CRASH(GetInstallSubDirectory());
  EXPECT_IMMEDIATE_CRASH(GetUninstallRegistryPath());
  // Fields that are not copied still read fine.
  EXPECT_EQ(L"Software\\Vorelund", GetClientStateKeyPath());
  // The global holds a pointer to the local `broken` mode, so it is cleared before that mode
  // leaves scope.
  SetInstallDetails(nullptr);
}

}  // namespace
}  // namespace installer
