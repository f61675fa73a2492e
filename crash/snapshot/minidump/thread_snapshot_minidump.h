// File: crash/snapshot/minidump/thread_snapshot_minidump.h
//
// ThreadSnapshotMinidump: one thread of a minidump read back: its 48-byte thread record, its
// register context, its stack bytes and its name from the thread names stream. One thread.

#ifndef CRASH_SNAPSHOT_MINIDUMP_THREAD_SNAPSHOT_MINIDUMP_H_
#define CRASH_SNAPSHOT_MINIDUMP_THREAD_SNAPSHOT_MINIDUMP_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "crash/minidump/minidump_format.h"
#include "crash/snapshot/minidump/memory_snapshot_minidump.h"
#include "crash/snapshot/minidump/minidump_context_reader.h"
#include "crash/snapshot/thread_snapshot.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

class ThreadSnapshotMinidump final : public ThreadSnapshot {
 public:
  ThreadSnapshotMinidump();
  ~ThreadSnapshotMinidump() override;

  // Reads the thread record at `rva`, its context (as `architecture`) and its stack (kept or
  // read through, as `payload` says); the name comes from `thread_names` when it holds the
  // thread's ID.
  bool Initialize(FileReaderBase* file_reader, RVA rva, CPUArchitecture architecture,
                  const std::map<uint32_t, std::string>& thread_names,
                  MinidumpPayload payload = MinidumpPayload::kKept);

  const CPUContext* Context() const override { return context_.Get(); }
  const MemorySnapshot* Stack() const override { return &stack_; }
  uint64_t ThreadID() const override { return thread_.ThreadId; }
  std::string ThreadName() const override { return name_; }
  int32_t SuspendCount() const override { return static_cast<int32_t>(thread_.SuspendCount); }
  int32_t Priority() const override { return static_cast<int32_t>(thread_.Priority); }
  uint64_t ThreadSpecificDataAddress() const override { return thread_.Teb; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }

 private:
  MinidumpThread thread_ = {};
  std::string name_;
  MinidumpContextReader context_;
  MemorySnapshotMinidump stack_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_THREAD_SNAPSHOT_MINIDUMP_H_
