// ModuleSnapshotWin: the live ModuleSnapshot of one module loaded in a crashed process: its
// path, image range and time stamp, CodeView identity, version information, annotations,
// and, from its library-info record, its client options, extra memory ranges and user-data
// streams. The user-data stream walk ends after kMaxUserDataStreams nodes; a stream whose
// data is not readable in the process is left out.
//
//   snagwell::ModuleSnapshotWin module;
//   if (module.Initialize(&process_reader, process_reader.Modules()[0])) ...
//
// Used on the snapshot's thread only.

#ifndef CRASH_SNAPSHOT_WIN_MODULE_SNAPSHOT_WIN_H_
#define CRASH_SNAPSHOT_WIN_MODULE_SNAPSHOT_WIN_H_

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "crash/snapshot/crash_client_options.h"
#include "crash/snapshot/module_snapshot.h"
#include "crash/snapshot/snagwell_info_reader.h"
#include "crash/snapshot/win/pe_image_reader.h"
#include "crash/snapshot/win/process_reader_win.h"
#include "crash/util/process/process_memory_range.h"

namespace snagwell {

class ModuleSnapshotWin final : public ModuleSnapshot {
 public:
  // Nodes of the client's user-data stream list visited; a longer (or looping) list is cut
  // with a warning.
  static constexpr size_t kMaxUserDataStreams = 1024;
  // Entries of a client's range bag (1,024 bytes).
  static constexpr size_t kRangeBagEntries = 64;

  ModuleSnapshotWin();
  ModuleSnapshotWin(const ModuleSnapshotWin&) = delete;
  ModuleSnapshotWin& operator=(const ModuleSnapshotWin&) = delete;
  ~ModuleSnapshotWin() override;

  // `process_reader` is borrowed. False only when the module's image cannot be read.
  bool Initialize(ProcessReaderWin* process_reader, const ProcessInfo::Module& module);

  // The module's options; cleared without a valid library-info record.
  void GetCrashClientOptions(CrashClientOptions* options) const;

  std::string Name() const override;
  uint64_t Address() const override { return pe_image_reader_.Address(); }
  uint64_t Size() const override { return pe_image_reader_.Size(); }
  time_t Timestamp() const override { return timestamp_; }
  void FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                   uint16_t* version_3) const override;
  void SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                     uint16_t* version_3) const override;
  ModuleType GetModuleType() const override;
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override;
  std::string DebugFileName() const override { return pdb_name_; }
  std::vector<uint8_t> BuildID() const override { return {}; }
  std::vector<std::string> AnnotationsVector() const override { return {}; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override;
  std::vector<AnnotationSnapshot> AnnotationObjects() const override;
  std::set<ExtraMemoryRange> ExtraMemoryRanges() const override;
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override;

 private:
  // The version record, read on first use; null when there is none.
  const VS_FIXEDFILEINFO* VSFixedFileInfo() const;

  std::wstring name_;
  std::string pdb_name_;
  UUID uuid_;
  uint32_t age_ = 0;
  time_t timestamp_ = 0;
  ProcessReaderWin* process_reader_ = nullptr;
  PEImageReader pe_image_reader_;
  ProcessMemoryRange memory_range_;
  std::unique_ptr<SnagwellInfoReader> snagwell_info_reader_;
  mutable VS_FIXEDFILEINFO vs_fixed_file_info_ = {};
  enum class VersionState { kNotRead, kFailed, kRead };
  mutable VersionState version_state_ = VersionState::kNotRead;
  mutable std::vector<std::unique_ptr<UserMinidumpStream>> streams_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_MODULE_SNAPSHOT_WIN_H_
