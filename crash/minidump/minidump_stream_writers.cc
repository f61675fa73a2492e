/*
 * Builds three minidump streams from snapshot data: a memory info list copied entry by entry from
 * memory map regions, a handle data stream whose descriptors point to shared UTF-16 type name
 * strings, and user streams whose bytes come from either a module's memory snapshot or a
 * UserStreamDataSource. Each writer follows the same sequence. InitializeFromSnapshot fills plain
 * records, and Freeze fixes counts and registers RVA fields. SizeOfObject reports the byte size,
 * and WriteObject emits the header and then the records in one WriteIoVec call.
 */
#include "crash/minidump/minidump_stream_writers.h"

#include <string.h>

#include <limits>

#include "base/logging.h"

namespace snagwell {

void MinidumpMemoryInfoListWriter::InitializeFromSnapshot(
    const std::vector<const MemoryMapRegionSnapshot*>& regions) {
  // The memcpy below depends on this: each region's MEMORY_BASIC_INFORMATION64 is copied byte for
  // byte into a MinidumpMemoryInfo, so the two layouts must match exactly.
  static_assert(sizeof(MinidumpMemoryInfo) == sizeof(MEMORY_BASIC_INFORMATION64));
  for (const MemoryMapRegionSnapshot* region : regions) {
    MinidumpMemoryInfo entry;
    memcpy(&entry, &region->AsMinidumpMemoryInfo(), sizeof(entry));
    entries_.push_back(entry);
  }
}

bool MinidumpMemoryInfoListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze())
    return false;
  // The header records its own size and the entry size so a reader can step over entries;
  // NumberOfEntries is taken from the vector as InitializeFromSnapshot left it.
  header_.SizeOfHeader = sizeof(MinidumpMemoryInfoList);
  header_.SizeOfEntry = sizeof(MinidumpMemoryInfo);
  header_.NumberOfEntries = entries_.size();
  return true;
}

size_t MinidumpMemoryInfoListWriter::SizeOfObject() {
  return sizeof(header_) + entries_.size() * sizeof(MinidumpMemoryInfo);
}

bool MinidumpMemoryInfoListWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&header_, sizeof(header_)}};
  // With no regions only the header is written, which matches SizeOfObject's sizeof(header_) plus
  // zero entries.
  if (!entries_.empty())
    iovecs.push_back({entries_.data(), entries_.size() * sizeof(MinidumpMemoryInfo)});
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpHandleDataWriter::MinidumpHandleDataWriter() = default;
MinidumpHandleDataWriter::~MinidumpHandleDataWriter() = default;

void MinidumpHandleDataWriter::InitializeFromSnapshot(const std::vector<HandleSnapshot>& handles) {
  for (const HandleSnapshot& handle : handles) {
    MinidumpHandleDescriptor descriptor = {};
    descriptor.Handle = handle.handle;
    descriptor.Attributes = handle.attributes;
    descriptor.GrantedAccess = handle.granted_access;
    descriptor.HandleCount = handle.handle_count;
    descriptor.PointerCount = handle.pointer_count;
    // Only one UTF-16 writer is made per distinct non-empty type name. For example, handles typed
    // File, File, Event and one with no name give four descriptors but two string writers, and the
    // unnamed one keeps TypeNameRva 0 from the zeroed descriptor.
    if (!handle.type_name.empty() && strings_.find(handle.type_name) == strings_.end()) {
      auto string = std::make_unique<MinidumpUTF16StringWriter>();
      string->SetUTF8(handle.type_name);
      strings_[handle.type_name] = std::move(string);
    }
    descriptors_.push_back(descriptor);
    // type_names_ stays parallel to descriptors_, index for index, so Freeze can find each
    // descriptor's string.
    type_names_.push_back(handle.type_name);
  }
}

bool MinidumpHandleDataWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze())
    return false;
  header_.SizeOfHeader = sizeof(MinidumpHandleDataStream);
  header_.SizeOfDescriptor = sizeof(MinidumpHandleDescriptor);
  // The count must fit the 32-bit NumberOfDescriptors field; a larger list fails the freeze
  // instead of being truncated.
  if (descriptors_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "handle_count " << descriptors_.size() << " out of range";
    return false;
  }
  header_.NumberOfDescriptors = static_cast<uint32_t>(descriptors_.size());
  header_.Reserved = 0;
  // Registration waits until Freeze because descriptors_ no longer grows then; pointers into it
  // taken while push_back was still adding entries could be left dangling by reallocation. Several
  // descriptors may register against the same shared string.
  for (size_t i = 0; i < descriptors_.size(); ++i) {
    if (!type_names_[i].empty())
      strings_[type_names_[i]]->RegisterRva(&descriptors_[i].TypeNameRva);
  }
  return true;
}

size_t MinidumpHandleDataWriter::SizeOfObject() {
  return sizeof(header_) + descriptors_.size() * sizeof(MinidumpHandleDescriptor);
}

std::vector<MinidumpWritable*> MinidumpHandleDataWriter::Children() {
  std::vector<MinidumpWritable*> children;
  // Strings come back in the map's key order, one per distinct type name.
  for (const auto& [name, string] : strings_)
    children.push_back(string.get());
  return children;
}

bool MinidumpHandleDataWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&header_, sizeof(header_)}};
  if (!descriptors_.empty())
    iovecs.push_back({descriptors_.data(), descriptors_.size() * sizeof(MinidumpHandleDescriptor)});
  return file_writer->WriteIoVec(&iovecs);
}

namespace {

// Writes what a memory snapshot or a data source delivers.
class WritingDelegate final : public MemorySnapshot::Delegate,
                              public UserStreamDataSource::Delegate {
 public:
  explicit WritingDelegate(FileWriterBase* file_writer) : file_writer_(file_writer) {}
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    // A zero-length read succeeds without calling the file writer, and the same holds for the data
    // source path below.
    return size == 0 || file_writer_->Write(data, size);
  }
  bool ExtensionStreamDataSourceRead(const void* data, size_t size) override {
    return size == 0 || file_writer_->Write(data, size);
  }

 private:
  FileWriterBase* file_writer_;
};

}  // namespace

MinidumpUserStreamWriter::MinidumpUserStreamWriter() = default;
MinidumpUserStreamWriter::~MinidumpUserStreamWriter() = default;

void MinidumpUserStreamWriter::InitializeFromSnapshot(const UserMinidumpStream* stream) {
  // The memory snapshot is borrowed, so the stream it came from must outlive this writer.
  stream_type_ = stream->stream_type();
  memory_ = stream->memory();
}

void MinidumpUserStreamWriter::InitializeFromUserStreamDataSource(
    std::unique_ptr<UserStreamDataSource> data_source) {
  stream_type_ = data_source->stream_type();
  data_source_ = std::move(data_source);
}

size_t MinidumpUserStreamWriter::SizeOfObject() {
  // A data source, when present, takes precedence over memory_; with neither, the stream is empty
  // and WriteObject succeeds after writing nothing.
  if (data_source_)
    return data_source_->StreamDataSize();
  return memory_ ? memory_->Size() : 0;
}

bool MinidumpUserStreamWriter::WriteObject(FileWriterBase* file_writer) {
  WritingDelegate delegate(file_writer);
  // The bytes written here must total what SizeOfObject reported through the same branch.
  if (data_source_)
    return data_source_->ReadStreamData(&delegate);
  return memory_ ? memory_->Read(&delegate) : true;
}

}  // namespace snagwell
