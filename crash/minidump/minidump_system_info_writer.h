// The system information (7) and misc information (15) streams: the processor, operating
// system, process ID, times, time zone and build strings of a snapshot.

#ifndef CRASH_MINIDUMP_MINIDUMP_SYSTEM_INFO_WRITER_H_
#define CRASH_MINIDUMP_MINIDUMP_SYSTEM_INFO_WRITER_H_

#include <stdint.h>

#include <vector>

#include "crash/minidump/minidump_string_writer.h"
#include "crash/minidump/minidump_writable.h"
#include "crash/snapshot/process_snapshot.h"
#include "crash/snapshot/system_snapshot.h"

namespace snagwell {

class MinidumpSystemInfoWriter final : public MinidumpStreamWriter {
 public:
  void InitializeFromSnapshot(const SystemSnapshot* system);
  uint32_t StreamType() const override { return kMinidumpStreamTypeSystemInfo; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return sizeof(system_info_); }
  std::vector<MinidumpWritable*> Children() override { return {&csd_version_}; }
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpSystemInfo system_info_ = {};
  MinidumpUTF16StringWriter csd_version_;
};

class MinidumpMiscInfoWriter final : public MinidumpStreamWriter {
 public:
  // The library name, CPU, version and OS name in DbgBldStr.
  static constexpr char kLibraryName[] = "snagwell";
  static constexpr char kLibraryVersion[] = "0.8.0";

  MinidumpMiscInfoWriter();
  void InitializeFromSnapshot(const ProcessSnapshot* process);
  bool HasXStateData() const { return has_xstate_data_; }
  uint32_t StreamType() const override { return kMinidumpStreamTypeMiscInfo; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpMiscInfo5 misc_info_;
  bool has_xstate_data_ = false;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_SYSTEM_INFO_WRITER_H_
