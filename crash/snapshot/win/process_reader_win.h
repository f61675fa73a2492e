// ProcessReaderWin: the live snapshot's view of a process: its process information and
// memory, its start and CPU times, its modules, and its threads with their CPU contexts,
// stacks, thread environment blocks, suspend counts, priorities and names.
//
//   snagwell::ProcessReaderWin reader;
//   if (!reader.Initialize(process, snagwell::ProcessSuspensionState::kSuspended)) ...;
//   for (const auto& thread : reader.Threads()) ...;
//
// One thread at a time.

#ifndef CRASH_SNAPSHOT_WIN_PROCESS_READER_WIN_H_
#define CRASH_SNAPSHOT_WIN_PROCESS_READER_WIN_H_

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "crash/util/aligned_allocator.h"
#include "crash/util/process/process_memory_win.h"
#include "crash/util/win/process_info.h"
#include "crash/util/win/remote_memory.h"
#include "crash/util/win/time.h"

namespace snagwell {

enum class ProcessSuspensionState : uint32_t {
  kRunning = 0,
  // The crash handler suspended the whole process once before reading it.
  kSuspended = 1,
};

class ProcessReaderWin {
 public:
  // The most threads read from the system's list of one process.
  static constexpr size_t kMaxThreads = 65536;

  struct Thread {
    // The context's bytes; the CONTEXT (or WOW64_CONTEXT) starts `context_offset` bytes in
    // (non-zero only for an extended-state context). Empty when `context_initialized` is
    // false: a thread that could not be opened is listed with its ID and priority only.
    AlignedVector<uint8_t> context;
    size_t context_offset = 0;
    bool context_initialized = false;
    std::string name;  // UTF-8; empty when the thread has none.
    uint64_t id = 0;
    uint64_t teb_address = 0;
    uint64_t teb_size = 0;
    uint64_t stack_region_address = 0;
    uint64_t stack_region_size = 0;
    uint32_t suspend_count = 0;
    uint32_t priority_class = 0;
    uint32_t priority = 0;

    const CONTEXT* context64() const {
      return reinterpret_cast<const CONTEXT*>(context.data() + context_offset);
    }
    const WOW64_CONTEXT* context32() const {
      return reinterpret_cast<const WOW64_CONTEXT*>(context.data() + context_offset);
    }
  };

  ProcessReaderWin();
  ProcessReaderWin(const ProcessReaderWin&) = delete;
  ProcessReaderWin& operator=(const ProcessReaderWin&) = delete;
  ~ProcessReaderWin();

  // `process` is borrowed; it needs query, read and (for threads) thread access.
  bool Initialize(HANDLE process, ProcessSuspensionState suspension_state);

  const ProcessInfo& GetProcessInfo() const { return process_info_; }
  const ProcessMemoryWin& Memory() const { return memory_; }
  bool Is64Bit() const { return process_info_.Is64Bit(); }
  HANDLE process() const { return process_; }

  bool StartTime(Timeval* start_time) const;
  bool CPUTimes(Timeval* user_time, Timeval* system_time) const;

  // Asks the process information on each call; "couldn't retrieve modules" on failure.
  const std::vector<ProcessInfo::Module>& Modules();

  // The first call reads the thread list; later calls return it unchanged.
  const std::vector<Thread>& Threads();

  // Lowers the suspend count of every thread but `thread_id` by one (the handler's own
  // suspension of the process, when the exception thread is resumed separately).
  void DecrementThreadSuspendCounts(uint64_t thread_id);

 private:
  bool ReadThreadData(bool is_64_reading_32);

  HANDLE process_ = nullptr;
  ProcessSuspensionState suspension_state_ = ProcessSuspensionState::kRunning;
  ProcessInfo process_info_;
  // Pages of a suspended process, shared by the process information and the memory reader.
  std::unique_ptr<RemotePageCache> page_cache_;
  ProcessMemoryWin memory_;
  std::vector<ProcessInfo::Module> modules_;
  std::vector<Thread> threads_;
  bool initialized_threads_ = false;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_PROCESS_READER_WIN_H_
