/*
 * Builds a FirewallManager only once its FirewallPolicyClient connects under the product name for
 * the given application path, and returns null otherwise, so a caller never holds an unconnected
 * manager. Each public method then hands its work to that client: the reachability check,
 * replacing the localized UDP rule on port 5353, and removing the application's rules.
 */
#include "installer/util/firewall_manager.h"

#include "installer/util/install_util.h"
#include "installer/util/installer_util_strings.h"

namespace installer {

namespace {

// mDNS.
constexpr uint16_t kDefaultMdnsPort = 5353;

}  // namespace

// static
std::unique_ptr<FirewallManager> FirewallManager::Create(const base::FilePath& app_path) {
  std::unique_ptr<FirewallManager> manager(new FirewallManager());
  if (!manager->client_.Connect(InstallUtil::GetProductName(), app_path))
    return nullptr;
  return manager;
}

FirewallManager::FirewallManager() = default;

FirewallManager::~FirewallManager() = default;

bool FirewallManager::LocalPortsReachable() {
  return !client_.AnyProfileEnabled() || client_.HasRulesForApp();
}

bool FirewallManager::AddFirewallRules() {
  return client_.ReplaceUdpRule(
      InstallUtil::GetLocalizedString(IDS_INBOUND_MDNS_RULE_NAME_BASE),
      InstallUtil::GetLocalizedString(IDS_INBOUND_MDNS_RULE_DESCRIPTION_BASE), kDefaultMdnsPort);
}

void FirewallManager::RemoveFirewallRules() {
  client_.RemoveAllRulesForApp();
}

}  // namespace installer
