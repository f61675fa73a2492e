// Beacons: time stamps in the installer's client-state key that record when the browser was
// last seen as the default browser, when it was first seen not to be, and when setup last
// handled an operating-system upgrade. Each is a REG_QWORD of microseconds since 1601,
// written in the 32-bit registry view under HKEY_LOCAL_MACHINE (system-level install) or
// HKEY_CURRENT_USER. Per-user beacons of a system-level install keep one value per user SID.
//
//   UpdateDefaultBrowserBeacons(ShellUtil::kNotDefault);  // "FirstNotDefault", once
//
// Thread-safety: call from one thread; nothing here locks.

#ifndef INSTALLER_UTIL_BEACONS_H_
#define INSTALLER_UTIL_BEACONS_H_

#include <windows.h>
#include <stdint.h>

#include <string>

#include "base/files/file_path.h"

namespace installer {

class Beacon {
 public:
  enum class BeaconType : int32_t {
    kFirst = 0,  // Written only while absent.
    kLast = 1,   // Written every time.
  };
  enum class BeaconScope : int32_t {
    kPerUser = 0,
    kPerInstall = 1,
  };

  Beacon(const std::wstring& name, BeaconType type, BeaconScope scope);
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;
  ~Beacon();

  // Writes the current time (a first beacon only when it has no value yet). Errors are not
  // reported.
  void Update();
  // Deletes the beacon's value when its key exists.
  void Remove();

  HKEY root() const { return root_; }
  const std::wstring& key_path() const { return key_path_; }
  const std::wstring& value_name() const { return value_name_; }

 private:
  const BeaconType type_;
  HKEY root_;
  std::wstring key_path_;
  std::wstring value_name_;
};

// Records a default-browser probe result (0 not determined, 1 not default, 2 default, 3
// another install mode is default): 1 updates "FirstNotDefault"; 2 and 3 update
// "LastWasDefault" and remove "FirstNotDefault"; anything else changes nothing.
void UpdateDefaultBrowserBeacons(int32_t default_state);

// Updates "LastOsUpgrade".
void RecordOsUpgradeBeacon();

}  // namespace installer

#endif  // INSTALLER_UTIL_BEACONS_H_
