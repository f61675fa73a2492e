// ProcessSnapshotWin: the live ProcessSnapshot of a suspended process on this machine: its
// system, threads, modules, unloaded modules, exception, memory map and handles, plus the
// process environment block, loader data, process parameters, environment and loader lock
// gathered as extra memory, and the client options merged over its modules.
//
//   snagwell::ScopedProcessSuspend suspend(process);
//   snagwell::ProcessSnapshotWin snapshot;
//   if (!snapshot.Initialize(process, snagwell::ProcessSuspensionState::kSuspended,
//                            exception_information_address))
//     return false;  // The snapshot must not be written.
//   snapshot.SetReportID(report_id);
//
// Memory snapshots read the process when their bytes are asked for, so the process must stay
// suspended until the minidump is written. Built and read on one thread.

#ifndef CRASH_SNAPSHOT_WIN_PROCESS_SNAPSHOT_WIN_H_
#define CRASH_SNAPSHOT_WIN_PROCESS_SNAPSHOT_WIN_H_

#include <windows.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crash/snapshot/crash_client_options.h"
#include "crash/snapshot/memory_snapshot_generic.h"
#include "crash/snapshot/process_snapshot.h"
#include "crash/snapshot/win/exception_snapshot_win.h"
#include "crash/snapshot/win/module_snapshot_win.h"
#include "crash/snapshot/win/process_reader_win.h"
#include "crash/snapshot/win/system_snapshot_win.h"
#include "crash/snapshot/win/thread_snapshot_win.h"

namespace snagwell {

class MemoryMapRegionSnapshotWin final : public MemoryMapRegionSnapshot {
 public:
  explicit MemoryMapRegionSnapshotWin(const MEMORY_BASIC_INFORMATION64& info) : info_(info) {}
  const MEMORY_BASIC_INFORMATION64& AsMinidumpMemoryInfo() const override { return info_; }

 private:
  MEMORY_BASIC_INFORMATION64 info_;
};

class ProcessSnapshotWin final : public ProcessSnapshot {
 public:
  // Bytes of the environment block looked at (32,768 UTF-16 units).
  static constexpr size_t kMaxEnvironmentBytes = 65536;
  // Entries of one loader list walked; a longer or looping list is cut with an error.
  static constexpr size_t kMaxLoaderListEntries = ProcessInfo::kMaxModules;

  ProcessSnapshotWin();
  ProcessSnapshotWin(const ProcessSnapshotWin&) = delete;
  ProcessSnapshotWin& operator=(const ProcessSnapshotWin&) = delete;
  ~ProcessSnapshotWin() override;

  // Reads `process` (borrowed; query, read and thread access). `exception_information_address`
  // is the client's 12-byte record (EXCEPTION_POINTERS address, crashing thread ID) or 0 for
  // a snapshot without exception. Called once; false when the process, its exception
  // record or its exception cannot be read (then the snapshot is only destroyed).
  bool Initialize(HANDLE process, ProcessSuspensionState suspension_state,
                  uint64_t exception_information_address);

  void SetReportID(const UUID& report_id) { report_id_ = report_id; }
  void SetClientID(const UUID& client_id) { client_id_ = client_id; }
  void SetAnnotationsSimpleMap(const std::map<std::string, std::string>& annotations) {
    annotations_simple_map_ = annotations;
  }
  // The options merged over the modules, the first module that sets a field deciding it.
  void GetCrashClientOptions(CrashClientOptions* options) const { *options = options_; }

  uint32_t ProcessID() const override;
  uint32_t ParentProcessID() const override;
  void SnapshotTime(Timeval* snapshot_time) const override { *snapshot_time = snapshot_time_; }
  void ProcessStartTime(Timeval* start_time) const override;
  void ProcessCPUTimes(Timeval* user_time, Timeval* system_time) const override;
  void ReportID(UUID* report_id) const override { *report_id = report_id_; }
  void ClientID(UUID* client_id) const override { *client_id = client_id_; }
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override {
    return annotations_simple_map_;
  }
  const SystemSnapshot* System() const override { return &system_; }
  std::vector<const ModuleSnapshot*> Modules() const override;
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override { return unloaded_modules_; }
  std::vector<const ThreadSnapshot*> Threads() const override;
  const ExceptionSnapshot* Exception() const override { return exception_.get(); }
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override;
  std::vector<HandleSnapshot> Handles() const override;
  std::vector<const MemorySnapshot*> ExtraMemory() const override;
  const ProcessMemory* Memory() const override { return &process_reader_.Memory(); }

 private:
  template <class Traits>
  void GatherProcessData();
  template <class Traits>
  void AddLoaderList(uint64_t head_address, uint64_t first_link, uint64_t last_link,
                     uint64_t link_offset);
  template <class Traits>
  void AddUnicodeString(const uint8_t* structure, size_t offset);
  void AddEnvironment(uint64_t address);
  void AddMemorySnapshot(uint64_t address, uint64_t size);
  void InitializeUnloadedModules();
  void InitializeModules();
  void MergeClientOptions();

  // Members in the order of their construction; destroyed in reverse.
  SystemSnapshotWin system_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> extra_memory_;
  std::vector<std::unique_ptr<ThreadSnapshotWin>> threads_;
  std::vector<std::unique_ptr<ModuleSnapshotWin>> modules_;
  std::vector<UnloadedModuleSnapshot> unloaded_modules_;
  std::unique_ptr<ExceptionSnapshotWin> exception_;
  std::vector<std::unique_ptr<MemoryMapRegionSnapshotWin>> memory_map_;
  mutable ProcessReaderWin process_reader_;
  UUID report_id_;
  UUID client_id_;
  std::map<std::string, std::string> annotations_simple_map_;
  Timeval snapshot_time_;
  CrashClientOptions options_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_PROCESS_SNAPSHOT_WIN_H_
