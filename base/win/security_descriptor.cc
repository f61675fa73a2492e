/*
 * Converts between raw Windows security descriptors and SecurityDescriptor, a value holding an
 * optional owner, group, DACL and SACL plus two protection flags. FromPointer is the single
 * reader: FromFile fetches a descriptor from the file system, hands it to FromPointer and frees
 * the system buffer. The two writers clone the object, pass the clone's raw SIDs and ACLs to
 * Windows, and build the flags through SecurityInfoForWrite, so the stored protection flags decide
 * whether each ACL is written protected. Failures come back as an empty or false result, with the
 * Windows error left as the thread's last error.
 */
#include "base/win/security_descriptor.h"

#include <windows.h>
#include <aclapi.h>

#include <string>

#include "base/files/file_path.h"

namespace base::win {

namespace internal {

// Example: DACL_SECURITY_INFORMATION with a caller-supplied protected bit and dacl_protected false
// loses the caller's bit to the mask and gains UNPROTECTED_DACL_SECURITY_INFORMATION; an ACL not
// named in the flags gets no protection bit at all.
uint32_t SecurityInfoForWrite(uint32_t security_info, bool dacl_protected, bool sacl_protected) {
  // The protected and unprotected flags sit in the high four bits, so this mask clears whatever
  // protection the caller asked for.
  uint32_t flags = security_info & 0x0FFFFFFF;
  if (flags & DACL_SECURITY_INFORMATION) {
    flags |= dacl_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                            : UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  if (flags & SACL_SECURITY_INFORMATION) {
    flags |= sacl_protected ? PROTECTED_SACL_SECURITY_INFORMATION
                            : UNPROTECTED_SACL_SECURITY_INFORMATION;
  }
  return flags;
}

// Window stations and desktops are both window objects to the security API, so they share
// SE_WINDOW_OBJECT.
int32_t ToSeObjectType(SecurityObjectType object_type) {
  switch (object_type) {
    case SecurityObjectType::kFile:
      return SE_FILE_OBJECT;
    case SecurityObjectType::kRegistry:
      return SE_REGISTRY_KEY;
    case SecurityObjectType::kWindowStation:
    case SecurityObjectType::kDesktop:
      return SE_WINDOW_OBJECT;
    case SecurityObjectType::kKernel:
      return SE_KERNEL_OBJECT;
  }
  // Reached only for a value outside the enum, such as one cast from an integer.
  return SE_UNKNOWN_OBJECT_TYPE;
}

}  // namespace internal

namespace {

// Keeps apart an absent ACL, which yields no value, and an ACL that is present with a null
// pointer, which FromPACL turns into a null ACL object.
std::optional<AccessControlList> ReadAcl(BOOL present, PACL acl) {
  if (!present)
    return std::nullopt;
  return AccessControlList::FromPACL(acl);
}

}  // namespace

SecurityDescriptor::SecurityDescriptor() = default;
SecurityDescriptor::SecurityDescriptor(SecurityDescriptor&&) = default;
SecurityDescriptor& SecurityDescriptor::operator=(SecurityDescriptor&&) = default;
SecurityDescriptor::~SecurityDescriptor() = default;

// static
std::optional<SecurityDescriptor> SecurityDescriptor::FromPointer(const void* security_descriptor) {
  // The Windows query functions take a non-const descriptor pointer; they only read through it
  // here.
  PSECURITY_DESCRIPTOR sd = const_cast<void*>(security_descriptor);
  if (!sd || !::IsValidSecurityDescriptor(sd)) {
    ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return std::nullopt;
  }
  // The control bits carry the DACL and SACL protection flags copied at the end; if they cannot be
  // read, the whole read fails with the Windows error as the last error.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision))
    return std::nullopt;

  SecurityDescriptor result;
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  // A failed owner or group query leaves that part empty instead of failing the whole read.
  if (::GetSecurityDescriptorOwner(sd, &sid, &defaulted))
    result.owner_ = Sid::FromPSID(sid);
  sid = nullptr;
  if (::GetSecurityDescriptorGroup(sd, &sid, &defaulted))
    result.group_ = Sid::FromPSID(sid);

  BOOL present = FALSE;
  PACL acl = nullptr;
  if (::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted))
    result.dacl_ = ReadAcl(present, acl);
  present = FALSE;
  acl = nullptr;
  if (::GetSecurityDescriptorSacl(sd, &present, &acl, &defaulted))
    result.sacl_ = ReadAcl(present, acl);

  // A protected ACL does not take entries inherited from the parent; the flags are kept so that a
  // later write can preserve them.
  result.dacl_protected_ = (control & SE_DACL_PROTECTED) != 0;
  result.sacl_protected_ = (control & SE_SACL_PROTECTED) != 0;
  return result;
}

// static
std::optional<SecurityDescriptor> SecurityDescriptor::FromFile(const FilePath& path,
                                                               uint32_t security_info) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Windows allocates the descriptor into sd and fills in only the parts named in security_info.
  const DWORD error = ::GetNamedSecurityInfoW(path.value().c_str(), SE_FILE_OBJECT, security_info,
                                              nullptr, nullptr, nullptr, nullptr, &sd);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return std::nullopt;
  }
  // FromPointer copies what it needs, so the system buffer can be freed right after; its result,
  // empty or not, is returned unchanged.
  std::optional<SecurityDescriptor> result = FromPointer(sd);
  ::LocalFree(sd);
  return result;
}

bool SecurityDescriptor::WriteToFile(const FilePath& path, uint32_t security_info) const {
  // SetNamedSecurityInfoW takes mutable pointers: hand it a private copy of everything.
  SecurityDescriptor copy = Clone();
  std::wstring name = path.value();
  const DWORD error = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      internal::SecurityInfoForWrite(security_info, dacl_protected_, sacl_protected_),
      copy.owner_ ? copy.owner_->GetPSID() : nullptr,
      copy.group_ ? copy.group_->GetPSID() : nullptr,
      copy.dacl_ ? static_cast<PACL>(copy.dacl_->GetPACL()) : nullptr,
      copy.sacl_ ? static_cast<PACL>(copy.sacl_->GetPACL()) : nullptr);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  return true;
}

bool SecurityDescriptor::WriteToHandle(void* handle, SecurityObjectType object_type,
                                       uint32_t security_info) const {
  // Cloned for the same reason as in WriteToFile: the API takes mutable SID and ACL pointers.
  SecurityDescriptor copy = Clone();
  const DWORD error = ::SetSecurityInfo(
      handle, static_cast<SE_OBJECT_TYPE>(internal::ToSeObjectType(object_type)),
      internal::SecurityInfoForWrite(security_info, dacl_protected_, sacl_protected_),
      copy.owner_ ? copy.owner_->GetPSID() : nullptr,
      copy.group_ ? copy.group_->GetPSID() : nullptr,
      copy.dacl_ ? static_cast<PACL>(copy.dacl_->GetPACL()) : nullptr,
      copy.sacl_ ? static_cast<PACL>(copy.sacl_->GetPACL()) : nullptr);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  return true;
}

// An absent DACL is replaced by a default-constructed one first, so the entries always have an ACL
// to go into; the return value is whatever SetEntries reports.
bool SecurityDescriptor::SetDaclEntries(const std::vector<ExplicitAccessEntry>& entries) {
  if (!dacl_)
    dacl_.emplace();
  return dacl_->SetEntries(entries);
}

// Deep copy: each present part is cloned, so the result owns its own SIDs and ACL memory, and both
// protection flags are copied as they are.
SecurityDescriptor SecurityDescriptor::Clone() const {
  SecurityDescriptor result;
  if (owner_)
    result.owner_ = owner_->Clone();
  if (group_)
    result.group_ = group_->Clone();
  if (dacl_)
    result.dacl_ = dacl_->Clone();
  result.dacl_protected_ = dacl_protected_;
  if (sacl_)
    result.sacl_ = sacl_->Clone();
  result.sacl_protected_ = sacl_protected_;
  return result;
}

}  // namespace base::win
