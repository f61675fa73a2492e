/*
 * Gives the Windows answers to the administrator questions and a process-wide switch to a test
 * fake. GetAdministratorApi returns g_test_administrator_api when it is set, and otherwise a
 * function-local static. Each test scope saves the previous pointer and restores it on
 * destruction, which is what lets scopes nest.
 */
#include "base/win/administrator_api.h"

#include <windows.h>
#include <shlobj.h>

#include "base/win/sid.h"

namespace base {

namespace {

AdministratorApi* g_test_administrator_api = nullptr;

}  // namespace

AdministratorApi::~AdministratorApi() = default;

bool AdministratorApi::IsUserAnAdmin() {
  return ::IsUserAnAdmin() != FALSE;
}

bool AdministratorApi::IsAdminWithDefaultElevation() {
  const win::Sid admins = win::Sid::FromKnownSid(win::WellKnownSid::kBuiltinAdministrators);
  BOOL is_member = FALSE;
  // A null token makes CheckTokenMembership test the calling thread's effective token; a failed
  // check or no membership gives false.
  if (!::CheckTokenMembership(nullptr, admins.GetPSID(), &is_member) || !is_member)
    return false;
  TOKEN_ELEVATION_TYPE elevation_type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!::GetTokenInformation(::GetCurrentThreadEffectiveToken(), TokenElevationType,
                             &elevation_type, sizeof(elevation_type), &size)) {
    return false;
  }
  return elevation_type == TokenElevationTypeDefault;
}

AdministratorApi& GetAdministratorApi() {
  static AdministratorApi windows_api;
  return g_test_administrator_api ? *g_test_administrator_api : windows_api;
}

ScopedAdministratorApiForTesting::ScopedAdministratorApiForTesting(AdministratorApi* api)
    : previous_(g_test_administrator_api) {
  g_test_administrator_api = api;
}

ScopedAdministratorApiForTesting::~ScopedAdministratorApiForTesting() {
  g_test_administrator_api = previous_;
}

}  // namespace base
