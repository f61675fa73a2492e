/*
 * Checks that the OS-upgrade entry point turns the association service's answers into a default
 * state and records that state in two per-user beacon values, without writing any browser
 * registration. A fake registration API answers protocol queries from a table, or declines to
 * create a query object at all. The registry is overridden for the test, so each call's effect can
 * be read back from the overridden hives. One call is made per step, and the fake's table is
 * edited between calls.
 */
#include <windows.h>

#include <map>
#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/shell_registration_api.h"
#include "installer/util/shell_util.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

// Answers the association service's questions from a table (or not at all).
class FakeAssociations : public ShellRegistrationApi {
 public:
  class Query : public AssociationQuery {
   public:
    explicit Query(const std::map<std::wstring, std::wstring>* defaults) : defaults_(defaults) {}
    // A name missing from the table fails with E_FAIL and leaves *prog_id untouched; the int32_t
    // argument is ignored.
    HRESULT QueryCurrentDefault(const std::wstring& name, int32_t, std::wstring* prog_id) override {
      auto it = defaults_->find(name);
      if (it == defaults_->end())
        return E_FAIL;
      *prog_id = it->second;
      return S_OK;
    }

   private:
    // Points at the owning fake's map, so edits to `defaults` between calls are seen by the next
    // query; a query must not outlive its fake.
    const std::map<std::wstring, std::wstring>* defaults_;
  };

  std::unique_ptr<AssociationQuery> CreateAssociationQuery() override {
    // Returning null when `available` is false plays a service that cannot be reached, which the
    // code under test reports as kDefaultServiceUnavailable.
    return available ? std::make_unique<Query>(&defaults) : nullptr;
  }

  bool available = true;
  std::map<std::wstring, std::wstring> defaults;
};

// True when the beacon key under HKLM, read through the 32-bit registry view, holds a value named
// after the current user's SID; a missing key counts as no beacon.
bool HasBeacon(const wchar_t* name) {
  std::wstring sid;
  EXPECT_TRUE(base::GetCurrentUserSidString(&sid));
  base::RegistryKey key(HKEY_LOCAL_MACHINE, (std::wstring(L"Software\\Vorelund\\") + name).c_str(),
                        KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  return key.Valid() && key.HasValue(sid.c_str());
}

// The OS-upgrade probe reports the default state, records it in the beacons, and registers
// nothing.
TEST(RegisterForOsUpgradeAndDefaultsTest, ReportsAndRecordsTheDefaultState) {
  // The ASSERT stops the test if the override could not be set up, before anything reads or writes
  // the registry.
  testing_support::ScopedRegistryOverride registry(L"OsUpgradeDefaults");
  ASSERT_TRUE(registry.ok());
  auto details = std::make_unique<InstallDetails>();
  details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
  details->set_system_level(true);
  SetInstallDetails(std::move(details));
  FakeAssociations shell;
  ScopedShellRegistrationApiForTesting scoped_shell(&shell);
  const base::FilePath exe(L"C:\\Program Files\\Vorelund\\Brelto\\Application\\vorelund.exe");

  // With no query object nothing can be learned, and neither beacon may be written.
  shell.available = false;
  EXPECT_EQ(ShellUtil::RegisterForOsUpgradeAndDefaults(exe), ShellUtil::kDefaultServiceUnavailable);
  EXPECT_FALSE(HasBeacon(L"FirstNotDefault"));
  EXPECT_FALSE(HasBeacon(L"LastWasDefault"));

  shell.available = true;
  // Only http names another ProgID, which is enough for the not-default state; that state sets
  // FirstNotDefault alone.
  shell.defaults = {{L"http", L"OtherHTML"}, {L"https", L"TamsolinHTM"}};
  EXPECT_EQ(ShellUtil::RegisterForOsUpgradeAndDefaults(exe), ShellUtil::kNotDefault);
  EXPECT_TRUE(HasBeacon(L"FirstNotDefault"));
  EXPECT_FALSE(HasBeacon(L"LastWasDefault"));

  // Now both protocols give the same ProgID, and the default state swaps the beacons:
  // LastWasDefault is set and FirstNotDefault is no longer present.
  shell.defaults[L"http"] = L"TamsolinHTM";
  EXPECT_EQ(ShellUtil::RegisterForOsUpgradeAndDefaults(exe), ShellUtil::kIsDefault);
  EXPECT_FALSE(HasBeacon(L"FirstNotDefault"));
  EXPECT_TRUE(HasBeacon(L"LastWasDefault"));

  // Nothing of the browser's registration was written.
  for (const wchar_t* path : {L"Software\\Clients", L"Software\\Classes"}) {
    EXPECT_FALSE(base::RegistryKey(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE).Valid());
    EXPECT_FALSE(base::RegistryKey(HKEY_CURRENT_USER, path, KEY_QUERY_VALUE).Valid());
  }
  // Clears the global install details so later tests do not see this system-level install.
  SetInstallDetails(nullptr);
}

}  // namespace
}  // namespace installer
