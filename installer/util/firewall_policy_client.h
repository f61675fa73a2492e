// FirewallPolicyClient: the rules of one application in Windows Firewall with Advanced
// Security, reached through `INetFwPolicy2` and its `INetFwRules` collection. A rule belongs
// to the application when its application path equals `app_path` ignoring case. Removal
// renames a rule to a fresh random GUID first, because the collection removes by name and
// other rules (of other programs, or duplicates) may share the old one.
//
// `FirewallObjectApi` creates the two COM objects the client needs. Seam: Wine serves no
// firewall policy store, so tests install a fake with `ScopedFirewallObjectApiForTesting` to
// hand in their own policy and rule objects and see every call that reaches them.
//
// Thread-safety: used on the thread (and apartment) that connected it.

#ifndef INSTALLER_UTIL_FIREWALL_POLICY_CLIENT_H_
#define INSTALLER_UTIL_FIREWALL_POLICY_CLIENT_H_

#include <windows.h>
#include <netfw.h>
#include <wrl/client.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace installer {

// Creates the firewall's COM objects: NetFwPolicy2 and NetFwRule (CoCreateInstance by
// default).
class FirewallObjectApi {
 public:
  virtual ~FirewallObjectApi();
  virtual HRESULT CreatePolicy(INetFwPolicy2** policy);
  virtual HRESULT CreateRule(INetFwRule** rule);
};

// The process-wide instance: the system's unless a test installed a fake.
FirewallObjectApi& GetFirewallObjectApi();

// Installs `api` for the scope's lifetime (every later connection and rule creation); the
// caller keeps ownership. Scopes nest.
class ScopedFirewallObjectApiForTesting {
 public:
  explicit ScopedFirewallObjectApiForTesting(FirewallObjectApi* api);
  ScopedFirewallObjectApiForTesting(const ScopedFirewallObjectApiForTesting&) = delete;
  ScopedFirewallObjectApiForTesting& operator=(const ScopedFirewallObjectApiForTesting&) = delete;
  ~ScopedFirewallObjectApiForTesting();

 private:
  FirewallObjectApi* previous_;
};

class FirewallPolicyClient {
 public:
  FirewallPolicyClient();
  FirewallPolicyClient(const FirewallPolicyClient&) = delete;
  FirewallPolicyClient& operator=(const FirewallPolicyClient&) = delete;
  ~FirewallPolicyClient();

  // Releases what is held, then reaches the policy and its rule collection. False when
  // either is unavailable. `grouping` is written into created rules.
  bool Connect(const std::wstring& grouping, const base::FilePath& app_path);

  // True when a current profile has the firewall on, or when that cannot be read for one
  // of them; false when the current profiles cannot be read at all.
  bool AnyProfileEnabled();
  // Every rule whose application path equals `app_path` ignoring case.
  std::vector<Microsoft::WRL::ComPtr<INetFwRule>> CollectRulesForApp();
  bool HasRulesForApp();
  // An enabled inbound UDP allow rule for the application on `port`, in every profile;
  // null when the rule object cannot be created.
  Microsoft::WRL::ComPtr<INetFwRule> BuildUdpRule(const std::wstring& name,
                                                  const std::wstring& description, uint16_t port);
  // Removes the application's rules named `name`, then adds a fresh one. False when it
  // could not be built or added.
  bool ReplaceUdpRule(const std::wstring& name, const std::wstring& description, uint16_t port);
  // Removes the application's rules whose name is exactly `name`.
  void RemoveRulesNamed(const std::wstring& name);
  // Removes exactly `rule` from the collection.
  void RemoveRule(INetFwRule* rule);
  void RemoveAllRulesForApp();

 private:
  std::wstring grouping_;
  base::FilePath app_path_;
  Microsoft::WRL::ComPtr<INetFwPolicy2> policy_;
  Microsoft::WRL::ComPtr<INetFwRules> rules_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_FIREWALL_POLICY_CLIENT_H_
