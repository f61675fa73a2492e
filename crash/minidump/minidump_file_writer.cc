/*
 * Builds the root of a minidump: MinidumpFileWriter gathers stream writers, from a process
 * snapshot or from callers, into streams_, and keeps their types in stream_types_ so that no type
 * appears twice. It then lays out and writes the whole tree through the MinidumpWritable base,
 * supplying the Freeze, SizeOfObject, Children, WillWriteAtOffsetImpl and WriteObject hooks that
 * the base calls. WriteMinidump first writes everything with a zero signature and rewrites the
 * header with the signature only after the last byte, so an interrupted write leaves a file
 * without it. For a destination that must not seek, the same seeking write goes into an in-memory
 * BufferWriter, and the finished bytes are handed over in one Write. Streams must be added before
 * Measure or a write freezes the writer.
 */
#include "crash/minidump/minidump_file_writer.h"

#include <string.h>

#include <limits>
#include <string>

#include "base/logging.h"
#include "crash/minidump/minidump_memory_writer.h"
#include "crash/minidump/minidump_module_writer.h"
#include "crash/minidump/minidump_snagwell_info_writer.h"
#include "crash/minidump/minidump_stream_writers.h"
#include "crash/minidump/minidump_system_info_writer.h"
#include "crash/minidump/minidump_thread_writer.h"
#include "crash/minidump/minidump_writer_util.h"

namespace snagwell {

namespace {

// Collects a whole dump in memory for a destination that cannot seek.
class BufferWriter final : public FileWriterBase {
 public:
  // Grows the buffer whenever a write ends past it and overwrites bytes it already holds, so the
  // header rewrite after a Seek back to 0 replaces the first bytes in place; e.g. position 0, size
  // 32 on a 5000-byte buffer leaves the size at 5000. Never fails.
  bool Write(const void* data, size_t size) override {
    const size_t end = static_cast<size_t>(position_) + size;
    if (end > buffer_.size())
      buffer_.resize(end);
    memcpy(&buffer_[static_cast<size_t>(position_)], data, size);
    position_ = static_cast<FileOffset>(end);
    return true;
  }
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override {
    for (const WritableIoVec& iovec : *iovecs) {
      if (!Write(iovec.iov_base, iovec.iov_len))
        return false;
    }
    return true;
  }
  // SEEK_SET counts from 0, SEEK_CUR from position_, and any other whence from the buffer's end; a
  // result below 0 gives -1 and leaves position_ unchanged.
  FileOffset Seek(FileOffset offset, int32_t whence) override {
    FileOffset base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? position_
                                           : static_cast<FileOffset>(buffer_.size());
    if (base + offset < 0)
      return -1;
    position_ = base + offset;
    return position_;
  }
  const std::string& buffer() const { return buffer_; }

 private:
  std::string buffer_;
  FileOffset position_ = 0;
};

}  // namespace

// A zeroed header keeps Flags, NumberOfStreams, StreamDirectoryRva and Signature at 0 until
// InitializeFromSnapshot, Freeze, WillWriteAtOffsetImpl and WriteMinidump fill them in.
MinidumpFileWriter::MinidumpFileWriter() {
  memset(&header_, 0, sizeof(header_));
  header_.Version = kMinidumpVersion;
}

MinidumpFileWriter::~MinidumpFileWriter() = default;

// Each AddStream appends to streams_, so the order of the calls below is the order of the stream
// directory.
void MinidumpFileWriter::InitializeFromSnapshot(const ProcessSnapshot* process_snapshot) {
  Timeval snapshot_time;
  process_snapshot->SnapshotTime(&snapshot_time);
  TimeToMinidumpTime(snapshot_time.tv_sec, &header_.TimeDateStamp);

  auto system_info = std::make_unique<MinidumpSystemInfoWriter>();
  system_info->InitializeFromSnapshot(process_snapshot->System());
  AddStream(std::move(system_info));

  auto misc_info = std::make_unique<MinidumpMiscInfoWriter>();
  misc_info->InitializeFromSnapshot(process_snapshot);
  if (misc_info->HasXStateData())
    header_.Flags |= kMinidumpWithAvxXStateContext;
  AddStream(std::move(misc_info));

  // The memory list is created first so the thread list can register stacks in it, but it is added
  // only at the end, after the exception's and the process's extra memory have joined it.
  auto memory_list = std::make_unique<MinidumpMemoryListWriter>();
  const std::vector<const ThreadSnapshot*> threads = process_snapshot->Threads();
  // Filled by the thread list and read by the thread name and exception writers, so the thread
  // list must be initialized before either of them.
  MinidumpThreadIdMap thread_id_map;
  auto thread_list = std::make_unique<MinidumpThreadListWriter>();
  thread_list->SetMemoryListWriter(memory_list.get());
  thread_list->InitializeFromSnapshot(threads, &thread_id_map);
  AddStream(std::move(thread_list));

  bool any_name = false;
  // Gives true as soon as one thread has a non-empty name; with no names, the dump gets no thread
  // name stream.
  for (const ThreadSnapshot* thread : threads)
    any_name |= !thread->ThreadName().empty();
  if (any_name) {
    auto names = std::make_unique<MinidumpThreadNameListWriter>();
    names->InitializeFromSnapshot(threads, thread_id_map);
    AddStream(std::move(names));
  }

  const ExceptionSnapshot* exception = process_snapshot->Exception();
  if (exception) {
    auto exception_writer = std::make_unique<MinidumpExceptionWriter>();
    // An exception writer that fails to initialize is dropped with its unique_ptr, and the dump
    // then has no exception stream.
    if (exception_writer->InitializeFromSnapshot(exception, thread_id_map, false))
      AddStream(std::move(exception_writer));
  }

  const std::vector<const ModuleSnapshot*> modules = process_snapshot->Modules();
  auto module_list = std::make_unique<MinidumpModuleListWriter>();
  module_list->InitializeFromSnapshot(modules);
  AddStream(std::move(module_list));

  const std::vector<UnloadedModuleSnapshot> unloaded = process_snapshot->UnloadedModules();
  if (!unloaded.empty()) {
    auto unloaded_list = std::make_unique<MinidumpUnloadedModuleListWriter>();
    unloaded_list->InitializeFromSnapshot(unloaded);
    AddStream(std::move(unloaded_list));
  }

  auto snagwell_info = std::make_unique<MinidumpSnagwellInfoWriter>();
  snagwell_info->InitializeFromSnapshot(process_snapshot);
  if (snagwell_info->IsUseful())
    AddStream(std::move(snagwell_info));

  const std::vector<const MemoryMapRegionSnapshot*> memory_map = process_snapshot->MemoryMap();
  if (!memory_map.empty()) {
    auto memory_info = std::make_unique<MinidumpMemoryInfoListWriter>();
    memory_info->InitializeFromSnapshot(memory_map);
    AddStream(std::move(memory_info));
  }

  const std::vector<HandleSnapshot> handles = process_snapshot->Handles();
  if (!handles.empty()) {
    auto handle_data = std::make_unique<MinidumpHandleDataWriter>();
    handle_data->InitializeFromSnapshot(handles);
    AddStream(std::move(handle_data));
  }

  for (const ModuleSnapshot* module : modules) {
    for (const UserMinidumpStream* stream : module->CustomMinidumpStreams()) {
      // A module's stream of the memory list type is skipped here: it would otherwise take that
      // type first, and AddStream would then reject the real memory list added below.
      if (stream->stream_type() == kMinidumpStreamTypeMemoryList) {
        LOG(WARNING) << "discarding duplicate stream of type " << stream->stream_type();
        continue;
      }
      auto user_stream = std::make_unique<MinidumpUserStreamWriter>();
      user_stream->InitializeFromSnapshot(stream);
      AddStream(std::move(user_stream));
    }
  }

  memory_list->AddFromSnapshot(process_snapshot->ExtraMemory());
  if (exception)
    memory_list->AddFromSnapshot(exception->ExtraMemory());
  AddStream(std::move(memory_list));
}

// The type is read before the checks so that both rejection messages can name it; a rejected
// stream is destroyed when `stream` goes out of scope. The frozen check comes first, so a
// duplicate offered to a frozen writer logs the frozen message.
bool MinidumpFileWriter::AddStream(std::unique_ptr<MinidumpStreamWriter> stream) {
  const uint32_t type = stream->StreamType();
  if (state() != State::kMutable) {
    LOG(ERROR) << "discarding stream of type " << type << " added to a frozen minidump";
    return false;
  }
  if (!stream_types_.insert(type).second) {
    LOG(WARNING) << "discarding duplicate stream of type " << type;
    return false;
  }
  streams_.push_back(std::move(stream));
  return true;
}

bool MinidumpFileWriter::AddUserExtensionStream(
    std::unique_ptr<UserStreamDataSource> user_extension_stream_data) {
  auto stream = std::make_unique<MinidumpUserStreamWriter>();
  stream->InitializeFromUserStreamDataSource(std::move(user_extension_stream_data));
  return AddStream(std::move(stream));
}

// Runs the base freeze first, then fixes NumberOfStreams. A count above 32 bits fails the freeze,
// and so does streams_ and stream_types_ falling out of step.
bool MinidumpFileWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  if (streams_.size() != stream_types_.size())
    return false;
  if (streams_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "stream_count " << streams_.size() << " out of range";
    return false;
  }
  header_.NumberOfStreams = static_cast<uint32_t>(streams_.size());
  return true;
}

// The header plus one 12-byte directory entry per stream; e.g. with one stream, 32 + 12 = 44 bytes
// come before that stream's data.
size_t MinidumpFileWriter::SizeOfObject() {
  return sizeof(header_) + streams_.size() * sizeof(MinidumpDirectory);
}

std::vector<MinidumpWritable*> MinidumpFileWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& stream : streams_)
    children.push_back(stream.get());
  return children;
}

// The directory sits right after the header, so its RVA is the root's offset plus the header size;
// with no streams it stays 0. The result must fit in 32 bits.
bool MinidumpFileWriter::WillWriteAtOffsetImpl(uint64_t offset) {
  if (streams_.empty()) {
    header_.StreamDirectoryRva = 0;
    return true;
  }
  const uint64_t directory = offset + sizeof(header_);
  if (directory > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "offset " << directory << " out of range";
    return false;
  }
  header_.StreamDirectoryRva = static_cast<RVA>(directory);
  return true;
}

// The directory entries are taken from the streams at write time, after the layout has filled in
// their locations.
bool MinidumpFileWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&header_, sizeof(header_)}};
  for (const auto& stream : streams_)
    iovecs.push_back({stream->DirectoryListEntry(), sizeof(MinidumpDirectory)});
  return file_writer->WriteIoVec(&iovecs);
}

bool MinidumpFileWriter::Measure(uint64_t* bytes) {
  return LayOut(bytes);
}

bool MinidumpFileWriter::WriteEverything(FileWriterBase* file_writer) {
  return WriteMinidump(file_writer, true);
}

// In both modes, nothing reaches `file_writer` unless the layout succeeded.
bool MinidumpFileWriter::WriteMinidump(FileWriterBase* file_writer, bool allow_seek) {
  if (!allow_seek) {
    // Nothing reaches `file_writer` until the whole dump has been built in memory, so a failure
    // leaves the destination untouched.
    BufferWriter buffer;
    if (!WriteMinidump(&buffer, true))
      return false;
    return file_writer->Write(buffer.buffer().data(), buffer.buffer().size());
  }
  // The starting position is kept so the header can be rewritten there later; RVAs count from this
  // position, not from the start of the file.
  const FileOffset start = file_writer->Seek(0, SEEK_CUR);
  if (start < 0)
    return false;
  // A zero signature during the main write means a cut or failed write leaves a file that does not
  // begin with the signature.
  header_.Signature = 0;
  if (!MinidumpWritable::WriteEverything(file_writer))
    return false;
  const FileOffset end = file_writer->Seek(0, SEEK_CUR);
  if (end < 0)
    return false;
  header_.Signature = kMinidumpSignature;
  // Seeks back, rewrites only the header, now signed, and returns to the end so the caller's
  // position follows the dump.
  if (file_writer->Seek(start, SEEK_SET) != start)
    return false;
  if (!file_writer->Write(&header_, sizeof(header_)))
    return false;
  return file_writer->Seek(end, SEEK_SET) == end;
}

}  // namespace snagwell
