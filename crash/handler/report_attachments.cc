#include "crash/handler/report_attachments.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/files/file_kind.h"
#include "base/logging.h"
#include "crash/client/crash_report_database.h"
#include "crash/snapshot/exception_snapshot.h"
#include "crash/snapshot/memory_snapshot.h"
#include "crash/snapshot/module_snapshot.h"
#include "crash/snapshot/process_snapshot.h"
#include "crash/snapshot/thread_snapshot.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

namespace {

// Names as the file system compares them: attachment names are ASCII (the report refuses
// any other), and "LOG.txt" and "log.txt" name one file.
std::string Folded(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// `name` as the file system stores it: without the dots and spaces it ends with ("log." and
// "log " are stored as "log").
std::string StoredName(std::string name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' '))
    name.pop_back();
  return name;
}

// `name`, or when an earlier attachment has it, "<stem>-<n><extension>" for the least n from
// 2 that is none of `listed` (every file name of the list) and none of `given`.
std::string DistinctName(const std::string& name, const std::set<std::string>& listed,
                         const std::set<std::string>& given) {
  if (!given.count(Folded(name)))
    return name;
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  for (size_t n = 2;; ++n) {
    const std::string candidate = stem + "-" + std::to_string(n) + extension;
    const std::string folded = Folded(candidate);
    if (!listed.count(folded) && !given.count(folded))
      return candidate;
  }
}

}  // namespace

ReportAttachments::ReportAttachments(const std::vector<base::FilePath>& paths,
                                     NewCrashReport* report, uint64_t budget) {
  std::set<std::string> listed;
  for (const base::FilePath& path : paths)
    listed.insert(Folded(StoredName(path.BaseName().AsUTF8Unsafe())));
  std::set<std::string> given;
  for (const base::FilePath& path : paths) {
    // Only a regular file is read: a device ("COM1") or a FIFO could keep the copy waiting
    // for ever, a host device such as Wine's Z:\dev\zero never ends, and a directory has
    // nothing to copy.
    base::FileKind kind = base::FileKind::kMissing;
    base::File file = base::OpenRegularFile(
        path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_SHARE_DELETE, &kind);
    if (kind != base::FileKind::kMissing && kind != base::FileKind::kRegular) {
      LOG(ERROR) << "attachment " << path.AsUTF8Unsafe() << " is " << base::DescribeFileKind(kind)
                 << ", not a file, skipping";
      continue;
    }
    if (!file.IsValid()) {
      PLOG(ERROR) << "attachment " << path.AsUTF8Unsafe() << " couldn't be opened, skipping";
      continue;
    }
    // What the file holds now is all that is read of it: what is appended later is not.
    const int64_t length = file.GetLength();
    if (length < 0) {
      PLOG(ERROR) << "attachment " << path.AsUTF8Unsafe() << " has no size, skipping";
      continue;
    }
    Attachment attachment;
    const std::string stored = StoredName(path.BaseName().AsUTF8Unsafe());
    if (stored.empty()) {
      LOG(ERROR) << "attachment " << path.AsUTF8Unsafe() << " has no file name, skipping";
      continue;
    }
    attachment.name = DistinctName(stored, listed, given);
    attachment.writer = report->CreateAttachment(attachment.name);
    if (!attachment.writer) {
      LOG(ERROR) << "attachment " << attachment.name << " couldn't be created, skipping";
      continue;
    }
    given.insert(Folded(attachment.name));
    if (attachment.name != stored) {
      LOG(WARNING) << "attachment " << path.AsUTF8Unsafe() << " attached as " << attachment.name
                   << ", an earlier one has its name";
    }
    attachment.file = std::move(file);
    attachment.size = static_cast<uint64_t>(length);
    attachment.share = std::min(attachment.size, budget);
    attachment.taken = attachment.share;
    budget -= attachment.share;
    if (attachment.share < attachment.size) {
      LOG(WARNING) << "attachment " << attachment.name << " cut to " << attachment.share << " of "
                   << attachment.size << " bytes, the report's bound";
    }
    attachments_.push_back(std::move(attachment));
  }
}

ReportAttachments::~ReportAttachments() = default;

std::string ReportAttachments::CutNote() const {
  std::string note;
  for (const Attachment& attachment : attachments_) {
    if (attachment.taken == attachment.size)
      continue;
    if (!note.empty())
      note += ", ";
    note += attachment.name + " (" + std::to_string(attachment.taken) + " of " +
            std::to_string(attachment.size) + " bytes)";
  }
  return note;
}

void ReportAttachments::Copy(WriteRoom* room) {
  for (Attachment& attachment : attachments_) {
    BorrowedFileReader reader(attachment.file.GetPlatformFile());
    const CopyResult result = CopyFileContent(&reader, attachment.writer, attachment.share, room);
    attachment.taken = result.copied;
    attachment.file.Close();
    switch (result.end) {
      case CopyEnd::kWhole:
        break;
      case CopyEnd::kSourceEnded:
        LOG(WARNING) << "attachment " << attachment.name << " ended at " << result.copied << " of "
                     << attachment.size << " bytes, cut shorter since it was opened";
        break;
      case CopyEnd::kNoRoom:
        LOG(ERROR) << "attachment " << attachment.name << " cut to " << result.copied << " of "
                   << attachment.size << " bytes, the disk's free space";
        break;
      case CopyEnd::kReadFailed:
      case CopyEnd::kWriteFailed:
        LOG(ERROR) << "attachment " << attachment.name << " couldn't be copied whole ("
                   << result.copied << " of " << attachment.size << " bytes)";
        break;
    }
  }
}

DumpRoom::Claim::Claim(Claim&& other) noexcept : room_(other.room_), held_(other.held_) {
  other.held_ = 0;
}

DumpRoom::Claim::~Claim() {
  if (held_)
    room_->Release(held_);
}

void DumpRoom::Claim::Resize(uint64_t bytes) {
  if (bytes > held_)
    room_->Hold(bytes - held_);
  else if (bytes < held_)
    room_->Release(held_ - bytes);
  held_ = bytes;
}

DumpRoom::Claim DumpRoom::ClaimForDump() {
  const uint64_t estimate = std::max(kDumpRoomFloorBytes, largest_.load());
  room_->Hold(estimate);
  return Claim(room_, estimate);
}

// static
uint64_t DumpRoom::EstimateDumpBytes(const ProcessSnapshot& snapshot) {
  // Generous sizes of each record with what it names: a thread's record, context and name;
  // a module's record, name and debug record; a memory range's descriptor; a handle's record
  // and type name; a memory map region's record.
  constexpr uint64_t kThreadBytes = 4096;
  constexpr uint64_t kModuleBytes = 4096;
  constexpr uint64_t kRangeBytes = 64;
  constexpr uint64_t kHandleBytes = 256;
  constexpr uint64_t kRegionBytes = 64;
  uint64_t bytes = 1 << 20;
  const auto add_memory = [&bytes](const std::vector<const MemorySnapshot*>& memory) {
    for (const MemorySnapshot* range : memory)
      bytes += range->Size() + kRangeBytes;
  };
  for (const ThreadSnapshot* thread : snapshot.Threads()) {
    bytes += kThreadBytes;
    if (thread->Stack())
      bytes += thread->Stack()->Size() + kRangeBytes;
    add_memory(thread->ExtraMemory());
  }
  if (snapshot.Exception())
    add_memory(snapshot.Exception()->ExtraMemory());
  add_memory(snapshot.ExtraMemory());
  for (const ModuleSnapshot* module : snapshot.Modules()) {
    bytes += kModuleBytes;
    for (const UserMinidumpStream* stream : module->CustomMinidumpStreams())
      bytes += kRangeBytes + (stream->memory() ? stream->memory()->Size() : 0);
  }
  bytes += kModuleBytes * snapshot.UnloadedModules().size() +
           kRegionBytes * snapshot.MemoryMap().size() + kHandleBytes * snapshot.Handles().size();
  return bytes;
}

DumpRoom::~DumpRoom() {
  if (const uint64_t largest = largest_.load())
    room_->Release(largest);
}

void DumpRoom::DumpWritten(uint64_t bytes) {
  uint64_t largest = largest_.load();
  while (bytes > largest) {
    if (largest_.compare_exchange_weak(largest, bytes)) {
      // The room held for a crash not yet reported grows by what this exchange added.
      room_->Hold(bytes - largest);
      return;
    }
  }
}

}  // namespace snagwell
