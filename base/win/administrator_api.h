// AdministratorApi: the one place where the process asks whether it runs as an administrator.
// Every administrator check of the platform, the toolkit and setup goes through
// `GetAdministratorApi()`.
//
//   if (base::GetAdministratorApi().IsUserAnAdmin()) { ... }
//
// Seam: the test emulator runs every process as an elevated administrator whose token is not
// split, so the answers cannot be changed from outside the process; tests install a fake with
// `ScopedAdministratorApiForTesting` (testing/scoped_fake_administrator.h) to play the
// non-administrator and the split token.
//
// Thread-safety: the default instance may be used from any thread; installing a fake is a
// test's main-thread affair and must not race with users of the instance.

#ifndef BASE_WIN_ADMINISTRATOR_API_H_
#define BASE_WIN_ADMINISTRATOR_API_H_

namespace base {

class AdministratorApi {
 public:
  virtual ~AdministratorApi();
  // The shell's administrator test (IsUserAnAdmin): the process token is a member of the
  // built-in Administrators group with that membership enabled.
  virtual bool IsUserAnAdmin();
  // Whether the process token is a member of the built-in Administrators group and is not
  // half of a split (filtered or elevated) token; false when a step fails.
  virtual bool IsAdminWithDefaultElevation();
};

// The process-wide instance: the Windows one unless a test installed a fake.
AdministratorApi& GetAdministratorApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership. Scopes nest.
class ScopedAdministratorApiForTesting {
 public:
  explicit ScopedAdministratorApiForTesting(AdministratorApi* api);
  ScopedAdministratorApiForTesting(const ScopedAdministratorApiForTesting&) = delete;
  ScopedAdministratorApiForTesting& operator=(const ScopedAdministratorApiForTesting&) = delete;
  ~ScopedAdministratorApiForTesting();

 private:
  AdministratorApi* previous_;
};

}  // namespace base

#endif  // BASE_WIN_ADMINISTRATOR_API_H_
