// AccessToken: an owned Windows access token. Opens the token of a process (as is or as an
// impersonation copy), reads its user, integrity level and whether it is half of a split
// (linked) administrator token, makes a primary copy for starting processes, and switches a
// privilege on or off.
//
// An AccessToken is owned by one thread at a time; movable, not copyable.
//
//   std::optional<AccessToken> token = AccessToken::FromCurrentProcess(false, 0);
//   if (token && token->HasLinkedToken()) ...

#ifndef BASE_WIN_ACCESS_TOKEN_H_
#define BASE_WIN_ACCESS_TOKEN_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "base/win/owned_handle.h"
#include "base/win/sid.h"

namespace base::win {

// A SID with its Windows group attribute flags.
struct TokenGroup {
  Sid sid;
  uint32_t attributes;
};

class AccessToken {
 public:
  // Opens the token of `process`. With `impersonation`, an identification-level
  // impersonation copy. `desired_access` is widened by TOKEN_QUERY. No value on failure (the
  // Windows last error is the failing call's).
  static std::optional<AccessToken> FromProcess(void* process, bool impersonation,
                                                uint32_t desired_access);
  static std::optional<AccessToken> FromCurrentProcess(bool impersonation, uint32_t desired_access);

  AccessToken(AccessToken&&);
  AccessToken& operator=(AccessToken&&);
  AccessToken(const AccessToken&) = delete;
  AccessToken& operator=(const AccessToken&) = delete;
  ~AccessToken();

  // The token's user. An unreadable user is an immediate crash.
  TokenGroup UserGroup() const;
  Sid User() const;
  // The RID of the token's mandatory label (0x2000 for medium); 0xFFFFFFFF when unreadable.
  uint32_t IntegrityLevel() const;
  // True for either half of a split token (elevation type full or limited); false for a
  // default token or a failed query.
  bool HasLinkedToken() const;
  // A primary copy with `desired_access` plus TOKEN_QUERY; no value on failure.
  std::optional<AccessToken> DuplicatePrimary(uint32_t desired_access) const;
  // Enables or disables `name` ("SeImpersonatePrivilege", ...). The value is whether the
  // privilege was enabled before; no value when the token lacks it or a call fails.
  std::optional<bool> SetPrivilege(const std::wstring& name, bool enable);

  void* get() const { return token_.Get(); }

 private:
  explicit AccessToken(void* token);

  OwnedHandle token_;
};

}  // namespace base::win

#endif  // BASE_WIN_ACCESS_TOKEN_H_
