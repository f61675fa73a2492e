/*
 * Drives FirewallManager against in-memory firewall COM objects. Each FakeFirewall installs itself
 * through ScopedFirewallObjectApiForTesting for its lifetime, so it must exist before
 * FirewallManager::Create is called. It hands out one FakePolicy whose get_Rules returns one
 * shared FakeRules collection, and a new FakeRule for each CreateRule. Tests seed existing rules
 * and inject failures through HRESULT fields. They then read back the collection, the names passed
 * to Remove, the order of property puts and the order in which profiles were queried.
 */
#include "installer/util/firewall_manager.h"

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "installer/util/firewall_policy_client.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_util_strings.h"
#include "testing/scoped_registry_override.h"

namespace installer {
namespace {

using Microsoft::WRL::ComPtr;

// The path given to Create; tests compare rules' application paths with it exactly or in upper
// case.
constexpr wchar_t kBrowserPath[] =
    L"C:\\Program Files\\Vorelund\\Brelto\\Application\\vorelund.exe";

// A null BSTR reads as empty; SysStringLen keeps the full length, embedded nulls included.
std::wstring FromBstr(BSTR text) {
  return text ? std::wstring(text, ::SysStringLen(text)) : std::wstring();
}

// The caller owns the returned BSTR and frees it with SysFreeString.
BSTR ToBstr(const std::wstring& text) {
  return ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// IUnknown and IDispatch for the in-memory firewall objects; the automation part is never
// used by the client.
template <typename Interface>
class FakeDispatch : public Interface {
 public:
  FakeDispatch() = default;
  FakeDispatch(const FakeDispatch&) = delete;
  FakeDispatch& operator=(const FakeDispatch&) = delete;
  virtual ~FakeDispatch() = default;

  // IUnknown, IDispatch and the wrapped interface all return the same pointer, with an AddRef for
  // each success as COM requires; any other IID clears the out pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(Interface)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at zero, so the first AddRef or ComPtr takes ownership and the last Release
  // deletes the object; instances must therefore come from new.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG refs = --refs_;
    if (refs == 0)
      delete this;
    return refs;
  }
  // Automation calls fail with E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  ULONG refs_ = 0;
};

// A firewall rule that keeps what is put into it and the order of the puts.
class FakeRule : public FakeDispatch<INetFwRule> {
 public:
  // Public so that tests can seed an existing rule's state and read what the client put on a new
  // one.
  std::wstring name, description, application, local_ports, grouping;
  // has_application false makes get_ApplicationName succeed with a null BSTR, and
  // application_fails makes it fail; both model rules whose path the client cannot read.
  bool has_application = true;
  bool application_fails = false;
  LONG protocol = 0;
  LONG profiles = 0;
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
  // One entry per put call, in call order; getters record nothing.
  std::vector<std::string> puts;

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override { return Get(name, out); }
  HRESULT STDMETHODCALLTYPE put_Name(BSTR in) override { return Put("Name", &name, in); }
  HRESULT STDMETHODCALLTYPE get_Description(BSTR* out) override { return Get(description, out); }
  HRESULT STDMETHODCALLTYPE put_Description(BSTR in) override {
    return Put("Description", &description, in);
  }
  HRESULT STDMETHODCALLTYPE get_ApplicationName(BSTR* out) override {
    if (application_fails)
      return E_ACCESSDENIED;
    if (!has_application) {
      *out = nullptr;
      return S_OK;
    }
    return Get(application, out);
  }
  HRESULT STDMETHODCALLTYPE put_ApplicationName(BSTR in) override {
    return Put("ApplicationName", &application, in);
  }
  // Properties left unmodelled fail with E_NOTIMPL, so any call to them surfaces as a failure.
  HRESULT STDMETHODCALLTYPE get_ServiceName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ServiceName(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Protocol(LONG* out) override { return GetValue(protocol, out); }
  HRESULT STDMETHODCALLTYPE put_Protocol(LONG in) override {
    return PutValue("Protocol", &protocol, in);
  }
  HRESULT STDMETHODCALLTYPE get_LocalPorts(BSTR* out) override { return Get(local_ports, out); }
  HRESULT STDMETHODCALLTYPE put_LocalPorts(BSTR in) override {
    return Put("LocalPorts", &local_ports, in);
  }
  HRESULT STDMETHODCALLTYPE get_RemotePorts(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_RemotePorts(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_LocalAddresses(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_LocalAddresses(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IcmpTypesAndCodes(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IcmpTypesAndCodes(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Direction(NET_FW_RULE_DIRECTION* out) override {
    return GetValue(direction, out);
  }
  HRESULT STDMETHODCALLTYPE put_Direction(NET_FW_RULE_DIRECTION in) override {
    return PutValue("Direction", &direction, in);
  }
  HRESULT STDMETHODCALLTYPE get_Interfaces(VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Interfaces(VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_InterfaceTypes(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_InterfaceTypes(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* out) override {
    return GetValue(enabled, out);
  }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL in) override {
    return PutValue("Enabled", &enabled, in);
  }
  HRESULT STDMETHODCALLTYPE get_Grouping(BSTR* out) override { return Get(grouping, out); }
  HRESULT STDMETHODCALLTYPE put_Grouping(BSTR in) override {
    return Put("Grouping", &grouping, in);
  }
  HRESULT STDMETHODCALLTYPE get_Profiles(LONG* out) override { return GetValue(profiles, out); }
  HRESULT STDMETHODCALLTYPE put_Profiles(LONG in) override {
    return PutValue("Profiles", &profiles, in);
  }
  HRESULT STDMETHODCALLTYPE get_EdgeTraversal(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_EdgeTraversal(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Action(NET_FW_ACTION* out) override {
    return GetValue(action, out);
  }
  HRESULT STDMETHODCALLTYPE put_Action(NET_FW_ACTION in) override {
    return PutValue("Action", &action, in);
  }

 private:
  // Returns a newly allocated copy, which the caller must free.
  static HRESULT Get(const std::wstring& value, BSTR* out) {
    *out = ToBstr(value);
    return S_OK;
  }
  // Records the property name before storing the value, so puts lists properties in the order they
  // were set.
  HRESULT Put(const char* property, std::wstring* field, BSTR in) {
    puts.push_back(property);
    *field = FromBstr(in);
    return S_OK;
  }
  template <typename T>
  static HRESULT GetValue(T value, T* out) {
    *out = value;
    return S_OK;
  }
  template <typename T>
  HRESULT PutValue(const char* property, T* field, T in) {
    puts.push_back(property);
    *field = in;
    return S_OK;
  }
};

// Walks a snapshot of the rule collection, one VT_DISPATCH item per rule.
class FakeEnum : public IEnumVARIANT {
 public:
  // Holds its own copy of the rule pointers. Remove calls made on the collection during the walk
  // therefore do not disturb iteration, and each rule stays alive as long as the enumerator does.
  explicit FakeEnum(std::vector<ComPtr<FakeRule>> rules) : rules_(std::move(rules)) {}
  virtual ~FakeEnum() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IEnumVARIANT)) {
      *object = static_cast<IEnumVARIANT*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG refs = --refs_;
    if (refs == 0)
      delete this;
    return refs;
  }
  // Serves one item per call. Past the last rule it returns S_FALSE with fetched set to 0.
  // Otherwise the VARIANT gets its own reference, which the caller releases when it clears it.
  HRESULT STDMETHODCALLTYPE Next(ULONG count, VARIANT* items, ULONG* fetched) override {
    if (count != 1)
      return E_INVALIDARG;
    if (next_ == rules_.size()) {
      *fetched = 0;
      return S_FALSE;
    }
    V_VT(items) = VT_DISPATCH;
    V_DISPATCH(items) = rules_[next_++].Get();
    V_DISPATCH(items)->AddRef();
    *fetched = 1;
    return S_OK;
  }
  // With no Reset or Clone, each enumerator makes a single pass.
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT**) override { return E_NOTIMPL; }

 private:
  ULONG refs_ = 0;
  std::vector<ComPtr<FakeRule>> rules_;
  size_t next_ = 0;
};

// The rule collection: adds at the end, removes the first rule of a name.
class FakeRules : public FakeDispatch<INetFwRules> {
 public:
  // rules keeps insertion order, which tests check after removals; removed_names logs every Remove
  // argument, whether it matched or not.
  std::vector<ComPtr<FakeRule>> rules;
  std::vector<std::wstring> removed_names;
  HRESULT add_result = S_OK;

  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    *count = static_cast<LONG>(rules.size());
    return S_OK;
  }
  // A failing add_result keeps the rule out of the collection. The cast relies on the added rule
  // having come from FakeFirewall::CreateRule.
  HRESULT STDMETHODCALLTYPE Add(INetFwRule* rule) override {
    if (FAILED(add_result))
      return add_result;
    rules.push_back(static_cast<FakeRule*>(rule));
    return S_OK;
  }
  // Only the first rule with the name is removed, and a name with no match still returns S_OK.
  // This is what lets a same-named rule of another program survive when the client removes by a
  // unique name.
  HRESULT STDMETHODCALLTYPE Remove(BSTR name) override {
    removed_names.push_back(FromBstr(name));
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if ((*it)->name == FromBstr(name)) {
        rules.erase(it);
        return S_OK;
      }
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(BSTR, INetFwRule**) override { return E_NOTIMPL; }
  // The new enumerator walks a copy of rules and starts at zero references; the AddRef gives the
  // caller the one reference it must release.
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** out) override {
    *out = new FakeEnum(rules);
    (*out)->AddRef();
    return S_OK;
  }
};

class FakePolicy : public FakeDispatch<INetFwPolicy2> {
 public:
  // Borrowed pointer: FakeFirewall's ComPtr to the same collection keeps it alive for as long as
  // the policy.
  explicit FakePolicy(FakeRules* rules) : rules_(rules) {}

  // A failing rules_result makes get_Rules fail, which makes Create return null.
  HRESULT rules_result = S_OK;
  HRESULT profile_types_result = S_OK;
  // By default only the private profile is current, and no profile has the firewall on.
  LONG profile_types = NET_FW_PROFILE2_PRIVATE;
  // Per profile bit: the firewall's state, or a failure to read it.
  LONG enabled_profiles = 0;
  // In get_FirewallEnabled an unreadable bit takes precedence over an enabled one.
  LONG unreadable_profiles = 0;
  // Each profile passed to get_FirewallEnabled, in call order.
  std::vector<LONG> profiles_asked;

  // profile_types is written even when the returned result is a failure.
  HRESULT STDMETHODCALLTYPE get_CurrentProfileTypes(LONG* out) override {
    *out = profile_types;
    return profile_types_result;
  }
  HRESULT STDMETHODCALLTYPE get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile,
                                                VARIANT_BOOL* enabled) override {
    profiles_asked.push_back(profile);
    if (unreadable_profiles & profile)
      return E_FAIL;
    *enabled = (enabled_profiles & profile) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_FirewallEnabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2,
                                                       VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2,
                                                       VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(NET_FW_PROFILE_TYPE2,
                                                      VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  get_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  put_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  // Every call returns the same collection with a new reference, so the test sees each rule the
  // client adds or removes.
  HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules** out) override {
    if (FAILED(rules_result))
      return rules_result;
    *out = rules_;
    rules_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ServiceRestriction(INetFwServiceRestriction**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EnableRuleGroup(LONG, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsRuleGroupEnabled(LONG, BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RestoreLocalFirewallDefaults() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultInboundAction(NET_FW_PROFILE_TYPE2,
                                                     NET_FW_ACTION*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultOutboundAction(NET_FW_PROFILE_TYPE2,
                                                      NET_FW_ACTION*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultOutboundAction(NET_FW_PROFILE_TYPE2,
                                                      NET_FW_ACTION) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsRuleGroupCurrentlyEnabled(BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_LocalPolicyModifyState(NET_FW_MODIFY_STATE*) override {
    return E_NOTIMPL;
  }

 private:
  FakeRules* rules_;
};

// Serves one in-memory policy and fresh rules, and installs itself for the test's life.
class FakeFirewall : public FirewallObjectApi {
 public:
  // rules_ is constructed before policy_, matching the declaration order, because the policy
  // borrows its pointer.
  FakeFirewall() : rules_(new FakeRules()), policy_(new FakePolicy(rules_.Get())) {}

  // Each call hands out the same policy with an added reference.
  HRESULT CreatePolicy(INetFwPolicy2** policy) override {
    if (FAILED(policy_result))
      return policy_result;
    *policy = policy_.Get();
    policy_->AddRef();
    return S_OK;
  }
  // Each call makes a new rule, which the caller owns once AddRef raises its count to one.
  HRESULT CreateRule(INetFwRule** rule) override {
    if (FAILED(rule_result))
      return rule_result;
    *rule = new FakeRule();
    (*rule)->AddRef();
    return S_OK;
  }

  // Seeds the collection directly, bypassing Add and add_result, with every other property left at
  // FakeRule's defaults.
  ComPtr<FakeRule> AddExistingRule(const std::wstring& name, const std::wstring& application) {
    ComPtr<FakeRule> rule(new FakeRule());
    rule->name = name;
    rule->application = application;
    rules_->rules.push_back(rule);
    return rule;
  }

  FakeRules& rules() { return *rules_.Get(); }
  FakePolicy& policy() { return *policy_.Get(); }

  HRESULT policy_result = S_OK;
  HRESULT rule_result = S_OK;

 private:
  ComPtr<FakeRules> rules_;
  ComPtr<FakePolicy> policy_;
  // Declared last, so it is constructed after the objects it serves and destroyed before they are
  // released.
  ScopedFirewallObjectApiForTesting scope_{this};
};

// The rule's texts are localized, which needs the process's install details.
class FirewallManagerTest : public ::testing::Test {
 protected:
  // The registry override must be in place before the install details are set. The primary install
  // mode set here supplies the localized strings and the product name.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
  }
  // Clears the details so the next test starts without them.
  void TearDown() override { SetInstallDetails(nullptr); }

  testing_support::ScopedRegistryOverride registry_{L"FirewallManager"};
};

// The expected rule name, looked up the same way the manager looks it up.
std::wstring RuleName() {
  return InstallUtil::GetLocalizedString(IDS_INBOUND_MDNS_RULE_NAME_BASE);
}

// Checks every property of the new rule and the exact order of the puts; protocol 17 is UDP, and
// the port list is the decimal text of 5353.
TEST_F(FirewallManagerTest, AddedRuleAllowsInboundMdnsForTheBrowser) {
  FakeFirewall firewall;
  std::unique_ptr<FirewallManager> manager = FirewallManager::Create(base::FilePath(kBrowserPath));
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->AddFirewallRules());

  ASSERT_EQ(1u, firewall.rules().rules.size());
  const FakeRule& rule = *firewall.rules().rules[0].Get();
  EXPECT_EQ(RuleName(), rule.name);
  EXPECT_FALSE(rule.name.empty());
  EXPECT_EQ(InstallUtil::GetLocalizedString(IDS_INBOUND_MDNS_RULE_DESCRIPTION_BASE),
            rule.description);
  EXPECT_EQ(kBrowserPath, rule.application);
  EXPECT_EQ(17, rule.protocol);
  EXPECT_EQ(NET_FW_RULE_DIR_IN, rule.direction);
  EXPECT_EQ(VARIANT_TRUE, rule.enabled);
  EXPECT_EQ(L"5353", rule.local_ports);
  EXPECT_EQ(InstallUtil::GetProductName(), rule.grouping);
  EXPECT_EQ(0x7FFFFFFF, rule.profiles);
  EXPECT_EQ(NET_FW_ACTION_ALLOW, rule.action);
  EXPECT_EQ(
      (std::vector<std::string>{"Name", "Description", "ApplicationName", "Protocol", "Direction",
                                "Enabled", "LocalPorts", "Grouping", "Profiles", "Action"}),
      rule.puts);
}

// The second AddFirewallRules replaces the browser's first rule instead of adding a rule beside
// it. The older rule of another program shares the localized name and stays first in the
// collection.
TEST_F(FirewallManagerTest, AddingTwiceLeavesOneRuleAndSparesOtherProgramsRules) {
  FakeFirewall firewall;
  ComPtr<FakeRule> other_program = firewall.AddExistingRule(RuleName(), L"C:\\other\\app.exe");
  std::unique_ptr<FirewallManager> manager = FirewallManager::Create(base::FilePath(kBrowserPath));
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->AddFirewallRules());
  ASSERT_TRUE(manager->AddFirewallRules());

  ASSERT_EQ(2u, firewall.rules().rules.size());
  EXPECT_EQ(other_program.Get(), firewall.rules().rules[0].Get());
  EXPECT_EQ(RuleName(), other_program->name);
  EXPECT_EQ(kBrowserPath, firewall.rules().rules[1]->application);

  // The first rule was renamed to a random GUID and removed under that name, so the other
  // program's rule of the same name stayed.
  ASSERT_EQ(1u, firewall.rules().removed_names.size());
  const std::wstring& removed = firewall.rules().removed_names[0];
  // 36 characters is 32 lowercase hex digits plus 4 hyphens.
  EXPECT_EQ(36u, removed.size()) << removed;
  EXPECT_EQ(std::wstring::npos, removed.find_first_not_of(L"0123456789abcdef-")) << removed;
}

// Upper-casing the path shows that matching ignores case, and both rules carrying that path go,
// whatever their names. The rule whose path read fails is kept even though its stored path is the
// browser's, and so is the rule with no path.
TEST_F(FirewallManagerTest, RulesMatchTheBrowserPathIgnoringCase) {
  FakeFirewall firewall;
  std::wstring upper_case_path = kBrowserPath;
  for (wchar_t& c : upper_case_path)
    c = static_cast<wchar_t>(::towupper(c));
  firewall.AddExistingRule(L"Tamsolin (mDNS-In)", upper_case_path);
  firewall.AddExistingRule(L"Some other rule", upper_case_path);
  ComPtr<FakeRule> unreadable = firewall.AddExistingRule(L"Unreadable", kBrowserPath);
  unreadable->application_fails = true;
  ComPtr<FakeRule> no_application = firewall.AddExistingRule(L"No application", L"");
  no_application->has_application = false;
  ComPtr<FakeRule> other = firewall.AddExistingRule(L"Other", L"C:\\other.exe");

  std::unique_ptr<FirewallManager> manager = FirewallManager::Create(base::FilePath(kBrowserPath));
  ASSERT_TRUE(manager);
  manager->RemoveFirewallRules();

  // Both rules of the browser went; rules without a readable path and other programs' stay.
  ASSERT_EQ(3u, firewall.rules().rules.size());
  EXPECT_EQ(unreadable.Get(), firewall.rules().rules[0].Get());
  EXPECT_EQ(no_application.Get(), firewall.rules().rules[1].Get());
  EXPECT_EQ(other.Get(), firewall.rules().rules[2].Get());
  // Only the two browser rules were passed to Remove.
  EXPECT_EQ(2u, firewall.rules().removed_names.size());
}

// A failed CreateRule and a failed Add each make AddFirewallRules return false, and neither leaves
// a rule in the collection.
TEST_F(FirewallManagerTest, AddFailsWhenTheRuleCannotBeCreatedOrAdded) {
  FakeFirewall firewall;
  std::unique_ptr<FirewallManager> manager = FirewallManager::Create(base::FilePath(kBrowserPath));
  ASSERT_TRUE(manager);

  firewall.rule_result = REGDB_E_CLASSNOTREG;
  EXPECT_FALSE(manager->AddFirewallRules());
  firewall.rule_result = S_OK;
  firewall.rules().add_result = E_ACCESSDENIED;
  EXPECT_FALSE(manager->AddFirewallRules());
  EXPECT_TRUE(firewall.rules().rules.empty());
}

// One FakeFirewall serves all three Create calls. A failure at the policy or at its rules
// collection makes Create return null, and clearing both lets it succeed.
TEST_F(FirewallManagerTest, CreateFailsWithoutPolicyOrRules) {
  FakeFirewall firewall;
  firewall.policy_result = REGDB_E_CLASSNOTREG;
  EXPECT_FALSE(FirewallManager::Create(base::FilePath(kBrowserPath)));

  firewall.policy_result = S_OK;
  firewall.policy().rules_result = E_ACCESSDENIED;
  EXPECT_FALSE(FirewallManager::Create(base::FilePath(kBrowserPath)));

  firewall.policy().rules_result = S_OK;
  EXPECT_TRUE(FirewallManager::Create(base::FilePath(kBrowserPath)));
}

// Each case gets a fresh firewall whose collection always holds a rule of the same localized name
// for another program, so only a rule whose application is the browser counts, whatever its name.
// Unreadable current profile types count as no profile on. An unreadable firewall state counts as
// on. An enabled profile that is not current is ignored.
TEST_F(FirewallManagerTest, LocalPortsReachable) {
  constexpr LONG kAll = NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_PUBLIC;
  struct Case {
    const char* what;
    HRESULT profile_types_result;
    LONG profile_types;
    LONG enabled;
    LONG unreadable;
    bool browser_has_rule;
    bool reachable;
  };
  const Case cases[] = {
      {"profile types unreadable: firewall counts as off", E_FAIL, kAll, kAll, 0, false, true},
      {"no current profile enabled", S_OK, kAll, 0, 0, false, true},
      {"enabled profile that is not current", S_OK, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC,
       0, false, true},
      {"current profile enabled, no rule", S_OK, NET_FW_PROFILE2_PUBLIC, NET_FW_PROFILE2_PUBLIC, 0,
       false, false},
      {"current profile enabled, rule present", S_OK, NET_FW_PROFILE2_DOMAIN,
       NET_FW_PROFILE2_DOMAIN, 0, true, true},
      {"profile state unreadable counts as on, no rule", S_OK, NET_FW_PROFILE2_PRIVATE, 0,
       NET_FW_PROFILE2_PRIVATE, false, false},
      {"profile state unreadable counts as on, rule present", S_OK, NET_FW_PROFILE2_PRIVATE, 0,
       NET_FW_PROFILE2_PRIVATE, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirewall firewall;
    firewall.policy().profile_types_result = c.profile_types_result;
    firewall.policy().profile_types = c.profile_types;
    firewall.policy().enabled_profiles = c.enabled;
    firewall.policy().unreadable_profiles = c.unreadable;
    if (c.browser_has_rule)
      firewall.AddExistingRule(L"Any name", kBrowserPath);
    firewall.AddExistingRule(L"Tamsolin (mDNS-In)", L"C:\\other.exe");
    std::unique_ptr<FirewallManager> manager =
        FirewallManager::Create(base::FilePath(kBrowserPath));
    ASSERT_TRUE(manager);
    EXPECT_EQ(c.reachable, manager->LocalPortsReachable());
  }
}

// All three profiles are current and none is enabled, so every one is asked and the answer is
// reachable; the queries come in the order public, private, domain.
TEST_F(FirewallManagerTest, ProfilesAreAskedPublicThenPrivateThenDomain) {
  FakeFirewall firewall;
  firewall.policy().profile_types =
      NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_PUBLIC;
  std::unique_ptr<FirewallManager> manager = FirewallManager::Create(base::FilePath(kBrowserPath));
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->LocalPortsReachable());
  EXPECT_EQ(
      (std::vector<LONG>{NET_FW_PROFILE2_PUBLIC, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_DOMAIN}),
      firewall.policy().profiles_asked);
}

}  // namespace
}  // namespace installer
