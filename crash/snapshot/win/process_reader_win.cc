/*
 * Reads another process's times, modules and threads through the system's process list and
 * per-thread calls. Initialize must run first. It stores the borrowed handle and the suspension
 * state and, only for a suspended process, creates a page cache shared by the process information
 * and the memory reader. Threads reads the list once. ReadThreadData finds this process's entry in
 * the system process list, then opens, suspends, reads the register context of and resumes each
 * thread, and fills in its TEB address, stack range and name. DecrementThreadSuspendCounts can
 * later lower the suspend counts it records.
 */
#include "crash/snapshot/win/process_reader_win.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/snapshot/cpu_context.h"
#include "crash/snapshot/win/cpu_context_win.h"
#include "crash/util/win/capture_context.h"
#include "crash/util/win/get_function.h"
#include "crash/util/win/nt_internals.h"
#include "crash/util/win/ntstatus_logging.h"
#include "crash/util/win/scoped_handle.h"
#include "crash/util/win/scoped_local_alloc.h"

namespace snagwell {

namespace {

constexpr ULONG kSystemProcessInformation = 5;
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr int kMaxQueries = 20;
// The first buffer tried; later sizes come from the length the system reports plus kBufferSlack.
constexpr ULONG kFirstBufferSize = 16384;
// Extra room added on each retry, so a list that grows between two queries can still fit.
constexpr ULONG kBufferSlack = 4096;

constexpr DWORD kContextAll64 = 0x0010001F;
constexpr DWORD kContextAllXState = 0x0010005F;
constexpr size_t kContext64Size = 1232;
constexpr size_t kWow64ContextSize = 716;
constexpr ACCESS_MASK kThreadAccess = 0x4A;
constexpr uint32_t kPriorityClass = 0x20;  // NORMAL_PRIORITY_CLASS.
constexpr uint64_t kTeb64Size = 6024;
constexpr uint64_t kTeb32Size = 3992;

// The buffers below are sized by these constants, so they must match the system's structures
// exactly for GetThreadContext to write within them.
static_assert(sizeof(CONTEXT) == kContext64Size, "64-bit context");
static_assert(sizeof(WOW64_CONTEXT) == kWow64ContextSize, "WOW64 context");

// The system's process and thread records of SystemProcessInformation, 64-bit layout.
struct SystemThreadInformation {
  int64_t kernel_time;
  int64_t user_time;
  int64_t create_time;
  uint32_t wait_time;
  uint32_t padding_1;
  uint64_t start_address;
  uint64_t client_id_process;
  uint64_t client_id_thread;
  int32_t priority;
  int32_t base_priority;
  uint32_t context_switches;
  uint32_t thread_state;
  uint32_t wait_reason;
  uint32_t padding_2;
};
// The system's thread records follow their process record as an array, so a wrong size would
// misplace every record after the first.
static_assert(sizeof(SystemThreadInformation) == 80, "thread entry");

// Only the next-entry offset, thread count and process ID are read. The unused arrays hold the
// process ID at byte 80 and give the record its full 256 bytes.
struct SystemProcessInformation {
  uint32_t next_entry_offset;
  uint32_t number_of_threads;
  uint8_t unused_1[72];
  uint64_t unique_process_id;
  uint8_t unused_2[168];
};
static_assert(sizeof(SystemProcessInformation) == 256, "process entry");

struct ClientId {
  uint64_t process;
  uint64_t thread;
};

// Filled by NtQueryInformationThread with information class 0. Only teb_base_address is used.
struct ThreadBasicInformation {
  int32_t exit_status;
  uint32_t padding;
  uint64_t teb_base_address;
  ClientId client_id;
  uint64_t affinity_mask;
  int32_t priority;
  int32_t base_priority;
};
static_assert(sizeof(ThreadBasicInformation) == 48, "thread basic information");

// The first fields of a TEB. The stack base is the high end and the limit is the low end.
struct NtTib64 {
  uint64_t exception_list;
  uint64_t stack_base;
  uint64_t stack_limit;
  uint64_t sub_system_tib;
  uint64_t fiber_data;
  uint64_t arbitrary_user_pointer;
  uint64_t self;
};
static_assert(sizeof(NtTib64) == 56, "64-bit NT_TIB");

struct NtTib32 {
  uint32_t exception_list;
  uint32_t stack_base;
  uint32_t stack_limit;
  uint32_t sub_system_tib;
  uint32_t fiber_data;
  uint32_t arbitrary_user_pointer;
  uint32_t self;
};
static_assert(sizeof(NtTib32) == 28, "32-bit NT_TIB");

// The system's process list, or null after logging. The buffer grows to the length the
// system asks for, at most kMaxQueries queries in all.
std::unique_ptr<uint8_t[]> QuerySystemProcessInformation(size_t* size) {
  ULONG buffer_size = kFirstBufferSize;
  // Each failed query with a length status retries with a larger buffer. Any other status, or the
  // last allowed query, ends with null.
  for (int query = 0; query < kMaxQueries; ++query) {
    auto buffer = std::make_unique<uint8_t[]>(buffer_size);
    ULONG returned = 0;
    const NTSTATUS status =
        NtQuerySystemInformation(kSystemProcessInformation, buffer.get(), buffer_size, &returned);
    if (NtSuccess(status)) {
      *size = buffer_size;
      return buffer;
    }
    if (status != kStatusInfoLengthMismatch && status != kStatusBufferTooSmall) {
      NTSTATUS_LOG(ERROR, status) << "NtQuerySystemInformation";
      return nullptr;
    }
    if (query + 1 == kMaxQueries) {
      NTSTATUS_LOG(ERROR, status) << "NtQuerySystemInformation";
      return nullptr;
    }
    // A returned length near the type's top would wrap; such a list is not read.
    if (returned > 0x7FFFFFFF - kBufferSlack) {
      NTSTATUS_LOG(ERROR, status) << "NtQuerySystemInformation";
      return nullptr;
    }
    // Taking the larger value makes the buffer grow even when the returned length is 0 or small.
    // For example, a reported 50000 gives 54096, and a reported 0 with a 16384 buffer gives 20480.
    buffer_size = std::max<ULONG>(returned, buffer_size) + kBufferSlack;
  }
  return nullptr;
}

using InitializeContext2Function = BOOL(WINAPI*)(void* buffer, DWORD context_flags,
                                                 CONTEXT** context, DWORD* context_length,
                                                 ULONG64 xstate_compaction_mask);

InitializeContext2Function GetInitializeContext2() {
  // Looked up once per process. It stays null where kernel32 lacks the function, and
  // FillXStateContext then fails.
  static const auto function = reinterpret_cast<InitializeContext2Function>(
      GetFunctionFromLibrary(L"kernel32.dll", "InitializeContext2"));
  return function;
}

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

GetThreadDescriptionFunction GetGetThreadDescription() {
  static const auto function = reinterpret_cast<GetThreadDescriptionFunction>(
      GetFunctionFromLibrary(L"kernel32.dll", "GetThreadDescription"));
  return function;
}

bool FillContext64(HANDLE thread, ProcessReaderWin::Thread* record) {
  // Zeroed and sized for a full CONTEXT. The flags set next tell GetThreadContext which register
  // groups to write.
  record->context.assign(kContext64Size, 0);
  record->context_offset = 0;
  CONTEXT* context = reinterpret_cast<CONTEXT*>(record->context.data());
  context->ContextFlags = kContextAll64;
  if (!::GetThreadContext(thread, context)) {
    PLOG(ERROR) << "GetThreadContext";
    return false;
  }
  return true;
}

bool FillWow64Context(HANDLE thread, ProcessReaderWin::Thread* record) {
  record->context.assign(kWow64ContextSize, 0);
  record->context_offset = 0;
  WOW64_CONTEXT* context = reinterpret_cast<WOW64_CONTEXT*>(record->context.data());
  // The 64-bit all-groups value, as the system accepts for WOW64 contexts too.
  context->ContextFlags = kContextAll64;
  if (!::Wow64GetThreadContext(thread, context)) {
    PLOG(ERROR) << "Wow64GetThreadContext";
    return false;
  }
  return true;
}

bool FillXStateContext(HANDLE thread, uint64_t mask, ProcessReaderWin::Thread* record) {
  const InitializeContext2Function initialize = GetInitializeContext2();
  if (!initialize)
    return false;
  // First call: with no buffer, it only reports the needed length. A failure counts as an error
  // only if it is not the expected too-small-buffer result.
  DWORD length = 0;
  if (!initialize(nullptr, kContextAllXState, nullptr, &length, mask) &&
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    PLOG(ERROR) << "InitializeContext2 - getting required size";
    return false;
  }
  record->context.assign(length, 0);
  CONTEXT* context = nullptr;
  // Second call: lays out the context inside the buffer and returns where the CONTEXT starts,
  // which may be past the buffer's start for alignment.
  if (!initialize(record->context.data(), kContextAllXState, &context, &length, mask)) {
    PLOG(ERROR) << "InitializeContext2 - initializing";
    return false;
  }
  // Stored as an offset rather than a pointer, so context64() still finds the CONTEXT after the
  // record and its vector are moved into threads_.
  record->context_offset =
      static_cast<size_t>(reinterpret_cast<uint8_t*>(context) - record->context.data());
  if (!::GetThreadContext(thread, context)) {
    PLOG(ERROR) << "GetThreadContext";
    return false;
  }
  return true;
}

}  // namespace

ProcessReaderWin::ProcessReaderWin() = default;
ProcessReaderWin::~ProcessReaderWin() = default;

bool ProcessReaderWin::Initialize(HANDLE process, ProcessSuspensionState suspension_state) {
  process_ = process;
  suspension_state_ = suspension_state;
  // A suspended process's memory does not change while it is read: the loader walk's pages
  // stay for the snapshot's later small reads. A running one is read afresh each time.
  page_cache_.reset();
  if (suspension_state == ProcessSuspensionState::kSuspended)
    page_cache_ = std::make_unique<RemotePageCache>(process);
  if (!process_info_.Initialize(process, page_cache_.get()))
    return false;
  memory_.Initialize(&process_info_, page_cache_.get());
  return true;
}

bool ProcessReaderWin::StartTime(Timeval* start_time) const {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process_, &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
    return false;
  }
  *start_time = FiletimeToTimevalEpoch(creation);
  return true;
}

bool ProcessReaderWin::CPUTimes(Timeval* user_time, Timeval* system_time) const {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process_, &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
    return false;
  }
  *user_time = FiletimeToTimevalInterval(user);
  *system_time = FiletimeToTimevalInterval(kernel);
  return true;
}

const std::vector<ProcessInfo::Module>& ProcessReaderWin::Modules() {
  // modules_ is returned even when the query fails, holding whatever it last contained.
  if (!process_info_.Modules(&modules_))
    LOG(ERROR) << "couldn't retrieve modules";
  return modules_;
}

const std::vector<ProcessReaderWin::Thread>& ProcessReaderWin::Threads() {
  if (initialized_threads_)
    return threads_;
  // Set before reading, so a failed or partial read is not retried and later calls return that
  // result.
  initialized_threads_ = true;
  ReadThreadData(!process_info_.Is64Bit());
  return threads_;
}

void ProcessReaderWin::DecrementThreadSuspendCounts(uint64_t thread_id) {
  // Ensures the list exists before counts are adjusted. Each call lowers the counts again, and a
  // count of 0 stays at 0.
  Threads();
  for (Thread& thread : threads_) {
    if (thread.id != thread_id && thread.suspend_count > 0)
      --thread.suspend_count;
  }
}

bool ProcessReaderWin::ReadThreadData(bool is_32_bit) {
  size_t size = 0;
  const std::unique_ptr<uint8_t[]> buffer = QuerySystemProcessInformation(&size);
  if (!buffer)
    return false;

  const uint64_t process_id = ::GetProcessId(process_);
  const SystemProcessInformation* process = nullptr;
  size_t entry_end = 0;
  for (size_t offset = 0; offset + sizeof(SystemProcessInformation) <= size;) {
    const auto* entry = reinterpret_cast<const SystemProcessInformation*>(buffer.get() + offset);
    const size_t next = entry->next_entry_offset;
    if (entry->unique_process_id == process_id) {
      process = entry;
      // The entry ends at the next entry, or at the buffer's end for the last entry or one whose
      // next offset points past the buffer. It is then made relative to the entry's start.
      entry_end = next == 0 || next > size - offset ? size : offset + next;
      entry_end -= offset;
      break;
    }
    if (next == 0)
      break;
    offset += next;
  }
  if (!process) {
    LOG(ERROR) << "process " << process_id << " not found";
    return false;
  }

  // The thread array follows the process entry, within the entry.
  size_t thread_count = process->number_of_threads;
  // Caps the thread count by what fits in the entry. For example, a 600-byte entry holds (600 -
  // 256) / 80 = 4 thread records.
  const size_t room =
      (entry_end - sizeof(SystemProcessInformation)) / sizeof(SystemThreadInformation);
  thread_count = std::min({thread_count, room, kMaxThreads});
  const auto* entries = reinterpret_cast<const SystemThreadInformation*>(process + 1);

  const DWORD own_thread_id = ::GetCurrentThreadId();
  for (size_t index = 0; index < thread_count; ++index) {
    const SystemThreadInformation& entry = entries[index];
    Thread record;
    record.id = entry.client_id_thread;
    record.priority_class = kPriorityClass;
    record.priority = static_cast<uint32_t>(entry.priority);

    ClientId client_id = {entry.client_id_process, entry.client_id_thread};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, 0, nullptr, nullptr);
    HANDLE raw_thread = nullptr;
    const NTSTATUS open_status = NtOpenThread(&raw_thread, kThreadAccess, &attributes, &client_id);
    if (!NtSuccess(open_status)) {
      // Listed with what the system reported, so the thread is not silently missing.
      NTSTATUS_LOG(ERROR, open_status) << "NtOpenThread";
      threads_.push_back(std::move(record));
      continue;
    }
    ScopedKernelHANDLE thread(raw_thread);

    const bool is_own_thread = record.id == own_thread_id;
    // The calling thread cannot suspend itself and keep reading, so its registers are captured in
    // place and its suspend count is 0.
    if (is_own_thread) {
      record.suspend_count = 0;
      record.context.assign(kContext64Size, 0);
      CaptureRegisterContext(reinterpret_cast<CONTEXT*>(record.context.data()));
    } else {
      // A thread that cannot be suspended or resumed is dropped from the list, unlike one that
      // cannot be opened.
      const DWORD previous = ::SuspendThread(thread.get());
      if (previous == static_cast<DWORD>(-1)) {
        PLOG(ERROR) << "SuspendThread";
        continue;
      }
      if (suspension_state_ == ProcessSuspensionState::kSuspended) {
        if (previous == 0) {
          LOG(WARNING) << "Thread " << record.id
                       << " should be suspended, but previous_suspend_count is " << 0;
          record.suspend_count = 0;
        } else {
          // The previous count includes the handler's own suspension of the process, which is
          // removed. For example, a previous count of 3 is recorded as 2.
          record.suspend_count = previous - 1;
        }
      } else {
        record.suspend_count = previous;
      }

      bool filled;
      // A 32-bit target gets the WOW64 layout. Otherwise, the extended-state context is read when
      // the CET user-state feature is enabled, and the plain 64-bit context when it is not.
      if (is_32_bit)
        filled = FillWow64Context(thread.get(), &record);
      else if (IsXStateFeatureEnabled(kXStateMaskCetU))
        filled = FillXStateContext(thread.get(), kXStateMaskCetU, &record);
      else
        filled = FillContext64(thread.get(), &record);

      // Resumed whether or not its context was read: never left suspended on our account.
      if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        PLOG(ERROR) << "ResumeThread";
        continue;
      }
      if (!filled)
        continue;
    }
    record.context_initialized = true;

    // A thread whose basic information cannot be read is dropped, even though its context was
    // read.
    ThreadBasicInformation basic = {};
    const NTSTATUS query_status =
        NtQueryInformationThread(thread.get(), 0, &basic, sizeof(basic), nullptr);
    if (!NtSuccess(query_status)) {
      NTSTATUS_LOG(ERROR, query_status) << "NtQueryInformationThread";
      continue;
    }
    record.teb_address = basic.teb_base_address;
    // Assumes the 64-bit TEB size until a 32-bit target switches both the address and the size
    // below.
    record.teb_size = kTeb64Size;

    NtTib64 tib64;
    if (memory_.Read(record.teb_address, sizeof(tib64), &tib64)) {
      uint64_t base = 0;
      uint64_t limit = 0;
      if (is_32_bit) {
        // The system keeps the 32-bit TEB's address in the first field of the 64-bit one.
        record.teb_address = tib64.exception_list;
        record.teb_size = kTeb32Size;
        NtTib32 tib32;
        if (memory_.Read(record.teb_address, sizeof(tib32), &tib32)) {
          base = tib32.stack_base;
          limit = tib32.stack_limit;
        }
      } else {
        base = tib64.stack_base;
        limit = tib64.stack_limit;
      }
      // The stack region starts at the low limit. For example, base 0x30000 and limit 0x20000 give
      // a 0x10000-byte region. If the TIB reads fail, the address and size stay 0.
      record.stack_region_address = limit;
      if (base < limit) {
        LOG(ERROR) << "invalid stack range: " << base << " - " << limit;
        record.stack_region_size = 0;
      } else {
        record.stack_region_size = base - limit;
      }
    }

    if (const GetThreadDescriptionFunction get_description = GetGetThreadDescription()) {
      wchar_t* description = nullptr;
      const HRESULT result = get_description(thread.get(), &description);
      if (SUCCEEDED(result)) {
        // Takes ownership of the system-allocated string so it is freed even when it is null or
        // empty.
        ScopedLocalAlloc description_owner(description);
        if (description)
          record.name = base::WideToUTF8(description);
      } else {
        LOG(WARNING) << "GetThreadDescription: "
                     << base::SystemErrorCodeToString(static_cast<uint32_t>(result));
      }
    }

    // Only threads that got this far, plus those that could not be opened, appear in threads_. The
    // method returns true even if some were dropped.
    threads_.push_back(std::move(record));
  }
  return true;
}

}  // namespace snagwell
