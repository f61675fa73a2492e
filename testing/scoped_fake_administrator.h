// ScopedFakeAdministrator: for its lifetime, every administrator question of the process
// (base::GetAdministratorApi()) gets the answers the test chose. The test emulator runs
// every process as an elevated administrator without a split token, so this is the only way
// to play the standard user or the split-token administrator there.
//
//   testing_support::ScopedFakeAdministrator standard_user(/*admin=*/false);
//
// Thread-safety: install and remove on the test's main thread.

#ifndef TESTING_SCOPED_FAKE_ADMINISTRATOR_H_
#define TESTING_SCOPED_FAKE_ADMINISTRATOR_H_

#include "base/win/administrator_api.h"

namespace testing_support {

class ScopedFakeAdministrator : public base::AdministratorApi {
 public:
  // `default_elevation`: whether an administrator's token is not split.
  explicit ScopedFakeAdministrator(bool admin, bool default_elevation = true)
      : admin_(admin), default_elevation_(default_elevation), scope_(this) {}

  bool IsUserAnAdmin() override { return admin_; }
  bool IsAdminWithDefaultElevation() override { return admin_ && default_elevation_; }

  void set_admin(bool admin) { admin_ = admin; }

 private:
  bool admin_;
  bool default_elevation_;
  base::ScopedAdministratorApiForTesting scope_;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_FAKE_ADMINISTRATOR_H_
