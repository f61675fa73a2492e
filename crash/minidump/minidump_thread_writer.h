// The thread list (3), thread names (24) and exception (6) streams. The three share one
// MinidumpThreadIdMap from the snapshot's 64-bit thread IDs to the minidump's 32-bit ones;
// the thread list hands its stacks and each thread's extra memory to the memory list.

#ifndef CRASH_MINIDUMP_MINIDUMP_THREAD_WRITER_H_
#define CRASH_MINIDUMP_MINIDUMP_THREAD_WRITER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "crash/minidump/minidump_context_writer.h"
#include "crash/minidump/minidump_memory_writer.h"
#include "crash/minidump/minidump_string_writer.h"
#include "crash/minidump/minidump_writable.h"
#include "crash/snapshot/exception_snapshot.h"
#include "crash/snapshot/thread_snapshot.h"

namespace snagwell {

using MinidumpThreadIdMap = std::map<uint64_t, uint32_t>;

// Each ID maps to its low 32 bits; if two IDs share those, all are numbered 0, 1, 2, ... in
// order of first appearance instead.
void BuildMinidumpThreadIdMap(const std::vector<const ThreadSnapshot*>& threads,
                              MinidumpThreadIdMap* map);

class MinidumpThreadWriter final : public MinidumpWritable {
 public:
  MinidumpThreadWriter();
  ~MinidumpThreadWriter() override;
  void InitializeFromSnapshot(const ThreadSnapshot* thread, const MinidumpThreadIdMap& map);
  const MinidumpThread* Record() const { return &thread_; }
  SnapshotMemoryWriter* Stack() const { return stack_.get(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return 0; }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase*) override { return true; }

 private:
  MinidumpThread thread_ = {};
  std::unique_ptr<SnapshotMemoryWriter> stack_;
  std::unique_ptr<MinidumpContextWriter> context_;
};

class MinidumpThreadListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpThreadListWriter();
  ~MinidumpThreadListWriter() override;
  // Must precede InitializeFromSnapshot.
  void SetMemoryListWriter(MinidumpMemoryListWriter* memory_list) { memory_list_ = memory_list; }
  void InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& threads,
                              MinidumpThreadIdMap* map);
  uint32_t StreamType() const override { return kMinidumpStreamTypeThreadList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  std::vector<std::unique_ptr<MinidumpThreadWriter>> threads_;
  MinidumpMemoryListWriter* memory_list_ = nullptr;
  uint32_t count_ = 0;
};

class MinidumpThreadNameWriter final : public MinidumpWritable {
 public:
  void InitializeFromSnapshot(const ThreadSnapshot* thread, const MinidumpThreadIdMap& map);
  const MinidumpThreadName* Record() const { return &record_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return 0; }
  std::vector<MinidumpWritable*> Children() override { return {&name_}; }
  bool WriteObject(FileWriterBase*) override { return true; }

 private:
  MinidumpThreadName record_ = {};
  MinidumpUTF16StringWriter name_;
};

class MinidumpThreadNameListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpThreadNameListWriter();
  ~MinidumpThreadNameListWriter() override;
  void InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& threads,
                              const MinidumpThreadIdMap& map);
  uint32_t StreamType() const override { return kMinidumpStreamTypeThreadNameList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  std::vector<std::unique_ptr<MinidumpThreadNameWriter>> names_;
  uint32_t count_ = 0;
};

class MinidumpExceptionWriter final : public MinidumpStreamWriter {
 public:
  MinidumpExceptionWriter();
  ~MinidumpExceptionWriter() override;
  // False when the exception's context has no writer, or its thread is not in `map` and
  // `allow_missing_thread_id` is false.
  bool InitializeFromSnapshot(const ExceptionSnapshot* exception, const MinidumpThreadIdMap& map,
                              bool allow_missing_thread_id);
  uint32_t StreamType() const override { return kMinidumpStreamTypeException; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return sizeof(record_); }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpExceptionStream record_ = {};
  std::unique_ptr<MinidumpContextWriter> context_;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_THREAD_WRITER_H_
