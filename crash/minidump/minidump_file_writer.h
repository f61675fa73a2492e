// File: crash/minidump/minidump_file_writer.h
//
// MinidumpFileWriter: the root of a minidump: header, stream directory and the streams of a
// process snapshot in a fixed order (system info, misc info, thread list, thread names,
// exception, module list, unloaded modules, library information, memory info, handles,
// module custom streams, memory list), followed by user extension streams.
//
//   snagwell::MinidumpFileWriter minidump;
//   minidump.InitializeFromSnapshot(&snapshot);
//   minidump.AddUserExtensionStream(std::move(data_source));  // optional
//   uint64_t bytes;
//   if (!minidump.Measure(&bytes)) ...;                        // optional: room to hold
//   if (!minidump.WriteEverything(&file_writer)) ...;          // no "MDMP" in the file
//
// The signature "MDMP" is written only after every other byte was written; a failed write
// leaves a file whose first four bytes are zero. The snapshot must stay alive (and its
// process suspended) until WriteEverything returns. One thread, one write.

#ifndef CRASH_MINIDUMP_MINIDUMP_FILE_WRITER_H_
#define CRASH_MINIDUMP_MINIDUMP_FILE_WRITER_H_

#include <stdint.h>

#include <memory>
#include <set>
#include <vector>

#include "crash/minidump/minidump_writable.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/snapshot/process_snapshot.h"

namespace snagwell {

class MinidumpFileWriter final : public MinidumpWritable {
 public:
  MinidumpFileWriter();
  ~MinidumpFileWriter() override;

  // Creates and adds the snapshot's streams.
  void InitializeFromSnapshot(const ProcessSnapshot* process_snapshot);
  // Appends `stream` unless a stream of its type is there ("discarding duplicate stream of
  // type <n>", false; the stream is destroyed) or the writer is frozen (by Measure or a
  // write: "discarding stream of type <n> added to a frozen minidump", false).
  bool AddStream(std::unique_ptr<MinidumpStreamWriter> stream);
  // A stream of the data source's type and contents, through AddStream.
  bool AddUserExtensionStream(std::unique_ptr<UserStreamDataSource> user_extension_stream_data);

  // Fixes the layout and gives the exact bytes that WriteEverything or WriteMinidump will then
  // write from the writer's position; no stream can be added after it. False (logged) when
  // the layout fails, as the write would.
  bool Measure(uint64_t* bytes);
  // WriteMinidump with seeking allowed.
  bool WriteEverything(FileWriterBase* file_writer) override;
  // Seeking allowed: the header is rewritten with "MDMP" after everything else. Not
  // allowed: the dump is built in memory and written in one piece only when complete.
  bool WriteMinidump(FileWriterBase* file_writer, bool allow_seek);

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WillWriteAtOffsetImpl(uint64_t offset) override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpHeader header_;
  std::vector<std::unique_ptr<MinidumpStreamWriter>> streams_;
  std::set<uint32_t> stream_types_;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_FILE_WRITER_H_
