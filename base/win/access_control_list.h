// AccessControlList: an owned copy of one Windows access-control list (or a null list), and
// ExplicitAccessEntry, the description of one entry to add to it.
//
// Used to build the discretionary ACLs that the installer writes onto files, directories and
// registry keys. A plain value: movable, copyable through Clone(); one object must not be
// written concurrently.
//
//   AccessControlList acl;  // empty: denies everyone
//   acl.SetEntries({ExplicitAccessEntry(std::move(sid), SecurityAccessMode::kGrant,
//                                        GENERIC_READ, /*inheritance=*/3)});

#ifndef BASE_WIN_ACCESS_CONTROL_LIST_H_
#define BASE_WIN_ACCESS_CONTROL_LIST_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "base/win/sid.h"

namespace base::win {

// How an entry changes the list; passed to Windows as its value plus one (GRANT_ACCESS ..
// REVOKE_ACCESS).
enum class SecurityAccessMode : int32_t { kGrant = 0, kSet = 1, kDeny = 2, kRevoke = 3 };

struct ExplicitAccessEntry {
  ExplicitAccessEntry(Sid sid, SecurityAccessMode mode, uint32_t access_mask, uint32_t inheritance);
  ExplicitAccessEntry(ExplicitAccessEntry&&);
  ExplicitAccessEntry& operator=(ExplicitAccessEntry&&);
  ~ExplicitAccessEntry();

  ExplicitAccessEntry Clone() const;

  Sid sid;
  SecurityAccessMode mode;
  uint32_t access_mask;
  // Windows ACE inheritance flags, e.g. OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE (3).
  uint32_t inheritance;
};

class AccessControlList {
 public:
  // Copies the ACL at `acl`. Null gives a null ACL (grants everyone everything); an ACL that
  // IsValidAcl rejects gives no value and last error ERROR_INVALID_ACL.
  static std::optional<AccessControlList> FromPACL(const void* acl);

  // The empty ACL: revision 2, no entries (grants nothing).
  AccessControlList();
  AccessControlList(AccessControlList&&);
  AccessControlList& operator=(AccessControlList&&);
  AccessControlList(const AccessControlList&) = delete;
  AccessControlList& operator=(const AccessControlList&) = delete;
  ~AccessControlList();

  // Merges `entries` into the list with SetEntriesInAclW. No entries: true and no change
  // (a null ACL stays null). On failure returns false, leaves the list unchanged and sets
  // the thread's last error.
  bool SetEntries(const std::vector<ExplicitAccessEntry>& entries);

  AccessControlList Clone() const;

  // The ACL for Windows calls; null for a null ACL.
  void* GetPACL() const;

  bool is_null() const { return acl_.empty(); }

 private:
  // Takes `acl_size` bytes of the Windows ACL at `acl`; a size below the 8-byte header is
  // an immediate crash.
  void CopyFrom(const void* acl, uint32_t acl_size);

  // The ACL bytes; empty for a null ACL (a real ACL is never shorter than its header).
  std::vector<uint8_t> acl_;
};

}  // namespace base::win

#endif  // BASE_WIN_ACCESS_CONTROL_LIST_H_
