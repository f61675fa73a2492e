#include "crash/minidump/minidump_memory_writer.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "base/logging.h"

namespace snagwell {

SnapshotMemoryWriter::SnapshotMemoryWriter(const MemorySnapshot* memory) : memory_(memory) {}
SnapshotMemoryWriter::~SnapshotMemoryWriter() = default;

void SnapshotMemoryWriter::RegisterMemoryDescriptor(MinidumpMemoryDescriptor* descriptor) {
  registered_descriptors_.push_back(descriptor);
  RegisterLocationDescriptor(&descriptor->Memory);
}

bool SnapshotMemoryWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  RegisterMemoryDescriptor(&memory_descriptor_);
  return true;
}

bool SnapshotMemoryWriter::WillWriteAtOffsetImpl(uint64_t /*offset*/) {
  for (MinidumpMemoryDescriptor* descriptor : registered_descriptors_)
    descriptor->StartOfMemoryRange = memory_->Address();
  return true;
}

bool SnapshotMemoryWriter::MemorySnapshotDelegateRead(void* data, size_t size) {
  if (size == 0)
    return true;
  if (!file_writer_->Write(data, size)) {
    file_write_failed_ = true;
    return false;
  }
  bytes_written_ += size;
  return true;
}

bool SnapshotMemoryWriter::WriteObject(FileWriterBase* file_writer) {
  file_writer_ = file_writer;
  file_write_failed_ = false;
  bytes_written_ = 0;
  if (memory_->Read(this))
    return true;
  if (file_write_failed_)
    return false;
  // The range could not be read any more (the client unmapped it after the snapshot, say).
  // Its bytes are stood in for by 0xFE of the same length, so that every descriptor and every
  // later offset stays true and the dump stays complete.
  const size_t missing = memory_->Size() - std::min(bytes_written_, memory_->Size());
  LOG(WARNING) << "memory at 0x" << std::hex << memory_->Address() << std::dec << " of "
               << memory_->Size() << " bytes could not be read, written as 0xFE";
  static constexpr size_t kFillerChunk = 4096;
  uint8_t filler[kFillerChunk];
  memset(filler, 0xFE, sizeof(filler));
  for (size_t left = missing; left > 0;) {
    const size_t chunk = std::min(left, kFillerChunk);
    if (!file_writer->Write(filler, chunk))
      return false;
    left -= chunk;
  }
  return true;
}

MinidumpMemoryListWriter::MinidumpMemoryListWriter() = default;
MinidumpMemoryListWriter::~MinidumpMemoryListWriter() = default;

void MinidumpMemoryListWriter::AddFromSnapshot(
    const std::vector<const MemorySnapshot*>& memory_snapshots) {
  for (const MemorySnapshot* memory : memory_snapshots)
    owned_.push_back(std::make_unique<SnapshotMemoryWriter>(memory));
}

void MinidumpMemoryListWriter::AddNonOwnedMemory(SnapshotMemoryWriter* writer) {
  non_owned_.push_back(writer);
}

void MinidumpMemoryListWriter::CoalesceOwnedMemory() {
  // Ranges inside or next to a stack are written with the stack.
  owned_.erase(std::remove_if(owned_.begin(), owned_.end(),
                              [this](const std::unique_ptr<SnapshotMemoryWriter>& writer) {
                                for (SnapshotMemoryWriter* stack : non_owned_) {
                                  if (DetermineMergedRange(writer->UnderlyingSnapshot(),
                                                           stack->UnderlyingSnapshot(), nullptr)) {
                                    return true;
                                  }
                                }
                                return false;
                              }),
               owned_.end());
  if (owned_.empty())
    return;
  std::stable_sort(owned_.begin(), owned_.end(),
                   [](const std::unique_ptr<SnapshotMemoryWriter>& a,
                      const std::unique_ptr<SnapshotMemoryWriter>& b) {
                     return a->UnderlyingSnapshot()->Address() < b->UnderlyingSnapshot()->Address();
                   });
  owned_.erase(std::remove_if(owned_.begin(), owned_.end(),
                              [](const std::unique_ptr<SnapshotMemoryWriter>& writer) {
                                return writer->UnderlyingSnapshot()->Size() == 0;
                              }),
               owned_.end());
  if (owned_.empty())
    return;
  std::vector<std::unique_ptr<SnapshotMemoryWriter>> result;
  result.push_back(std::move(owned_[0]));
  for (size_t i = 1; i < owned_.size(); ++i) {
    SnapshotMemoryWriter* last = result.back().get();
    if (DetermineMergedRange(last->UnderlyingSnapshot(), owned_[i]->UnderlyingSnapshot(),
                             nullptr)) {
      std::unique_ptr<const MemorySnapshot> merged =
          last->UnderlyingSnapshot()->MergeWithOtherSnapshot(owned_[i]->UnderlyingSnapshot());
      if (merged) {
        last->SetSnapshot(merged.get());
        merged_snapshots_.push_back(std::move(merged));
        continue;
      }
    }
    result.push_back(std::move(owned_[i]));
  }
  owned_ = std::move(result);
}

bool MinidumpMemoryListWriter::Freeze() {
  CoalesceOwnedMemory();
  all_ = non_owned_;
  for (const auto& writer : owned_)
    all_.push_back(writer.get());
  if (!MinidumpStreamWriter::Freeze())
    return false;
  if (all_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "memory_region_count " << all_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(all_.size());
  return true;
}

size_t MinidumpMemoryListWriter::SizeOfObject() {
  return sizeof(uint32_t) + all_.size() * sizeof(MinidumpMemoryDescriptor);
}

std::vector<MinidumpWritable*> MinidumpMemoryListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& writer : owned_)
    children.push_back(writer.get());
  return children;
}

bool MinidumpMemoryListWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  for (SnapshotMemoryWriter* writer : all_)
    iovecs.push_back({writer->MinidumpMemoryDescriptorRecord(), sizeof(MinidumpMemoryDescriptor)});
  return file_writer->WriteIoVec(&iovecs);
}

}  // namespace snagwell
