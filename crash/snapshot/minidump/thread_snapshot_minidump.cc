/*
 * Reads one thread of a minidump back from a file in a fixed order: the thread record at the given
 * RVA, then the register context that record points to, then the stack that record describes, and
 * last the name from a map the caller built. Any failed step makes Initialize return false.
 */
#include "crash/snapshot/minidump/thread_snapshot_minidump.h"

#include <stddef.h>

#include "crash/snapshot/minidump/minidump_string_reader.h"

namespace snagwell {

ThreadSnapshotMinidump::ThreadSnapshotMinidump() = default;
ThreadSnapshotMinidump::~ThreadSnapshotMinidump() = default;

bool ThreadSnapshotMinidump::Initialize(FileReaderBase* file_reader, RVA rva,
                                        CPUArchitecture architecture,
                                        const std::map<uint32_t, std::string>& thread_names,
                                        MinidumpPayload payload) {
  if (!file_reader->SeekSet(rva) || !file_reader->ReadExactly(&thread_, sizeof(thread_)))
    return false;
  std::vector<uint8_t> context;
  if (!file_reader->SeekSet(thread_.ThreadContext.Rva) ||
      !ReadBytes(file_reader, thread_.ThreadContext.DataSize, &context) ||
      !context_.Initialize(architecture, context)) {
    return false;
  }
  // The stack descriptor lies inside the thread record, so its location is the record's RVA plus
  // the member offset rather than a field of thread_.
  if (!stack_.Initialize(file_reader, rva + static_cast<RVA>(offsetof(MinidumpThread, Stack)),
                         payload)) {
    return false;
  }
  // A thread whose ID is absent from the map keeps an empty name.
  const auto name = thread_names.find(thread_.ThreadId);
  if (name != thread_names.end())
    name_ = name->second;
  return true;
}

}  // namespace snagwell
