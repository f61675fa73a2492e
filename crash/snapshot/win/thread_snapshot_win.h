// ThreadSnapshotWin: a thread of a live process: its registers, stack, TEB, and the memory
// its registers and stack point to.
//
//   snagwell::ThreadSnapshotWin thread;
//   thread.Initialize(&reader, reader.Threads()[0], &budget);

#ifndef CRASH_SNAPSHOT_WIN_THREAD_SNAPSHOT_WIN_H_
#define CRASH_SNAPSHOT_WIN_THREAD_SNAPSHOT_WIN_H_

#include <memory>
#include <string>
#include <vector>

#include "crash/snapshot/cpu_context.h"
#include "crash/snapshot/memory_snapshot_generic.h"
#include "crash/snapshot/thread_snapshot.h"
#include "crash/snapshot/win/process_reader_win.h"

namespace snagwell {

class ThreadSnapshotWin final : public ThreadSnapshot {
 public:
  ThreadSnapshotWin();
  ThreadSnapshotWin(const ThreadSnapshotWin&) = delete;
  ThreadSnapshotWin& operator=(const ThreadSnapshotWin&) = delete;
  ~ThreadSnapshotWin() override;

  // `budget` (may be null) is the indirect-memory bytes still allowed, shared with the
  // other snapshots of the process. Always true.
  bool Initialize(ProcessReaderWin* process_reader, const ProcessReaderWin::Thread& thread,
                  uint32_t* budget);

  const CPUContext* Context() const override { return &context_; }
  const MemorySnapshot* Stack() const override { return &stack_; }
  uint64_t ThreadID() const override { return thread_.id; }
  std::string ThreadName() const override { return thread_.name; }
  int32_t SuspendCount() const override { return static_cast<int32_t>(thread_.suspend_count); }
  int32_t Priority() const override { return static_cast<int32_t>(thread_.priority); }
  uint64_t ThreadSpecificDataAddress() const override { return thread_.teb_address; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  union {
    CPUContextX86 x86;
    CPUContextX86_64 x86_64;
  } context_union_;
  CPUContext context_;
  MemorySnapshotGeneric stack_;
  MemorySnapshotGeneric teb_;
  ProcessReaderWin::Thread thread_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> pointed_to_memory_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_THREAD_SNAPSHOT_WIN_H_
