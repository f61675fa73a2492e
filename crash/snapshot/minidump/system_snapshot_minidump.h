// File: crash/snapshot/minidump/system_snapshot_minidump.h
//
// SystemSnapshotMinidump: the system facts of a minidump read back from its 56-byte system
// info record, its service-pack string and the full version text of the misc info stream.
// The minidump holds no CPU frequency, x86 signature or feature words, machine description,
// NX state, time zone or address mask: those operations log "not in a minidump read back"
// and give zeros or empty values. One thread.

#ifndef CRASH_SNAPSHOT_MINIDUMP_SYSTEM_SNAPSHOT_MINIDUMP_H_
#define CRASH_SNAPSHOT_MINIDUMP_SYSTEM_SNAPSHOT_MINIDUMP_H_

#include <string>

#include "crash/minidump/minidump_format.h"
#include "crash/snapshot/system_snapshot.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

class SystemSnapshotMinidump final : public SystemSnapshot {
 public:
  SystemSnapshotMinidump();
  ~SystemSnapshotMinidump() override;

  bool Initialize(FileReaderBase* file_reader, RVA rva, const std::string& full_version);

  CPUArchitecture GetCPUArchitecture() const override;
  uint32_t CPURevision() const override { return system_info_.ProcessorRevision; }
  uint8_t CPUCount() const override { return system_info_.NumberOfProcessors; }
  std::string CPUVendor() const override;
  void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const override;
  uint32_t CPUX86Signature() const override;
  uint64_t CPUX86Features() const override;
  uint64_t CPUX86ExtendedFeatures() const override;
  uint32_t CPUX86Leaf7Features() const override;
  bool CPUX86SupportsDAZ() const override;
  OperatingSystem GetOperatingSystem() const override;
  bool OSServer() const override { return system_info_.ProductType == 3; }
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override;
  std::string OSVersionFull() const override { return full_version_; }
  std::string MachineDescription() const override;
  bool NXEnabled() const override;
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                int* daylight_offset_seconds, std::string* standard_name,
                std::string* daylight_name) const override;
  uint64_t AddressMask() const override;

 private:
  MinidumpSystemInfo system_info_ = {};
  std::string service_pack_;
  std::string full_version_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_SYSTEM_SNAPSHOT_MINIDUMP_H_
