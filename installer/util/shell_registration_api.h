// ShellRegistrationApi: the system calls that shell registration makes beyond the registry:
// the association-change notification, the
// association service's current defaults, the default-apps settings pages, and the
// elevated relaunch of setup. The default forwards to Windows.
//
// Seam: the test emulator has no shell (no association service, no settings application,
// no change notifications), so tests install a fake to play those parts and to see what
// reaches them. Whether the process is an administrator is asked through
// base/win/administrator_api.h.
//
// Thread-safety: install a replacement only while no other thread registers.

#ifndef INSTALLER_UTIL_SHELL_REGISTRATION_API_H_
#define INSTALLER_UTIL_SHELL_REGISTRATION_API_H_

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace base {
class CommandLine;
}

namespace installer {

class ShellRegistrationApi {
 public:
  // The association service's answer to "who handles this name now".
  class AssociationQuery {
   public:
    virtual ~AssociationQuery() = default;
    // `type` 0: file extension, 1: URL protocol; the effective level is asked.
    virtual HRESULT QueryCurrentDefault(const std::wstring& name, int32_t type,
                                        std::wstring* prog_id) = 0;
  };

  // The application activation manager.
  class ApplicationActivator {
   public:
    virtual ~ApplicationActivator() = default;
    virtual HRESULT ActivateApplication(const std::wstring& app_user_model_id,
                                        const std::wstring& arguments) = 0;
  };

  virtual ~ShellRegistrationApi() = default;

  // SHChangeNotify(SHCNE_ASSOCCHANGED).
  virtual void NotifyAssociationsChanged();
  // Null when the association service is unavailable.
  virtual std::unique_ptr<AssociationQuery> CreateAssociationQuery();
  // Null when the activation manager cannot be created.
  virtual std::unique_ptr<ApplicationActivator> CreateApplicationActivator();
  // ShellExecuteW "open" of `url`; returns the instance value (success above 32).
  virtual intptr_t ShellExecuteOpen(const std::wstring& url);
  // Starts `command_line` elevated and waits for it; false when it could not be started.
  virtual bool LaunchElevatedAndWait(const base::CommandLine& command_line, DWORD* exit_code);
};

// The process-wide instance (the Windows one unless a test replaced it).
ShellRegistrationApi& GetShellRegistrationApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership.
class ScopedShellRegistrationApiForTesting {
 public:
  explicit ScopedShellRegistrationApiForTesting(ShellRegistrationApi* api);
  ScopedShellRegistrationApiForTesting(const ScopedShellRegistrationApiForTesting&) = delete;
  ScopedShellRegistrationApiForTesting& operator=(const ScopedShellRegistrationApiForTesting&) =
      delete;
  ~ScopedShellRegistrationApiForTesting();

 private:
  ShellRegistrationApi* previous_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_SHELL_REGISTRATION_API_H_
