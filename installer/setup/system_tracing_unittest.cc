/*
 * Tests the system-tracing setup mode. The precondition check looks for an install before it
 * checks administrator rights. Enabling registers a demand-start service that runs the installed
 * version's executable, and disabling removes the service and its COM registration. The developer
 * mode accepts a setup only if it sits inside a version directory of the install. The fixture
 * overrides the registry, fakes administrator rights, holds the product's services lock and
 * deletes the tracing service around each test, and each result is read back from the Service
 * Control Manager.
 */
#include "installer/setup/system_tracing.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/version.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/installation_state.h"
#include "testing/scoped_fake_administrator.h"
#include "testing/scoped_product_services_lock.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/setup_run_state.h"

namespace installer {
namespace {

// The parts of a service's configuration the tests compare; start_type holds a SERVICE_*_START
// value.
struct ServiceConfig {
  std::wstring binary_path;
  std::wstring display_name;
  DWORD start_type = 0;
};

// Returns nullopt if the manager or the service cannot be opened, or if the configuration cannot
// be read. The first query only learns the buffer size; the second fills the buffer. A null string
// in the result becomes an empty string.
std::optional<ServiceConfig> QueryServiceConfig(const std::wstring& name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm)
    return std::nullopt;
  std::optional<ServiceConfig> result;
  SC_HANDLE service = ::OpenServiceW(scm, name.c_str(), SERVICE_QUERY_CONFIG);
  if (service) {
    DWORD needed = 0;
    ::QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    // If `needed` is still zero, the probe gave no size and the buffer is empty, so the real query
    // is skipped.
    if (needed && ::QueryServiceConfigW(service, config, needed, &needed)) {
      result =
          ServiceConfig{config->lpBinaryPathName ? config->lpBinaryPathName : L"",
                        config->lpDisplayName ? config->lpDisplayName : L"", config->dwStartType};
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(scm);
  return result;
}

// The registry override and temp directory are members, so each test's service and install state
// stay isolated from other tests.
class SystemTracingTest : public testing::Test {
 protected:
  // Taken first and let go last: the tracing service is the prefix's, not the test's.
  testing_support::ScopedProductServicesLock services_lock_;

  // The assertions stop the test before any service is touched if the lock, the registry override
  // or the temp directory failed. RemoveService clears any service left over from an interrupted
  // run.
  void SetUp() override {
    ASSERT_TRUE(services_lock_.held());
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    MakeState(/*system_level=*/true);  // Sets the install details that name the service.
    RemoveService();
  }
  // The service is removed while the install details are still set, because its name, CLSID and
  // IID come from them; clearing the details first would make RemoveService skip.
  void TearDown() override {
    RemoveService();
    SetInstallDetails(nullptr);
  }

  // Without install details there are no names to delete by, so nothing is removed.
  void RemoveService() {
    if (GetInstallDetailsIfSet())
      InstallServiceWorkItem::DeleteService(GetTracingServiceName(), L"Software\\Vorelund",
                                            {GetTracingServiceClsid()}, {GetTracingServiceIid()});
  }

  // Setup's start-up order: preferences, install details, what is installed, the state.
  InstallerState MakeState(bool system_level) {
    InstallerState state;
    testing_support::InitializeSetupRunState(system_level ? L"--system-level" : L"",
                                             &machine_state_, &state);
    return state;
  }

  // Builds setup's command line with or without the developer switch.
  static base::CommandLine Switches(bool developer) {
    return base::CommandLine::FromString(developer ? L"setup.exe --developer" : L"setup.exe");
  }

  testing_support::ScopedRegistryOverride registry_{L"SystemTracingTest"};
  testing_support::ScopedTempDir temp_;
  InstallationState machine_state_;
  // Starts as an administrator; the case table switches this on and off for each case.
  testing_support::ScopedFakeAdministrator admin_{/*admin=*/true};
};

TEST_F(SystemTracingTest, PreconditionsCheckInstallBeforeRights) {
  struct Case {
    const char* name;
    bool system_level;
    bool installed;
    bool developer;
    bool admin;
    InstallStatus expected;
  };
  // Compare "user install, not admin": it expects INSTALL_FAILED, not INSUFFICIENT_RIGHTS, so the
  // install check runs first. A developer run with nothing installed passes the install check but
  // still needs admin.
  const Case kCases[] = {
      {"system install, admin", true, true, false, true, kSystemTracingDone},
      {"system install, not admin", true, true, false, false, INSUFFICIENT_RIGHTS},
      {"system level, nothing installed", true, false, false, true, INSTALL_FAILED},
      {"user install, admin", false, true, false, true, INSTALL_FAILED},
      {"user install, not admin: install checked first", false, true, false, false, INSTALL_FAILED},
      {"developer, nothing installed, admin", false, false, true, true, kSystemTracingDone},
      {"developer, nothing installed, not admin", false, false, true, false, INSUFFICIENT_RIGHTS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InstallerState state = MakeState(c.system_level);
    const base::Version version(c.installed ? "120.0.1.2" : "");
    // The fake keeps its setting between loop passes, so every case sets it again.
    admin_.set_admin(c.admin);
    EXPECT_EQ(c.expected,
              internal::CheckSystemTracingPreconditions(state, version, Switches(c.developer)));
    // The modes stop at the same point and leave the machine alone.
    if (c.expected != kSystemTracingDone) {
      // When the preconditions fail, Enable and Disable return the same status, and Enable
      // registers no service.
      EXPECT_EQ(c.expected, internal::EnableSystemTracing(state, version, Switches(c.developer),
                                                          base::FilePath()));
      EXPECT_FALSE(QueryServiceConfig(GetTracingServiceName()).has_value());
      EXPECT_EQ(c.expected, internal::DisableSystemTracing(state, version, Switches(c.developer)));
    }
  }
}

// Covers one full enable-then-disable cycle for a system-level install of version 120.0.1.2.
TEST_F(SystemTracingTest, EnableInstallsTheInstalledServiceAndDisableRemovesIt) {
  InstallerState state = MakeState(/*system_level=*/true);
  ASSERT_FALSE(state.target_path().empty());
  const base::Version version("120.0.1.2");
  ASSERT_EQ(kSystemTracingDone,
            internal::EnableSystemTracing(state, version, Switches(false), base::FilePath()));

  std::optional<ServiceConfig> config = QueryServiceConfig(GetTracingServiceName());
  ASSERT_TRUE(config.has_value());
  const base::FilePath expected_exe =
      state.target_path().Append(L"120.0.1.2").Append(L"elevated_tracing_service.exe");
  EXPECT_EQ(L"\"" + expected_exe.value() + L"\"", config->binary_path);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), config->start_type);
  // The display name only has to begin with the tracing display name; position 0 from find allows
  // anything after it.
  EXPECT_EQ(0u, config->display_name.find(GetTracingServiceDisplayName()));
  EXPECT_TRUE(InstallServiceWorkItem::IsComServiceInstalled(GetTracingServiceClsid()));

  EXPECT_EQ(kSystemTracingDone, internal::DisableSystemTracing(state, version, Switches(false)));
  EXPECT_FALSE(QueryServiceConfig(GetTracingServiceName()).has_value());
  EXPECT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(GetTracingServiceClsid()));
  // With no service left to open, the removal reports a failure.
  EXPECT_EQ(INSTALL_FAILED, internal::DisableSystemTracing(state, version, Switches(false)));
}

// The service runs as LocalSystem, so `developer` takes its executable only from a version
// directory of the install (setup running there or in its "Installer" folder).
TEST_F(SystemTracingTest, DeveloperInstallsTheServiceOfTheInstallsVersionDirectory) {
  InstallerState state = MakeState(/*system_level=*/false);
  ASSERT_FALSE(state.target_path().empty());
  const base::FilePath version_dir = state.target_path().Append(L"1.2.3.4");
  ASSERT_EQ(kSystemTracingDone,
            internal::EnableSystemTracing(state, base::Version(), Switches(true),
                                          version_dir.Append(L"Installer")));
  std::optional<ServiceConfig> config = QueryServiceConfig(GetTracingServiceName());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(L"\"" + version_dir.Append(L"elevated_tracing_service.exe").value() + L"\"",
            config->binary_path);
}

TEST_F(SystemTracingTest, DeveloperRefusesASetupOutsideTheInstall) {
  InstallerState state = MakeState(/*system_level=*/false);
  // Each of these is refused: a folder outside the target, the target itself, a child that is not
  // a version, and a path that climbs out through "..".
  for (const base::FilePath& dir :
       {temp_.path().Append(L"out dir"), state.target_path(),
        state.target_path().Append(L"not-a-version"),
        state.target_path().Append(L"1.2.3.4").Append(L"..").Append(L"1.2.3.5")}) {
    EXPECT_EQ(INSTALL_FAILED,
              internal::EnableSystemTracing(state, base::Version(), Switches(true), dir))
        << dir;
    // Each refusal must leave no service registered.
    EXPECT_FALSE(QueryServiceConfig(GetTracingServiceName()).has_value()) << dir;
  }
}

// A version directory, or its Installer subfolder, maps to that version directory. The target
// itself, an unrelated folder or an empty target give an empty path.
TEST(GetInstallVersionDirectoryTest, VersionDirectoriesOfTheTargetOnly) {
  const base::FilePath target(L"C:\\Apps\\Vorelund\\Application");
  EXPECT_EQ(target.Append(L"1.2.3.4"),
            internal::GetInstallVersionDirectory(target, target.Append(L"1.2.3.4")));
  EXPECT_EQ(target.Append(L"1.2.3.4"), internal::GetInstallVersionDirectory(
                                           target, target.Append(L"1.2.3.4").Append(L"Installer")));
  EXPECT_TRUE(internal::GetInstallVersionDirectory(target, target).empty());
  EXPECT_TRUE(
      internal::GetInstallVersionDirectory(target, base::FilePath(L"C:\\Downloads")).empty());
  EXPECT_TRUE(internal::GetInstallVersionDirectory(base::FilePath(), target).empty());
}

}  // namespace
}  // namespace installer
