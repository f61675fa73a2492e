// File: crash/util/win/process_info.h
//
// ProcessInfo: the crash handler's view of another process, read from outside: its IDs,
// bitness, command line, process environment block, loaded modules (in load order), memory
// map and open handles. The snapshot of a crashed client and the reader of its memory stand
// on it.
//
//   snagwell::ProcessInfo info;
//   if (!info.Initialize(process)) return false;
//   std::vector<snagwell::ProcessInfo::Module> modules;
//   info.Modules(&modules);
//
// Everything read from the other process is bounded: structures are read at their fixed
// sizes, strings at their counted lengths, and the loader list walk stops after
// kMaxModules entries (a list that loops back into itself would never end) and reads at
// most kMaxModuleNameBytes of their names.
//
// Built and read by one thread. Also here: CrashedClientHold and ScopedProcessSuspend.

#ifndef CRASH_UTIL_WIN_PROCESS_INFO_H_
#define CRASH_UTIL_WIN_PROCESS_INFO_H_

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "crash/util/aligned_allocator.h"
#include "crash/util/process/checked_address_range.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {

class RemotePageCache;

class ProcessInfo {
 public:
  // The most loader entries read; a longer list is cut with an error message.
  static constexpr size_t kMaxModules = 16384;
  // The most bytes of module names read in all; later modules are named "???".
  static constexpr size_t kMaxModuleNameBytes = 16 * 1024 * 1024;

  struct Module {
    std::wstring name;  // Full path; "???" when it could not be read.
    uint64_t dll_base = 0;
    uint64_t size = 0;
    uint32_t timestamp = 0;
  };

  struct Handle {
    std::wstring type_name;
    uint32_t handle = 0;  // The value in the inspected process.
    uint32_t attributes = 0;
    uint32_t granted_access = 0;
    // Counts as the inspected process sees them (the handler's own references removed).
    uint32_t pointer_count = 0;
    uint32_t handle_count = 0;
  };

  ProcessInfo();
  ProcessInfo(const ProcessInfo&) = delete;
  ProcessInfo& operator=(const ProcessInfo&) = delete;
  ~ProcessInfo();

  // Reads the process (borrowed; it needs query and read access). Called once; false after
  // logging what failed when the process's identity or memory map cannot be read. A PEB,
  // process parameters, command line or loader data that cannot be read (the process's own
  // memory, which it may have damaged) are logged and left empty. The loader's structures are read
  // through `page_cache` when given (borrowed; the caller then keeps the pages for its own later
  // reads of the same unchanging process), else through a cache of the call's own.
  bool Initialize(HANDLE process, RemotePageCache* page_cache = nullptr);

  bool IsWow64() const { return is_wow64_; }
  bool Is64Bit() const { return is_64_bit_; }
  uint32_t ProcessID() const { return process_id_; }
  uint32_t ParentProcessID() const { return inherited_from_process_id_; }
  HANDLE process() const { return process_; }
  // The command line from the process parameters.
  bool CommandLine(std::wstring* command_line) const;
  // The address and size of the PEB that was read (the 32-bit PEB for a WOW64 process).
  void Peb(uint64_t* peb_address, uint64_t* peb_size) const;
  // The loader's module list in load order; true.
  bool Modules(std::vector<Module>* modules) const;
  // The memory map in address order.
  const AlignedVector<MEMORY_BASIC_INFORMATION64>& MemoryInfo() const { return memory_info_; }

  // The committed, accessible parts of `range` (no PAGE_NOACCESS or PAGE_GUARD), clipped
  // to it and merged where adjacent.
  std::vector<CheckedAddressRange> GetReadableRanges(const CheckedAddressRange& range) const;
  // Whether all of `range` is readable; logs why not.
  bool CheckRangeFullyReadable(const CheckedAddressRange& range) const;

  // The process's handles, read from the system's handle table on the first call that
  // finds the list empty. Under Wine always empty: the system's list is never asked for
  // there (its server dies listing a process that is starting; logged once per process).
  const std::vector<Handle>& Handles() const;

 private:
  template <class Traits>
  bool ReadProcessData(RemotePageCache* cache);
  bool ReadMemoryInfo();
  std::vector<Handle> BuildHandleList() const;

  uint32_t process_id_ = 0;
  uint32_t inherited_from_process_id_ = 0;
  HANDLE process_ = nullptr;
  std::wstring command_line_;
  uint64_t peb_address_ = 0;
  uint64_t peb_size_ = 0;
  std::vector<Module> modules_;
  AlignedVector<MEMORY_BASIC_INFORMATION64> memory_info_;
  mutable std::vector<Handle> handles_;
  bool is_64_bit_ = false;
  bool is_wow64_ = false;
};

// The committed, accessible parts of [range) in `memory_info`, clipped and merged; exposed
// for tests of the map logic. `memory_info` must not be empty (fatal).
std::vector<CheckedAddressRange> GetReadableRangesOfMemoryMap(
    const CheckedAddressRange& range, const AlignedVector<MEMORY_BASIC_INFORMATION64>& memory_info);

// Holds a crashed client from the moment its handler hears of the crash until its capture:
// the whole process is suspended, then its crashing thread (the one the client's crash record
// names) is resumed. No other thread of the client runs again while the crash waits for its
// capture, so none of them can end the process with a code of its own; the crashing thread,
// waiting in the client's crash handler, stays free to end the process by itself should the
// handler be gone (at its deadline, or at once when it watches the handler's process).
//
//   CrashedClientHold hold = CrashedClientHold::Take(process, record_address);
//   ... the crash waits for its turn ...
//   ScopedProcessSuspend suspend(process, std::move(hold));  // The capture takes it over.
//
// A client whose crashing thread cannot be named (a record that cannot be read, a thread
// that is not the process's own) or left free (a thread that cannot be resumed) is not held
// at all: nothing of it stays suspended, and Take logs why, once. A hold dropped without
// being taken over leaves the client as it is: its crashing thread free to end it.
class CrashedClientHold {
 public:
  // Holds nothing.
  CrashedClientHold() = default;
  CrashedClientHold(CrashedClientHold&&) noexcept = default;
  CrashedClientHold& operator=(CrashedClientHold&&) noexcept = default;
  ~CrashedClientHold() = default;

  // Holds `process` (borrowed; it needs suspend, resume and read access), whose crash record
  // (ExceptionInformation) lies at `exception_information_address` in it.
  static CrashedClientHold Take(HANDLE process, uint64_t exception_information_address);

  // Whether every thread of the client but the crashing one is held.
  bool held() const { return crashing_thread_.is_valid(); }

 private:
  friend class ScopedProcessSuspend;
  ScopedKernelHANDLE crashing_thread_;  // Left free; none when nothing is held.
};

// Suspends a whole process for its lifetime and resumes it at the end, unless it was ended
// meanwhile through Terminate.
class ScopedProcessSuspend {
 public:
  explicit ScopedProcessSuspend(HANDLE process);
  // Takes `hold` over, when it holds the process: suspending its crashing thread completes
  // the suspension, every thread then suspended once more than before the crash, as the
  // constructor above leaves them. Without a hold, as the constructor above.
  ScopedProcessSuspend(HANDLE process, CrashedClientHold hold);
  ScopedProcessSuspend(const ScopedProcessSuspend&) = delete;
  ScopedProcessSuspend& operator=(const ScopedProcessSuspend&) = delete;
  ~ScopedProcessSuspend();

  // Ends the process with `exit_code` in place of resuming it, so that none of its threads
  // runs again (also when the suspension had failed). False, logged as "TerminateProcess",
  // when the process could not be ended; it is then not resumed either.
  bool Terminate(uint32_t exit_code);

  // Whether the suspension took (false after a logged "NtSuspendProcess").
  bool is_suspended() const { return suspended_; }

 private:
  void Suspend();

  HANDLE process_;
  bool suspended_ = false;
  bool resume_ = false;  // Whether the end resumes the process.
};

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_PROCESS_INFO_H_
