// FirewallManager: gives the browser executable its inbound mDNS allow rule (UDP 5353) in
// Windows Firewall at install time and removes the executable's rules at uninstall. The
// executable's rules are every rule whose application path equals its path, ignoring case;
// created rules are grouped under the product name. The caller has initialised COM on its
// thread.
//
//   std::unique_ptr<FirewallManager> manager = FirewallManager::Create(browser_exe);
//   if (manager)
//     manager->AddFirewallRules();
//
// Thread-safety: used on the thread (and apartment) that created it.

#ifndef INSTALLER_UTIL_FIREWALL_MANAGER_H_
#define INSTALLER_UTIL_FIREWALL_MANAGER_H_

#include <memory>

#include "base/files/file_path.h"
#include "installer/util/firewall_policy_client.h"

namespace installer {

class FirewallManager {
 public:
  // A manager for `app_path`, or null when the firewall policy cannot be reached (the
  // firewall service or its COM classes are unavailable).
  static std::unique_ptr<FirewallManager> Create(const base::FilePath& app_path);

  FirewallManager(const FirewallManager&) = delete;
  FirewallManager& operator=(const FirewallManager&) = delete;
  virtual ~FirewallManager();

  // True when no current profile has the firewall on, or the executable already has a rule.
  virtual bool LocalPortsReachable();
  // Replaces the executable's "Tamsolin (mDNS-In)" rule with a fresh one; false when the
  // rule could not be created or added.
  virtual bool AddFirewallRules();
  // Removes every rule of the executable.
  virtual void RemoveFirewallRules();

 private:
  FirewallManager();

  FirewallPolicyClient client_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_FIREWALL_MANAGER_H_
