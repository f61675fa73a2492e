/*
 * Wraps the Windows Firewall COM policy for one application's rules. Connect must succeed before
 * any other FirewallPolicyClient method, since each of them calls through the policy_ or rules_ it
 * stores. Both COM objects come from GetFirewallObjectApi, which hands back the installed fake
 * while a ScopedFirewallObjectApiForTesting is alive. Rule queries walk the whole collection and
 * keep rules whose application path matches, and removal and replacement build on that list.
 */
#include "installer/util/firewall_policy_client.h"

#include <oleauto.h>

#include <string>
#include <utility>

#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/owned_bstr.h"

namespace installer {

using Microsoft::WRL::ComPtr;

namespace {

// {E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}
constexpr CLSID kNetFwPolicy2Clsid = {
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
// {2C5BC43E-3369-4C33-AB0C-BE9469677AF4}
constexpr CLSID kNetFwRuleClsid = {
    0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};

// Null unless a ScopedFirewallObjectApiForTesting is alive; each scope saves the previous value
// and restores it on destruction, so nested scopes unwind in reverse order.
FirewallObjectApi* g_test_firewall_object_api = nullptr;

// A BSTR received from a getter, freed with SysFreeString.
class ReceivedBstr {
 public:
  ReceivedBstr() = default;
  ReceivedBstr(const ReceivedBstr&) = delete;
  ReceivedBstr& operator=(const ReceivedBstr&) = delete;
  ~ReceivedBstr() { ::SysFreeString(bstr_); }

  // Frees any string held from an earlier call before handing out the slot, so one holder can be
  // passed to several getters without leaking.
  BSTR* Receive() {
    ::SysFreeString(bstr_);
    bstr_ = nullptr;
    return &bstr_;
  }
  BSTR Get() const { return bstr_; }
  // A null BSTR yields an empty view; otherwise the length comes from SysStringLen rather than
  // from the first null character.
  std::wstring_view View() const {
    return bstr_ ? std::wstring_view(bstr_, ::SysStringLen(bstr_)) : std::wstring_view();
  }

 private:
  BSTR bstr_ = nullptr;
};

}  // namespace

FirewallObjectApi::~FirewallObjectApi() = default;

HRESULT FirewallObjectApi::CreatePolicy(INetFwPolicy2** policy) {
  return ::CoCreateInstance(kNetFwPolicy2Clsid, nullptr, CLSCTX_ALL, __uuidof(INetFwPolicy2),
                            reinterpret_cast<void**>(policy));
}

HRESULT FirewallObjectApi::CreateRule(INetFwRule** rule) {
  return ::CoCreateInstance(kNetFwRuleClsid, nullptr, CLSCTX_ALL, __uuidof(INetFwRule),
                            reinterpret_cast<void**>(rule));
}

FirewallObjectApi& GetFirewallObjectApi() {
  static FirewallObjectApi com_api;
  return g_test_firewall_object_api ? *g_test_firewall_object_api : com_api;
}

ScopedFirewallObjectApiForTesting::ScopedFirewallObjectApiForTesting(FirewallObjectApi* api)
    : previous_(g_test_firewall_object_api) {
  g_test_firewall_object_api = api;
}

ScopedFirewallObjectApiForTesting::~ScopedFirewallObjectApiForTesting() {
  g_test_firewall_object_api = previous_;
}

FirewallPolicyClient::FirewallPolicyClient() = default;

FirewallPolicyClient::~FirewallPolicyClient() = default;

// Both pointers are dropped first, so a failed reconnect leaves no policy rather than the previous
// one; grouping_ and app_path_ are replaced only once both COM objects were obtained.
bool FirewallPolicyClient::Connect(const std::wstring& grouping, const base::FilePath& app_path) {
  rules_.Reset();
  policy_.Reset();
  if (FAILED(GetFirewallObjectApi().CreatePolicy(policy_.ReleaseAndGetAddressOf())) || !policy_)
    return false;
  // A failed rule lookup also drops the policy, so the client is never left half connected.
  if (FAILED(policy_->get_Rules(rules_.ReleaseAndGetAddressOf())) || !rules_) {
    rules_.Reset();
    policy_.Reset();
    return false;
  }
  grouping_ = grouping;
  app_path_ = app_path;
  return true;
}

bool FirewallPolicyClient::AnyProfileEnabled() {
  long profile_types = 0;
  if (FAILED(policy_->get_CurrentProfileTypes(&profile_types)))
    return false;
  // profile_types is a bit mask of the active profiles; with PRIVATE and PUBLIC set, DOMAIN is
  // skipped and the loop returns true as soon as either of the other two reports the firewall on.
  for (const NET_FW_PROFILE_TYPE2 profile :
       {NET_FW_PROFILE2_PUBLIC, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_DOMAIN}) {
    if (!(profile_types & profile))
      continue;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    // A profile whose state cannot be read counts as protected.
    if (FAILED(policy_->get_FirewallEnabled(profile, &enabled)) || enabled != VARIANT_FALSE)
      return true;
  }
  return false;
}

std::vector<ComPtr<INetFwRule>> FirewallPolicyClient::CollectRulesForApp() {
  std::vector<ComPtr<INetFwRule>> found;
  ComPtr<IUnknown> enumerator_unknown;
  if (FAILED(rules_->get__NewEnum(&enumerator_unknown)) || !enumerator_unknown)
    return found;
  ComPtr<IEnumVARIANT> enumerator;
  if (FAILED(enumerator_unknown.As(&enumerator)))
    return found;

  for (;;) {
    VARIANT item;
    ::VariantInit(&item);
    ULONG fetched = 0;
    // Next returns S_FALSE at the end of the collection; any result other than S_OK, errors
    // included, ends the loop.
    if (enumerator->Next(1, &item, &fetched) != S_OK) {
      ::VariantClear(&item);
      break;
    }
    ComPtr<INetFwRule> rule;
    // Only dispatch items exposing INetFwRule are considered; QueryInterface gives rule its own
    // reference, so clearing item below does not release it.
    if (V_VT(&item) == VT_DISPATCH && V_DISPATCH(&item) &&
        SUCCEEDED(V_DISPATCH(&item)->QueryInterface(IID_PPV_ARGS(&rule)))) {
      ReceivedBstr application;
      // A rule with no application name never matches; the comparison ignores case, so a rule
      // naming C:\App\Tool.exe matches an app_path_ of c:\app\tool.EXE.
      if (SUCCEEDED(rule->get_ApplicationName(application.Receive())) && application.Get() &&
          base::FilePath::CompareIgnoreCase(std::wstring(application.View()), app_path_.value()) ==
              0) {
        found.push_back(std::move(rule));
      }
    }
    ::VariantClear(&item);
  }
  return found;
}

bool FirewallPolicyClient::HasRulesForApp() {
  return !CollectRulesForApp().empty();
}

ComPtr<INetFwRule> FirewallPolicyClient::BuildUdpRule(const std::wstring& name,
                                                      const std::wstring& description,
                                                      uint16_t port) {
  ComPtr<INetFwRule> rule;
  if (FAILED(GetFirewallObjectApi().CreateRule(rule.ReleaseAndGetAddressOf())) || !rule)
    return nullptr;

  base::OwnedBstr text;
  rule->put_Name(text.AllocateLen(name));
  rule->put_Description(text.AllocateLen(description));
  rule->put_ApplicationName(text.AllocateLen(app_path_.value()));
  rule->put_Protocol(NET_FW_IP_PROTOCOL_UDP);
  rule->put_Direction(NET_FW_RULE_DIR_IN);
  rule->put_Enabled(VARIANT_TRUE);
  // The port is written as decimal text, so port 8080 becomes the string 8080.
  rule->put_LocalPorts(text.AllocateLen(std::to_wstring(port)));
  rule->put_Grouping(text.AllocateLen(grouping_));
  rule->put_Profiles(NET_FW_PROFILE2_ALL);
  rule->put_Action(NET_FW_ACTION_ALLOW);
  return rule;
}

bool FirewallPolicyClient::ReplaceUdpRule(const std::wstring& name, const std::wstring& description,
                                          uint16_t port) {
  // Same-named rules of this application go first, so repeated calls leave one rule rather than
  // duplicates; the outcome of that removal is not reported.
  RemoveRulesNamed(name);
  ComPtr<INetFwRule> rule = BuildUdpRule(name, description, port);
  if (!rule)
    return false;
  return SUCCEEDED(rules_->Add(rule.Get()));
}

void FirewallPolicyClient::RemoveRulesNamed(const std::wstring& name) {
  // Only this application's rules are checked and the name comparison is case-sensitive, so
  // another program's rule of the same name stays.
  for (const ComPtr<INetFwRule>& rule : CollectRulesForApp()) {
    ReceivedBstr rule_name;
    if (SUCCEEDED(rule->get_Name(rule_name.Receive())) && rule_name.View() == name)
      RemoveRule(rule.Get());
  }
}

void FirewallPolicyClient::RemoveRule(INetFwRule* rule) {
  // The collection removes by name, so the rule first gets a name no other rule has.
  base::OwnedBstr unique_name;
  unique_name.AllocateLen(base::UTF8ToWide(base::GenerateRandomGuidV4String()));
  rule->put_Name(unique_name.Get());
  rules_->Remove(unique_name.Get());
}

void FirewallPolicyClient::RemoveAllRulesForApp() {
  // The list is collected in full before any removal, so removing rules does not disturb an
  // enumeration in progress.
  for (const ComPtr<INetFwRule>& rule : CollectRulesForApp())
    RemoveRule(rule.Get());
}

}  // namespace installer
