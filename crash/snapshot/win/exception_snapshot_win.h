// ExceptionSnapshotWin: the exception of a live process, read from the EXCEPTION_POINTERS
// the client gave, with the crashing thread's registers and the memory they point to. A
// record with code kSimulatedExceptionCode and two parameters asks for another thread's
// state (parameter 0, or 0 for the thread itself) under the code in parameter 1.
//
//   snagwell::ExceptionSnapshotWin exception;
//   if (!exception.Initialize(&reader, thread_id, pointers_address, &budget)) ...;

#ifndef CRASH_SNAPSHOT_WIN_EXCEPTION_SNAPSHOT_WIN_H_
#define CRASH_SNAPSHOT_WIN_EXCEPTION_SNAPSHOT_WIN_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "crash/snapshot/exception_snapshot.h"
#include "crash/snapshot/memory_snapshot_generic.h"
#include "crash/snapshot/win/process_reader_win.h"

namespace snagwell {

class ExceptionSnapshotWin final : public ExceptionSnapshot {
 public:
  static constexpr uint32_t kSimulatedExceptionCode = 0x0CCA11ED;
  static constexpr size_t kMaxParameters = 15;

  ExceptionSnapshotWin();
  ExceptionSnapshotWin(const ExceptionSnapshotWin&) = delete;
  ExceptionSnapshotWin& operator=(const ExceptionSnapshotWin&) = delete;
  ~ExceptionSnapshotWin() override;

  // False after logging when the thread or the exception cannot be read.
  bool Initialize(ProcessReaderWin* process_reader, uint32_t thread_id,
                  uint64_t exception_pointers_address, uint32_t* budget);

  const CPUContext* Context() const override { return &context_; }
  uint64_t ThreadID() const override { return thread_id_; }
  uint32_t ExceptionCode() const override { return exception_code_; }
  uint32_t ExceptionFlags() const override { return exception_flags_; }
  uint64_t ExceptionAddress() const override { return exception_address_; }
  const std::vector<uint64_t>& Codes() const override { return codes_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  template <class Traits>
  bool ReadException(ProcessReaderWin* process_reader, uint64_t exception_pointers_address,
                     uint64_t requesting_thread_id);
  void InitializeContext(bool is_64_bit, const void* record);

  union {
    CPUContextX86 x86;
    CPUContextX86_64 x86_64;
  } context_union_;
  CPUContext context_;
  std::vector<uint64_t> codes_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> extra_memory_;
  uint64_t thread_id_ = 0;
  uint64_t exception_address_ = 0;
  uint32_t exception_flags_ = 0;
  uint32_t exception_code_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_EXCEPTION_SNAPSHOT_WIN_H_
