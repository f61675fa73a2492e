/*
 * Gathers facts about the running Windows system and answers queries from them.
 * CreateOsVersionInfo collects the version record, native system information, product type and
 * registry values. The OsVersionInfo constructor turns these into release, edition and WOW64
 * fields using pure mapping functions that tests can also call directly. GetInstance hands out
 * that heap record, or the one ScopedOsVersionInfoForTesting placed in test_instance_, and the
 * free query functions read through it. Low-end detection combines command-line switches, a
 * feature parameter and the physical memory total.
 */
#include "base/win/windows_version.h"

#include "absl/strings/str_format.h"

#include "base/check.h"
#include "base/command_line.h"
#include "base/crash_key.h"
#include "base/feature_list.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"

namespace base {

namespace {

BASE_FEATURE(kLowEndMemoryExperiment, "LowEndMemoryExperiment", FEATURE_DISABLED_BY_DEFAULT);
// The feature is off by default, so Get() yields the default of 2048 MiB unless the feature's
// parameters set another value.
constexpr FeatureParamInt kLowMemoryDeviceThresholdMb{&kLowEndMemoryExperiment,
                                                      "LowMemoryDeviceThresholdMB", 2048};

constexpr char kEnableLowEndDeviceMode[] = "enable-low-end-device-mode";
constexpr char kDisableLowEndDeviceMode[] = "disable-low-end-device-mode";

// A null command line counts as the switch being absent.
bool HasProcessSwitch(const char* name) {
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  return command_line && command_line->HasSwitch(name);
}

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The function-local static is filled once, with thread-safe initialisation, and is shared by the
// record and GetProcessorArchitecture.
const SYSTEM_INFO& NativeSystemInfo() {
  static const SYSTEM_INFO info = [] {
    SYSTEM_INFO si = {};
    ::GetNativeSystemInfo(&si);
    return si;
  }();
  return info;
}

using IsWow64Process2Function = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);

// The export is looked up at run time rather than linked, so the binary still loads where kernel32
// lacks it. In that case the cached result is null and ReadWow64Status falls back to
// IsWow64Process.
IsWow64Process2Function GetIsWow64Process2() {
  static const IsWow64Process2Function function = [] {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    return kernel32 ? reinterpret_cast<IsWow64Process2Function>(
                          reinterpret_cast<void*>(::GetProcAddress(kernel32, "IsWow64Process2")))
                    : nullptr;
  }();
  return function;
}

// A key that cannot be opened leaves ubr at 0 and both strings empty. ReleaseId is read only when
// DisplayVersion came back empty.
OsVersionInfo::CurrentVersionValues ReadCurrentVersionValues() {
  OsVersionInfo::CurrentVersionValues values;
  RegistryKey key(HKEY_LOCAL_MACHINE, kCurrentVersionKey, KEY_QUERY_VALUE);
  if (!key.Valid())
    return values;
  DWORD ubr = 0;
  if (key.ReadValueDW(L"UBR", &ubr) == ERROR_SUCCESS)
    values.ubr = ubr;
  key.ReadValue(L"DisplayVersion", &values.display_version);
  if (values.display_version.empty())
    key.ReadValue(L"ReleaseId", &values.release_id);
  return values;
}

const OsVersionInfo* CreateOsVersionInfo() {
  // The size field must be set before GetVersionExW so the call knows it was given the extended
  // record. The cast passes that record where the signature names the basic one.
  OSVERSIONINFOEXW version_info = {};
  version_info.dwOSVersionInfoSize = sizeof(version_info);  // 284
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version_info));
#pragma GCC diagnostic pop
  DWORD product_type = 0;
  ::GetProductInfo(version_info.dwMajorVersion, version_info.dwMinorVersion, 0, 0, &product_type);
  // GetInstance's static keeps this allocation and never frees it, so the pointer stays valid for
  // the whole process.
  return new OsVersionInfo(version_info, NativeSystemInfo(), product_type,
                           ReadCurrentVersionValues());
}

void ReportUnsupportedVersion(uint32_t major, uint32_t minor, uint32_t build) {
  LOG(ERROR) << "Unsupported version: " << major << "." << minor << "." << build;
  // The crash keys are allocated once per process. The scoped keys below hold their values only
  // during the dump and clear them when this function returns.
  static CrashKey major_key = AllocateCrashKey("WindowsVersion-major", 32);
  static CrashKey minor_key = AllocateCrashKey("WindowsVersion-minor", 32);
  static CrashKey build_key = AllocateCrashKey("WindowsVersion-build", 32);
  ScopedCrashKey scoped_major(major_key, std::to_string(major));
  ScopedCrashKey scoped_minor(minor_key, std::to_string(minor));
  ScopedCrashKey scoped_build(build_key, std::to_string(build));
  DumpWithoutCrashing(Location("MajorMinorBuildToVersion", __FILE__, __LINE__), 86400000000LL);
}

}  // namespace

// Checks run from the newest threshold down and the first match wins, so each branch covers the
// range up to the threshold above it.
WindowsVersion MajorMinorBuildToVersion(uint32_t major, uint32_t minor, uint32_t build) {
  if (major == 11)
    return WindowsVersion::Win11;
  if (major == 10) {
    // The minor number plays no part for Windows 10 and later.
    if (build > 26099)
      return WindowsVersion::Win11Build26100;
    if (build > 22630)
      return WindowsVersion::Win11Build22631;
    if (build > 22620)
      return WindowsVersion::Win11Build22621;
    if (build > 21999)
      return WindowsVersion::Win11;
    if (build > 20347)
      return WindowsVersion::WinServer2022;
    if (build > 19044)
      return WindowsVersion::Win10Build19045;
    if (build == 19044)
      return WindowsVersion::Win10Build19044;
    // Build 19043 is neither 19044 nor above it but is above 19042, so it gives Win10Build19043.
    // Build 19040 fails every test down to 18362 and lands on Win10Build18363.
    if (build > 19042)
      return WindowsVersion::Win10Build19043;
    if (build == 19042)
      return WindowsVersion::Win10Build19042;
    if (build > 19040)
      return WindowsVersion::Win10Build19041;
    if (build > 18362)
      return WindowsVersion::Win10Build18363;
    if (build == 18362)
      return WindowsVersion::Win10Build18362;
    if (build > 17762)
      return WindowsVersion::Win10Build17763;
    if (build > 17133)
      return WindowsVersion::Win10Build17134;
    if (build > 16298)
      return WindowsVersion::Win10Build16299;
    if (build > 15062)
      return WindowsVersion::Win10Build15063;
    if (build > 14392)
      return WindowsVersion::Win10Build14393;
    if (build >= 10586)
      return WindowsVersion::Win10Build10586;
    return WindowsVersion::Win10;
  }
  // Below 7 the minor number decides. 6.x beyond 6.2 counts as Win8_1, and 5.x with minor 2 or
  // more counts as WinServer2003. 5.0 and anything below 5 is WinPreXp.
  if (major < 7) {
    if (major == 6) {
      switch (minor) {
        case 0:
          return WindowsVersion::WinVista;
        case 1:
          return WindowsVersion::Win7;
        case 2:
          return WindowsVersion::Win8;
        default:
          return WindowsVersion::Win8_1;
      }
    }
    if (major == 5 && minor != 0)
      return minor == 1 ? WindowsVersion::WinXp : WindowsVersion::WinServer2003;
    return WindowsVersion::WinPreXp;
  }
  // Only majors 7 to 9 and above 11 reach this point. WinLast orders after every named release, so
  // greater-or-equal gates still pass for them.
  ReportUnsupportedVersion(major, minor, build);
  return WindowsVersion::WinLast;
}

// Only majors 6 and 10 consult the product type. Any unlisted value, including 0, counts as kHome,
// and so does any other major outside 5.1 and 5.2.
EditionClass EditionClassFromProduct(uint32_t major, uint32_t minor, uint32_t product_type,
                                     uint16_t suite_mask, uint8_t nt_product_type,
                                     WORD native_processor_architecture) {
  if (major == 6 || major == 10) {
    switch (product_type) {
      case 1:
      case 48:
        return EditionClass::kProfessional;
      case 4:
      case 6:
      case 16:
      case 27:
      case 70:
      case 72:
      case 84:
      case 125:
      case 126:
      case 129:
      case 130:
      case 140:
      case 141:
      case 175:
      case 188:
      case 191:
        return EditionClass::kEnterprise;
      case 7:
      case 8:
      case 9:
      case 10:
      case 12:
      case 13:
      case 14:
      case 15:
      case 17:
      case 18:
      case 25:
        return EditionClass::kServer;
      case 121:
      case 122:
        return EditionClass::kEducation;
      case 164:
      case 165:
        return EditionClass::kProfessionalWorkstation;
      default:
        return EditionClass::kHome;
    }
  }
  if (major == 5 && minor == 1)
    return (suite_mask & VER_SUITE_PERSONAL) ? EditionClass::kHome : EditionClass::kProfessional;
  // On 5.2 a workstation on an AMD64 native processor counts as kProfessional before the suite
  // mask is looked at. Otherwise the 0x8000 suite bit selects kHome over kServer.
  if (major == 5 && minor == 2) {
    if (nt_product_type == VER_NT_WORKSTATION &&
        native_processor_architecture == PROCESSOR_ARCHITECTURE_AMD64) {
      return EditionClass::kProfessional;
    }
    return (suite_mask & 0x8000) ? EditionClass::kHome : EditionClass::kServer;
  }
  return EditionClass::kHome;
}

WowProcessMachine WowProcessMachineFromImageMachine(USHORT machine) {
  switch (machine) {
    case 0:  // IMAGE_FILE_MACHINE_UNKNOWN: not running under WOW64.
      return WowProcessMachine::kDisabled;
    case 0x01C0:  // ARM
    case 0x01C2:  // THUMB
    case 0x01C4:  // ARMNT
      return WowProcessMachine::kArm;
    case 0x014C:  // I386
      return WowProcessMachine::kX86;
    default:
      return WowProcessMachine::kOther;
  }
}

// Only the two listed machines get a class. Everything else, including the value the process map
// treats as kX86, is kOther.
WowNativeMachine WowNativeMachineFromImageMachine(USHORT machine) {
  switch (machine) {
    case 0xAA64:
      return WowNativeMachine::kArm64;
    case 0x8664:
      return WowNativeMachine::kAMD64;
    default:
      return WowNativeMachine::kOther;
  }
}

const OsVersionInfo* OsVersionInfo::test_instance_ = nullptr;

// static
const OsVersionInfo* OsVersionInfo::GetInstance() {
  // A test record takes precedence, and while one is installed the real record is not created.
  if (test_instance_)
    return test_instance_;
  static const OsVersionInfo* instance = CreateOsVersionInfo();
  return instance;
}

// The WOW64 fields come from the current process, not from the arguments, so a record built from
// test values still reflects the real process.
OsVersionInfo::OsVersionInfo(const OSVERSIONINFOEXW& version_info, const SYSTEM_INFO& system_info,
                             DWORD product_type, const CurrentVersionValues& values)
    : major_(version_info.dwMajorVersion),
      minor_(version_info.dwMinorVersion),
      build_(version_info.dwBuildNumber),
      product_type_(product_type) {
  ubr_ = values.ubr;
  release_id_ =
      WideToUTF8(values.display_version.empty() ? values.release_id : values.display_version);
  version_ = MajorMinorBuildToVersion(major_, minor_, build_);
  ReadWow64Status();
  processor_count_ = system_info.dwNumberOfProcessors;
  allocation_granularity_ = system_info.dwAllocationGranularity;
  edition_ = EditionClassFromProduct(major_, minor_, product_type, version_info.wSuiteMask,
                                     version_info.wProductType, system_info.wProcessorArchitecture);
}

void OsVersionInfo::ReadWow64Status() {
  // When IsWow64Process2 exists its answer is final: a failed call returns without trying the
  // fallback and leaves both fields at kUnknown.
  if (IsWow64Process2Function is_wow64_process2 = GetIsWow64Process2()) {
    USHORT process_machine = 0;
    USHORT native_machine = 0;
    if (is_wow64_process2(::GetCurrentProcess(), &process_machine, &native_machine)) {
      wow_process_machine_ = WowProcessMachineFromImageMachine(process_machine);
      wow_native_machine_ = WowNativeMachineFromImageMachine(native_machine);
    }
    return;
  }
  // The older query only says whether the process runs under WOW64. A yes is recorded as an x86
  // process on an AMD64 host, and a no leaves the native machine at kUnknown.
  BOOL is_wow64 = FALSE;
  if (::IsWow64Process(::GetCurrentProcess(), &is_wow64)) {
    if (is_wow64) {
      wow_process_machine_ = WowProcessMachine::kX86;
      wow_native_machine_ = WowNativeMachine::kAMD64;
    } else {
      wow_process_machine_ = WowProcessMachine::kDisabled;
    }
  }
}

// Saving the previous pointer lets scopes nest. Each destructor restores what was installed before
// it, so inner scopes must end first.
ScopedOsVersionInfoForTesting::ScopedOsVersionInfoForTesting(const OsVersionInfo* info)
    : previous_(OsVersionInfo::test_instance_) {
  OsVersionInfo::test_instance_ = info;
}

ScopedOsVersionInfoForTesting::~ScopedOsVersionInfoForTesting() {
  OsVersionInfo::test_instance_ = previous_;
}

WindowsVersion GetWindowsVersion() {
  return OsVersionInfo::GetInstance()->version();
}

ProcessorArchitecture GetProcessorArchitecture() {
  // Uses the native information, so a WOW64 process sees the host's architecture rather than its
  // own.
  switch (NativeSystemInfo().wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return ProcessorArchitecture::kX86;
    case PROCESSOR_ARCHITECTURE_AMD64:
      return ProcessorArchitecture::kX64;
    case PROCESSOR_ARCHITECTURE_IA64:
      return ProcessorArchitecture::kIA64;
    case PROCESSOR_ARCHITECTURE_ARM64:
      return ProcessorArchitecture::kArm64;
    default:
      return ProcessorArchitecture::kOther;
  }
}

int64_t TotalPhysicalMemoryBytes() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);  // 64
  CHECK(::GlobalMemoryStatusEx(&status));
  // IsLowEndMemory treats a 0 total as unknown, so such a machine is never low-end.
  if (status.ullTotalPhys > static_cast<DWORDLONG>(INT64_MAX))
    return 0;
  return static_cast<int64_t>(status.ullTotalPhys);
}

std::string OperatingSystemName() {
  return "Windows NT";
}

std::string OperatingSystemVersion() {
  const OsVersionInfo* info = OsVersionInfo::GetInstance();
  // The values come from whatever record GetInstance returns, a test record included.
  return absl::StrFormat("%d.%d.%d", info->major(), info->minor(), info->build());
}

uint64_t AllocationGranularity() {
  return OsVersionInfo::GetInstance()->allocation_granularity();
}

bool DetectLowEndDevice() {
  // The enable switch is checked first, so with both switches present the device counts as
  // low-end.
  if (HasProcessSwitch(kEnableLowEndDeviceMode))
    return true;
  if (HasProcessSwitch(kDisableLowEndDeviceMode))
    return false;
  return internal::IsLowEndMemory(TotalPhysicalMemoryBytes(), kLowMemoryDeviceThresholdMb.Get());
}

bool IsLowEndDevice() {
  // This check runs on every call, ahead of the cache, so adding the switch later still forces
  // true. The cached value is fixed by the first call that gets past it.
  if (HasProcessSwitch(kEnableLowEndDeviceMode))
    return true;
  static const bool is_low_end = DetectLowEndDevice();
  return is_low_end;
}

namespace internal {

bool IsLowEndMemory(int64_t total_memory_bytes, int threshold_mb) {
  if (total_memory_bytes <= 0)
    return false;
  // The threshold widens to int64 before multiplying, so 2048 becomes 2147483648 bytes without int
  // overflow. Memory of exactly that size is low-end; one byte more is not.
  const int64_t threshold = threshold_mb < 0 ? 0 : threshold_mb;
  return total_memory_bytes <= threshold * 1024 * 1024;
}

}  // namespace internal

}  // namespace base
