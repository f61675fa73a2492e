/*
 * Fills an exception snapshot from a minidump's exception stream: the fixed stream record, its
 * parameter codes, and the register context it points to. Initialize moves state_ to initializing
 * first and reaches valid only after every read succeeds, so IsValid stays false after any
 * failure.
 */
#include "crash/snapshot/minidump/exception_snapshot_minidump.h"

#include "base/logging.h"
#include "crash/snapshot/minidump/minidump_string_reader.h"

namespace snagwell {

namespace {
constexpr uint32_t kMaximumExceptionParameters = 15;
}  // namespace

ExceptionSnapshotMinidump::ExceptionSnapshotMinidump() = default;

ExceptionSnapshotMinidump::~ExceptionSnapshotMinidump() {
  state_ = State::kDestroyed;
}

bool ExceptionSnapshotMinidump::Initialize(FileReaderBase* file_reader,
                                           CPUArchitecture architecture, RVA rva) {
  state_ = State::kInitializing;
  if (!file_reader->SeekSet(rva) || !file_reader->ReadExactly(&stream_, sizeof(stream_)))
    return false;
  const uint32_t count = stream_.ExceptionRecord.NumberParameters;
  // The limit is the size of the record's parameter array, so copying `count` entries stays within
  // ExceptionInformation.
  if (count > kMaximumExceptionParameters) {
    LOG(ERROR) << "exception parameter count " << count << " exceeds "
               << kMaximumExceptionParameters;
    return false;
  }
  codes_.assign(stream_.ExceptionRecord.ExceptionInformation,
                stream_.ExceptionRecord.ExceptionInformation + count);
  std::vector<uint8_t> context;
  // The context is read as raw bytes of its recorded size, then decoded as `architecture`.
  if (!file_reader->SeekSet(stream_.ThreadContext.Rva) ||
      !ReadBytes(file_reader, stream_.ThreadContext.DataSize, &context) ||
      !context_.Initialize(architecture, context)) {
    return false;
  }
  state_ = State::kValid;
  return true;
}

}  // namespace snagwell
