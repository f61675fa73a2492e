// Granting the browser's app-container capabilities read and execute access to directories,
// so that sandboxed browser processes can load files from the install tree.
//
//   installer::ConfigureAppContainerSandbox({target_path, temp_path});
//
// Thread-safety: any thread; nothing is kept between calls. Blocks on the file system.

#ifndef INSTALLER_SETUP_CONFIGURE_APP_CONTAINER_SANDBOX_H_
#define INSTALLER_SETUP_CONFIGURE_APP_CONTAINER_SANDBOX_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/win/access_control_list.h"
#include "base/win/sid.h"

namespace installer {

// The two capability SIDs that are granted access, in the order they are added.
extern const wchar_t* const kAppContainerCapabilitySids[2];

// FILE_GENERIC_READ | FILE_GENERIC_EXECUTE.
inline constexpr uint32_t kAppContainerAccessMask = 0x1200A9;
// CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE.
inline constexpr uint32_t kAppContainerAccessInheritance = 0x3;

// Adds an inheritable allow entry for both capability SIDs to each of `paths` (recursively),
// in order. Every path is tried even after a failure. True when the SIDs converted and every
// grant succeeded; false without touching any path when the SIDs do not convert. An empty
// list is true.
bool ConfigureAppContainerSandbox(const std::vector<base::FilePath>& paths);

// The call that changes a path's access-control list. Seam: Wine stores no file ACLs (the
// calls succeed and reads come from Unix mode bits), so tests install a fake with
// `ScopedAppContainerAclApiForTesting` to see the grants that would reach the file system.
// The default is base::win::AddACEToPath.
class AppContainerAclApi {
 public:
  virtual ~AppContainerAclApi();
  // Adds an entry for `sids` to the access-control list of `path`; the contract of
  // base::win::AddACEToPath.
  virtual bool AddAceToPath(const base::FilePath& path, const std::vector<base::win::Sid>& sids,
                            uint32_t access_mask, uint32_t inheritance, bool recursive,
                            base::win::SecurityAccessMode mode);
};

// The process-wide instance: the system's unless a test installed a fake.
AppContainerAclApi& GetAppContainerAclApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership. Scopes nest.
class ScopedAppContainerAclApiForTesting {
 public:
  explicit ScopedAppContainerAclApiForTesting(AppContainerAclApi* api);
  ScopedAppContainerAclApiForTesting(const ScopedAppContainerAclApiForTesting&) = delete;
  ScopedAppContainerAclApiForTesting& operator=(const ScopedAppContainerAclApiForTesting&) = delete;
  ~ScopedAppContainerAclApiForTesting();

 private:
  AppContainerAclApi* previous_;
};

namespace internal {

// ConfigureAppContainerSandbox with `sid_strings` in place of kAppContainerCapabilitySids.
bool ConfigureAppContainerSandbox(const std::vector<base::FilePath>& paths,
                                  const std::vector<std::wstring>& sid_strings);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_CONFIGURE_APP_CONTAINER_SANDBOX_H_
