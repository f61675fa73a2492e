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

bool ConfigureAppContainerSandbox(const std::vector<base::FilePath>& paths) {
  return internal::ConfigureAppContainerSandbox(
      paths, {kAppContainerCapabilitySids[0], kAppContainerCapabilitySids[1]},
      &base::win::AddACEToPath);
}

namespace internal {

bool ConfigureAppContainerSandbox(const std::vector<base::FilePath>& paths,
                                  const std::vector<std::wstring>& sid_strings,
                                  const AddAceToPathFunction& add_ace) {
  std::optional<std::vector<base::win::Sid>> sids = base::win::Sid::SidsFromStrings(sid_strings);
  if (!sids)
    return false;
  bool all_granted = true;
  for (const base::FilePath& path : paths) {
    if (!add_ace(path, *sids, kAppContainerAccessMask, kAppContainerAccessInheritance,
                 /*recursive=*/true, base::win::SecurityAccessMode::kGrant)) {
      all_granted = false;
    }
  }
  return all_granted;
}

}  // namespace internal

}  // namespace installer
