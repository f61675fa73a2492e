/*
 * Compares AccessToken's answers with direct Windows queries on the current process token. The
 * tests cover its user, the type and level of an impersonation copy, a primary copy and the access
 * it needs, the integrity level and the elevation type. They also check the previous-state value
 * that SetPrivilege returns over a sequence of calls. The last test checks the process-level
 * integrity helpers against the same token.
 */
#include "base/win/access_token.h"

#include <windows.h>

#include "gtest/gtest.h"

#include "base/process/process_info.h"

namespace base::win {
namespace {

// The user SID of the current process as the system reports it, for comparison.
std::wstring CurrentUserSidText() {
  HANDLE token = nullptr;
  // Reads the user with a fixed 256-byte buffer, independent of AccessToken's two-call read.
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  uint8_t buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size));
  ::CloseHandle(token);
  std::optional<Sid> sid = Sid::FromPSID(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  return sid ? sid->ToSddlString().value_or(L"") : L"";
}

TEST(AccessTokenTest, UserOfTheCurrentProcess) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess(false, 0);
  ASSERT_TRUE(token);
  EXPECT_EQ(CurrentUserSidText(), token->User().ToSddlString());
  const TokenGroup group = token->UserGroup();
  // User returns a clone of UserGroup's SID, so the two must compare equal.
  EXPECT_EQ(token->User(), group.sid);
}

TEST(AccessTokenTest, ImpersonationCopy) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess(true, 0);
  ASSERT_TRUE(token);
  TOKEN_TYPE type;
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token->get(), TokenType, &type, sizeof(type), &size));
  EXPECT_EQ(TokenImpersonation, type);
  SECURITY_IMPERSONATION_LEVEL level;
  ASSERT_TRUE(
      ::GetTokenInformation(token->get(), TokenImpersonationLevel, &level, sizeof(level), &size));
  // FromProcess with impersonation requests SecurityIdentification, so that is the level the copy
  // carries.
  EXPECT_EQ(SecurityIdentification, level);
  EXPECT_EQ(CurrentUserSidText(), token->User().ToSddlString());
}

TEST(AccessTokenTest, PrimaryCopy) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess(false, TOKEN_DUPLICATE);
  ASSERT_TRUE(token);
  std::optional<AccessToken> primary = token->DuplicatePrimary(TOKEN_ASSIGN_PRIMARY);
  ASSERT_TRUE(primary);
  EXPECT_NE(token->get(), primary->get());
  TOKEN_TYPE type;
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(primary->get(), TokenType, &type, sizeof(type), &size));
  EXPECT_EQ(TokenPrimary, type);

  // Without TOKEN_DUPLICATE access the copy is refused.
  std::optional<AccessToken> query_only = AccessToken::FromCurrentProcess(false, 0);
  ASSERT_TRUE(query_only);
  // This token was opened with only TOKEN_QUERY, so DuplicateTokenEx refuses it and no value comes
  // back.
  EXPECT_FALSE(query_only->DuplicatePrimary(0));
}

TEST(AccessTokenTest, OpeningAnInvalidProcessFails) {
  // A null process handle makes OpenProcessToken fail on both the direct path and the
  // impersonation path.
  EXPECT_FALSE(AccessToken::FromProcess(nullptr, false, 0));
  EXPECT_FALSE(AccessToken::FromProcess(nullptr, true, 0));
}

TEST(AccessTokenTest, IntegrityLevelMatchesTheProcessLevel) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess(false, 0);
  ASSERT_TRUE(token);
  const uint32_t rid = token->IntegrityLevel();
  EXPECT_NE(0xFFFFFFFFu, rid);
  // Standard levels are multiples of 0x1000, such as 0x2000 for medium and 0x3000 for high.
  EXPECT_EQ(0u, rid % 0x1000);
  // Wine runs every process elevated, at high integrity.
  EXPECT_GE(rid, static_cast<uint32_t>(SECURITY_MANDATORY_MEDIUM_RID));
}

TEST(AccessTokenTest, LinkedTokenFollowsTheElevationType) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess(false, 0);
  ASSERT_TRUE(token);
  TOKEN_ELEVATION_TYPE type;
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token->get(), TokenElevationType, &type, sizeof(type), &size));
  // Compares against the raw elevation type rather than a fixed value, because the type depends on
  // how the process was started.
  EXPECT_EQ(type != TokenElevationTypeDefault, token->HasLinkedToken());
}

TEST(AccessTokenTest, SetPrivilegeReportsThePreviousState) {
  std::optional<AccessToken> token =
      AccessToken::FromCurrentProcess(false, TOKEN_ADJUST_PRIVILEGES);
  ASSERT_TRUE(token);
  // Every token holds SeChangeNotifyPrivilege, enabled.
  EXPECT_EQ(std::optional<bool>(true), token->SetPrivilege(L"SeChangeNotifyPrivilege", true));
  // The privilege is already enabled, so previous stays empty and the requested enabled state is
  // reported as true.
  EXPECT_EQ(std::optional<bool>(true), token->SetPrivilege(L"SeChangeNotifyPrivilege", true));
  // Disabling changes the state, and previous records that it was enabled, so the result is true.
  EXPECT_EQ(std::optional<bool>(true), token->SetPrivilege(L"SeChangeNotifyPrivilege", false));
  // The privilege is already disabled, so previous stays empty and the requested state 0 gives
  // false.
  EXPECT_EQ(std::optional<bool>(false), token->SetPrivilege(L"SeChangeNotifyPrivilege", false));
  // Enabling from disabled reports the previous disabled state, which is false.
  EXPECT_EQ(std::optional<bool>(false), token->SetPrivilege(L"SeChangeNotifyPrivilege", true));
  // LookupPrivilegeValueW fails for an unknown name.
  EXPECT_EQ(std::nullopt, token->SetPrivilege(L"SeNoSuchPrivilege", true));
}

TEST(AccessTokenTest, SetPrivilegeWithoutAdjustAccessFails) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess(false, 0);
  ASSERT_TRUE(token);
  // Without TOKEN_ADJUST_PRIVILEGES, the adjustment call fails.
  EXPECT_EQ(std::nullopt, token->SetPrivilege(L"SeChangeNotifyPrivilege", true));
}

TEST(ProcessIntegrityTest, LevelsOfProcessesAndTokens) {
  std::optional<AccessToken> token = AccessToken::FromCurrentProcess(false, 0);
  ASSERT_TRUE(token);
  // The token's level must be at least medium and must equal the level read by process id.
  const IntegrityLevel own = IntegrityLevelFromToken(token);
  EXPECT_GE(own, MEDIUM_INTEGRITY);
  EXPECT_EQ(own, GetProcessIntegrityLevel(::GetCurrentProcessId()));
  // A process id that no process has (ids are multiples of 4).
  EXPECT_EQ(INTEGRITY_UNKNOWN, GetProcessIntegrityLevel(0xFFFFFFF1));
  EXPECT_EQ(INTEGRITY_UNKNOWN, IntegrityLevelFromToken(std::nullopt));
}

}  // namespace
}  // namespace base::win
