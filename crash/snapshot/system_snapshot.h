// SystemSnapshot: the processor, operating-system and time-zone facts of the machine a
// process snapshot was taken on.

#ifndef CRASH_SNAPSHOT_SYSTEM_SNAPSHOT_H_
#define CRASH_SNAPSHOT_SYSTEM_SNAPSHOT_H_

#include <stdint.h>

#include <string>

#include "crash/snapshot/cpu_context.h"

namespace snagwell {

// Every member is a pure virtual const query, so an implementation supplies all the answers and a
// holder of this type cannot change them.
class SystemSnapshot {
 public:
  // Each value is explicit in a 32-bit underlying type, and kOperatingSystemUnknown is 0, so a
  // zero-initialized value reads as unknown.
  enum OperatingSystem : uint32_t {
    kOperatingSystemUnknown = 0,
    kOperatingSystemMacOSX = 1,
    kOperatingSystemWindows = 2,
    kOperatingSystemLinux = 3,
    kOperatingSystemAndroid = 4,
    kOperatingSystemFuchsia = 5,
    kOperatingSystemIOS = 6,
  };
  // Zero means the zone does not observe daylight saving time at all, while 1 and 2 tell which of
  // its two times is in effect.
  enum DaylightSavingTimeStatus : uint32_t {
    kDoesNotObserveDaylightSavingTime = 0,
    kObservingStandardTime = 1,
    kObservingDaylightSavingTime = 2,
  };

  virtual ~SystemSnapshot() = default;

  virtual CPUArchitecture GetCPUArchitecture() const = 0;
  virtual uint32_t CPURevision() const = 0;
  virtual uint8_t CPUCount() const = 0;
  virtual std::string CPUVendor() const = 0;
  // Both frequencies come back through the out-pointers, in hertz.
  virtual void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const = 0;
  virtual uint32_t CPUX86Signature() const = 0;
  virtual uint64_t CPUX86Features() const = 0;
  virtual uint64_t CPUX86ExtendedFeatures() const = 0;
  virtual uint32_t CPUX86Leaf7Features() const = 0;
  virtual bool CPUX86SupportsDAZ() const = 0;
  virtual OperatingSystem GetOperatingSystem() const = 0;
  virtual bool OSServer() const = 0;
  // Splits the version into three integers and a build string, while OSVersionFull gives it as one
  // string.
  virtual void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const = 0;
  virtual std::string OSVersionFull() const = 0;
  virtual std::string MachineDescription() const = 0;
  virtual bool NXEnabled() const = 0;
  // Five results through out-pointers: the status, both offsets in seconds and both zone names.
  virtual void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                        int* daylight_offset_seconds, std::string* standard_name,
                        std::string* daylight_name) const = 0;
  virtual uint64_t AddressMask() const = 0;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_SYSTEM_SNAPSHOT_H_
