/*
 * Builds the exception part of a crash snapshot from an EXCEPTION_POINTERS block in a process read
 * through ProcessReaderWin. Initialize checks that the thread exists, reads the pointer pair and
 * exception record in the process's width, and fills the CPU record. It then captures the memory
 * the registers point to, within the caller's budget. A marker record naming another thread swaps
 * in that thread's stored registers and thread ID. Context() returns a pointer into this object's
 * own union, so it is valid only while the snapshot lives.
 */
#include "crash/snapshot/win/exception_snapshot_win.h"

#include <string.h>

#include <algorithm>

#include "base/logging.h"
#include "crash/snapshot/capture_memory.h"
#include "crash/snapshot/win/capture_memory_delegate_win.h"
#include "crash/snapshot/win/cpu_context_win.h"

namespace snagwell {

namespace {

// Mirrors EXCEPTION_RECORD for either process width, so a 32-bit target can be read from a 64-bit
// reader.
template <class Pointer>
struct ExceptionRecordT {
  uint32_t code;
  uint32_t flags;
  Pointer next_record;
  Pointer address;
  uint32_t parameter_count;
  Pointer parameters[ExceptionSnapshotWin::kMaxParameters];
};

struct Traits64 {
  using Pointer = uint64_t;
  using Context = CONTEXT;
  static constexpr bool k64Bit = true;
};
struct Traits32 {
  using Pointer = uint32_t;
  using Context = WOW64_CONTEXT;
  static constexpr bool k64Bit = false;
};

// 64-bit layout: 4 + 4 + 8 + 8 + 4, padded to 32, plus 15 × 8 = 152. 32-bit layout: 5 × 4 + 15 × 4
// = 80.
static_assert(sizeof(ExceptionRecordT<uint64_t>) == 152, "64-bit EXCEPTION_RECORD");
static_assert(sizeof(ExceptionRecordT<uint32_t>) == 80, "32-bit EXCEPTION_RECORD");

// Linear search of the reader's thread list; gives null when no thread has the ID.
const ProcessReaderWin::Thread* FindThread(ProcessReaderWin* reader, uint64_t id) {
  for (const auto& thread : reader->Threads()) {
    if (thread.id == id)
      return &thread;
  }
  return nullptr;
}

}  // namespace

ExceptionSnapshotWin::ExceptionSnapshotWin() {
  memset(&context_union_, 0, sizeof(context_union_));
}

ExceptionSnapshotWin::~ExceptionSnapshotWin() = default;

bool ExceptionSnapshotWin::Initialize(ProcessReaderWin* process_reader, uint32_t thread_id,
                                      uint64_t exception_pointers_address, uint32_t* budget) {
  const ProcessReaderWin::Thread* thread = FindThread(process_reader, thread_id);
  if (!thread) {
    LOG(ERROR) << "thread ID " << thread_id << " not found in process";
    return false;
  }
  // Set here so that the normal path reports the requesting thread. The marker path may replace it
  // with the named thread.
  thread_id_ = thread_id;
  const bool read =
      process_reader->Is64Bit()
          ? ReadException<Traits64>(process_reader, exception_pointers_address, thread_id)
          : ReadException<Traits32>(process_reader, exception_pointers_address, thread_id);
  if (!read)
    return false;
  // The thread list is not changed by the reading above, so the record stays valid.
  CaptureMemoryDelegateWin delegate(process_reader, *thread, &extra_memory_, budget);
  // Runs only after a successful read, so context_ already points at a filled record.
  CaptureMemory::PointedToByContext(context_, &delegate);
  return true;
}

void ExceptionSnapshotWin::InitializeContext(bool is_64_bit, const void* record) {
  if (is_64_bit) {
    context_.architecture = CPUArchitecture::kX86_64;
    // context_ is pointed at the union member before filling, so the record lives inside this
    // object rather than in the caller's temporary.
    context_.x86_64 = &context_union_.x86_64;
    const CONTEXT& context = *static_cast<const CONTEXT*>(record);
    InitializeX64Context(context, context_.x86_64);
    // The CET bit is recorded only when the system reports that feature enabled, and then with
    // zero control and shadow-stack values.
    if (IsXStateFeatureEnabled(kXStateMaskCetU))
      InitializeX64XStateCet(context, UserCetState{}, context_.x86_64);
  } else {
    context_.architecture = CPUArchitecture::kX86;
    context_.x86 = &context_union_.x86;
    InitializeX86Context(*static_cast<const WOW64_CONTEXT*>(record), context_.x86);
  }
}

template <class Traits>
bool ExceptionSnapshotWin::ReadException(ProcessReaderWin* process_reader,
                                         uint64_t exception_pointers_address,
                                         uint64_t requesting_thread_id) {
  using Pointer = typename Traits::Pointer;
  const ProcessMemory& memory = process_reader->Memory();
  // EXCEPTION_POINTERS is two pointers of the target's width, so this reads 16 bytes for a 64-bit
  // target and 8 for a 32-bit one.
  Pointer pointers[2];  // The exception record's address, then the context record's.
  if (!memory.Read(exception_pointers_address, sizeof(pointers), pointers)) {
    LOG(ERROR) << "EXCEPTION_POINTERS read failed";
    return false;
  }
  if (pointers[0] == 0) {
    LOG(ERROR) << "null ExceptionRecord";
    return false;
  }
  ExceptionRecordT<Pointer> record;
  if (!memory.Read(pointers[0], sizeof(record), &record)) {
    LOG(ERROR) << "ExceptionRecord";
    return false;
  }

  if (record.code == kSimulatedExceptionCode && record.parameter_count == 2) {
    // Runs for every marker record, including one whose parameter 0 is 0, before the thread lookup
    // below.
    process_reader->DecrementThreadSuspendCounts(requesting_thread_id);
    // A parameter 0 of 0 skips this branch and falls through, so the marker itself is reported
    // with the record's own address and parameters.
    if (record.parameters[0] != 0) {
      exception_code_ = static_cast<uint32_t>(record.parameters[1]);
      exception_flags_ = EXCEPTION_NONCONTINUABLE;
      const ProcessReaderWin::Thread* thread = FindThread(process_reader, record.parameters[0]);
      if (!thread) {
        LOG(WARNING) << "thread " << record.parameters[0] << " not found";
        return false;
      }
      thread_id_ = thread->id;
      if (thread->context_initialized) {
        // The thread's stored context bytes start at context_offset within its buffer, and are
        // read in the same width as the process.
        InitializeContext(Traits::k64Bit, thread->context.data() + thread->context_offset);
      } else {
        // A thread that could not be opened has no registers to report: a zero record.
        context_.architecture = Traits::k64Bit ? CPUArchitecture::kX86_64 : CPUArchitecture::kX86;
        context_.x86_64 = &context_union_.x86_64;
      }
      // The record has no address of its own in this case, so the reported address is the named
      // thread's instruction pointer. Codes stay empty.
      exception_address_ = context_.InstructionPointer();
      return true;
    }
  }

  exception_code_ = record.code;
  exception_flags_ = record.flags;
  exception_address_ = record.address;
  // The count is capped at the array size. For example, a record claiming 20 parameters keeps the
  // first 15.
  const size_t count = std::min<size_t>(record.parameter_count, kMaxParameters);
  codes_.assign(record.parameters, record.parameters + count);
  if (record.next_record != 0)
    LOG(WARNING) << "dropping chained ExceptionRecord";

  // Keeps the local at the 16-byte alignment the system's context structures use.
  alignas(16) typename Traits::Context context;
  if (!memory.Read(pointers[1], sizeof(context), &context)) {
    LOG(ERROR) << "ContextRecord";
    return false;
  }
  InitializeContext(Traits::k64Bit, &context);
  return true;
}

// The pointers are not owned by the caller and stay valid only as long as this snapshot does.
std::vector<const MemorySnapshot*> ExceptionSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  for (const auto& snapshot : extra_memory_)
    result.push_back(snapshot.get());
  return result;
}

}  // namespace snagwell
