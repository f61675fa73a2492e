/*
 * Turns thread, thread-name and exception snapshots into minidump records.
 * BuildMinidumpThreadIdMap fixes the 32-bit ID that each 64-bit snapshot ID will carry. The thread
 * list, name list and exception writers all look IDs up in that one map, so it must be built
 * before any of them is initialized. The thread list makes one MinidumpThreadWriter per snapshot
 * and, when a memory list was set, gives that list each stack as non-owned memory plus every
 * thread's extra memory. Per-thread and per-name writers write no bytes themselves: the list
 * writers gather their records, and their children fill the records' descriptors when offsets are
 * assigned.
 */
#include "crash/minidump/minidump_thread_writer.h"

#include <limits>
#include <set>

#include "base/logging.h"

namespace snagwell {

void BuildMinidumpThreadIdMap(const std::vector<const ThreadSnapshot*>& threads,
                              MinidumpThreadIdMap* map) {
  // Low halves seen so far, used to spot two distinct IDs that truncate to the same 32 bits.
  std::set<uint32_t> low_parts;
  bool collision = false;
  for (const ThreadSnapshot* thread : threads) {
    const uint64_t id = thread->ThreadID();
    // A repeated ID keeps its first entry and is skipped, so it is never mistaken for a collision
    // with itself; e.g. {7, 9, 7} gives {7→7, 9→9}.
    if (map->count(id))
      continue;
    const uint32_t low = static_cast<uint32_t>(id);
    // A collision such as 7 and 0x100000007 (both truncate to 7) makes truncation unusable for
    // every thread, so the first pass stops here.
    if (!low_parts.insert(low).second) {
      collision = true;
      break;
    }
    (*map)[id] = low;
  }
  if (!collision)
    return;
  // Drops the partial truncated entries so that the two numbering schemes are never mixed in one
  // map.
  map->clear();
  for (const ThreadSnapshot* thread : threads) {
    const uint64_t id = thread->ThreadID();
    if (map->count(id))
      continue;
    // Before the insert, the map's size is the number of distinct IDs already numbered, so numbers
    // follow first appearance; e.g. {9, 7, 0x100000007} gives 9→0, 7→1, 0x100000007→2.
    const uint32_t number = static_cast<uint32_t>(map->size());
    (*map)[id] = number;
  }
}

MinidumpThreadWriter::MinidumpThreadWriter() = default;
MinidumpThreadWriter::~MinidumpThreadWriter() = default;

void MinidumpThreadWriter::InitializeFromSnapshot(const ThreadSnapshot* thread,
                                                  const MinidumpThreadIdMap& map) {
  // map.at throws std::out_of_range when this thread's ID is absent, so the map must have been
  // built from a list that contains this thread.
  thread_.ThreadId = map.at(thread->ThreadID());
  thread_.SuspendCount = static_cast<uint32_t>(thread->SuspendCount());
  // PriorityClass is always written as 0; the snapshot's priority goes only into Priority.
  thread_.PriorityClass = 0;
  thread_.Priority = static_cast<uint32_t>(thread->Priority());
  thread_.Teb = thread->ThreadSpecificDataAddress();
  const MemorySnapshot* stack = thread->Stack();
  // A stack writer exists only for a non-empty stack; otherwise nothing registers thread_.Stack
  // and it stays zeroed.
  if (stack && stack->Size() != 0)
    stack_ = std::make_unique<SnapshotMemoryWriter>(stack);
  // This can be null, e.g. for an architecture the context writer does not handle; Freeze then
  // fails.
  context_ = MinidumpContextWriter::CreateFromSnapshot(thread->Context());
}

bool MinidumpThreadWriter::Freeze() {
  // A thread without a context fails its freeze, and with it the whole layout.
  if (!context_)
    return false;
  // The registrations below happen at freeze time, before offsets are assigned, so the descriptors
  // in thread_ are filled during the offset pass that follows.
  if (!MinidumpWritable::Freeze())
    return false;
  if (stack_)
    stack_->RegisterMemoryDescriptor(&thread_.Stack);
  // ThreadContext receives the context's size and offset when the context is placed.
  context_->RegisterLocationDescriptor(&thread_.ThreadContext);
  return true;
}

std::vector<MinidumpWritable*> MinidumpThreadWriter::Children() {
  // The stack comes before the context, so within a phase the stack is placed first.
  std::vector<MinidumpWritable*> children;
  if (stack_)
    children.push_back(stack_.get());
  if (context_)
    children.push_back(context_.get());
  return children;
}

MinidumpThreadListWriter::MinidumpThreadListWriter() = default;
MinidumpThreadListWriter::~MinidumpThreadListWriter() = default;

void MinidumpThreadListWriter::InitializeFromSnapshot(
    const std::vector<const ThreadSnapshot*>& threads, MinidumpThreadIdMap* map) {
  // Fills the caller's map, which every thread writer below reads, and which the name list and
  // exception writers read afterwards.
  BuildMinidumpThreadIdMap(threads, map);
  for (const ThreadSnapshot* thread : threads) {
    auto writer = std::make_unique<MinidumpThreadWriter>();
    writer->InitializeFromSnapshot(thread, *map);
    // The stack is only described by the memory list; the thread writer keeps ownership. Without a
    // memory list, which must be set before this call, neither stacks nor extra memory reach any
    // list.
    if (memory_list_ && writer->Stack())
      memory_list_->AddNonOwnedMemory(writer->Stack());
    threads_.push_back(std::move(writer));
  }
  if (memory_list_) {
    // Extra memory of every thread is added after all stacks are registered; the unittest shows
    // that owned ranges overlapping a stack are trimmed to the bytes outside it.
    for (const ThreadSnapshot* thread : threads)
      memory_list_->AddFromSnapshot(thread->ExtraMemory());
  }
}

bool MinidumpThreadListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze())
    return false;
  // count_ is written as 32 bits, so a larger thread count could not match the records that follow
  // it.
  if (threads_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "thread_count " << threads_.size() << " out of range";
    return false;
  }
  // The count is fixed at freeze so that WriteObject writes the same count the layout was sized
  // for.
  count_ = static_cast<uint32_t>(threads_.size());
  return true;
}

size_t MinidumpThreadListWriter::SizeOfObject() {
  // A 4-byte count followed by one record per thread, matching WriteObject exactly; e.g. 3 threads
  // take 4 + 3 × sizeof(MinidumpThread) bytes.
  return sizeof(uint32_t) + threads_.size() * sizeof(MinidumpThread);
}

std::vector<MinidumpWritable*> MinidumpThreadListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& thread : threads_)
    children.push_back(thread.get());
  return children;
}

bool MinidumpThreadListWriter::WriteObject(FileWriterBase* file_writer) {
  // The records live in the zero-size thread writers and are gathered here, so they sit
  // contiguously right after the count.
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  for (const auto& thread : threads_)
    iovecs.push_back({thread->Record(), sizeof(MinidumpThread)});
  return file_writer->WriteIoVec(&iovecs);
}

void MinidumpThreadNameWriter::InitializeFromSnapshot(const ThreadSnapshot* thread,
                                                      const MinidumpThreadIdMap& map) {
  // Uses the same map as the thread list so that the names match the thread records; at() throws
  // for an ID that is not in the map.
  record_.ThreadId = map.at(thread->ThreadID());
  name_.SetUTF8(thread->ThreadName());
}

bool MinidumpThreadNameWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  // The name's 64-bit RVA is filled when its string is placed; an empty name is still written as a
  // string.
  name_.RegisterRva64(&record_.RvaOfThreadName);
  return true;
}

MinidumpThreadNameListWriter::MinidumpThreadNameListWriter() = default;
MinidumpThreadNameListWriter::~MinidumpThreadNameListWriter() = default;

void MinidumpThreadNameListWriter::InitializeFromSnapshot(
    const std::vector<const ThreadSnapshot*>& threads, const MinidumpThreadIdMap& map) {
  for (const ThreadSnapshot* thread : threads) {
    auto writer = std::make_unique<MinidumpThreadNameWriter>();
    writer->InitializeFromSnapshot(thread, map);
    names_.push_back(std::move(writer));
  }
}

bool MinidumpThreadNameListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze())
    return false;
  // Same 32-bit count rule as the thread list.
  if (names_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "thread_name_count " << names_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(names_.size());
  return true;
}

size_t MinidumpThreadNameListWriter::SizeOfObject() {
  // A 4-byte count plus one fixed-size name record per thread; the name strings themselves are
  // children.
  return sizeof(uint32_t) + names_.size() * sizeof(MinidumpThreadName);
}

std::vector<MinidumpWritable*> MinidumpThreadNameListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& name : names_)
    children.push_back(name.get());
  return children;
}

bool MinidumpThreadNameListWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  for (const auto& name : names_)
    iovecs.push_back({name->Record(), sizeof(MinidumpThreadName)});
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpExceptionWriter::MinidumpExceptionWriter() = default;
MinidumpExceptionWriter::~MinidumpExceptionWriter() = default;

bool MinidumpExceptionWriter::InitializeFromSnapshot(const ExceptionSnapshot* exception,
                                                     const MinidumpThreadIdMap& map,
                                                     bool allow_missing_thread_id) {
  const auto found = map.find(exception->ThreadID());
  // A thread in the map gets the same 32-bit ID its thread record carries.
  if (found != map.end()) {
    record_.ThreadId = found->second;
  } else if (allow_missing_thread_id) {
    // Falls back to the low 32 bits of the raw ID. If the map renumbered the threads, this value
    // may equal another thread's number.
    record_.ThreadId = static_cast<uint32_t>(exception->ThreadID());
  } else {
    LOG(ERROR) << "exception thread " << exception->ThreadID() << " is not in the snapshot";
    return false;
  }
  record_.ExceptionRecord.ExceptionCode = exception->ExceptionCode();
  record_.ExceptionRecord.ExceptionFlags = exception->ExceptionFlags();
  // No chained exception record is written.
  record_.ExceptionRecord.ExceptionRecord = 0;
  record_.ExceptionRecord.ExceptionAddress = exception->ExceptionAddress();
  const std::vector<uint64_t>& codes = exception->Codes();
  // Keeps at most 15 parameters and drops the rest; e.g. 20 codes give NumberParameters 15 and
  // codes[0..14].
  const size_t count = codes.size() < 15 ? codes.size() : 15;
  record_.ExceptionRecord.NumberParameters = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i)
    record_.ExceptionRecord.ExceptionInformation[i] = codes[i];
  context_ = MinidumpContextWriter::CreateFromSnapshot(exception->Context());
  // False when no context writer could be made; the record fields above are already filled by
  // then.
  return context_ != nullptr;
}

bool MinidumpExceptionWriter::Freeze() {
  if (!context_)
    return false;
  if (!MinidumpStreamWriter::Freeze())
    return false;
  // ThreadContext receives the exception context's size and offset at offset assignment.
  context_->RegisterLocationDescriptor(&record_.ThreadContext);
  return true;
}

std::vector<MinidumpWritable*> MinidumpExceptionWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (context_)
    children.push_back(context_.get());
  return children;
}

bool MinidumpExceptionWriter::WriteObject(FileWriterBase* file_writer) {
  // Writes the whole record, matching SizeOfObject's sizeof(record_).
  return file_writer->Write(&record_, sizeof(record_));
}

}  // namespace snagwell
