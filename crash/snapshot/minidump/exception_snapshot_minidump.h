// File: crash/snapshot/minidump/exception_snapshot_minidump.h
//
// ExceptionSnapshotMinidump: the exception of a minidump read back from its 168-byte
// exception stream and the register context it locates. One thread.

#ifndef CRASH_SNAPSHOT_MINIDUMP_EXCEPTION_SNAPSHOT_MINIDUMP_H_
#define CRASH_SNAPSHOT_MINIDUMP_EXCEPTION_SNAPSHOT_MINIDUMP_H_

#include <stdint.h>

#include <vector>

#include "crash/minidump/minidump_format.h"
#include "crash/snapshot/exception_snapshot.h"
#include "crash/snapshot/minidump/minidump_context_reader.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

class ExceptionSnapshotMinidump final : public ExceptionSnapshot {
 public:
  ExceptionSnapshotMinidump();
  ~ExceptionSnapshotMinidump() override;

  // Reads the exception stream at `rva` and its context (as `architecture`). A parameter
  // count above the record's 15 parameters fails ("exception parameter count N exceeds 15").
  bool Initialize(FileReaderBase* file_reader, CPUArchitecture architecture, RVA rva);
  // Whether Initialize succeeded.
  bool IsValid() const { return state_ == State::kValid; }

  const CPUContext* Context() const override { return context_.Get(); }
  uint64_t ThreadID() const override { return stream_.ThreadId; }
  uint32_t ExceptionCode() const override { return stream_.ExceptionRecord.ExceptionCode; }
  uint32_t ExceptionFlags() const override { return stream_.ExceptionRecord.ExceptionFlags; }
  uint64_t ExceptionAddress() const override { return stream_.ExceptionRecord.ExceptionAddress; }
  const std::vector<uint64_t>& Codes() const override { return codes_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }

 private:
  enum class State { kUninitialized, kInitializing, kValid, kDestroyed };

  MinidumpExceptionStream stream_ = {};
  MinidumpContextReader context_;
  std::vector<uint64_t> codes_;
  State state_ = State::kUninitialized;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_EXCEPTION_SNAPSHOT_MINIDUMP_H_
