/*
 * Reads the system facts of a minidump back into a SystemSnapshot. Initialize reads the raw system
 * info record once and keeps two strings: the service-pack text the record points to and the full
 * version text the caller hands in. The architecture, operating system and vendor are worked out
 * from the stored record on each call. Facts the record does not hold are logged through
 * LogSystemNotInMinidump and answered with zero, false or empty values. Initialize must run first,
 * because every getter reads the members it fills.
 */
#include "crash/snapshot/minidump/system_snapshot_minidump.h"

#include "base/logging.h"
#include "crash/snapshot/minidump/minidump_string_reader.h"

namespace snagwell {

namespace {

// A question the minidump cannot answer; a programming error of the caller, answered with
// an empty value instead of ending the process.
void LogSystemNotInMinidump(const char* operation) {
  // Only logs; each caller picks and returns its own empty value.
  LOG(ERROR) << "SystemSnapshotMinidump::" << operation << ": not in a minidump read back";
}

}  // namespace

SystemSnapshotMinidump::SystemSnapshotMinidump() = default;
SystemSnapshotMinidump::~SystemSnapshotMinidump() = default;

bool SystemSnapshotMinidump::Initialize(FileReaderBase* file_reader, RVA rva,
                                        const std::string& full_version) {
  // full_version_ is stored before any read, so it is set even when Initialize returns false.
  full_version_ = full_version;
  if (!file_reader->SeekSet(rva) ||
      !file_reader->ReadExactly(&system_info_, sizeof(system_info_))) {
    return false;
  }
  // The result rests on the string at CSDVersionRva, which becomes service_pack_ as UTF-8.
  return ReadUtf16StringAsUtf8(file_reader, system_info_.CSDVersionRva, &service_pack_);
}

CPUArchitecture SystemSnapshotMinidump::GetCPUArchitecture() const {
  // Several record numbers map to one architecture, for example 0 and 10 both give kX86; any
  // number not listed gives kUnknown, so an unusual dump still gets an answer.
  switch (system_info_.ProcessorArchitecture) {
    case 0:
    case 10:
      return CPUArchitecture::kX86;
    case 9:
      return CPUArchitecture::kX86_64;
    case 5:
    case 13:
      return CPUArchitecture::kARM;
    case 12:
    case 0x8003:
      return CPUArchitecture::kARM64;
    case 1:
      return CPUArchitecture::kMIPSEL;
    case 0x8006:
      return CPUArchitecture::kRISCV64;
    default:
      return CPUArchitecture::kUnknown;
  }
}

std::string SystemSnapshotMinidump::CPUVendor() const {
  // Only kX86 gets a vendor; kX86_64 and every other architecture get an empty string. The vendor
  // array is copied whole, by its size, without stopping at a null byte.
  if (GetCPUArchitecture() != CPUArchitecture::kX86)
    return std::string();
  return std::string(reinterpret_cast<const char*>(system_info_.Cpu.X86CpuInfo.VendorId),
                     sizeof(system_info_.Cpu.X86CpuInfo.VendorId));
}

void SystemSnapshotMinidump::CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const {
  LogSystemNotInMinidump("CPUFrequency");
  *current_hz = 0;
  *max_hz = 0;
}

uint32_t SystemSnapshotMinidump::CPUX86Signature() const {
  LogSystemNotInMinidump("CPUX86Signature");
  return 0;
}

uint64_t SystemSnapshotMinidump::CPUX86Features() const {
  LogSystemNotInMinidump("CPUX86Features");
  return 0;
}

uint64_t SystemSnapshotMinidump::CPUX86ExtendedFeatures() const {
  LogSystemNotInMinidump("CPUX86ExtendedFeatures");
  return 0;
}

uint32_t SystemSnapshotMinidump::CPUX86Leaf7Features() const {
  LogSystemNotInMinidump("CPUX86Leaf7Features");
  return 0;
}

bool SystemSnapshotMinidump::CPUX86SupportsDAZ() const {
  LogSystemNotInMinidump("CPUX86SupportsDAZ");
  return false;
}

SystemSnapshot::OperatingSystem SystemSnapshotMinidump::GetOperatingSystem() const {
  // The three platform numbers 0 to 2 all give Windows; any number not listed gives
  // kOperatingSystemUnknown.
  switch (system_info_.PlatformId) {
    case 0:
    case 1:
    case 2:
      return kOperatingSystemWindows;
    case 0x8101:
      return kOperatingSystemMacOSX;
    case 0x8201:
      return kOperatingSystemLinux;
    case 0x8203:
      return kOperatingSystemAndroid;
    case 0x8206:
      return kOperatingSystemFuchsia;
    default:
      return kOperatingSystemUnknown;
  }
}

// bugfix takes the record's build number, and build takes the service-pack text read in
// Initialize.
void SystemSnapshotMinidump::OSVersion(int* major, int* minor, int* bugfix,
                                       std::string* build) const {
  *major = static_cast<int>(system_info_.MajorVersion);
  *minor = static_cast<int>(system_info_.MinorVersion);
  *bugfix = static_cast<int>(system_info_.BuildNumber);
  *build = service_pack_;
}

std::string SystemSnapshotMinidump::MachineDescription() const {
  LogSystemNotInMinidump("MachineDescription");
  return std::string();
}

bool SystemSnapshotMinidump::NXEnabled() const {
  LogSystemNotInMinidump("NXEnabled");
  return false;
}

void SystemSnapshotMinidump::TimeZone(DaylightSavingTimeStatus* dst_status,
                                      int* standard_offset_seconds, int* daylight_offset_seconds,
                                      std::string* standard_name,
                                      std::string* daylight_name) const {
  // Every output is reset, the two names included, so a caller never keeps values from an earlier
  // call.
  LogSystemNotInMinidump("TimeZone");
  *dst_status = kDoesNotObserveDaylightSavingTime;
  *standard_offset_seconds = 0;
  *daylight_offset_seconds = 0;
  standard_name->clear();
  daylight_name->clear();
}

uint64_t SystemSnapshotMinidump::AddressMask() const {
  LogSystemNotInMinidump("AddressMask");
  return 0;
}

}  // namespace snagwell
