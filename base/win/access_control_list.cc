/*
 * Keeps a Windows ACL as an owned byte vector, where an empty vector stands for a null ACL. Every
 * non-null value enters through CopyFrom, which enforces the 8-byte header size: the constructor
 * copies a hand-built header, FromPACL copies a caller's validated ACL, and SetEntries copies the
 * buffer Windows returns and then frees it. GetPACL hands the bytes back to Windows calls.
 */
#include "base/win/access_control_list.h"

#include <windows.h>
#include <aclapi.h>

#include "base/immediate_crash.h"

namespace base::win {

ExplicitAccessEntry::ExplicitAccessEntry(Sid sid, SecurityAccessMode mode, uint32_t access_mask,
                                         uint32_t inheritance)
    : sid(std::move(sid)), mode(mode), access_mask(access_mask), inheritance(inheritance) {}
ExplicitAccessEntry::ExplicitAccessEntry(ExplicitAccessEntry&&) = default;
ExplicitAccessEntry& ExplicitAccessEntry::operator=(ExplicitAccessEntry&&) = default;
ExplicitAccessEntry::~ExplicitAccessEntry() = default;

ExplicitAccessEntry ExplicitAccessEntry::Clone() const {
  return ExplicitAccessEntry(sid.Clone(), mode, access_mask, inheritance);
}

// static
std::optional<AccessControlList> AccessControlList::FromPACL(const void* acl) {
  AccessControlList result;
  // A null input stays a null ACL: the code clears the empty ACL the constructor just built.
  if (!acl) {
    result.acl_.clear();
    return result;
  }
  PACL pacl = static_cast<PACL>(const_cast<void*>(acl));
  if (!::IsValidAcl(pacl)) {
    ::SetLastError(ERROR_INVALID_ACL);
    return std::nullopt;
  }
  // AclSize comes from the header that IsValidAcl accepted, so the copy covers every ACE.
  result.CopyFrom(pacl, pacl->AclSize);
  return result;
}

AccessControlList::AccessControlList() {
  ACL empty = {};
  empty.AclRevision = ACL_REVISION;
  empty.AclSize = sizeof(ACL);
  CopyFrom(&empty, sizeof(ACL));
}

AccessControlList::AccessControlList(AccessControlList&&) = default;
AccessControlList& AccessControlList::operator=(AccessControlList&&) = default;
AccessControlList::~AccessControlList() = default;

void AccessControlList::CopyFrom(const void* acl, uint32_t acl_size) {
  if (acl_size < sizeof(ACL))
    ImmediateCrash();
  const auto* begin = static_cast<const uint8_t*>(acl);
  acl_.assign(begin, begin + acl_size);
}

bool AccessControlList::SetEntries(const std::vector<ExplicitAccessEntry>& entries) {
  if (entries.empty())
    return true;
  std::vector<EXPLICIT_ACCESS_W> access(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    access[i].grfAccessPermissions = entries[i].access_mask;
    // Shifts the enum by one onto ACCESS_MODE: kGrant 0 becomes GRANT_ACCESS 1, and kRevoke 3
    // becomes REVOKE_ACCESS 4.
    access[i].grfAccessMode = static_cast<ACCESS_MODE>(static_cast<int32_t>(entries[i].mode) + 1);
    access[i].grfInheritance = entries[i].inheritance;
    ::BuildTrusteeWithSidW(&access[i].Trustee, entries[i].sid.GetPSID());
  }
  PACL new_acl = nullptr;
  // For a null ACL, GetPACL is nullptr, so the new list holds only these entries.
  const DWORD error = ::SetEntriesInAclW(static_cast<ULONG>(access.size()), access.data(),
                                         static_cast<PACL>(GetPACL()), &new_acl);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  if (!new_acl)
    return false;
  // The bytes are copied before LocalFree, so acl_ owns its own bytes; on any earlier return, acl_
  // is untouched.
  CopyFrom(new_acl, new_acl->AclSize);
  ::LocalFree(new_acl);
  return true;
}

AccessControlList AccessControlList::Clone() const {
  AccessControlList result;
  // Assigns the bytes directly instead of calling CopyFrom, so a null source gives a null clone
  // rather than a crash on size zero.
  result.acl_ = acl_;
  return result;
}

void* AccessControlList::GetPACL() const {
  return acl_.empty() ? nullptr : const_cast<uint8_t*>(acl_.data());
}

}  // namespace base::win
