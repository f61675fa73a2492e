/*
 * Builds the snapshot of one thread of an inspected process from the reader's thread record.
 * Initialize copies the record, keeps the stack and TEB as memory snapshots when their whole
 * ranges are readable, converts the saved register context for the process's width, adds the
 * shadow-stack page, then gathers memory that registers and stack words point to. ExtraMemory
 * returns the TEB followed by that gathered memory.
 */
#include "crash/snapshot/win/thread_snapshot_win.h"

#include <string.h>

#include "crash/snapshot/capture_memory.h"
#include "crash/snapshot/win/capture_memory_delegate_win.h"
#include "crash/snapshot/win/cpu_context_win.h"
#include "crash/util/win/get_function.h"

namespace snagwell {

namespace {

constexpr uint64_t kThreadPageSize = 4096;

// The user CET state of an extended-state context, when the context carries it.
std::optional<UserCetState> FindCetState(const CONTEXT& context) {
  if (!IsXStateFeatureEnabled(kXStateMaskCetU))
    return std::nullopt;
  using LocateXStateFeatureFunction = void*(WINAPI*)(CONTEXT*, DWORD, DWORD*);
  // Resolved once; a null result means no CET state is reported.
  static const auto locate = reinterpret_cast<LocateXStateFeatureFunction>(
      GetFunctionFromLibrary(L"Kernel32.dll", "LocateXStateFeature"));
  if (!locate)
    return std::nullopt;
  DWORD length = 0;
  const auto* values =
      static_cast<const uint64_t*>(locate(const_cast<CONTEXT*>(&context), kXStateCetUBit, &length));
  // A shorter area or a zero value means the context carries no usable CET state.
  if (!values || length < 2 * sizeof(uint64_t) || values[0] == 0 || values[1] == 0)
    return std::nullopt;
  return UserCetState{values[0], values[1]};
}

}  // namespace

ThreadSnapshotWin::ThreadSnapshotWin() {
  // Zeroing makes an unset context read as zeros, which keeps the shadow-stack check below from
  // acting when context_initialized is false.
  memset(&context_union_, 0, sizeof(context_union_));
}

ThreadSnapshotWin::~ThreadSnapshotWin() = default;

bool ThreadSnapshotWin::Initialize(ProcessReaderWin* process_reader,
                                   const ProcessReaderWin::Thread& thread, uint32_t* budget) {
  thread_ = thread;
  const bool is_64_bit = process_reader->Is64Bit();
  const ProcessInfo& info = process_reader->GetProcessInfo();
  const ProcessMemory* memory = &process_reader->Memory();

  // A stack or TEB that is empty or not fully readable becomes an empty snapshot rather than a
  // failure.
  if (thread_.stack_region_size != 0 &&
      info.CheckRangeFullyReadable(CheckedAddressRange(is_64_bit, thread_.stack_region_address,
                                                       thread_.stack_region_size))) {
    stack_.Initialize(memory, thread_.stack_region_address, thread_.stack_region_size);
  } else {
    stack_.Initialize(memory, 0, 0);
  }
  if (thread_.teb_size != 0 && info.CheckRangeFullyReadable(CheckedAddressRange(
                                   is_64_bit, thread_.teb_address, thread_.teb_size))) {
    teb_.Initialize(memory, thread_.teb_address, thread_.teb_size);
  } else {
    teb_.Initialize(memory, 0, 0);
  }

  if (is_64_bit) {
    context_.architecture = CPUArchitecture::kX86_64;
    context_.x86_64 = &context_union_.x86_64;
    if (thread_.context_initialized) {
      const CONTEXT& context = *thread_.context64();
      InitializeX64Context(context, context_.x86_64);
      InitializeX64XStateCet(context, FindCetState(context), context_.x86_64);
    }
  } else {
    context_.architecture = CPUArchitecture::kX86;
    context_.x86 = &context_union_.x86;
    if (thread_.context_initialized)
      InitializeX86Context(*thread_.context32(), context_.x86);
  }

  if (is_64_bit && context_.x86_64->xstate.ssp != 0) {
    // Rounds the shadow-stack pointer down to its page, so 0x7FF612345A58 becomes 0x7FF612345000,
    // and only that page is kept.
    const uint64_t page = context_.x86_64->xstate.ssp & ~(kThreadPageSize - 1);
    if (info.CheckRangeFullyReadable(CheckedAddressRange(true, page, kThreadPageSize))) {
      auto shadow_stack = std::make_unique<MemorySnapshotGeneric>();
      shadow_stack->Initialize(memory, page, kThreadPageSize);
      pointed_to_memory_.push_back(std::move(shadow_stack));
    }
  }

  CaptureMemoryDelegateWin delegate(process_reader, thread_, &pointed_to_memory_, budget);
  if (thread_.context_initialized)
    CaptureMemory::PointedToByContext(context_, &delegate);
  // Stack words are scanned only when a budget is given; register targets go to the delegate
  // whenever the context is set.
  if (budget)
    CaptureMemory::PointedToByMemoryRange(stack_, &delegate);
  return true;
}

std::vector<const MemorySnapshot*> ThreadSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  result.reserve(1 + pointed_to_memory_.size());
  // The TEB always comes first, even when it was left empty.
  result.push_back(&teb_);
  for (const auto& snapshot : pointed_to_memory_)
    result.push_back(snapshot.get());
  return result;
}

}  // namespace snagwell
