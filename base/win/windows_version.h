// Facts about the running Windows release: the release as one ordered enumeration (so a
// feature gate is a single comparison, `GetWindowsVersion() >= WindowsVersion::Win10Build17763`),
// the edition class, the WOW64 situation of the process, the processor architecture, the
// allocation granularity, the physical memory and whether the device counts as low-end.
//
// Every machine fact is computed once per process in a thread-safe static and never
// refreshed; the record is immutable after creation, so all functions are thread-safe.

#ifndef BASE_WIN_WINDOWS_VERSION_H_
#define BASE_WIN_WINDOWS_VERSION_H_

#include <windows.h>

#include <cstdint>
#include <string>

namespace base {

// Windows releases in release order. Compare with < and >=.
enum class WindowsVersion : int32_t {
  WinPreXp = 0,
  WinXp = 1,
  WinServer2003 = 2,
  WinVista = 3,
  Win7 = 4,
  Win8 = 5,
  Win8_1 = 6,
  Win10 = 7,
  Win10Build10586 = 8,
  Win10Build14393 = 9,
  Win10Build15063 = 10,
  Win10Build16299 = 11,
  Win10Build17134 = 12,
  Win10Build17763 = 13,
  Win10Build18362 = 14,
  Win10Build18363 = 15,
  Win10Build19041 = 16,
  Win10Build19042 = 17,
  Win10Build19043 = 18,
  Win10Build19044 = 19,
  Win10Build19045 = 20,
  WinServer2022 = 21,
  Win11 = 22,
  Win11Build22621 = 23,
  Win11Build22631 = 24,
  Win11Build26100 = 25,
  WinLast = 26,  // A major version this code does not know.
};

enum class EditionClass : int32_t {
  kHome = 0,  // Also every product type not listed.
  kProfessional = 1,
  kServer = 2,
  kEnterprise = 3,
  kEducation = 4,
  kProfessionalWorkstation = 5,
};

enum class WowProcessMachine : int32_t {
  kDisabled = 0,  // Not a WOW64 process.
  kX86 = 1,
  kArm = 2,
  kOther = 3,
  kUnknown = 4,
};

enum class WowNativeMachine : int32_t {
  kArm64 = 0,
  kAMD64 = 1,
  kOther = 2,
  kUnknown = 3,
};

enum class ProcessorArchitecture : int32_t {
  kX86 = 0,
  kX64 = 1,
  kIA64 = 2,
  kArm64 = 3,
  kOther = 4,
};

// The release that major.minor.build names. A major version above 11 (or 7 to 9) is
// unsupported: it is logged, reported in a rate-limited dump and mapped to WinLast.
WindowsVersion MajorMinorBuildToVersion(uint32_t major, uint32_t minor, uint32_t build);

// The edition class of a release from the system's product information. `product_type` is
// the GetProductInfo value; `suite_mask` and `nt_product_type` (VER_NT_*) come from the
// extended version record and only matter for 5.1 and 5.2.
EditionClass EditionClassFromProduct(uint32_t major, uint32_t minor, uint32_t product_type,
                                     uint16_t suite_mask, uint8_t nt_product_type,
                                     WORD native_processor_architecture);

// The maps from the IMAGE_FILE_MACHINE_* values IsWow64Process2 reports.
WowProcessMachine WowProcessMachineFromImageMachine(USHORT machine);
WowNativeMachine WowNativeMachineFromImageMachine(USHORT machine);

// The record of the running release, created on first use and never destroyed.
class OsVersionInfo {
 public:
  // The values read from HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion".
  struct CurrentVersionValues {
    uint32_t ubr = 0;
    std::wstring display_version;
    std::wstring release_id;
  };

  // The process-wide record (or the one a test installed).
  static const OsVersionInfo* GetInstance();

  // Builds a record from raw system facts. The WOW64 fields are read for the current process.
  OsVersionInfo(const OSVERSIONINFOEXW& version_info, const SYSTEM_INFO& system_info,
                DWORD product_type, const CurrentVersionValues& values);
  OsVersionInfo(const OsVersionInfo&) = delete;
  OsVersionInfo& operator=(const OsVersionInfo&) = delete;

  WindowsVersion version() const { return version_; }
  uint32_t major() const { return major_; }
  uint32_t minor() const { return minor_; }
  uint32_t build() const { return build_; }
  uint32_t update_build_revision() const { return ubr_; }
  EditionClass edition() const { return edition_; }
  // "DisplayVersion", else "ReleaseId", as UTF-8; empty when neither is set.
  const std::string& release_id() const { return release_id_; }
  uint32_t processor_count() const { return processor_count_; }
  uint64_t allocation_granularity() const { return allocation_granularity_; }
  WowProcessMachine wow_process_machine() const { return wow_process_machine_; }
  WowNativeMachine wow_native_machine() const { return wow_native_machine_; }
  uint32_t product_type() const { return product_type_; }

 private:
  friend class ScopedOsVersionInfoForTesting;
  // Fills the WOW64 fields for the current process; a failing query leaves them unchanged.
  void ReadWow64Status();

  static const OsVersionInfo* test_instance_;

  WindowsVersion version_;
  uint32_t major_;
  uint32_t minor_;
  uint32_t build_;
  uint32_t ubr_ = 0;
  EditionClass edition_ = EditionClass::kHome;
  std::string release_id_;
  uint32_t processor_count_ = 0;
  uint64_t allocation_granularity_ = 0;
  WowProcessMachine wow_process_machine_ = WowProcessMachine::kUnknown;
  WowNativeMachine wow_native_machine_ = WowNativeMachine::kUnknown;
  uint32_t product_type_ = 0;
};

// Seam: the test emulator reports one Windows 10 build and cannot be made to report others
// (Windows 11 in particular), so tests of version-gated behaviour install a record of their
// own for the scope's lifetime. Not thread-safe against concurrent GetInstance callers.
class ScopedOsVersionInfoForTesting {
 public:
  explicit ScopedOsVersionInfoForTesting(const OsVersionInfo* info);
  ~ScopedOsVersionInfoForTesting();
  ScopedOsVersionInfoForTesting(const ScopedOsVersionInfoForTesting&) = delete;
  ScopedOsVersionInfoForTesting& operator=(const ScopedOsVersionInfoForTesting&) = delete;

 private:
  const OsVersionInfo* previous_;
};

// The running release: OsVersionInfo::GetInstance()->version().
WindowsVersion GetWindowsVersion();

// The processor architecture of the native system information.
ProcessorArchitecture GetProcessorArchitecture();

// Total physical memory in bytes; 0 when the total does not fit an int64.
int64_t TotalPhysicalMemoryBytes();

// "Windows NT".
std::string OperatingSystemName();
// "major.minor.build" of the running release (no update build revision).
std::string OperatingSystemVersion();

// The allocation granularity of the system (65536 on x86-64 Windows).
uint64_t AllocationGranularity();

// Whether the device counts as low-end: forced on by the switch
// "enable-low-end-device-mode" (which wins), off by "disable-low-end-device-mode", else
// physical memory at or below the threshold (2048 MiB unless a field trial says otherwise).
// Computed on the first call and kept for the process.
bool IsLowEndDevice();
// The uncached worker of IsLowEndDevice.
bool DetectLowEndDevice();

namespace internal {
// Whether `total_memory_bytes` is at or below `threshold_mb` MiB; a negative threshold counts
// as 0 and an unknown (0 or negative) memory size is never low-end.
bool IsLowEndMemory(int64_t total_memory_bytes, int threshold_mb);
}  // namespace internal

}  // namespace base

#endif  // BASE_WIN_WINDOWS_VERSION_H_
