/*
 * Checks each InstallerCrashReporterClient answer against controlled inputs: install details set
 * in SetUp, the "BRELTO_HEADLESS" variable, registry keys under a scoped override, a path-service
 * override and the version resources of test files. A final test compares it with
 * CrashReporterClientBase's defaults and installs it as the process-wide client.
 */
#include "crash/client/installer_crash_reporter_client.h"

#include <windows.h>

#include <memory>

#include "gtest/gtest.h"

#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/path_service.h"
#include "base/win/registry.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/paths/brelto_paths.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/versioned_file.h"

namespace snagwell {
namespace {

class InstallerCrashReporterClientTest : public testing::Test {
 protected:
  // The override must be in place before any test writes registry keys; the primary install mode
  // with channel "beta" is the baseline ChannelName reads.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    auto details = std::make_unique<installer::InstallDetails>();
    details->set_mode(&installer::kInstallModes[installer::PRIMARY_INSTALL_INDEX]);
    details->set_channel(L"beta");
    installer::SetInstallDetails(std::move(details));
  }
  // Install details and the environment variable are process-wide, so they are cleared for the
  // tests that follow.
  void TearDown() override {
    installer::SetInstallDetails(nullptr);
    base::Environment::Create()->UnSetVar("BRELTO_HEADLESS");
  }

  // Resolves a file beside the test executable; crash_test_module.dll carries the version resource
  // the first test expects.
  base::FilePath ModulePath(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return base::FilePath(self).DirName().Append(name);
  }

  testing_support::ScopedRegistryOverride registry_{L"InstallerCrashReporterClient"};
  InstallerCrashReporterClient client_;
};

TEST_F(InstallerCrashReporterClientTest, ProductNameVersionAndChannel) {
  std::wstring product, version, special_build = L"untouched", channel;
  client_.GetProductNameAndVersion(ModulePath(L"crash_test_module.dll"), &product, &version,
                                   &special_build, &channel);
  EXPECT_EQ(L"Vorelund", product);
  EXPECT_EQ(L"7.6.5.4", version);
  EXPECT_EQ(L"snagwell-test", special_build);
  EXPECT_EQ(L"beta", channel);

  testing_support::ScopedTempDir temp;
  // The expected development version and untouched special build follow only when no version info
  // is created for this file.
  const base::FilePath bare = temp.path().Append(L"bare.exe");
  ASSERT_TRUE(testing_support::WriteVersionedFile(bare, L""));
  special_build = L"untouched";
  client_.GetProductNameAndVersion(bare, &product, &version, &special_build, &channel);
  EXPECT_EQ(L"0.0.0.0-devel", version);
  EXPECT_EQ(L"untouched", special_build);

  // Channel "stable" with the extended flag checks that the flag wins over the channel name.
  auto extended = std::make_unique<installer::InstallDetails>();
  extended->set_mode(&installer::kInstallModes[installer::PRIMARY_INSTALL_INDEX]);
  extended->set_channel(L"stable");
  extended->set_is_extended_stable_channel(true);
  installer::SetInstallDetails(std::move(extended));
  client_.GetProductNameAndVersion(bare, &product, &version, &special_build, &channel);
  EXPECT_EQ(L"extended", channel);
}

TEST_F(InstallerCrashReporterClientTest, HeadlessVariableMeansUnattended) {
  auto environment = base::Environment::Create();
  environment->UnSetVar("BRELTO_HEADLESS");
  EXPECT_FALSE(client_.IsRunningUnattended());
  // Any non-empty value counts, not only "1".
  for (const char* value : {"1", "anything"}) {
    ASSERT_TRUE(environment->SetVar("BRELTO_HEADLESS", value));
    EXPECT_TRUE(client_.IsRunningUnattended()) << value;
  }
  // Set but empty still means attended.
  ASSERT_TRUE(environment->SetVar("BRELTO_HEADLESS", ""));
  EXPECT_FALSE(client_.IsRunningUnattended());
}

TEST_F(InstallerCrashReporterClientTest, UsageStatsInSample) {
  EXPECT_TRUE(client_.IsUsageStatsInSample());  // No key.
  base::RegistryKey key(HKEY_CURRENT_USER, installer::GetRegistryPath().c_str(),
                        KEY_SET_VALUE | KEY_WOW64_32KEY);
  EXPECT_TRUE(client_.IsUsageStatsInSample());  // No value.
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"UsageStatsInSample", 0));
  EXPECT_FALSE(client_.IsUsageStatsInSample());
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"UsageStatsInSample", 1));
  EXPECT_TRUE(client_.IsUsageStatsInSample());
  // 2 is a readable DWORD other than 1, so it takes the user out just like 0.
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"UsageStatsInSample", 2));
  EXPECT_FALSE(client_.IsUsageStatsInSample());
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"UsageStatsInSample", L"0"));  // Not a DWORD.
  EXPECT_TRUE(client_.IsUsageStatsInSample());
}

TEST_F(InstallerCrashReporterClientTest, MetricsReportingPolicyMachineFirst) {
  // With neither key present the method returns false and leaves `enabled` as it was set.
  bool enabled = true;
  EXPECT_FALSE(client_.GetMetricsReportingPolicy(&enabled));
  EXPECT_TRUE(enabled);  // Untouched.

  base::RegistryKey user(HKEY_CURRENT_USER, L"SOFTWARE\\Policies\\Tamsolin", KEY_SET_VALUE);
  // A user-level value of 5 alone is found on the second root and maps to true, since any nonzero
  // value means enabled.
  ASSERT_EQ(ERROR_SUCCESS, user.WriteValueDW(L"MetricsReportingEnabled", 5));
  enabled = false;
  EXPECT_TRUE(client_.GetMetricsReportingPolicy(&enabled));
  EXPECT_TRUE(enabled);

  base::RegistryKey machine(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Tamsolin", KEY_SET_VALUE);
  // The machine value now shadows the user's 5, so the answer flips to false.
  ASSERT_EQ(ERROR_SUCCESS, machine.WriteValueDW(L"MetricsReportingEnabled", 0));
  enabled = true;
  EXPECT_TRUE(client_.GetMetricsReportingPolicy(&enabled));
  EXPECT_FALSE(enabled);
}

TEST_F(InstallerCrashReporterClientTest, DumpDirectoryComesFromThePathService) {
  testing_support::ScopedTempDir temp;
  const base::FilePath dumps = temp.path().Append(L"Snagwell");
  // The override makes DIR_CRASH_DUMPS resolve to a fresh temporary directory, so the client must
  // report exactly that path.
  ASSERT_TRUE(
      base::PathService::OverrideAndCreateIfNeeded(installer::DIR_CRASH_DUMPS, dumps, true, true));
  base::FilePath directory;
  ASSERT_TRUE(client_.GetDumpDirectory(&directory));
  EXPECT_EQ(dumps, directory);
}

TEST_F(InstallerCrashReporterClientTest, FixedAnswersAndTheProcessWideClient) {
  EXPECT_TRUE(client_.ShouldReportForThisProcessKind());
  EXPECT_TRUE(client_.IsInstallerProcess());
  // These three are not overridden by the installer client, so they check inherited defaults.
  EXPECT_FALSE(client_.ShouldIgnoreCrashRequests());
  EXPECT_FALSE(client_.GetCollectStatsConsent());
  EXPECT_TRUE(client_.GetUploadUrl().empty());
  // CrashReporterClientBase answers differently on unattended runs, process kind and installer
  // process, the questions the installer client overrides.
  CrashReporterClientBase base_client;
  EXPECT_TRUE(base_client.IsRunningUnattended());
  EXPECT_TRUE(base_client.IsUsageStatsInSample());
  EXPECT_FALSE(base_client.ShouldReportForThisProcessKind());
  EXPECT_FALSE(base_client.IsInstallerProcess());

  auto* installed = new InstallerCrashReporterClient();
  SetCrashReporterClient(installed);
  EXPECT_EQ(installed, GetCrashReporterClient());
  EXPECT_FALSE(StartSetupCrashHandler(true, "Brelto Installer", "", base::FilePath(), {}));
}

}  // namespace
}  // namespace snagwell
