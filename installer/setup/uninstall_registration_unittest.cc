/*
 * Exercises the registration removal, the tracing state name and the old extension cleanup against
 * scratch registry hives and a temporary install tree. Each fixture writes a ClientState record
 * whose UninstallString places InstallerState's target path inside the temporary tree, and then
 * builds InstallerState from a setup command line. Tests plant registry entries for this install
 * and for another executable, run the removal, and check what went and what stayed, using Read's
 * "<missing>" marker. The system-level fixture holds a services lock and redirects the system temp
 * directory, so the service deletion and the state-folder removal stay inside the test's own
 * scope.
 */
#include "installer/setup/uninstall_registration.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/shell_util.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_product_services_lock.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scratch_registry_key.h"

namespace installer {
namespace {

using testing_support::KeyExists;

// This must match the Start Menu Internet path that the code under test builds.
constexpr wchar_t kStartMenu[] = L"Software\\Clients\\StartMenuInternet";

std::wstring Classes(const std::wstring& name) {
  return L"Software\\Classes\\" + name;
}

// A null `name` writes the key's default value. An ASSERT failure returns only from this helper,
// so the calling test continues and fails later on its EXPECTs.
void Write(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& text) {
  base::RegistryKey key(root, path.c_str(), KEY_ALL_ACCESS);
  ASSERT_TRUE(key.Valid()) << path;
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(name, text.c_str()));
}

// Absent keys and absent values both read as "<missing>", which keeps an empty-string value (as
// checked for OtherProgId) distinguishable from a deleted one.
std::wstring Read(HKEY root, const std::wstring& path, const wchar_t* name) {
  base::RegistryKey key(root, path.c_str(), KEY_QUERY_VALUE);
  std::wstring text;
  if (key.ReadValue(name, &text) != ERROR_SUCCESS)
    return L"<missing>";
  return text;
}

// A user-level install in a temporary directory; the shell registration is written by the
// tests under HKEY_CURRENT_USER (or HKEY_LOCAL_MACHINE), both scratch keys.
class RemoveBrowserRegistrationTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    target_ = temp_.path().Append(L"Vorelund").Append(L"Application");
    other_ = temp_.path().Append(L"Other");
    // The version's Installer folder must exist because the recorded setup path lies inside it.
    ASSERT_TRUE(base::CreateDirectoryTree(target_.Append(L"1.0.0.0\\Installer")));
    ASSERT_TRUE(base::CreateDirectoryTree(other_));
    const uint8_t bytes[] = {'M', 'Z'};
    ASSERT_TRUE(base::WriteFile(browser_exe(), bytes));
    // A second executable with the same file name but in another directory lets the tests show
    // that matching goes by full path.
    ASSERT_TRUE(base::WriteFile(other_.Append(L"vorelund.exe"), bytes));

    // The record goes in the 32-bit registry view, under the user hive, which makes this a
    // user-level install.
    base::RegistryKey client_state(HKEY_CURRENT_USER, L"Software\\Vorelund",
                                   KEY_SET_VALUE | KEY_WOW64_32KEY);
    ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(
                                 L"UninstallString",
                                 target_.Append(L"1.0.0.0\\Installer\\setup.exe").value().c_str()));
    ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(L"pv", L"1.0.0.0"));

    // Without --system-level, system_install() is false, so RemoveSystemServices is never reached
    // from this fixture.
    const base::CommandLine command_line = base::CommandLine::FromString(L"setup.exe --uninstall");
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    ConfigureInstallDetailsForSetup(command_line, prefs);
    installation_state_.Initialize();
    installer_state_.Initialize(command_line, prefs, installation_state_);
    ASSERT_EQ(target_, installer_state_.target_path());
  }
  // Clears the global install details that ConfigureInstallDetailsForSetup set, so the next test
  // starts without them.
  void TearDown() override { SetInstallDetails(nullptr); }

  base::FilePath browser_exe() const { return target_.Append(L"vorelund.exe"); }
  // This quoted executable, "--" and "%1" form is what the open commands hold; OtherCommand
  // differs only in the directory.
  std::wstring OurCommand() const { return L"\"" + browser_exe().value() + L"\" -- \"%1\""; }
  std::wstring OtherCommand() const {
    return L"\"" + other_.Append(L"vorelund.exe").value() + L"\" -- \"%1\"";
  }

  // The EXPECT records a refusal as a failure, so tests that expect false call
  // RemoveBrowserRegistration directly.
  InstallStatus Remove(HKEY root, const std::wstring& suffix) {
    InstallStatus status = UNKNOWN_STATUS;
    EXPECT_TRUE(RemoveBrowserRegistration(installer_state_, root, suffix, &status));
    return status;
  }

  testing_support::ScopedRegistryOverride registry_{L"RemoveBrowserRegistration"};
  testing_support::ScopedTempDir temp_;
  base::FilePath target_;
  base::FilePath other_;
  InstallationState installation_state_;
  InstallerState installer_state_;
};

TEST_F(RemoveBrowserRegistrationTest, RemovesEverythingNamingThisInstall) {
  const HKEY root = HKEY_CURRENT_USER;
  // With this suffix, every ProgID, the app ID and the client name carry ".alice", and
  // remove_associations is true without any machine check.
  const std::wstring suffix = L".alice";
  Write(root, Classes(L"TamsolinHTM.alice\\shell\\open\\command"), nullptr, OurCommand());
  Write(root, Classes(L"TamsolinPDF.alice\\shell\\open\\command"), nullptr, OurCommand());
  Write(root, Classes(L"TamsolinPDF.alice\\Application"), L"ApplicationName", L"Brelto");
  Write(root, Classes(L"Vorelund.alice"), nullptr, L"app id");
  // No entry of the fixed URL protocol list has this name, so its removal comes from the URL
  // scheme step.
  Write(root, Classes(L"vorelund\\shell\\open\\command"), nullptr, OurCommand());
  Write(root, GetToastActivatorRegistryPath() + L"\\LocalServer32", nullptr, OurCommand());
  Write(root, std::wstring(kStartMenu) + L"\\Vorelund.alice\\shell\\open\\command", nullptr,
        OurCommand());
  // The Start Menu Internet default value names this client, so it goes along with the client key.
  Write(root, kStartMenu, nullptr, L"Vorelund.alice");
  Write(root, L"Software\\RegisteredApplications", L"Vorelund.alice", L"caps");
  // A value of another application under the same key must survive the value deletion.
  Write(root, L"Software\\RegisteredApplications", L"Other", L"other caps");
  Write(root, Classes(L"Applications\\vorelund.exe"), nullptr, L"app");
  Write(root, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vorelund.exe", nullptr,
        browser_exe().value());
  Write(root, Classes(L".svg\\OpenWithList\\vorelund.exe"), nullptr, L"");
  Write(root, Classes(L".svg\\OpenWithProgids"), L"TamsolinHTM.alice", L"");
  // Another ProgID's value beside ours stays, with its empty data intact.
  Write(root, Classes(L".svg\\OpenWithProgids"), L"OtherProgId", L"");
  Write(root, Classes(L".pdf\\OpenWithProgids"), L"TamsolinPDF.alice", L"");
  Write(root, Classes(L"https\\shell\\open\\command"), nullptr, OurCommand());
  // These defaults equal this install's ProgIDs and are deleted; at user level nothing is written
  // back.
  Write(root, Classes(L".html"), nullptr, L"TamsolinHTM.alice");
  Write(root, Classes(L".pdf"), nullptr, L"TamsolinPDF.alice");

  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Remove(root, suffix));

  for (const std::wstring& gone :
       {Classes(L"TamsolinHTM.alice"), Classes(L"TamsolinPDF.alice"), Classes(L"Vorelund.alice"),
        Classes(L"vorelund"), GetToastActivatorRegistryPath(),
        std::wstring(kStartMenu) + L"\\Vorelund.alice", Classes(L"Applications\\vorelund.exe"),
        std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vorelund.exe"),
        Classes(L".svg\\OpenWithList\\vorelund.exe"), Classes(L"https")}) {
    EXPECT_FALSE(KeyExists(root, gone, 0)) << gone;
  }
  EXPECT_EQ(L"<missing>", Read(root, kStartMenu, nullptr));
  EXPECT_EQ(L"<missing>", Read(root, L"Software\\RegisteredApplications", L"Vorelund.alice"));
  EXPECT_EQ(L"other caps", Read(root, L"Software\\RegisteredApplications", L"Other"));
  EXPECT_EQ(L"<missing>", Read(root, Classes(L".svg\\OpenWithProgids"), L"TamsolinHTM.alice"));
  EXPECT_EQ(L"", Read(root, Classes(L".svg\\OpenWithProgids"), L"OtherProgId"));
  EXPECT_EQ(L"<missing>", Read(root, Classes(L".pdf\\OpenWithProgids"), L"TamsolinPDF.alice"));
  // In HKEY_CURRENT_USER orphaned associations are not restored.
  EXPECT_EQ(L"<missing>", Read(root, Classes(L".html"), nullptr));
  EXPECT_EQ(L"<missing>", Read(root, Classes(L".pdf"), nullptr));
}

TEST_F(RemoveBrowserRegistrationTest, RegistrationsOfAnotherExecutableStay) {
  const HKEY root = HKEY_CURRENT_USER;
  // The client's command runs the other executable, so neither its key nor the default value
  // naming it may go.
  Write(root, std::wstring(kStartMenu) + L"\\Other\\shell\\open\\command", nullptr, OtherCommand());
  Write(root, kStartMenu, nullptr, L"Other");
  Write(root, Classes(L"mailto\\shell\\open\\command"), nullptr, OtherCommand());
  // In the same run, a protocol pointing at this browser goes while mailto stays.
  Write(root, Classes(L"http\\shell\\open\\command"), nullptr, OurCommand());
  // The default names another ProgID, and the exact-match predicate leaves it alone.
  Write(root, Classes(L".htm"), nullptr, L"OtherHTM");

  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Remove(root, L".alice"));

  EXPECT_TRUE(KeyExists(root, std::wstring(kStartMenu) + L"\\Other", 0));
  EXPECT_EQ(L"Other", Read(root, kStartMenu, nullptr));
  EXPECT_TRUE(KeyExists(root, Classes(L"mailto"), 0));
  EXPECT_FALSE(KeyExists(root, Classes(L"http"), 0));
  EXPECT_EQ(L"OtherHTM", Read(root, Classes(L".htm"), nullptr));
}

TEST_F(RemoveBrowserRegistrationTest, UserCallWithoutSuffixLeavesMachineWideAssociations) {
  // The unsuffixed ProgID exists at machine level, so a user-level call without suffix keeps the
  // .html default but still removes the OpenWithProgids values, which go unconditionally.
  Write(HKEY_LOCAL_MACHINE, Classes(L"TamsolinHTM"), nullptr, L"machine-wide");
  Write(HKEY_CURRENT_USER, Classes(L".html"), nullptr, L"TamsolinHTM");
  Write(HKEY_CURRENT_USER, Classes(L".html\\OpenWithProgids"), L"TamsolinHTM", L"");
  Write(HKEY_CURRENT_USER, Classes(L".pdf\\OpenWithProgids"), L"TamsolinPDF", L"");

  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Remove(HKEY_CURRENT_USER, L""));

  EXPECT_EQ(L"TamsolinHTM", Read(HKEY_CURRENT_USER, Classes(L".html"), nullptr));
  EXPECT_EQ(L"<missing>",
            Read(HKEY_CURRENT_USER, Classes(L".html\\OpenWithProgids"), L"TamsolinHTM"));
  EXPECT_EQ(L"<missing>",
            Read(HKEY_CURRENT_USER, Classes(L".pdf\\OpenWithProgids"), L"TamsolinPDF"));

  // Without the machine-wide ProgID the user's associations go.
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Remove(HKEY_LOCAL_MACHINE, L""));
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Remove(HKEY_CURRENT_USER, L""));
  EXPECT_EQ(L"<missing>", Read(HKEY_CURRENT_USER, Classes(L".html"), nullptr));
}

TEST_F(RemoveBrowserRegistrationTest, MachineAssociationsAreRestoredToStockProgIds) {
  const HKEY root = HKEY_LOCAL_MACHINE;
  // Only htmlfile is registered; xhtmlfile is left out to test the silent skip.
  Write(root, Classes(L"htmlfile"), nullptr, L"HTML Document");
  for (const wchar_t* type : {L".htm", L".html", L".xhtml", L".svg", L".webp"})
    Write(root, Classes(type), nullptr, L"TamsolinHTM");
  Write(root, Classes(L".pdf"), nullptr, L"TamsolinPDF");

  testing_support::ScopedLogCapture log;
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Remove(root, L""));

  const struct {
    const wchar_t* type;
    const wchar_t* expected;
  } cases[] = {
      {L".htm", L"htmlfile"},    {L".html", L"htmlfile"},
      {L".xhtml", L"<missing>"},  // "xhtmlfile" itself is missing: nothing is written
      {L".svg", L"<missing>"},   {L".webp", L"<missing>"},
      {L".pdf", L"<missing>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, Read(root, Classes(c.type), nullptr)) << c.type;
  // Each type without a mapping logs the warning, including .pdf, which is collected from its own
  // ProgID.
  for (const char* type : {".svg", ".webp", ".pdf"}) {
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING,
                             std::string("No known replacement ProgID for ") + type + " files."))
        << type;
  }
  // .xhtml has a mapping, so the missing class key is skipped without the no-replacement warning.
  EXPECT_FALSE(log.Contains(base::LOGGING_WARNING, "No known replacement ProgID for .xhtml"));
}

TEST_F(RemoveBrowserRegistrationTest, RootWithoutClientsAndInvalidSuffix) {
  // Nothing registered: every step finds nothing and the removal still succeeds.
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Remove(HKEY_CURRENT_USER, L".bob"));

  // A suffix that could reach into other keys is refused.
  Write(HKEY_CURRENT_USER, Classes(L"TamsolinHTM\\keep"), nullptr, L"");
  InstallStatus status = UNKNOWN_STATUS;
  // The suffix would form "Software\Classes\<prefix>\keep", a subkey of another key, so it must be
  // refused before any deletion.
  EXPECT_FALSE(RemoveBrowserRegistration(installer_state_, HKEY_CURRENT_USER, L"\\keep", &status));
  EXPECT_EQ(UNINSTALL_FAILED, status);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Classes(L"TamsolinHTM\\keep"), 0));
}

TEST_F(RemoveBrowserRegistrationTest, TracingStateDirNameAndLegacyExtension) {
  // The default install mode used here has an empty suffix, so only the two fixed parts remain.
  EXPECT_EQ(L"VorelundTracing", GetTracingServiceStateDirName());

  // The machine pass uses the installation's own suffix, the user pass none.
  const std::wstring machine_ext =
      L"TamsolinExt" + ShellUtil::GetCurrentInstallationSuffix(browser_exe());
  const struct {
    HKEY root;
    std::wstring ext_prog_id;
  } passes[] = {{HKEY_LOCAL_MACHINE, machine_ext}, {HKEY_CURRENT_USER, L"TamsolinExt"}};
  for (const auto& pass : passes) {
    Write(pass.root, Classes(pass.ext_prog_id + L"\\shell"), nullptr, L"");
    Write(pass.root, Classes(L".bxp"), nullptr, pass.ext_prog_id);
    // An unrelated type with a default value checks that only the ".bxp" key and the extension
    // class go.
    Write(pass.root, Classes(L".htm"), nullptr, L"kept");
  }
  DeleteLegacyExtensionRegistration(browser_exe());
  for (const auto& pass : passes) {
    EXPECT_FALSE(KeyExists(pass.root, Classes(pass.ext_prog_id), 0)) << pass.ext_prog_id;
    EXPECT_FALSE(KeyExists(pass.root, Classes(L".bxp"), 0));
    EXPECT_EQ(L"kept", Read(pass.root, Classes(L".htm"), nullptr));
  }
}

}  // namespace
}  // namespace installer

namespace installer {
namespace {

// A system-level install: the removal also ends in the tracing service's state directory.
class RemoveSystemBrowserRegistrationTest : public testing::Test {
 protected:
  void SetUp() override {
    // The lock is checked first because every other step here may touch the shared services.
    ASSERT_TRUE(services_lock_.held());
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    target_ = temp_.path().Append(L"Vorelund").Append(L"Application");
    ASSERT_TRUE(base::CreateDirectoryTree(target_));
    base::RegistryKey client_state(HKEY_LOCAL_MACHINE, L"Software\\Vorelund",
                                   KEY_SET_VALUE | KEY_WOW64_32KEY);
    ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(
                                 L"UninstallString",
                                 target_.Append(L"1.0.0.0\\Installer\\setup.exe").value().c_str()));
    ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(L"pv", L"1.0.0.0"));
    const base::CommandLine command_line =
        base::CommandLine::FromString(L"setup.exe --uninstall --system-level");
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    ConfigureInstallDetailsForSetup(command_line, prefs);
    installation_state_.Initialize();
    installer_state_.Initialize(command_line, prefs, installation_state_);
    ASSERT_TRUE(installer_state_.system_install());
    ASSERT_EQ(target_, installer_state_.target_path());
  }
  void TearDown() override { SetInstallDetails(nullptr); }

  // The system-level removal deletes the product's services, which the service manager of the
  // prefix holds for every test process.
  testing_support::ScopedProductServicesLock services_lock_;
  // This is a separate override name, so this fixture's scratch hives do not overlap the
  // user-level fixture's.
  testing_support::ScopedRegistryOverride registry_{L"RemoveSystemBrowserRegistration"};
  testing_support::ScopedTempDir temp_;
  base::FilePath target_;
  InstallationState installation_state_;
  InstallerState installer_state_;
};

TEST_F(RemoveSystemBrowserRegistrationTest, DeletesTracingStateAndAssociations) {
  // The machine's temporary folder is shared by every test process of the prefix: the state
  // folder is looked for in a system temporary folder of the test's own.
  const base::FilePath system_temp = temp_.path().Append(L"SystemTemp");
  // The override must live until after the removal, because RemoveSystemServices resolves
  // SYSTEM_TEMP_DIR at call time.
  testing_support::ScopedPathOverride system_temp_override(base::SYSTEM_TEMP_DIR, system_temp);
  ASSERT_TRUE(system_temp_override.ok());
  const base::FilePath state_dir = system_temp.Append(GetTracingServiceStateDirName());
  // A nested file shows that the whole tree goes, not just an empty folder.
  ASSERT_TRUE(base::CreateDirectoryTree(state_dir.Append(L"sessions")));
  ASSERT_TRUE(base::WriteFileFromView(state_dir.Append(L"sessions\\trace.bin"), "trace"));
  // A user-level association in the machine hive goes even without a suffix.
  Write(HKEY_LOCAL_MACHINE, Classes(L"TamsolinHTM"), nullptr, L"machine-wide");
  // A system install sets remove_associations without the machine check, so this default goes;
  // .shtml has no mapping, so it stays missing.
  Write(HKEY_LOCAL_MACHINE, Classes(L".shtml"), nullptr, L"TamsolinHTM");

  InstallStatus status = UNKNOWN_STATUS;
  EXPECT_TRUE(RemoveBrowserRegistration(installer_state_, HKEY_LOCAL_MACHINE, L"", &status));
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, status);
  // The folder is gone only if ProveProductDataFolder accepted it and RemoveTree succeeded.
  EXPECT_FALSE(base::PathExists(state_dir));
  // DeleteClassesSubkey removes the unsuffixed ProgID at machine level, even though this test
  // wrote it as a plain key.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, Classes(L"TamsolinHTM"), 0));
  EXPECT_EQ(L"<missing>", Read(HKEY_LOCAL_MACHINE, Classes(L".shtml"), nullptr));
}

}  // namespace
}  // namespace installer
