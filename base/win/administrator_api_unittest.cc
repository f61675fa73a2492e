/*
 * Checks that the default instance agrees with direct token queries, and that fake scopes override
 * it, nest, and restore the previous instance.
 */
#include "base/win/administrator_api.h"

#include <windows.h>
#include <shlobj.h>

#include "gtest/gtest.h"

namespace base {
namespace {

// A fake with a fixed IsUserAnAdmin answer and a default-elevation answer that is always false.
class Answering : public AdministratorApi {
 public:
  explicit Answering(bool admin) : admin_(admin) {}
  bool IsUserAnAdmin() override { return admin_; }
  bool IsAdminWithDefaultElevation() override { return false; }

 private:
  bool admin_;
};

TEST(AdministratorApiTest, DefaultAnswersMatchTheToken) {
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION_TYPE type;
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size));
  ::CloseHandle(token);
  AdministratorApi& api = GetAdministratorApi();
  EXPECT_EQ(::IsUserAnAdmin() != FALSE, api.IsUserAnAdmin());
  // Under Wine the process is an elevated administrator with a default token.
  if (type != TokenElevationTypeDefault)
    EXPECT_FALSE(api.IsAdminWithDefaultElevation());
  else
    EXPECT_EQ(::IsUserAnAdmin() != FALSE, api.IsAdminWithDefaultElevation());
}

TEST(AdministratorApiTest, ScopedFakesNestAndRestoreTheDefault) {
  // Taken before any scope exists, so this is the default instance.
  AdministratorApi* const real = &GetAdministratorApi();
  Answering not_admin(false);
  {
    ScopedAdministratorApiForTesting outer(&not_admin);
    EXPECT_FALSE(GetAdministratorApi().IsUserAnAdmin());
    Answering admin(true);
    {
      ScopedAdministratorApiForTesting inner(&admin);
      EXPECT_TRUE(GetAdministratorApi().IsUserAnAdmin());
    }
    // Leaving the inner scope restored the outer fake, not the default.
    EXPECT_EQ(&not_admin, &GetAdministratorApi());
  }
  // Leaving the outer scope restored the real instance, compared by address.
  EXPECT_EQ(real, &GetAdministratorApi());
}

}  // namespace
}  // namespace base
