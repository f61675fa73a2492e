/*
 * Fills the system info and misc info streams from system and process snapshots.
 * MinidumpSystemInfoWriter turns architecture, OS and CPU identification into fixed minidump codes
 * and keeps the build text in a UTF-16 string whose RVA it registers at Freeze. It writes its
 * record whole. MinidumpMiscInfoWriter zeroes its record, then fills in process ID, times, CPU
 * frequency, time zone and build strings, and may add xstate data from the first thread's context.
 * Its written size depends on the flags and xstate state set in InitializeFromSnapshot, so that
 * call must precede Freeze.
 */
#include "crash/minidump/minidump_system_info_writer.h"

#include <string.h>

#include "crash/minidump/minidump_context_writer.h"
#include "crash/minidump/minidump_writer_util.h"

namespace snagwell {

namespace {

// Gives the chosen bit of value as 0 or 1; Bit(0b1000, 3) is 1.
uint64_t Bit(uint64_t value, int bit) {
  return (value >> bit) & 1;
}

uint32_t CpuTimeSeconds(const Timeval& time) {
  // Seconds are rounded by the microseconds: 5 s 600000 us gives 6, and 5 s 499999 us gives 5. At
  // 0xFFFFFFFF the increment is skipped, so the value cannot wrap to 0.
  uint32_t seconds = InRangeCastU32(time.tv_sec, 0xFFFFFFFF);
  if (time.tv_usec >= 500000 && seconds != 0xFFFFFFFF)
    ++seconds;
  return seconds;
}

}  // namespace

void MinidumpSystemInfoWriter::InitializeFromSnapshot(const SystemSnapshot* system) {
  // Each listed architecture maps to one fixed code; any other value falls to the default.
  switch (system->GetCPUArchitecture()) {
    case CPUArchitecture::kX86:
      system_info_.ProcessorArchitecture = 0;
      break;
    case CPUArchitecture::kX86_64:
      system_info_.ProcessorArchitecture = 9;
      break;
    case CPUArchitecture::kARM:
      system_info_.ProcessorArchitecture = 5;
      break;
    case CPUArchitecture::kARM64:
      system_info_.ProcessorArchitecture = 12;
      break;
    case CPUArchitecture::kRISCV64:
      system_info_.ProcessorArchitecture = 0x8006;
      break;
    default:
      system_info_.ProcessorArchitecture = 0xFFFF;  // PROCESSOR_ARCHITECTURE_UNKNOWN
      break;
  }
  const uint32_t revision = system->CPURevision();
  // The upper 16 bits become the level and the lower 16 the revision: 0x00060005 gives level 6 and
  // revision 5.
  system_info_.ProcessorLevel = static_cast<uint16_t>(revision >> 16);
  system_info_.ProcessorRevision = static_cast<uint16_t>(revision);
  system_info_.NumberOfProcessors = system->CPUCount();
  system_info_.ProductType = system->OSServer() ? 3 : 1;
  int major = 0, minor = 0, bugfix = 0;
  std::string build;
  system->OSVersion(&major, &minor, &bugfix, &build);
  system_info_.MajorVersion = static_cast<uint32_t>(major);
  system_info_.MinorVersion = static_cast<uint32_t>(minor);
  // The bugfix component fills BuildNumber; the build text goes to the CSD version string instead.
  system_info_.BuildNumber = static_cast<uint32_t>(bugfix);
  switch (system->GetOperatingSystem()) {
    case SystemSnapshot::kOperatingSystemWindows:
      system_info_.PlatformId = 2;
      break;
    case SystemSnapshot::kOperatingSystemMacOSX:
      system_info_.PlatformId = 0x8101;
      break;
    case SystemSnapshot::kOperatingSystemLinux:
      system_info_.PlatformId = 0x8201;
      break;
    case SystemSnapshot::kOperatingSystemAndroid:
      system_info_.PlatformId = 0x8203;
      break;
    case SystemSnapshot::kOperatingSystemFuchsia:
      system_info_.PlatformId = 0x8206;
      break;
    case SystemSnapshot::kOperatingSystemIOS:
      system_info_.PlatformId = 0x8102;
      break;
    default:
      system_info_.PlatformId = 0xFFFFFFFF;
      break;
  }
  csd_version_.SetUTF8(build);

  const CPUArchitecture architecture = system->GetCPUArchitecture();
  if (architecture == CPUArchitecture::kX86) {
    const std::string vendor = system->CPUVendor();
    char vendor_id[12] = {};
    // The vendor is copied into a zeroed 12-byte buffer and cut at 12 bytes, so a shorter name is
    // padded with 0 bytes and a longer one is truncated.
    memcpy(vendor_id, vendor.data(), vendor.size() < 12 ? vendor.size() : 12);
    memcpy(system_info_.Cpu.X86CpuInfo.VendorId, vendor_id, sizeof(vendor_id));
    system_info_.Cpu.X86CpuInfo.VersionInformation = system->CPUX86Signature();
    system_info_.Cpu.X86CpuInfo.FeatureInformation =
        static_cast<uint32_t>(system->CPUX86Features());
    // Extended features are stored only for these two vendor strings; for others the field keeps
    // whatever it held.
    if (vendor == "AuthenticAMD" || vendor == "HygonGenuine") {
      system_info_.Cpu.X86CpuInfo.AMDExtendedCpuFeatures =
          static_cast<uint32_t>(system->CPUX86ExtendedFeatures());
    }
  } else if (architecture == CPUArchitecture::kX86_64) {
    const uint64_t features = system->CPUX86Features();
    const uint64_t extended = system->CPUX86ExtendedFeatures();
    const uint32_t leaf7 = system->CPUX86Leaf7Features();
    // Bit 2 is always set. Each following line copies one input bit to one output position; when
    // features bit 23 is set, mask bit 3 is set. The inputs are the two feature words, the leaf 7
    // word and two boolean queries.
    uint64_t mask = 1ull << 2;  // PF_COMPARE_EXCHANGE_DOUBLE
    mask |= Bit(features, 23) << 3;
    mask |= Bit(features, 25) << 6;
    mask |= Bit(extended, 31) << 7;
    mask |= Bit(features, 4) << 8;
    mask |= Bit(features, 6) << 9;
    mask |= Bit(features, 26) << 10;
    mask |= uint64_t{system->CPUX86SupportsDAZ()} << 11;
    mask |= uint64_t{system->NXEnabled()} << 12;
    mask |= Bit(features, 32) << 13;
    mask |= Bit(features, 45) << 14;
    mask |= Bit(features, 58) << 17;
    mask |= Bit(leaf7, 0) << 22;
    mask |= Bit(features, 62) << 28;
    mask |= Bit(extended, 27) << 32;
    system_info_.Cpu.OtherCpuInfo.ProcessorFeatures[0] = mask;
    // Only the first 64-bit feature word is filled; the second is cleared.
    system_info_.Cpu.OtherCpuInfo.ProcessorFeatures[1] = 0;
  }
}

bool MinidumpSystemInfoWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze())
    return false;
  csd_version_.RegisterRva(&system_info_.CSDVersionRva);
  return true;
}

bool MinidumpSystemInfoWriter::WriteObject(FileWriterBase* file_writer) {
  return file_writer->Write(&system_info_, sizeof(system_info_));
}

MinidumpMiscInfoWriter::MinidumpMiscInfoWriter() {
  // Zeroing here means every byte of misc_info_ not set later is written as 0, up to whatever size
  // SizeOfObject chooses.
  memset(&misc_info_, 0, sizeof(misc_info_));
}

void MinidumpMiscInfoWriter::InitializeFromSnapshot(const ProcessSnapshot* process) {
  misc_info_.Flags1 = kMinidumpMisc1ProcessId | kMinidumpMisc1ProcessTimes |
                      kMinidumpMisc1ProcessorPowerInfo | kMinidumpMisc3Timezone |
                      kMinidumpMisc4Buildstring;
  misc_info_.ProcessId = process->ProcessID();
  Timeval start, user, system_time;
  process->ProcessStartTime(&start);
  // Only whole seconds of the start time are passed on; tv_usec is dropped.
  TimeToMinidumpTime(start.tv_sec, &misc_info_.ProcessCreateTime);
  process->ProcessCPUTimes(&user, &system_time);
  misc_info_.ProcessUserTime = CpuTimeSeconds(user);
  misc_info_.ProcessKernelTime = CpuTimeSeconds(system_time);

  const SystemSnapshot* system = process->System();
  uint64_t current_hz = 0, max_hz = 0;
  system->CPUFrequency(&current_hz, &max_hz);
  // Frequencies arrive in hertz and are truncated to whole megahertz: 2400000000 gives 2400.
  misc_info_.ProcessorMaxMhz = InRangeCastU32(max_hz / 1000000, 0xFFFFFFFF);
  misc_info_.ProcessorCurrentMhz = InRangeCastU32(current_hz / 1000000, 0xFFFFFFFF);

  SystemSnapshot::DaylightSavingTimeStatus dst_status;
  int standard_offset = 0, daylight_offset = 0;
  std::string standard_name, daylight_name;
  system->TimeZone(&dst_status, &standard_offset, &daylight_offset, &standard_name, &daylight_name);
  misc_info_.TimeZoneId = dst_status;
  // Bias is in minutes with the opposite sign of the offset, so a standard offset of -18000 gives
  // 300. DaylightBias is the standard minus the daylight offset in minutes, so offsets 3600 and
  // 7200 give -60.
  misc_info_.TimeZone.Bias = standard_offset / -60;
  AssignUtf8ToUtf16(misc_info_.TimeZone.StandardName, 32, standard_name);
  AssignUtf8ToUtf16(misc_info_.TimeZone.DaylightName, 32, daylight_name);
  misc_info_.TimeZone.DaylightBias = (standard_offset - daylight_offset) / 60;

  const std::string os = system->OSVersionFull();
  const std::string machine = system->MachineDescription();
  std::string build_string;
  // With both parts present this gives "os; machine"; otherwise whichever part is non-empty is
  // used, or an empty string when both are empty.
  if (!os.empty() && !machine.empty())
    build_string = os + "; " + machine;
  else
    build_string = os.empty() ? machine : os;
  AssignUtf8ToUtf16(misc_info_.BuildString, 260, build_string);
  const std::string debug_build = std::string(kLibraryName) + ".amd64," + kLibraryVersion + ",win";
  AssignUtf8ToUtf16(misc_info_.DbgBldStr, 40, debug_build);

  const std::vector<const ThreadSnapshot*> threads = process->Threads();
  // Xstate data comes only from the first thread, and only when its context is x86-64 with nonzero
  // enabled features.
  if (!threads.empty()) {
    const CPUContext* context = threads.front()->Context();
    if (context->architecture == CPUArchitecture::kX86_64 &&
        context->x86_64->xstate.enabled_features != 0) {
      has_xstate_data_ = true;
      MinidumpContextAMD64Writer context_writer(*context->x86_64);
      MinidumpXStateConfigFeatureMscInfo& xstate = misc_info_.XStateData;
      xstate.SizeOfInfo = sizeof(xstate);
      // ContextSize is the frozen size of an AMD64 context writer built from the same context, and
      // EnabledFeatures always has bit 63 set on top of the context's own features.
      xstate.ContextSize = static_cast<uint32_t>(context_writer.FreezeAndGetSizeOfObject());
      xstate.EnabledFeatures = context->x86_64->xstate.enabled_features | (1ull << 63);
      if (context->x86_64->xstate.enabled_features & kXStateMaskCetU) {
        xstate.Features[kXStateCetUBit].Offset = 576;
        xstate.Features[kXStateCetUBit].Size = 16;
      }
    }
  }
}

size_t MinidumpMiscInfoWriter::SizeOfObject() {
  // The checks run in a fixed order and the first match wins. With the flags set by
  // InitializeFromSnapshot and no xstate data, the result is kMinidumpMiscInfo4Size unless
  // kMinidumpMisc5ProcessCookie is also set.
  if (has_xstate_data_)
    return kMinidumpMiscInfo5Size;
  const uint32_t flags = misc_info_.Flags1;
  if (flags & kMinidumpMisc5ProcessCookie)
    return kMinidumpMiscInfo5Size;
  if (flags & kMinidumpMisc4Buildstring)
    return kMinidumpMiscInfo4Size;
  if (flags & 0xF0)
    return 232;
  if (flags & kMinidumpMisc1ProcessorPowerInfo)
    return 44;
  return 24;
}

bool MinidumpMiscInfoWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze())
    return false;
  // SizeOfInfo comes from the same calculation WriteObject uses, so the size field and the bytes
  // written agree.
  misc_info_.SizeOfInfo = static_cast<uint32_t>(SizeOfObject());
  return true;
}

bool MinidumpMiscInfoWriter::WriteObject(FileWriterBase* file_writer) {
  // Only the first SizeOfObject() bytes of misc_info_ are written; fields past that size are left
  // out of the file.
  return file_writer->Write(&misc_info_, SizeOfObject());
}

}  // namespace snagwell
