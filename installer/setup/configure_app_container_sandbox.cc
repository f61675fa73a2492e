/*
 * Grants file access to the two capability SIDs listed here by converting them once per call and
 * handing each path to the process-wide ACL seam. The public entry point passes the fixed SIDs to
 * the internal overload. That overload fails before touching any path if a string does not
 * convert, then calls AddAceToPath for every path and folds the results into one flag. The seam is
 * a plain pointer swapped by a scoped test object, and each scope restores the pointer it
 * replaced, so the real base::win call is used whenever no fake is installed.
 */
#include "installer/setup/configure_app_container_sandbox.h"

#include <optional>

#include "base/win/security_util.h"

namespace installer {

const wchar_t* const kAppContainerCapabilitySids[2] = {
    L"S-1-15-3-1024-2856166925-2497096223-3433175786-2409555934-2255448191-2652847803-"
    L"2637271555-2290325435",
    L"S-1-15-3-1024-3895008910-2938756201-2430946959-2878699321-2601475373-2950547722-"
    L"2278852481-2412812861",
};

namespace {

// Null means the system implementation; only ScopedAppContainerAclApiForTesting sets it.
AppContainerAclApi* g_test_app_container_acl_api = nullptr;

}  // namespace

AppContainerAclApi::~AppContainerAclApi() = default;

bool AppContainerAclApi::AddAceToPath(const base::FilePath& path,
                                      const std::vector<base::win::Sid>& sids, uint32_t access_mask,
                                      uint32_t inheritance, bool recursive,
                                      base::win::SecurityAccessMode mode) {
  return base::win::AddACEToPath(path, sids, access_mask, inheritance, recursive, mode);
}

AppContainerAclApi& GetAppContainerAclApi() {
  static AppContainerAclApi system_api;
  return g_test_app_container_acl_api ? *g_test_app_container_acl_api : system_api;
}

ScopedAppContainerAclApiForTesting::ScopedAppContainerAclApiForTesting(AppContainerAclApi* api)
    : previous_(g_test_app_container_acl_api) {
  g_test_app_container_acl_api = api;
}

ScopedAppContainerAclApiForTesting::~ScopedAppContainerAclApiForTesting() {
  g_test_app_container_acl_api = previous_;
}

bool ConfigureAppContainerSandbox(const std::vector<base::FilePath>& paths) {
  return internal::ConfigureAppContainerSandbox(
      paths, {kAppContainerCapabilitySids[0], kAppContainerCapabilitySids[1]});
}

namespace internal {

bool ConfigureAppContainerSandbox(const std::vector<base::FilePath>& paths,
                                  const std::vector<std::wstring>& sid_strings) {
  // An empty optional, as when one of the strings is not a valid SID in the tests, returns false
  // before any path is touched.
  std::optional<std::vector<base::win::Sid>> sids = base::win::Sid::SidsFromStrings(sid_strings);
  if (!sids)
    return false;
  AppContainerAclApi& acl = GetAppContainerAclApi();
  bool all_granted = true;
  // The loop never stops early: a failed grant only clears the flag, so results true, false, true
  // still make three calls and return false. An empty list skips the loop and returns true.
  for (const base::FilePath& path : paths) {
    if (!acl.AddAceToPath(path, *sids, kAppContainerAccessMask, kAppContainerAccessInheritance,
                          /*recursive=*/true, base::win::SecurityAccessMode::kGrant)) {
      all_granted = false;
    }
  }
  return all_granted;
}

}  // namespace internal

}  // namespace installer
