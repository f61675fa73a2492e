// Adding allow and deny entries for a list of SIDs to the discretionary ACL of a file or
// directory. Used by install work items (granting users access to the install tree) and by
// the secure-temporary-file code (denying execute mappings). Thread-safe; blocks on the file
// system.

#ifndef BASE_WIN_SECURITY_UTIL_H_
#define BASE_WIN_SECURITY_UTIL_H_

#include <stdint.h>

#include <vector>

#include "base/win/access_control_list.h"
#include "base/win/sid.h"

namespace base {
class FilePath;
}

namespace base::win {

// Adds one entry per SID, in order, with `mode`, `access_mask` and `inheritance`, to the DACL
// of `path`. Recursive: the new DACL is written by name, so Windows also applies inheritable
// entries to existing children. Not recursive: only the object itself changes. An empty SID
// list succeeds without touching the path. False (with the Windows last error) on failure.
bool AddACEToPath(const FilePath& path, const std::vector<Sid>& sids, uint32_t access_mask,
                  uint32_t inheritance, bool recursive, SecurityAccessMode mode);

// AddACEToPath with SecurityAccessMode::kGrant.
bool AddAllowEntriesToPath(const FilePath& path, const std::vector<Sid>& sids, uint32_t access_mask,
                           uint32_t inheritance, bool recursive);

// AddACEToPath with SecurityAccessMode::kDeny.
bool AddDenyEntriesToPath(const FilePath& path, const std::vector<Sid>& sids, uint32_t access_mask,
                          uint32_t inheritance, bool recursive);

}  // namespace base::win

#endif  // BASE_WIN_SECURITY_UTIL_H_
