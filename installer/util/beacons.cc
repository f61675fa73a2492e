/*
 * Stores time stamps as REG_QWORD values under the client-state key. The constructor fixes the
 * root, key path and value name once from the install level and scope, and Update or Remove then
 * act on that location. UpdateDefaultBrowserBeacons turns a default-browser state into beacon
 * updates, and RecordOsUpgradeBeacon stamps a per-install beacon.
 */
#include "installer/util/beacons.h"

#include "base/check.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/util/install_details.h"

namespace installer {

namespace {

constexpr wchar_t kLastWasDefault[] = L"LastWasDefault";
constexpr wchar_t kFirstNotDefault[] = L"FirstNotDefault";
constexpr wchar_t kLastOsUpgrade[] = L"LastOsUpgrade";

// The values of UpdateDefaultBrowserBeacons' state argument.
constexpr int32_t kNotDefault = 1;
constexpr int32_t kIsDefault = 2;
constexpr int32_t kOtherModeIsDefault = 3;

}  // namespace

Beacon::Beacon(const std::wstring& name, BeaconType type, BeaconScope scope)
    : type_(type), root_(IsSystemInstall() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER) {
  key_path_ = GetClientStateKeyPath();
  // HKLM is shared by every user, so a per-user beacon of a system install becomes a subkey named
  // after the beacon, with one value per user SID. A failed SID lookup is fatal.
  if (scope == BeaconScope::kPerUser && IsSystemInstall()) {
    key_path_ += L"\\" + name;
    CHECK(base::GetCurrentUserSidString(&value_name_));
  } else {
    value_name_ = name;
  }
}

Beacon::~Beacon() = default;

void Beacon::Update() {
  base::RegistryKey key;
  if (key.Create(root_, key_path_.c_str(), KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_32KEY) !=
      ERROR_SUCCESS) {
    return;
  }
  // A first beacon keeps its earliest time: an existing value of any type stops the write.
  if (type_ == BeaconType::kFirst && key.HasValue(value_name_.c_str()))
    return;
  const int64_t now = base::Time::Now().ToInternalValue();
  key.WriteValueRaw(value_name_.c_str(), &now, sizeof(now), REG_QWORD);
}

void Beacon::Remove() {
  base::RegistryKey key;
  if (key.Open(root_, key_path_.c_str(), KEY_SET_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS) {
    return;
  }
  key.DeleteValue(value_name_.c_str());
}

void UpdateDefaultBrowserBeacons(int32_t default_state) {
  switch (default_state) {
    case kNotDefault:
      Beacon(kFirstNotDefault, Beacon::BeaconType::kFirst, Beacon::BeaconScope::kPerUser).Update();
      return;
    case kIsDefault:
    case kOtherModeIsDefault:
      Beacon(kLastWasDefault, Beacon::BeaconType::kLast, Beacon::BeaconScope::kPerUser).Update();
      // Removing FirstNotDefault lets a later not-default state record a fresh first time instead
      // of keeping the old one.
      Beacon(kFirstNotDefault, Beacon::BeaconType::kFirst, Beacon::BeaconScope::kPerUser).Remove();
      return;
    default:
      return;
  }
}

void RecordOsUpgradeBeacon() {
  Beacon(kLastOsUpgrade, Beacon::BeaconType::kLast, Beacon::BeaconScope::kPerInstall).Update();
}

}  // namespace installer
