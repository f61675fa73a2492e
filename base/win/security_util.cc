/*
 * Adds explicit grant or deny entries to the DACL of a file or directory. It reads the current
 * DACL from the path, merges one entry per SID into it, and writes the result back. The two public
 * wrappers only choose the access mode for AddACEToPath. The write goes by path name when
 * recursive, and otherwise through a handle opened for WRITE_DAC.
 */
#include "base/win/security_util.h"

#include <windows.h>

#include "base/files/file_path.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/owned_handle.h"
#include "base/win/security_descriptor.h"

namespace base::win {

bool AddACEToPath(const FilePath& path, const std::vector<Sid>& sids, uint32_t access_mask,
                  uint32_t inheritance, bool recursive, SecurityAccessMode mode) {
  // The empty check runs before the blocking scope and any file access, so an empty list succeeds
  // even for a path that does not exist.
  if (sids.empty())
    return true;
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);

  std::optional<SecurityDescriptor> sd =
      SecurityDescriptor::FromFile(path, DACL_SECURITY_INFORMATION);
  if (!sd)
    return false;
  std::vector<ExplicitAccessEntry> entries;
  entries.reserve(sids.size());
  for (const Sid& sid : sids)
    entries.emplace_back(sid.Clone(), mode, access_mask, inheritance);
  if (!sd->SetDaclEntries(entries))
    return false;

  if (recursive)
    return sd->WriteToFile(path, DACL_SECURITY_INFORMATION);

  // CreateFileW needs FILE_FLAG_BACKUP_SEMANTICS to open a directory; only WRITE_DAC is requested
  // because only the DACL is written through this handle.
  OwnedHandle handle(::CreateFileW(path.value().c_str(), WRITE_DAC, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.IsValid())
    return false;
  return sd->WriteToHandle(handle.Get(), SecurityObjectType::kKernel, DACL_SECURITY_INFORMATION);
}

bool AddAllowEntriesToPath(const FilePath& path, const std::vector<Sid>& sids, uint32_t access_mask,
                           uint32_t inheritance, bool recursive) {
  return AddACEToPath(path, sids, access_mask, inheritance, recursive, SecurityAccessMode::kGrant);
}

bool AddDenyEntriesToPath(const FilePath& path, const std::vector<Sid>& sids, uint32_t access_mask,
                          uint32_t inheritance, bool recursive) {
  return AddACEToPath(path, sids, access_mask, inheritance, recursive, SecurityAccessMode::kDeny);
}

}  // namespace base::win
