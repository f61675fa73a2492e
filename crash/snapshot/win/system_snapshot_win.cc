/*
 * Answers system questions for a crash snapshot on Windows. Initialize runs once and stores the
 * operating-system version, taken from the registry's current-version values when all of them
 * read, otherwise from kernel32.dll's file version, plus a server flag. The processor and
 * time-zone methods query CPUID and system APIs on each call and keep no state. Only the
 * architecture comes from the inspected process, through the borrowed reader; every other answer
 * describes the machine running this code.
 */
#include "crash/snapshot/win/system_snapshot_win.h"

#include <cpuid.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/number_conversions.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/util/win/get_function.h"
#include "crash/util/win/module_version.h"

namespace snagwell {

namespace {

struct Cpuid {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Cpuid ReadCpuid(uint32_t leaf, uint32_t subleaf = 0) {
  Cpuid r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

// Capped because CPUCount narrows the result to uint8_t; a machine with 300 processors reports 255
// and logs a warning.
uint32_t ProcessorCount() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  if (info.dwNumberOfProcessors > 255) {
    LOG(WARNING) << "dwNumberOfProcessors exceeds uint8_t storage";
    return 255;
  }
  return info.dwNumberOfProcessors;
}

// True only when the value exists, is REG_DWORD and fills exactly four bytes; a value of any other
// type or size counts as missing.
bool ReadRegistryDword(HKEY key, const wchar_t* name, DWORD* value) {
  DWORD type = 0;
  DWORD size = sizeof(*value);
  return ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof(*value);
}

}  // namespace

std::string FormatOSVersionFull(const char* os_name, uint32_t major, uint32_t minor, uint32_t build,
                                const std::string& build_text, uint32_t file_flags) {
  static constexpr struct {
    uint32_t flag;
    const char* name;
  } kFlags[] = {{0x1, "Debug,"},
                {0x4, "Patched,"},
                {0x2, "Prerelease,"},
                {0x8, "Private,"},
                {0x20, "Special,"}};
  std::string flags;
  // Names follow table order, not bit order, each with a trailing comma that is dropped after the
  // loop, so 0x3 gives "Debug,Prerelease".
  for (const auto& entry : kFlags) {
    if (file_flags & entry.flag)
      flags += entry.name;
  }
  if (!flags.empty())
    flags.pop_back();
  return base::StringPrintf("%s %u.%u.%u.%s%s", os_name, major, minor, build, build_text.c_str(),
                            flags.empty() ? std::string().c_str() : (" (" + flags + ")").c_str());
}

uint32_t CPURevisionFromSignature(uint32_t signature) {
  uint32_t family = (signature >> 8) & 0xF;
  uint32_t model = (signature >> 4) & 0xF;
  const uint32_t stepping = signature & 0xF;
  // Example: 0x000906EA has family 6, model 0xE, stepping 0xA and extended model 9, giving model
  // 0x9E and revision 0x00069E0A.
  if (family == 6 || family == 15)
    model |= ((signature >> 16) & 0xF) << 4;
  // Only family 15 adds the extended family, so 0x00130F24 gives family 15 + 1 = 0x10, model 0x32
  // and revision 0x00103204.
  if (family == 15)
    family += (signature >> 20) & 0xFF;
  return (family << 16) | (model << 8) | stepping;
}

SystemSnapshotWin::SystemSnapshotWin() = default;
SystemSnapshotWin::~SystemSnapshotWin() = default;

void SystemSnapshotWin::Initialize(ProcessReaderWin* process_reader) {
  process_reader_ = process_reader;

  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.wProductType = VER_NT_WORKSTATION;
  // The check asks whether the product type equals workstation; any other product type makes
  // VerifyVersionInfoW fail and sets os_server_.
  const DWORDLONG condition = ::VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  os_server_ = !::VerifyVersionInfoW(&version, VER_PRODUCT_TYPE, condition);

  // Becomes true only after major, minor, build number and UBR all read; a gap at any step lets
  // the kernel32 version replace all four parts.
  bool registry_complete = false;
  uint32_t revision = 0;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    DWORD major = 0, minor = 0, ubr = 0;
    if (ReadRegistryDword(key, L"CurrentMajorVersionNumber", &major)) {
      os_version_major_ = major;
      if (ReadRegistryDword(key, L"CurrentMinorVersionNumber", &minor)) {
        os_version_minor_ = minor;
        char build[10] = {};
        DWORD type = 0;
        // One byte short of the buffer keeps a final zero, and strnlen bounds the text by the
        // returned size whether or not the stored string ends in one.
        DWORD size = sizeof(build) - 1;  // Room for the terminator.
        unsigned build_number = 0;
        if (::RegQueryValueExA(key, "CurrentBuildNumber", nullptr, &type,
                               reinterpret_cast<BYTE*>(build), &size) == ERROR_SUCCESS &&
            type == REG_SZ &&
            base::StringToUint(std::string(build, strnlen(build, size)).c_str(), &build_number)) {
          os_version_bugfix_ = build_number;
          if (ReadRegistryDword(key, L"UBR", &ubr)) {
            revision = ubr;
            registry_complete = true;
          }
        }
      }
    }
    ::RegCloseKey(key);
  }

  VS_FIXEDFILEINFO info;
  // Without kernel32's version resource Initialize stops here: the build and full texts stay
  // empty, while registry numbers already stored remain.
  if (!ReadModuleVersionInfo(base::FilePath(L"kernel32.dll"), &info))
    return;
  const char* os_name = (info.dwFileOS & 0x40004) == 0x40004 ? "Windows NT" : "Unknown";
  if (!registry_complete) {
    // The fixed file version packs four 16-bit parts; for 10.0.19045.3803, dwFileVersionMS is
    // 0x000A0000 and dwFileVersionLS is 0x4A650EDB.
    os_version_major_ = info.dwFileVersionMS >> 16;
    os_version_minor_ = info.dwFileVersionMS & 0xFFFF;
    os_version_bugfix_ = info.dwFileVersionLS >> 16;
    revision = info.dwFileVersionLS & 0xFFFF;
  }
  os_version_build_ = base::StringPrintf("%u", revision);
  os_version_full_ = FormatOSVersionFull(os_name, os_version_major_, os_version_minor_,
                                         os_version_bugfix_, os_version_build_, info.dwFileFlags);
}

CPUArchitecture SystemSnapshotWin::GetCPUArchitecture() const {
  // The width comes from the inspected process, not the host, so a 32-bit process reports kX86 on
  // a 64-bit machine.
  return process_reader_->Is64Bit() ? CPUArchitecture::kX86_64 : CPUArchitecture::kX86;
}

uint32_t SystemSnapshotWin::CPURevision() const {
  return CPURevisionFromSignature(CPUX86Signature());
}

uint8_t SystemSnapshotWin::CPUCount() const {
  return static_cast<uint8_t>(ProcessorCount());
}

std::string SystemSnapshotWin::CPUVendor() const {
  // Leaf 0 holds the vendor in EBX, EDX, ECX order; the 12 bytes carry no terminator and become
  // exactly 12 characters.
  const Cpuid leaf0 = ReadCpuid(0);
  char vendor[12];
  memcpy(vendor, &leaf0.ebx, 4);
  memcpy(vendor + 4, &leaf0.edx, 4);
  memcpy(vendor + 8, &leaf0.ecx, 4);
  return std::string(vendor, sizeof(vendor));
}

void SystemSnapshotWin::CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const {
  *current_hz = 0;
  *max_hz = 0;
  struct ProcessorPowerInformation {
    ULONG number, max_mhz, current_mhz, mhz_limit, max_idle_state, current_idle_state;
  };
  static_assert(sizeof(ProcessorPowerInformation) == 24, "power record");
  using CallNtPowerInformationFunction = LONG(WINAPI*)(int, void*, ULONG, void*, ULONG);
  // Resolved once on the first call; when it cannot be found, both outputs stay at the zeros set
  // above.
  static const auto call = reinterpret_cast<CallNtPowerInformationFunction>(
      GetFunctionFromLibrary(L"powrprof.dll", "CallNtPowerInformation"));
  const uint32_t count = ProcessorCount();
  if (!call || count == 0)
    return;
  std::vector<ProcessorPowerInformation> records(count);
  constexpr int kProcessorInformation = 11;
  if (call(kProcessorInformation, nullptr, 0, records.data(),
           static_cast<ULONG>(records.size() * sizeof(records[0]))) != 0) {
    return;
  }
  uint64_t current = 0, maximum = 0;
  // The highest value over all processors is kept and converted from MHz, so 3600 MHz is reported
  // as 3600000000 Hz.
  for (const auto& record : records) {
    current = std::max<uint64_t>(current, record.current_mhz);
    maximum = std::max<uint64_t>(maximum, record.max_mhz);
  }
  *current_hz = current * 1000000;
  *max_hz = maximum * 1000000;
}

uint32_t SystemSnapshotWin::CPUX86Signature() const {
  return ReadCpuid(1).eax;
}

uint64_t SystemSnapshotWin::CPUX86Features() const {
  const Cpuid leaf1 = ReadCpuid(1);
  return (static_cast<uint64_t>(leaf1.ecx) << 32) | leaf1.edx;
}

uint64_t SystemSnapshotWin::CPUX86ExtendedFeatures() const {
  const Cpuid leaf = ReadCpuid(0x80000001);
  return (static_cast<uint64_t>(leaf.ecx) << 32) | leaf.edx;
}

uint32_t SystemSnapshotWin::CPUX86Leaf7Features() const {
  // Leaf 0 EAX is the highest standard leaf; below 7 the leaf-7 query is skipped and 0 returned.
  if (ReadCpuid(0).eax < 7)
    return 0;
  return ReadCpuid(7, 0).ebx;
}

bool SystemSnapshotWin::CPUX86SupportsDAZ() const {
  if (!(ReadCpuid(1).edx & (1u << 24)))
    return false;
  alignas(16) uint8_t area[512] = {};
  // FXSAVE needs the 512-byte, 16-byte-aligned area and the support bit checked above; MXCSR_MASK
  // sits at byte 28, and its bit 6 reports DAZ.
  asm volatile("fxsave %0" : "=m"(area));
  uint32_t mxcsr_mask;
  memcpy(&mxcsr_mask, area + 28, sizeof(mxcsr_mask));
  return (mxcsr_mask & (1u << 6)) != 0;
}

void SystemSnapshotWin::OSVersion(int* major, int* minor, int* bugfix, std::string* build) const {
  *major = static_cast<int>(os_version_major_);
  *minor = static_cast<int>(os_version_minor_);
  *bugfix = static_cast<int>(os_version_bugfix_);
  *build = os_version_build_;
}

bool SystemSnapshotWin::NXEnabled() const {
  return ::IsProcessorFeaturePresent(PF_NX_ENABLED);
}

void SystemSnapshotWin::TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                                 int* daylight_offset_seconds, std::string* standard_name,
                                 std::string* daylight_name) const {
  TIME_ZONE_INFORMATION information;
  // Biases are minutes added to local time to reach UTC, so they are negated: Bias 300 with
  // DaylightBias -60 gives -18000 and -14400 seconds. Any other result, errors included, reports
  // no daylight saving.
  const DWORD result = ::GetTimeZoneInformation(&information);
  *dst_status = result == TIME_ZONE_ID_STANDARD   ? kObservingStandardTime
                : result == TIME_ZONE_ID_DAYLIGHT ? kObservingDaylightSavingTime
                                                  : kDoesNotObserveDaylightSavingTime;
  *standard_offset_seconds = (information.Bias + information.StandardBias) * -60;
  *daylight_offset_seconds = (information.Bias + information.DaylightBias) * -60;
  *standard_name = base::WideToUTF8(information.StandardName);
  *daylight_name = base::WideToUTF8(information.DaylightName);
}

}  // namespace snagwell
