/*
 * Tests the taskbar pinning helpers and the installer-pinned marker. Most tests put a fake pinned
 * list in place of the process-wide one and fake the OS version, so the Windows 10 build 17763
 * gate can be checked on any host. The fake records each request as "unpin|pin" and returns a
 * chosen HRESULT. One test runs the real Windows path with no taskband pin object. The registry
 * test checks which hive the marker is written to.
 */
#include "installer/util/taskbar_pin.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/win/com_initializer.h"
#include "base/win/registry.h"
#include "base/win/windows_version.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "testing/os_version_info.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

// Plays the shell's pinned list and records each request as "unpin|pin".
class PinFakePinnedList : public TaskbarPinApi {
 public:
  // An absent side becomes an empty string, so a pin request reads "|path" and an unpin request
  // "path|". Requests are kept in call order.
  HRESULT ModifyPinnedList(const base::FilePath* unpin, const base::FilePath* pin) override {
    requests.push_back((unpin ? unpin->value() : L"") + L"|" + (pin ? pin->value() : L""));
    return result;
  }

  // Tests set this before a call to replay the shell's answer; it is S_OK by default.
  HRESULT result = S_OK;
  std::vector<std::wstring> requests;
};

const base::FilePath kShortcut(L"C:\\Users\\u\\Desktop\\Tamsolin.lnk");

TEST(TaskbarPinTest, PinningIsGatedOnWindows10Build17763) {
  const struct {
    DWORD major;
    DWORD build;
    bool supported;
  } kCases[] = {
      {6, 9600, false},  {10, 10240, false}, {10, 17134, false},
      {10, 17763, true}, {10, 19045, true},  {10, 22631, true},
  };
  // Each case installs its own version and fake, so the scoped objects restore the previous ones
  // at the end of every iteration and request counts never carry over between cases.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.build);
    auto version = testing_support::MakeOsVersionInfo(c.major, c.build);
    base::ScopedOsVersionInfoForTesting scoped_version(version.get());
    PinFakePinnedList list;
    ScopedTaskbarPinApiForTesting scoped_list(&list);

    EXPECT_EQ(IsWin10Build17763OrLater(), c.supported);
    EXPECT_EQ(PinToTaskbar(kShortcut), c.supported);
    EXPECT_EQ(UnpinFromTaskbar(kShortcut), c.supported);
    // Older systems never reach the shell.
    EXPECT_EQ(list.requests.size(), c.supported ? 2u : 0u);
  }
}

TEST(TaskbarPinTest, PinAndUnpinHandTheShortcutToTheRightSlot) {
  auto version = testing_support::MakeOsVersionInfo(10, 19045);
  base::ScopedOsVersionInfoForTesting scoped_version(version.get());
  PinFakePinnedList list;
  ScopedTaskbarPinApiForTesting scoped_list(&list);

  ASSERT_TRUE(PinToTaskbar(kShortcut));
  ASSERT_TRUE(UnpinFromTaskbar(kShortcut));
  // Pin fills only the second slot and unpin only the first, so the position of the separator
  // shows which slot the shortcut reached.
  EXPECT_EQ(list.requests,
            (std::vector<std::wstring>{L"|" + kShortcut.value(), kShortcut.value() + L"|"}));
}

TEST(TaskbarPinTest, ShellRefusalIsReportedAsFailure) {
  auto version = testing_support::MakeOsVersionInfo(10, 19045);
  base::ScopedOsVersionInfoForTesting scoped_version(version.get());
  PinFakePinnedList list;
  ScopedTaskbarPinApiForTesting scoped_list(&list);
  // Three different failure codes, each of which must turn both operations into false.
  for (HRESULT refusal : {E_FAIL, REGDB_E_CLASSNOTREG, E_NOINTERFACE}) {
    list.result = refusal;
    EXPECT_FALSE(PinToTaskbar(kShortcut));
    EXPECT_FALSE(UnpinFromTaskbar(kShortcut));
  }
  // A success code other than S_OK is still success.
  list.result = S_FALSE;
  // S_FALSE has the failure bit clear, and the expected true shows that the result is judged by
  // that bit rather than by equality with S_OK.
  EXPECT_TRUE(PinToTaskbar(kShortcut));
}

TEST(TaskbarPinTest, WithoutTheShellsPinObjectNothingIsPinned) {
  // The test system has no taskband pin object (and the shortcut does not exist): the
  // Windows path must report failure, not crash.
  base::ComInitializer com(/*block_premature_uninit=*/false);
  // The header requires COM on the calling thread for pinning. Initialising it here means the
  // failure expected below comes from the missing pin object rather than from COM being
  // uninitialised.
  ASSERT_TRUE(com.Succeeded());
  auto version = testing_support::MakeOsVersionInfo(10, 19045);
  base::ScopedOsVersionInfoForTesting scoped_version(version.get());
  const base::FilePath missing(L"C:\\no such folder\\Tamsolin.lnk");
  EXPECT_FALSE(PinToTaskbar(missing));
  EXPECT_FALSE(UnpinFromTaskbar(missing));
}

TEST(TaskbarPinTest, RecordInstallerPinnedWritesTheMarkerUnderTheUsersBrowserKey) {
  // The registry override must report ok() before anything is written below.
  testing_support::ScopedRegistryOverride registry(L"TaskbarPinTest");
  ASSERT_TRUE(registry.ok());
  // Both a user-level and a system-level install are tried, because the marker must land under
  // HKEY_CURRENT_USER either way.
  for (bool system_level : {false, true}) {
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    details->set_system_level(system_level);
    SetInstallDetails(std::move(details));

    // The sequence true, false, true checks that an existing value is overwritten in both
    // directions, not only created once.
    for (bool pinned : {true, false, true}) {
      ASSERT_TRUE(RecordInstallerPinned(pinned));
      base::RegistryKey key;
      ASSERT_EQ(key.Open(HKEY_CURRENT_USER, GetRegistryPath().c_str(), KEY_QUERY_VALUE),
                ERROR_SUCCESS);
      // Seeded with 7, which is neither 0 nor 1, so a read that left it untouched would fail the
      // check.
      DWORD value = 7;
      ASSERT_EQ(key.ReadValueDW(L"InstallerPinned", &value), ERROR_SUCCESS);
      EXPECT_EQ(value, pinned ? 1u : 0u);
    }
    // Always the user's own key, also for a system-level install.
    base::RegistryKey machine;
    EXPECT_NE(machine.Open(HKEY_LOCAL_MACHINE, GetRegistryPath().c_str(), KEY_QUERY_VALUE),
              ERROR_SUCCESS);
    // Deleting the key between modes makes the second iteration prove that RecordInstallerPinned
    // creates the key itself.
    ASSERT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, GetRegistryPath().c_str()), ERROR_SUCCESS);
  }
  // Clears the global install details so later tests do not inherit this mode.
  SetInstallDetails(nullptr);
}

}  // namespace
}  // namespace installer
