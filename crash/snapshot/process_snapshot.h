// ProcessSnapshot: the model of a (crashed) process that the minidump writer turns into a
// minidump: its system, threads, modules, unloaded modules, exception, memory map, handles
// and extra memory; plus the value records UnloadedModuleSnapshot and HandleSnapshot and
// the memory-map region interface.
//
// A snapshot is built and read on one thread.

#ifndef CRASH_SNAPSHOT_PROCESS_SNAPSHOT_H_
#define CRASH_SNAPSHOT_PROCESS_SNAPSHOT_H_

#include <windows.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "crash/snapshot/exception_snapshot.h"
#include "crash/snapshot/memory_snapshot.h"
#include "crash/snapshot/module_snapshot.h"
#include "crash/snapshot/system_snapshot.h"
#include "crash/snapshot/thread_snapshot.h"
#include "crash/util/misc/uuid.h"
#include "crash/util/process/process_memory.h"
#include "crash/util/win/time.h"

namespace snagwell {

struct UnloadedModuleSnapshot {
  std::string name;  // UTF-8
  uint64_t address = 0;
  uint64_t size = 0;
  uint32_t checksum = 0;
  uint32_t timestamp = 0;  // Seconds since 1970.
};

struct HandleSnapshot {
  std::string type_name;  // UTF-8
  uint32_t handle = 0;
  uint32_t attributes = 0;
  uint32_t granted_access = 0;
  uint32_t pointer_count = 0;
  uint32_t handle_count = 0;
};

// One region of the memory map, as the 48-byte record the minidump stores unchanged.
class MemoryMapRegionSnapshot {
 public:
  virtual ~MemoryMapRegionSnapshot() = default;
  virtual const MEMORY_BASIC_INFORMATION64& AsMinidumpMemoryInfo() const = 0;
};

class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;

  virtual uint32_t ProcessID() const = 0;
  virtual uint32_t ParentProcessID() const = 0;
  virtual void SnapshotTime(Timeval* snapshot_time) const = 0;
  virtual void ProcessStartTime(Timeval* start_time) const = 0;
  virtual void ProcessCPUTimes(Timeval* user_time, Timeval* system_time) const = 0;
  virtual void ReportID(UUID* report_id) const = 0;
  virtual void ClientID(UUID* client_id) const = 0;
  virtual const std::map<std::string, std::string>& AnnotationsSimpleMap() const = 0;
  virtual const SystemSnapshot* System() const = 0;
  // Lists of pointers into the snapshot, valid as long as it.
  virtual std::vector<const ModuleSnapshot*> Modules() const = 0;
  virtual std::vector<UnloadedModuleSnapshot> UnloadedModules() const = 0;
  virtual std::vector<const ThreadSnapshot*> Threads() const = 0;
  // Null without exception information.
  virtual const ExceptionSnapshot* Exception() const = 0;
  virtual std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const = 0;
  virtual std::vector<HandleSnapshot> Handles() const = 0;
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
  // The reader of the process's memory, or null.
  virtual const ProcessMemory* Memory() const = 0;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_PROCESS_SNAPSHOT_H_
