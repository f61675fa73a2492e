#include "installer/setup/rename_brelto_executables.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/host_fifos_and_links.h"
#include "testing/recorded_install.h"
#include "testing/recording_child.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/setup_run_state.h"

namespace installer {
namespace {

// Every open of this key and of the command keys passes KEY_WOW64_32KEY, so writes in SetUp and
// reads in the checks land in the same registry view.
constexpr wchar_t kClientState[] = L"Software\\Vorelund";
constexpr wchar_t kCommands[] = L"Software\\Vorelund\\Commands";

// The bool parameter is the level: true means HKEY_LOCAL_MACHINE and a "--system-level" start-up
// command line, false means HKEY_CURRENT_USER.
class RenameBreltoExecutablesTest : public testing::TestWithParam<bool> {
 public:
  void SetUp() override {
    ASSERT_TRUE(pending_renames_lock_.held());
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    target_ = temp_.path().Append(L"Brelto").Append(L"Application");
    ASSERT_TRUE(base::CreateDirectoryTree(target_));
    setup_dir_ = temp_.path().Append(L"Installer");
    ASSERT_TRUE(base::CreateDirectoryTree(setup_dir_));
    // The rename launches setup_path() as a background child. A recording child placed there
    // stores its argv, which WaitForRecordedArgv reads back; ExpectNothingChanged checks that its
    // record file is absent to show that no child was started.
    ASSERT_TRUE(testing_support::InstallRecordingChild(setup_path()));

    // Each file gets distinct content, so a later Read shows which original ended up under which
    // name. The browser in place is "vorelund.exe"; the swap moves "new_brelto.exe" into that
    // name.
    Write(L"vorelund.exe", "running browser");
    Write(L"new_brelto.exe", "staged browser");
    Write(L"brelto_proxy.exe", "running proxy");
    Write(L"new_brelto_proxy.exe", "staged proxy");
    // The staged version's folder, with setup's own copy in it.
    ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(target_, L"2.0.0.0"));

    // An update to 2.0.0.0 staged while 1.0.0.0 ran, recorded as the install leaves it.
    base::RegistryKey client_state(root(), kClientState, KEY_SET_VALUE | KEY_WOW64_32KEY);
    ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(
                                 L"UninstallString",
                                 target_.Append(L"2.0.0.0\\Installer\\setup.exe").value().c_str()));
    ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(L"opv", L"1.0.0.0"));
    ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(L"cpv", L"2.0.0.0"));
    ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(L"cmd", L"\"setup.exe\" --rename"));
    ASSERT_EQ(ERROR_SUCCESS, client_state.WriteValue(L"pv", L"2.0.0.0"));
    // Both command keys get the same command line, and a successful rename deletes both of them.
    for (const wchar_t* name : {L"cmd", L"rename-brelto-exe"}) {
      base::RegistryKey command(root(), (std::wstring(kCommands) + L"\\" + name).c_str(),
                                KEY_SET_VALUE | KEY_WOW64_32KEY);
      ASSERT_EQ(ERROR_SUCCESS, command.WriteValue(L"CommandLine", L"\"setup.exe\" --rename"));
    }

    // The run's state as setup's start-up makes it for this mode.
    testing_support::InitializeSetupRunState(
        system_level() ? L"--rename-brelto-exe --system-level" : L"--rename-brelto-exe",
        &installation_state_, &installer_state_);
    // These asserts confirm that the start-up state points at the temporary target and the
    // parameter's level, so that the rename acts only inside the fixture.
    ASSERT_EQ(target_, installer_state_.target_path());
    ASSERT_EQ(system_level(), installer_state_.system_install());
  }
  void TearDown() override { SetInstallDetails(nullptr); }

  bool system_level() const { return GetParam(); }
  HKEY root() const { return system_level() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
  base::FilePath setup_path() const { return setup_dir_.Append(L"setup.exe"); }
  base::FilePath Path(const wchar_t* name) const { return target_.Append(name); }
  void Write(const wchar_t* name, const char* content) {
    ASSERT_TRUE(base::WriteFileFromView(Path(name), content));
  }
  std::string Read(const wchar_t* name) const {
    std::string content;
    // A missing file reads as "<missing>", so a failed EXPECT_EQ tells a missing file apart from
    // an empty one.
    return base::ReadFileToString(Path(name), &content) ? content : "<missing>";
  }
  bool HasValue(const wchar_t* name) const {
    base::RegistryKey key(root(), kClientState, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    return key.HasValue(name);
  }
  bool HasCommand(const wchar_t* name) const {
    base::RegistryKey key;
    return key.Open(root(), (std::wstring(kCommands) + L"\\" + name).c_str(),
                    KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS;
  }

  // AddUpdateItemsFunction is a non-owning base::FunctionRef, so the lambdas passed here must
  // outlive the call; the tests keep them as locals.
  InstallStatus Rename(AddUpdateItemsFunction finalize, AddUpdateItemsFunction channel) {
    return RenameBreltoExecutables(setup_path(), installation_state_, installer_state_, finalize,
                                   channel);
  }

  // The state of the browser before the rename, for the rollback tests.
  void ExpectNothingChanged() {
    EXPECT_EQ("running browser", Read(L"vorelund.exe"));
    EXPECT_EQ("staged browser", Read(L"new_brelto.exe"));
    EXPECT_EQ("running proxy", Read(L"brelto_proxy.exe"));
    EXPECT_EQ("staged proxy", Read(L"new_brelto_proxy.exe"));
    EXPECT_FALSE(base::PathExists(Path(L"old_brelto.exe")));
    EXPECT_FALSE(base::PathExists(Path(L"old_brelto_proxy.exe")));
    EXPECT_TRUE(HasValue(L"opv"));
    EXPECT_TRUE(HasValue(L"cpv"));
    EXPECT_TRUE(HasValue(L"cmd"));
    EXPECT_TRUE(HasCommand(L"cmd"));
    EXPECT_TRUE(HasCommand(L"rename-brelto-exe"));
    EXPECT_FALSE(base::PathExists(setup_dir_.Append(testing_support::kRecordingChildRecord)));
  }

  // The rename's working folder schedules what it cannot delete for the next restart, and
  // Wine writes that machine-wide list by its native path, past the registry override.
  testing_support::ScopedPendingRenamesLock pending_renames_lock_;
  testing_support::ScopedRegistryOverride registry_{L"RenameBreltoExecutables"};
  testing_support::ScopedTempDir temp_;
  base::FilePath setup_dir_;
  base::FilePath target_;
  InstallationState installation_state_;
  InstallerState installer_state_;
};

// The name generator makes each test name end in "/SystemLevel" or "/UserLevel" rather than a bare
// index.
INSTANTIATE_TEST_SUITE_P(Levels, RenameBreltoExecutablesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "SystemLevel" : "UserLevel";
                         });

// Each callback item appends one string when it runs, so `seen` records both the order and the
// state at that moment. The finalize item must find both staged contents already under their final
// names while "opv" still exists. The channel item must run later, after "opv" and the rename
// commands are gone.
TEST_P(RenameBreltoExecutablesTest, SwapsTheStagedExecutablesAndFinishesTheUpdate) {
  // The update items run after both executables are in place, before "opv" goes.
  std::vector<std::string> seen;
  auto finalize = [&](WorkItemList* list) {
    list->AddCallbackWorkItem(
        base::BindOnce(
            [](RenameBreltoExecutablesTest* test, std::vector<std::string>* seen,
               const CallbackWorkItem&) {
              seen->push_back("finalize:" + test->Read(L"vorelund.exe") + "/" +
                              test->Read(L"brelto_proxy.exe") +
                              "/opv=" + (test->HasValue(L"opv") ? "yes" : "no"));
              return true;
            },
            this, &seen),
        base::BindOnce([](const CallbackWorkItem&) {}));
  };
  auto channel = [&](WorkItemList* list) {
    list->AddCallbackWorkItem(
        base::BindOnce(
            [](RenameBreltoExecutablesTest* test, std::vector<std::string>* seen,
               const CallbackWorkItem&) {
              seen->push_back(
                  std::string("channel:opv=") + (test->HasValue(L"opv") ? "yes" : "no") +
                  " commands=" + (test->HasCommand(L"rename-brelto-exe") ? "yes" : "no"));
              return true;
            },
            this, &seen),
        base::BindOnce([](const CallbackWorkItem&) {}));
  };

  EXPECT_EQ(RENAME_SUCCESSFUL, Rename(finalize, channel));

  EXPECT_EQ((std::vector<std::string>{"finalize:staged browser/staged proxy/opv=yes",
                                      "channel:opv=no commands=no"}),
            seen);
  EXPECT_EQ("staged browser", Read(L"vorelund.exe"));
  EXPECT_EQ("staged proxy", Read(L"brelto_proxy.exe"));
  for (const wchar_t* gone :
       {L"new_brelto.exe", L"new_brelto_proxy.exe", L"old_brelto.exe", L"old_brelto_proxy.exe"}) {
    EXPECT_FALSE(base::PathExists(Path(gone))) << gone;
  }
  EXPECT_FALSE(HasValue(L"opv"));
  EXPECT_FALSE(HasValue(L"cpv"));
  EXPECT_TRUE(HasValue(L"pv"));
  // The client-state "cmd" is the user-level copy of the rename command only.
  EXPECT_EQ(system_level(), HasValue(L"cmd"));
  EXPECT_FALSE(HasCommand(L"cmd"));
  EXPECT_FALSE(HasCommand(L"rename-brelto-exe"));
  // "Temp" is the working folder created beside "Application"; it must be removed once the rename
  // succeeds.
  EXPECT_FALSE(base::PathExists(target_.DirName().Append(L"Temp")));

  // The expected argv is in order: setup's path, "--delete-old-versions", "--system-level" only at
  // system level, then "--verbose-logging".
  const std::vector<std::wstring> argv = testing_support::WaitForRecordedArgv(setup_dir_);
  std::vector<std::wstring> expected = {setup_path().value(), L"--delete-old-versions"};
  if (system_level())
    expected.push_back(L"--system-level");
  expected.push_back(L"--verbose-logging");
  EXPECT_EQ(expected, argv);
}

// This setup is built as 1.0.0.0 while the install holds 2.0.0.0: what the finishing items
// register points into the folder the install holds, never into one of setup's own version.
TEST_P(RenameBreltoExecutablesTest, DefaultItemsFinishTheUpdateToTheInstalledVersion) {
  ASSERT_NE(std::string(kProductVersion), "2.0.0.0");
  base::RegistryKey(root(), kClientState, KEY_SET_VALUE | KEY_WOW64_32KEY)
      .WriteValue(L"channel", L"stale");
  EXPECT_EQ(RENAME_SUCCESSFUL,
            RenameBreltoExecutables(setup_path(), installation_state_, installer_state_));
  testing_support::WaitForRecordedArgv(setup_dir_);

  EXPECT_EQ("staged browser", Read(L"vorelund.exe"));
  EXPECT_FALSE(HasValue(L"opv"));
  EXPECT_FALSE(HasValue(L"channel"));
  base::RegistryKey client_state(root(), kClientState, KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  std::wstring value;
  EXPECT_EQ(ERROR_SUCCESS, client_state.ReadValue(L"CleanInstallRequiredForVersionBelow", &value));
  EXPECT_EQ(L"41.0.2210.0", value);
  EXPECT_EQ(ERROR_SUCCESS, client_state.ReadValue(L"DowngradeCleanupCommand", &value));
  // find() == 0 requires the value to start with the quoted setup path followed by the downgrade
  // switch; anything may follow after that.
  EXPECT_EQ(0u, value.find(L"\"" + setup_path().value() + L"\" --cleanup-for-downgrade-version=$1"))
      << value;
  const std::wstring helper = target_.Append(L"2.0.0.0").Append(L"brelto_wer.dll").value();
  base::RegistryKey wer(root(),
                        L"Software\\Microsoft\\Windows\\Windows Error Reporting\\"
                        L"RuntimeExceptionHelperModules",
                        KEY_QUERY_VALUE);
  EXPECT_TRUE(wer.HasValue(helper.c_str())) << helper;
  const std::wstring own_helper =
      target_.Append(base::ASCIIToWide(kProductVersion)).Append(L"brelto_wer.dll").value();
  EXPECT_FALSE(wer.HasValue(own_helper.c_str())) << own_helper;
}

// With no version folder of setup's own in the install, the rename changes nothing.
TEST_P(RenameBreltoExecutablesTest, NoInstalledVersionFolderRenamesNothing) {
  // With the version folder gone, the rename stops before changing anything and logs why.
  ASSERT_TRUE(base::DeletePathRecursively(Path(L"2.0.0.0")));
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(RENAME_FAILED,
            RenameBreltoExecutables(setup_path(), installation_state_, installer_state_));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "No version folder of Brelto found"));
  ExpectNothingChanged();
}

TEST_P(RenameBreltoExecutablesTest, WithoutAProxyInPlaceTheStagedProxyStillMovesIn) {
  // With no proxy in place there is nothing to move aside, so no "old_brelto_proxy.exe" may
  // appear, yet the staged proxy still takes the name.
  ASSERT_TRUE(base::DeletePath(Path(L"brelto_proxy.exe")));
  EXPECT_EQ(RENAME_SUCCESSFUL, Rename([](WorkItemList*) {}, [](WorkItemList*) {}));
  EXPECT_EQ("staged browser", Read(L"vorelund.exe"));
  EXPECT_EQ("staged proxy", Read(L"brelto_proxy.exe"));
  EXPECT_FALSE(base::PathExists(Path(L"old_brelto_proxy.exe")));
}

// Wherever the list fails, the rollback leaves the running browser, the staged files and the
// registry as they were, and no background child is started.
TEST_P(RenameBreltoExecutablesTest, AFailureAnywhereRollsEverythingBack) {
  struct Case {
    const char* name;
    bool remove_staged_browser;
    bool fail_finalize;
    bool fail_channel;
  } const cases[] = {
      {"no staged browser", true, false, false},
      {"update items fail", false, true, false},
      {"channel items fail, after the registry deletions", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove_staged_browser) {
      ASSERT_TRUE(base::DeletePath(Path(L"new_brelto.exe")));
    }
    // The failing item returns false from its do-callback; its rollback callback does nothing.
    auto failing = [](WorkItemList* list) {
      list->AddCallbackWorkItem(base::BindOnce([](const CallbackWorkItem&) { return false; }),
                                base::BindOnce([](const CallbackWorkItem&) {}));
    };
    auto nothing = [](WorkItemList*) {};
    testing_support::ScopedLogCapture log;
    const InstallStatus status =
        c.fail_finalize ? Rename(failing, nothing)
                        : (c.fail_channel ? Rename(nothing, failing) : Rename(nothing, nothing));
    EXPECT_EQ(RENAME_FAILED, status);
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                             "Renaming of executables failed. Rolling back any changes."));
    if (c.remove_staged_browser) {
      EXPECT_EQ("running browser", Read(L"vorelund.exe"));
      EXPECT_FALSE(base::PathExists(Path(L"old_brelto.exe")));
      Write(L"new_brelto.exe", "staged browser");
    }
    ExpectNothingChanged();
    // The working folder must be gone after a rollback as well as after a success.
    EXPECT_FALSE(base::PathExists(target_.DirName().Append(L"Temp")));
  }
}

TEST_P(RenameBreltoExecutablesTest, NoTemporaryDirectoryMeansNoChange) {
  // A FIFO where the temporary directory would go: it is never moved, and the log says why.
  testing_support::ScopedHostSpecialFiles special(target_.DirName());
  // A FIFO at the working folder's name can neither be used nor kept aside, so the rename fails
  // with the two logged errors and changes nothing.
  ASSERT_TRUE(special.MakeFifo(L"Temp"));
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(RENAME_FAILED, Rename([](WorkItemList*) {}, [](WorkItemList*) {}));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed to create Temp directory "));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "is a device, a FIFO or otherwise unreadable"));
  ExpectNothingChanged();
}

// A plain file where the temporary directory would go is kept aside, and the rename goes on.
TEST_P(RenameBreltoExecutablesTest, AFileNamedTempIsKeptAside) {
  ASSERT_TRUE(base::WriteFileFromView(target_.DirName().Append(L"Temp"), "the user's"));
  EXPECT_EQ(RENAME_SUCCESSFUL, Rename([](WorkItemList*) {}, [](WorkItemList*) {}));
  EXPECT_EQ("staged browser", Read(L"vorelund.exe"));
  std::string kept;
  // The plain file is moved aside under the suffix ".damaged.0" with its content intact, which
  // frees the name "Temp" for the working folder.
  ASSERT_TRUE(base::ReadFileToString(target_.DirName().Append(L"Temp.damaged.0"), &kept));
  EXPECT_EQ("the user's", kept);
  EXPECT_FALSE(base::PathExists(target_.DirName().Append(L"Temp")));
}

}  // namespace
}  // namespace installer
