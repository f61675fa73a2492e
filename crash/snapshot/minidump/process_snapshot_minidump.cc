/*
 * Reads a minidump back into the ProcessSnapshot interface. Initialize wraps the caller's reader
 * in a BoundedFileReader that caps the total bytes read, points file_reader_ at it only for the
 * duration, reads the header and stream directory, and builds a type-to-location map that rejects
 * duplicate types. It then runs the stream initializers in a fixed order that their shared state
 * needs: library info before modules (the module links), misc info before system info
 * (full_version_), system info before threads and the exception (arch_). With kKept the objects
 * read are owned in vectors that the accessors expose as raw pointers; with kReadThrough they are
 * checked and then dropped.
 */
#include "crash/snapshot/minidump/process_snapshot_minidump.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/snapshot/minidump/minidump_annotation_reader.h"
#include "crash/snapshot/minidump/minidump_frame.h"
#include "crash/snapshot/minidump/minidump_string_reader.h"

namespace snagwell {

namespace {

// A memory map region as the memory info list stores it.
class MemoryMapRegionSnapshotMinidump final : public MemoryMapRegionSnapshot {
 public:
  explicit MemoryMapRegionSnapshotMinidump(const MinidumpMemoryInfo& info) {
    // The two layouts must be the same size for the memcpy to copy the whole record.
    static_assert(sizeof(info) == sizeof(memory_info_));
    memcpy(&memory_info_, &info, sizeof(info));
  }
  const MEMORY_BASIC_INFORMATION64& AsMinidumpMemoryInfo() const override { return memory_info_; }

 private:
  MEMORY_BASIC_INFORMATION64 memory_info_;
};

// How much one read of a minidump may pull from its file, as a multiple of the file's size:
// a well-formed dump reads each byte about once (a thread's stack twice: as the thread's and
// as part of the memory list).
constexpr uint64_t kReadBudgetFactor = 4;
// The slack keeps small files readable: a 1000-byte file gets a budget of 4000 + 65536 = 69536
// bytes.
constexpr uint64_t kReadBudgetSlack = 64 * 1024;

// The library info stream must hold at least 52 bytes; the reserved field is read only when the
// stream reaches 56 bytes and the address mask only when it reaches 64, so shorter records leave
// them zero.
constexpr uint32_t kSnagwellInfoMinimumSize = 52;
constexpr uint32_t kSnagwellInfoReservedEnd = 56;
constexpr uint32_t kSnagwellInfoMaskEnd = 64;
// The misc info stream's DataSize must equal one of these exactly; any other size fails
// InitializeMiscInfo.
constexpr uint32_t kMiscInfoSizes[] = {24, 44, 232, 832, 1364};
constexpr uint32_t kExceptionStreamSize = sizeof(MinidumpExceptionStream);

// Types 0x10000 and above are outside the standard streams; the library's own range is not
// custom.
bool IsCustomStreamType(uint32_t type) {
  // For example 0x10000 and 0x53580000 are custom, while 0x53570001 and 0x0000FFFF are not.
  return type >= 0x10000 && !(type >= 0x53570001 && type <= 0x5357FFFF);
}

// The database's judge of a dump: this reader, reading it through.
class MinidumpUnlistedDumpReader final : public UnlistedDumpReader {
 public:
  // Refused when Initialize fails, kNoStreams when the directory lists no streams, and kRead
  // otherwise.
  DumpReading Read(FileReaderBase* file) const override {
    ProcessSnapshotMinidump snapshot;
    if (!snapshot.Initialize(file, MinidumpPayload::kReadThrough))
      return DumpReading::kRefused;
    return snapshot.StreamCount() ? DumpReading::kRead : DumpReading::kNoStreams;
  }
};

void LogProcessNotInMinidump(const char* operation) {
  LOG(ERROR) << "ProcessSnapshotMinidump::" << operation << ": not in a minidump read back";
}

}  // namespace

ProcessSnapshotMinidump::ProcessSnapshotMinidump() = default;
ProcessSnapshotMinidump::~ProcessSnapshotMinidump() = default;

bool ProcessSnapshotMinidump::Initialize(FileReaderBase* file_reader, MinidumpPayload payload) {
  payload_ = payload;
  // Seeking to the end gives the file size for the read budget; the position does not matter since
  // the header read seeks back to 0.
  const FileOffset file_size = file_reader->Seek(0, SEEK_END);
  if (file_size < 0)
    return false;
  // The bounded reader lives on this stack frame, so file_reader_ must be cleared before returning
  // or it would dangle.
  BoundedFileReader bounded(
      file_reader, static_cast<uint64_t>(file_size) * kReadBudgetFactor + kReadBudgetSlack);
  file_reader_ = &bounded;
  // The lambda lets every early return still reach the reset of file_reader_ below.
  const bool result = [&] {
    if (!file_reader_->SeekSet(0) || !file_reader_->ReadExactly(&header_, sizeof(header_)))
      return false;
    if (header_.Signature != kMinidumpSignature) {
      LOG(ERROR) << "minidump signature mismatch";
      return false;
    }
    if (header_.Version != kMinidumpVersion) {
      LOG(ERROR) << "minidump version mismatch";
      return false;
    }
    // The directory grows only as its entries are read: a count the file cannot hold fails
    // at the end of the file.
    if (!ReadRecords(file_reader_, header_.StreamDirectoryRva, header_.NumberOfStreams,
                     &stream_directory_)) {
      return false;
    }
    // A repeated stream type fails the read, so FindStream never has to choose between two
    // entries.
    for (const MinidumpDirectory& entry : stream_directory_) {
      if (!stream_map_.emplace(entry.StreamType, entry.Location).second) {
        LOG(ERROR) << "duplicate streams for type " << entry.StreamType;
        return false;
      }
    }
    // The && chain stops at the first failing step; the frame check runs last, once every stream
    // has been read.
    return InitializeSnagwellInfo() && InitializeMiscInfo() && InitializeModules() &&
           InitializeSystemSnapshot() && InitializeMemoryInfo() && InitializeExtraMemory() &&
           InitializeThreads() && InitializeCustomStreams() && InitializeExceptionSnapshot() &&
           FrameIsReadable(static_cast<uint64_t>(file_size));
  }();
  file_reader_ = nullptr;
  return result;
}

bool ProcessSnapshotMinidump::FrameIsReadable(uint64_t file_size) {
  // The one definition of a readable frame, which the report database judges dumps by too:
  // what the streams' own checks above let through (a range past the end of the file that
  // is read only when asked for, a list longer than its count) fails here.
  std::string why;
  const MinidumpFrame frame = CheckMinidumpFrame(file_reader_, file_size, &why);
  // Only a whole or empty frame is accepted; every other result logs the reason CheckMinidumpFrame
  // gave.
  if (frame == MinidumpFrame::kWhole || frame == MinidumpFrame::kEmpty)
    return true;
  LOG(ERROR) << "minidump frame: " << why;
  return false;
}

const MinidumpLocationDescriptor* ProcessSnapshotMinidump::FindStream(uint32_t type) const {
  const auto it = stream_map_.find(type);
  // The pointer is into stream_map_, which is not changed after the directory loop in Initialize.
  return it == stream_map_.end() ? nullptr : &it->second;
}

bool ProcessSnapshotMinidump::InitializeSnagwellInfo() {
  const MinidumpLocationDescriptor* stream = FindStream(kMinidumpStreamTypeSnagwellInfo);
  if (!stream)
    return true;
  if (stream->DataSize < kSnagwellInfoMinimumSize) {
    LOG(ERROR) << "snagwell_info size mismatch";
    return false;
  }
  // Only the first 52 bytes are read here; the optional trailing fields follow from the same
  // position.
  if (!file_reader_->SeekSet(stream->Rva) ||
      !file_reader_->ReadExactly(&snagwell_info_, kSnagwellInfoMinimumSize)) {
    return false;
  }
  // Zeroing first means a short stream leaves them zero: a 56-byte stream reads the reserved field
  // but leaves address_mask at 0.
  snagwell_info_.reserved = 0;
  snagwell_info_.address_mask = 0;
  if (stream->DataSize >= kSnagwellInfoReservedEnd &&
      !file_reader_->ReadExactly(&snagwell_info_.reserved, sizeof(snagwell_info_.reserved))) {
    return false;
  }
  if (stream->DataSize >= kSnagwellInfoMaskEnd &&
      !file_reader_->ReadExactly(&snagwell_info_.address_mask,
                                 sizeof(snagwell_info_.address_mask))) {
    return false;
  }
  if (snagwell_info_.version != 1) {
    LOG(ERROR) << "snagwell_info version mismatch";
    return false;
  }
  return ReadMinidumpSimpleStringDictionary(file_reader_, snagwell_info_.simple_annotations,
                                            &annotations_simple_map_);
}

bool ProcessSnapshotMinidump::InitializeMiscInfo() {
  const MinidumpLocationDescriptor* stream = FindStream(kMinidumpStreamTypeMiscInfo);
  if (!stream)
    return true;
  if (!file_reader_->SeekSet(stream->Rva))
    return false;
  bool known_size = false;
  for (uint32_t size : kMiscInfoSizes)
    known_size |= stream->DataSize == size;
  if (!known_size) {
    LOG(ERROR) << "misc_info size mismatch";
    return false;
  }
  // Zeroing the struct leaves every field past a smaller record's size at zero, since only
  // DataSize bytes are read into it.
  MinidumpMiscInfo5 info;
  memset(&info, 0, sizeof(info));
  if (!file_reader_->ReadExactly(&info, stream->DataSize))
    return false;
  if (stream->DataSize >= kMinidumpMiscInfo4Size) {
    const size_t units = sizeof(info.BuildString) / sizeof(info.BuildString[0]);
    size_t length = 0;
    // The scan stops at the first zero unit or at the array's end, so a BuildString with no
    // terminator still has a bounded length.
    while (length < units && info.BuildString[length] != 0)
      ++length;
    const std::string build = base::UTF16ToUTF8(std::u16string_view(info.BuildString, length));
    // Only the text before the first ';' is kept: "10.0.1;extra" gives "10.0.1", and a string with
    // no ';' is kept whole.
    full_version_ = build.substr(0, build.find(';'));
  }
  process_id_ = info.ProcessId;
  create_time_ = info.ProcessCreateTime;
  user_time_ = info.ProcessUserTime;
  kernel_time_ = info.ProcessKernelTime;
  return true;
}

bool ProcessSnapshotMinidump::InitializeModuleSnagwellInfoLinks(
    std::map<uint32_t, MinidumpLocationDescriptor>* links) {
  links->clear();
  if (snagwell_info_.version != 1)
    return false;
  const MinidumpLocationDescriptor& location = snagwell_info_.module_list;
  if (location.Rva == 0)
    return true;
  uint32_t count;
  if (location.DataSize < sizeof(count)) {
    LOG(ERROR) << "module_snagwell_info_list size mismatch";
    return false;
  }
  if (!file_reader_->SeekSet(location.Rva) || !file_reader_->ReadExactly(&count, sizeof(count)))
    return false;
  // The product is taken in 64 bits so a huge count cannot wrap; a count of 2 requires DataSize =
  // 2 × the link size + 4.
  if (uint64_t{count} * sizeof(MinidumpModuleSnagwellInfoLink) + sizeof(count) !=
      location.DataSize) {
    LOG(ERROR) << "module_snagwell_info_list size mismatch";
    return false;
  }
  std::vector<MinidumpModuleSnagwellInfoLink> entries;
  if (!ReadRecords(file_reader_, uint64_t{location.Rva} + sizeof(count), count, &entries))
    return false;
  for (const MinidumpModuleSnagwellInfoLink& entry : entries) {
    // Two links for the same module index fail the read rather than letting one silently win.
    if (!links->emplace(entry.minidump_module_list_index, entry.location).second) {
      LOG(WARNING) << "duplicate module_snagwell_info_list minidump_module_list_index "
                   << entry.minidump_module_list_index;
      return false;
    }
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeModules() {
  const MinidumpLocationDescriptor* stream = FindStream(kMinidumpStreamTypeModuleList);
  if (!stream)
    return true;
  std::map<uint32_t, MinidumpLocationDescriptor> links;
  if (!InitializeModuleSnagwellInfoLinks(&links))
    return false;
  uint32_t count;
  if (stream->DataSize < sizeof(count)) {
    LOG(ERROR) << "module_list size mismatch";
    return false;
  }
  if (!file_reader_->SeekSet(stream->Rva) || !file_reader_->ReadExactly(&count, sizeof(count)))
    return false;
  // The exact-size check is in 64 bits: a count of 3 requires DataSize = 3 ×
  // sizeof(MinidumpModule) + 4.
  if (uint64_t{count} * sizeof(MinidumpModule) + sizeof(count) != stream->DataSize) {
    LOG(ERROR) << "module_list size mismatch";
    return false;
  }
  for (uint32_t index = 0; index < count; ++index) {
    // Each record's RVA is computed rather than read sequentially, because a module's Initialize
    // seeks elsewhere for its name and CodeView record.
    const RVA rva = stream->Rva + sizeof(count) + index * static_cast<RVA>(sizeof(MinidumpModule));
    const auto link = links.find(index);
    auto module = std::make_unique<ModuleSnapshotMinidump>();
    // A module receives a link only when the library info list had an entry for its index.
    if (!module->Initialize(file_reader_, rva, link == links.end() ? nullptr : &link->second))
      return false;
    // With kReadThrough each module is still fully initialized so its checks run, and is then
    // dropped.
    if (payload_ == MinidumpPayload::kKept)
      modules_.push_back(std::move(module));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeSystemSnapshot() {
  const MinidumpLocationDescriptor* stream = FindStream(kMinidumpStreamTypeSystemInfo);
  if (!stream)
    return true;
  // Only a smaller stream fails; bytes beyond the struct are not read.
  if (stream->DataSize < sizeof(MinidumpSystemInfo)) {
    LOG(ERROR) << "system info size mismatch";
    return false;
  }
  // full_version_ comes from the misc info stream, so InitializeMiscInfo must run first.
  if (!system_.Initialize(file_reader_, stream->Rva, full_version_))
    return false;
  // arch_ is later passed to every thread and to the exception snapshot for reading their
  // contexts.
  arch_ = system_.GetCPUArchitecture();
  return true;
}

bool ProcessSnapshotMinidump::InitializeMemoryInfo() {
  const MinidumpLocationDescriptor* stream = FindStream(kMinidumpStreamTypeMemoryInfoList);
  if (!stream)
    return true;
  MinidumpMemoryInfoList list;
  if (stream->DataSize < sizeof(list)) {
    LOG(ERROR) << "memory_info_list size mismatch";
    return false;
  }
  if (!file_reader_->SeekSet(stream->Rva) || !file_reader_->ReadExactly(&list, sizeof(list)))
    return false;
  // The header and entry sizes must equal this reader's structs exactly; otherwise the read fails
  // without a log message.
  if (list.SizeOfHeader != sizeof(list) || list.SizeOfEntry != sizeof(MinidumpMemoryInfo))
    return false;
  // The first test bounds the count so that the product plus the header cannot exceed UINT32_MAX
  // before it is compared with DataSize.
  if (list.NumberOfEntries > (uint64_t{UINT32_MAX} - sizeof(list)) / sizeof(MinidumpMemoryInfo) ||
      list.NumberOfEntries * sizeof(MinidumpMemoryInfo) + sizeof(list) != stream->DataSize) {
    LOG(ERROR) << "memory_info_list size mismatch";
    return false;
  }
  // The entries follow the header directly and are read in sequence with no seeks.
  for (uint64_t i = 0; i < list.NumberOfEntries; ++i) {
    MinidumpMemoryInfo info;
    if (!file_reader_->ReadExactly(&info, sizeof(info)))
      return false;
    if (payload_ == MinidumpPayload::kKept)
      mem_regions_.push_back(std::make_unique<MemoryMapRegionSnapshotMinidump>(info));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeExtraMemory() {
  const MinidumpLocationDescriptor* stream = FindStream(kMinidumpStreamTypeMemoryList);
  if (!stream)
    return true;
  uint32_t count;
  if (stream->DataSize < sizeof(count)) {
    LOG(ERROR) << "memory_list size mismatch";
    return false;
  }
  if (!file_reader_->SeekSet(stream->Rva) || !file_reader_->ReadExactly(&count, sizeof(count)))
    return false;
  // Each descriptor's position is computed from the first, since a memory snapshot's Initialize
  // may move the reader to the range's bytes.
  const RVA first = static_cast<RVA>(file_reader_->SeekGet());
  for (uint32_t i = 0; i < count; ++i) {
    auto memory = std::make_unique<MemorySnapshotMinidump>();
    if (!memory->Initialize(file_reader_,
                            first + i * static_cast<RVA>(sizeof(MinidumpMemoryDescriptor)),
                            payload_)) {
      return false;
    }
    if (payload_ == MinidumpPayload::kKept)
      extra_memory_.push_back(std::move(memory));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeThreadNames() {
  const MinidumpLocationDescriptor* stream = FindStream(kMinidumpStreamTypeThreadNameList);
  if (!stream)
    return true;
  uint32_t count;
  if (stream->DataSize < sizeof(count)) {
    LOG(ERROR) << "thread_name_list size mismatch";
    return false;
  }
  if (!file_reader_->SeekSet(stream->Rva) || !file_reader_->ReadExactly(&count, sizeof(count)))
    return false;
  if (uint64_t{count} * sizeof(MinidumpThreadName) + sizeof(count) != stream->DataSize) {
    LOG(ERROR) << "thread_name_list size mismatch";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    MinidumpThreadName entry;
    std::string name;
    // Each entry is sought afresh because reading the previous name moved the reader elsewhere.
    if (!file_reader_->SeekSet(stream->Rva + sizeof(count) +
                               i * static_cast<RVA>(sizeof(MinidumpThreadName))) ||
        !file_reader_->ReadExactly(&entry, sizeof(entry)) ||
        !ReadUtf16StringAsUtf8(file_reader_, entry.RvaOfThreadName, &name)) {
      return false;
    }
    // emplace keeps the first name for a thread ID and silently ignores later entries for the same
    // ID.
    thread_names_.emplace(entry.ThreadId, std::move(name));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeThreads() {
  const MinidumpLocationDescriptor* stream = FindStream(kMinidumpStreamTypeThreadList);
  if (!stream)
    return true;
  uint32_t count;
  if (stream->DataSize < sizeof(count)) {
    LOG(ERROR) << "thread_list size mismatch";
    return false;
  }
  if (!file_reader_->SeekSet(stream->Rva) || !file_reader_->ReadExactly(&count, sizeof(count)))
    return false;
  if (uint64_t{count} * sizeof(MinidumpThread) + sizeof(count) != stream->DataSize) {
    LOG(ERROR) << "thread_list size mismatch";
    return false;
  }
  // Names are read before the threads so that each thread can look its name up in thread_names_.
  if (!InitializeThreadNames())
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    const RVA rva = stream->Rva + sizeof(count) + i * static_cast<RVA>(sizeof(MinidumpThread));
    auto thread = std::make_unique<ThreadSnapshotMinidump>();
    if (!thread->Initialize(file_reader_, rva, arch_, thread_names_, payload_))
      return false;
    if (payload_ == MinidumpPayload::kKept)
      threads_.push_back(std::move(thread));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeCustomStreams() {
  // The directory vector is walked, not stream_map_, so custom streams keep their directory order.
  for (size_t index = 0; index < stream_directory_.size(); ++index) {
    const MinidumpDirectory& entry = stream_directory_[index];
    if (!IsCustomStreamType(entry.StreamType))
      continue;
    MinidumpCustomStream stream;
    stream.stream_type = entry.StreamType;
    if (!file_reader_->SeekSet(entry.Location.Rva) ||
        !ReadPayload(file_reader_, entry.Location.DataSize, payload_, &stream.data)) {
      char type[16];
      snprintf(type, sizeof(type), "%x", entry.StreamType);
      LOG(ERROR) << "Failed to read stream with ID 0x" << type << " at index " << index;
      return false;
    }
    if (payload_ == MinidumpPayload::kKept)
      custom_streams_.push_back(std::move(stream));
  }
  return true;
}

bool ProcessSnapshotMinidump::InitializeExceptionSnapshot() {
  const MinidumpLocationDescriptor* stream = FindStream(kMinidumpStreamTypeException);
  if (!stream)
    return true;
  // Only a stream smaller than the struct fails.
  if (stream->DataSize < kExceptionStreamSize) {
    LOG(ERROR) << "exception stream of " << stream->DataSize << " bytes is smaller than "
               << kExceptionStreamSize;
    return false;
  }
  return exception_snapshot_.Initialize(file_reader_, arch_, stream->Rva);
}

uint32_t ProcessSnapshotMinidump::ParentProcessID() const {
  LogProcessNotInMinidump("ParentProcessID");
  return 0;
}

void ProcessSnapshotMinidump::SnapshotTime(Timeval* snapshot_time) const {
  // The header stamp is in whole seconds and is cast to int32_t; microseconds are always 0.
  snapshot_time->tv_sec = static_cast<int32_t>(header_.TimeDateStamp);
  snapshot_time->tv_usec = 0;
}

void ProcessSnapshotMinidump::ProcessStartTime(Timeval* start_time) const {
  start_time->tv_sec = static_cast<int32_t>(create_time_);
  start_time->tv_usec = 0;
}

void ProcessSnapshotMinidump::ProcessCPUTimes(Timeval* user_time, Timeval* system_time) const {
  user_time->tv_sec = static_cast<int32_t>(user_time_);
  user_time->tv_usec = 0;
  system_time->tv_sec = static_cast<int32_t>(kernel_time_);
  system_time->tv_usec = 0;
}

void ProcessSnapshotMinidump::ReportID(UUID* report_id) const {
  // The raw bytes are copied; with no library info stream they are all zero from snagwell_info_'s
  // initializer.
  memcpy(report_id, snagwell_info_.report_id, sizeof(*report_id));
}

void ProcessSnapshotMinidump::ClientID(UUID* client_id) const {
  memcpy(client_id, snagwell_info_.client_id, sizeof(*client_id));
}

std::vector<const ModuleSnapshot*> ProcessSnapshotMinidump::Modules() const {
  std::vector<const ModuleSnapshot*> modules;
  for (const auto& module : modules_)
    modules.push_back(module.get());
  return modules;
}

std::vector<UnloadedModuleSnapshot> ProcessSnapshotMinidump::UnloadedModules() const {
  LogProcessNotInMinidump("UnloadedModules");
  return {};
}

std::vector<const ThreadSnapshot*> ProcessSnapshotMinidump::Threads() const {
  std::vector<const ThreadSnapshot*> threads;
  for (const auto& thread : threads_)
    threads.push_back(thread.get());
  return threads;
}

const ExceptionSnapshot* ProcessSnapshotMinidump::Exception() const {
  // Null when the dump had no exception stream or the snapshot did not become valid.
  return exception_snapshot_.IsValid() ? &exception_snapshot_ : nullptr;
}

std::vector<const MemoryMapRegionSnapshot*> ProcessSnapshotMinidump::MemoryMap() const {
  std::vector<const MemoryMapRegionSnapshot*> regions;
  for (const auto& region : mem_regions_)
    regions.push_back(region.get());
  return regions;
}

std::vector<HandleSnapshot> ProcessSnapshotMinidump::Handles() const {
  LogProcessNotInMinidump("Handles");
  return {};
}

std::vector<const MemorySnapshot*> ProcessSnapshotMinidump::ExtraMemory() const {
  std::vector<const MemorySnapshot*> memory;
  for (const auto& range : extra_memory_)
    memory.push_back(range.get());
  return memory;
}

std::unique_ptr<UnlistedDumpReader> InstallDumpReader() {
  // The reader installed before this one is handed back to the caller.
  return SetUnlistedDumpReader(std::make_unique<MinidumpUnlistedDumpReader>());
}

}  // namespace snagwell
