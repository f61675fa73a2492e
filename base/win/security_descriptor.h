// SecurityDescriptor: an owned, editable copy of a Windows security descriptor (owner, group,
// discretionary and system ACLs and their protection), read from and written to files and
// open handles.
//
// A plain value: movable, copyable through Clone(); one object must not be written
// concurrently. Reading and writing files block on the file system.

#ifndef BASE_WIN_SECURITY_DESCRIPTOR_H_
#define BASE_WIN_SECURITY_DESCRIPTOR_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "base/win/access_control_list.h"
#include "base/win/sid.h"

namespace base {
class FilePath;
}

namespace base::win {

// The kind of object a handle refers to when a descriptor is written to it.
enum class SecurityObjectType : int32_t {
  kFile = 0,
  kRegistry = 1,
  kWindowStation = 2,
  kDesktop = 3,
  kKernel = 4,
};

class SecurityDescriptor {
 public:
  // Copies the descriptor at `security_descriptor`. Null or invalid: no value, last error
  // ERROR_INVALID_SECURITY_DESCR.
  static std::optional<SecurityDescriptor> FromPointer(const void* security_descriptor);

  // Reads the parts named by `security_info` (OWNER_SECURITY_INFORMATION, ...) of the file or
  // directory at `path`. On failure: no value, the Windows error as the last error.
  static std::optional<SecurityDescriptor> FromFile(const FilePath& path, uint32_t security_info);

  SecurityDescriptor();
  SecurityDescriptor(SecurityDescriptor&&);
  SecurityDescriptor& operator=(SecurityDescriptor&&);
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor();

  // Writes the parts named by `security_info` to the file or directory at `path`. The DACL
  // and SACL are written protected or unprotected as this descriptor says, whatever
  // protection bits the caller passed. On failure the Windows error is the last error.
  bool WriteToFile(const FilePath& path, uint32_t security_info) const;

  // As WriteToFile, for an open handle of the given kind.
  bool WriteToHandle(void* handle, SecurityObjectType object_type, uint32_t security_info) const;

  // Adds `entries` to the DACL, starting from the empty ACL when there is none.
  bool SetDaclEntries(const std::vector<ExplicitAccessEntry>& entries);

  SecurityDescriptor Clone() const;

  const std::optional<Sid>& owner() const { return owner_; }
  void set_owner(Sid owner) { owner_ = std::move(owner); }
  const std::optional<Sid>& group() const { return group_; }
  void set_group(Sid group) { group_ = std::move(group); }
  const std::optional<AccessControlList>& dacl() const { return dacl_; }
  void set_dacl(AccessControlList dacl) { dacl_ = std::move(dacl); }
  void clear_dacl() { dacl_.reset(); }
  bool dacl_protected() const { return dacl_protected_; }
  void set_dacl_protected(bool value) { dacl_protected_ = value; }
  const std::optional<AccessControlList>& sacl() const { return sacl_; }
  void set_sacl(AccessControlList sacl) { sacl_ = std::move(sacl); }
  bool sacl_protected() const { return sacl_protected_; }
  void set_sacl_protected(bool value) { sacl_protected_ = value; }

 private:
  std::optional<Sid> owner_;
  std::optional<Sid> group_;
  std::optional<AccessControlList> dacl_;
  bool dacl_protected_ = false;
  std::optional<AccessControlList> sacl_;
  bool sacl_protected_ = false;
};

namespace internal {

// The flags a write passes to Windows: the caller's flags without their four high bits, plus
// the protected or unprotected bit of each ACL the flags name.
uint32_t SecurityInfoForWrite(uint32_t security_info, bool dacl_protected, bool sacl_protected);

// The Windows SE_OBJECT_TYPE for `object_type` (SE_UNKNOWN_OBJECT_TYPE outside the enum).
int32_t ToSeObjectType(SecurityObjectType object_type);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_SECURITY_DESCRIPTOR_H_
