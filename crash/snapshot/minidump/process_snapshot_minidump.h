// File: crash/snapshot/minidump/process_snapshot_minidump.h
//
// ProcessSnapshotMinidump: a minidump that this library wrote, read back into the
// ProcessSnapshot interface: the library's information stream (report and client IDs, process
// annotations, per-module annotations), misc info, modules, system info, memory map, memory
// list, threads with their names, custom streams and the exception. The upload path reads
// the client ID and the process and module annotations from it.
//
//   snagwell::ProcessSnapshotMinidump snapshot;
//   if (snapshot.Initialize(&file_reader)) {
//     UUID client_id;
//     snapshot.ClientID(&client_id);
//   }
//
// The reader is strict: a stream whose size does not match its own count, an unknown
// version, a duplicate stream type or a record that the file cannot hold fails the whole read
// with one logged message; an absent stream reads as empty. Hostile files are bounded: all
// reads of one Initialize together pull at most four times the file's size (plus 64 KiB),
// so no count or size in the file can make it allocate or loop beyond that.
//
// The minidump keeps no parent process ID, unloaded modules or handles here: those
// operations log "not in a minidump read back" and give empty values. Built and read on one
// thread; the file reader is used only inside Initialize.
//
// The report database takes a dump that no record lists back only when this reader reads it:
// InstallDumpReader installs it for the database (crash/client/dump_probe.h), which reads
// with MinidumpPayload::kReadThrough: every check, every byte read, and memory bounded
// whatever the file holds (nothing read is kept beyond the strings and annotations).

#ifndef CRASH_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_
#define CRASH_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crash/client/dump_probe.h"
#include "crash/minidump/minidump_format.h"
#include "crash/snapshot/minidump/exception_snapshot_minidump.h"
#include "crash/snapshot/minidump/memory_snapshot_minidump.h"
#include "crash/snapshot/minidump/minidump_string_reader.h"
#include "crash/snapshot/minidump/module_snapshot_minidump.h"
#include "crash/snapshot/minidump/system_snapshot_minidump.h"
#include "crash/snapshot/minidump/thread_snapshot_minidump.h"
#include "crash/snapshot/process_snapshot.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

// A stream outside the standard and the library's own ranges, with its bytes.
struct MinidumpCustomStream {
  uint32_t stream_type = 0;
  std::vector<uint8_t> data;
};

class ProcessSnapshotMinidump final : public ProcessSnapshot {
 public:
  ProcessSnapshotMinidump();
  ProcessSnapshotMinidump(const ProcessSnapshotMinidump&) = delete;
  ProcessSnapshotMinidump& operator=(const ProcessSnapshotMinidump&) = delete;
  ~ProcessSnapshotMinidump() override;

  // Reads the whole minidump from `file_reader` (from offset 0; the reader is left wherever
  // the last read ended). False after one logged message; the snapshot is then discarded.
  // With kReadThrough the dump is read as with kKept, but the snapshot keeps no module,
  // thread, memory or stream it read (for judging a dump, not for using it).
  bool Initialize(FileReaderBase* file_reader, MinidumpPayload payload = MinidumpPayload::kKept);

  // The number of streams the directory lists.
  size_t StreamCount() const { return stream_directory_.size(); }

  uint32_t ProcessID() const override { return process_id_; }
  uint32_t ParentProcessID() const override;
  void SnapshotTime(Timeval* snapshot_time) const override;
  void ProcessStartTime(Timeval* start_time) const override;
  void ProcessCPUTimes(Timeval* user_time, Timeval* system_time) const override;
  void ReportID(UUID* report_id) const override;
  void ClientID(UUID* client_id) const override;
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override {
    return annotations_simple_map_;
  }
  const SystemSnapshot* System() const override { return &system_; }
  std::vector<const ModuleSnapshot*> Modules() const override;
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override;
  std::vector<const ThreadSnapshot*> Threads() const override;
  const ExceptionSnapshot* Exception() const override;
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override;
  std::vector<HandleSnapshot> Handles() const override;
  std::vector<const MemorySnapshot*> ExtraMemory() const override;
  const ProcessMemory* Memory() const override { return nullptr; }

  // The streams of types 0x10000 and above outside 0x53570001-0x5357FFFF, in directory order.
  const std::vector<MinidumpCustomStream>& CustomMinidumpStreams() const { return custom_streams_; }

 private:
  // The directory entry of `type`, or null when the file has no such stream.
  const MinidumpLocationDescriptor* FindStream(uint32_t type) const;

  bool InitializeSnagwellInfo();
  bool InitializeMiscInfo();
  bool InitializeModuleSnagwellInfoLinks(std::map<uint32_t, MinidumpLocationDescriptor>* links);
  bool InitializeModules();
  bool InitializeSystemSnapshot();
  bool InitializeMemoryInfo();
  bool InitializeExtraMemory();
  bool InitializeThreadNames();
  bool InitializeThreads();
  bool InitializeCustomStreams();
  bool InitializeExceptionSnapshot();
  // Whether the frame is one the reader reads (CheckMinidumpFrame); logs why not.
  bool FrameIsReadable(uint64_t file_size);

  FileReaderBase* file_reader_ = nullptr;
  MinidumpPayload payload_ = MinidumpPayload::kKept;
  MinidumpHeader header_ = {};
  std::vector<MinidumpDirectory> stream_directory_;
  std::map<uint32_t, MinidumpLocationDescriptor> stream_map_;
  MinidumpSnagwellInfo snagwell_info_ = {};
  std::map<std::string, std::string> annotations_simple_map_;
  uint32_t process_id_ = 0;
  uint32_t create_time_ = 0;
  uint32_t user_time_ = 0;
  uint32_t kernel_time_ = 0;
  std::string full_version_;
  SystemSnapshotMinidump system_;
  CPUArchitecture arch_ = CPUArchitecture::kUnknown;
  std::vector<std::unique_ptr<ModuleSnapshotMinidump>> modules_;
  std::vector<std::unique_ptr<ThreadSnapshotMinidump>> threads_;
  std::map<uint32_t, std::string> thread_names_;
  std::vector<std::unique_ptr<MemoryMapRegionSnapshot>> mem_regions_;
  std::vector<std::unique_ptr<MemorySnapshotMinidump>> extra_memory_;
  ExceptionSnapshotMinidump exception_snapshot_;
  std::vector<MinidumpCustomStream> custom_streams_;
};

// Installs this reader as the report database's judge of the dumps it finds unlisted
// (SetUnlistedDumpReader, crash/client/dump_probe.h) and hands back the one installed before. The
// crash handler installs it before it opens its database.
std::unique_ptr<UnlistedDumpReader> InstallDumpReader();

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_
