// SystemSnapshotWin: the live SystemSnapshot. The operating-system version and server flag
// are read once by Initialize; the processor and time-zone answers are computed when asked.

#ifndef CRASH_SNAPSHOT_WIN_SYSTEM_SNAPSHOT_WIN_H_
#define CRASH_SNAPSHOT_WIN_SYSTEM_SNAPSHOT_WIN_H_

#include <windows.h>
#include <stdint.h>

#include <string>

#include "crash/snapshot/system_snapshot.h"
#include "crash/snapshot/win/process_reader_win.h"

namespace snagwell {

// The full version text from its parts: "<os> <major>.<minor>.<build>.<revision>" and, when
// any of the file flags Debug (0x1), Patched (0x4), Prerelease (0x2), Private (0x8) or
// Special (0x20) is set, " (" + their names, comma-separated + ")".
std::string FormatOSVersionFull(const char* os_name, uint32_t major, uint32_t minor, uint32_t build,
                                const std::string& build_text, uint32_t file_flags);

// The revision from CPUID leaf 1 EAX: family << 16 | model << 8 | stepping, with the
// extended model for families 6 and 15 and the extended family for 15.
uint32_t CPURevisionFromSignature(uint32_t signature);

class SystemSnapshotWin final : public SystemSnapshot {
 public:
  SystemSnapshotWin();
  SystemSnapshotWin(const SystemSnapshotWin&) = delete;
  SystemSnapshotWin& operator=(const SystemSnapshotWin&) = delete;
  ~SystemSnapshotWin() override;

  // `process_reader` is borrowed. Cannot fail: missing sources leave texts empty.
  void Initialize(ProcessReaderWin* process_reader);

  CPUArchitecture GetCPUArchitecture() const override;
  uint32_t CPURevision() const override;
  uint8_t CPUCount() const override;
  std::string CPUVendor() const override;
  void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const override;
  uint32_t CPUX86Signature() const override;
  uint64_t CPUX86Features() const override;
  uint64_t CPUX86ExtendedFeatures() const override;
  uint32_t CPUX86Leaf7Features() const override;
  bool CPUX86SupportsDAZ() const override;
  OperatingSystem GetOperatingSystem() const override { return kOperatingSystemWindows; }
  bool OSServer() const override { return os_server_; }
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override;
  std::string OSVersionFull() const override { return os_version_full_; }
  std::string MachineDescription() const override { return std::string(); }
  bool NXEnabled() const override;
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                int* daylight_offset_seconds, std::string* standard_name,
                std::string* daylight_name) const override;
  uint64_t AddressMask() const override { return 0; }

 private:
  ProcessReaderWin* process_reader_ = nullptr;
  std::string os_version_full_;
  std::string os_version_build_;
  uint32_t os_version_major_ = 0;
  uint32_t os_version_minor_ = 0;
  uint32_t os_version_bugfix_ = 0;
  bool os_server_ = false;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_SYSTEM_SNAPSHOT_WIN_H_
