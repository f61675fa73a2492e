/*
 * Wraps a Windows token handle in an OwnedHandle and answers questions about it through
 * GetTokenInformation. FromProcess opens the token directly, or opens it with only TOKEN_DUPLICATE
 * and turns it into an identification-level impersonation copy. DuplicatePrimary makes a primary
 * copy, which needs a token opened with TOKEN_DUPLICATE. UserGroup and IntegrityLevel read
 * variable-size data through GetTokenInfo, and HasLinkedToken reads a fixed-size value directly.
 * SetPrivilege adjusts one privilege and reports its prior state.
 */
#include "base/win/access_token.h"

#include <windows.h>

#include <vector>

#include "base/immediate_crash.h"

namespace base::win {

namespace {

// Reads a variable-size token information class: a size query that must fail with
// ERROR_INSUFFICIENT_BUFFER, then a read into a zeroed buffer of that size.
std::optional<std::vector<uint8_t>> GetTokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS info) {
  DWORD size = 0;
  // A successful zero-length call, or any error other than ERROR_INSUFFICIENT_BUFFER, means no
  // size was learned, so nothing is read.
  if (::GetTokenInformation(token, info, nullptr, 0, &size) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::vector<uint8_t> buffer(size, 0);
  if (!::GetTokenInformation(token, info, buffer.data(), size, &size))
    return std::nullopt;
  return buffer;
}

}  // namespace

AccessToken::AccessToken(void* token) {
  token_.Reset(token);
}

AccessToken::AccessToken(AccessToken&&) = default;

AccessToken& AccessToken::operator=(AccessToken&& other) {
  token_.Set(std::move(other.token_));
  return *this;
}

AccessToken::~AccessToken() = default;

// static
std::optional<AccessToken> AccessToken::FromProcess(void* process, bool impersonation,
                                                    uint32_t desired_access) {
  HANDLE token = nullptr;
  if (!impersonation) {
    if (!::OpenProcessToken(process, desired_access | TOKEN_QUERY, &token))
      return std::nullopt;
    return AccessToken(token);
  }
  // Only TOKEN_DUPLICATE is needed here; desired_access is granted on the duplicate instead.
  if (!::OpenProcessToken(process, TOKEN_DUPLICATE, &token))
    return std::nullopt;
  OwnedHandle primary;
  primary.Reset(token);
  HANDLE duplicate = nullptr;
  if (!::DuplicateTokenEx(primary.Get(), desired_access | TOKEN_QUERY, nullptr,
                          SecurityIdentification, TokenImpersonation, &duplicate)) {
    // The error is saved before Close and restored after it, so the caller sees DuplicateTokenEx's
    // error even if closing the handle changes the last error.
    const DWORD error = ::GetLastError();
    primary.Close();
    ::SetLastError(error);
    return std::nullopt;
  }
  return AccessToken(duplicate);
}

// static
std::optional<AccessToken> AccessToken::FromCurrentProcess(bool impersonation,
                                                           uint32_t desired_access) {
  return FromProcess(::GetCurrentProcess(), impersonation, desired_access);
}

TokenGroup AccessToken::UserGroup() const {
  std::optional<std::vector<uint8_t>> buffer = GetTokenInfo(token_.Get(), TokenUser);
  if (!buffer || buffer->size() < sizeof(TOKEN_USER))
    ImmediateCrash();
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer->data());
  std::optional<Sid> sid = Sid::FromPSID(user->User.Sid);
  if (!sid)
    ImmediateCrash();
  return TokenGroup{std::move(*sid), user->User.Attributes};
}

Sid AccessToken::User() const {
  // Clones the SID out of the TokenGroup, which is dropped at return.
  return UserGroup().sid.Clone();
}

uint32_t AccessToken::IntegrityLevel() const {
  std::optional<std::vector<uint8_t>> buffer = GetTokenInfo(token_.Get(), TokenIntegrityLevel);
  if (!buffer)
    return 0xFFFFFFFF;
  if (buffer->size() < sizeof(TOKEN_MANDATORY_LABEL))
    ImmediateCrash();
  const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer->data());
  PSID sid = label->Label.Sid;
  // The level is the last sub-authority of the label SID: for S-1-16-8192 the count is 1, so index
  // 0 gives 0x2000 (medium).
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  if (count == 0)
    return 0xFFFFFFFF;
  return *::GetSidSubAuthority(sid, count - 1);
}

bool AccessToken::HasLinkedToken() const {
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  // TokenElevationType is a fixed-size value, so one call into a local is enough.
  if (!::GetTokenInformation(token_.Get(), TokenElevationType, &type, sizeof(type), &size))
    return false;
  // Both full (elevated) and limited mean that a linked token exists.
  return type != TokenElevationTypeDefault;
}

std::optional<AccessToken> AccessToken::DuplicatePrimary(uint32_t desired_access) const {
  HANDLE duplicate = nullptr;
  if (!::DuplicateTokenEx(token_.Get(), desired_access | TOKEN_QUERY, nullptr, SecurityAnonymous,
                          TokenPrimary, &duplicate)) {
    return std::nullopt;
  }
  return AccessToken(duplicate);
}

std::optional<bool> AccessToken::SetPrivilege(const std::wstring& name, bool enable) {
  LUID luid;
  if (!::LookupPrivilegeValueW(nullptr, name.c_str(), &luid))
    return std::nullopt;
  TOKEN_PRIVILEGES state = {};
  state.PrivilegeCount = 1;
  state.Privileges[0].Luid = luid;
  state.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  TOKEN_PRIVILEGES previous = {};
  DWORD previous_size = 0;
  // AdjustTokenPrivileges can succeed yet report ERROR_NOT_ALL_ASSIGNED when the token lacks the
  // privilege, so both outcomes count as failure.
  if (!::AdjustTokenPrivileges(token_.Get(), FALSE, &state, sizeof(state), &previous,
                               &previous_size) ||
      ::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    return std::nullopt;
  }
  // No previous entry means the privilege already was in the requested state.
  const DWORD attributes = previous.PrivilegeCount == 1 ? previous.Privileges[0].Attributes
                                                        : state.Privileges[0].Attributes;
  return (attributes & SE_PRIVILEGE_ENABLED) != 0;
}

}  // namespace base::win
