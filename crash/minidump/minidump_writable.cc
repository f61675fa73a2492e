#include "crash/minidump/minidump_writable.h"

#include <limits>

#include "base/logging.h"

namespace snagwell {

namespace {

bool WriteZeroes(FileWriterBase* file_writer, size_t count) {
  static constexpr uint8_t kZeroes[16] = {};
  while (count > 0) {
    const size_t chunk = count < sizeof(kZeroes) ? count : sizeof(kZeroes);
    if (!file_writer->Write(kZeroes, chunk))
      return false;
    count -= chunk;
  }
  return true;
}

}  // namespace

MinidumpWritable::MinidumpWritable() = default;
MinidumpWritable::~MinidumpWritable() = default;

void MinidumpWritable::RegisterRva(RVA* rva) {
  registered_rvas_.push_back(rva);
}

void MinidumpWritable::RegisterRva64(RVA64* rva) {
  registered_rva64s_.push_back(rva);
}

void MinidumpWritable::RegisterLocationDescriptor(MinidumpLocationDescriptor* location) {
  registered_locations_.push_back(location);
}

bool MinidumpWritable::Freeze() {
  state_ = State::kFrozen;
  for (MinidumpWritable* child : Children()) {
    if (!child->Freeze())
      return false;
  }
  return true;
}

int64_t MinidumpWritable::AssignOffsets(Phase phase, uint64_t offset,
                                        std::vector<MinidumpWritable*>* sequence) {
  size_t size = 0;
  size_t padding = 0;
  if (WritePhase() == phase) {
    sequence->push_back(this);
    size = SizeOfObject();
    if (size != 0) {
      const size_t alignment = Alignment();
      padding = (alignment - offset % alignment) % alignment;
      offset += padding;
    }
    leading_padding_ = padding;
    if (!WillWriteAtOffsetImpl(offset))
      return -1;
    if ((!registered_rvas_.empty() || !registered_locations_.empty()) &&
        offset > std::numeric_limits<uint32_t>::max()) {
      LOG(ERROR) << "offset " << offset << " out of range";
      return -1;
    }
    for (RVA* rva : registered_rvas_)
      *rva = static_cast<RVA>(offset);
    if (!registered_locations_.empty() && size > std::numeric_limits<uint32_t>::max()) {
      LOG(ERROR) << "size " << size << " out of range";
      return -1;
    }
    for (MinidumpLocationDescriptor* location : registered_locations_) {
      location->DataSize = static_cast<uint32_t>(size);
      location->Rva = static_cast<RVA>(offset);
    }
    for (RVA64* rva : registered_rva64s_)
      *rva = offset;
    state_ = State::kWritable;
  }
  uint64_t total = size;
  for (MinidumpWritable* child : Children()) {
    const int64_t taken = child->AssignOffsets(phase, offset + total, sequence);
    if (taken < 0)
      return -1;
    total += static_cast<uint64_t>(taken);
  }
  return static_cast<int64_t>(total + padding);
}

bool MinidumpWritable::WriteEverything(FileWriterBase* file_writer) {
  if (!Freeze())
    return false;
  std::vector<MinidumpWritable*> sequence;
  const int64_t early = AssignOffsets(Phase::kEarly, 0, &sequence);
  if (early < 0)
    return false;
  if (AssignOffsets(Phase::kLate, static_cast<uint64_t>(early), &sequence) < 0)
    return false;
  for (MinidumpWritable* object : sequence) {
    if (object->leading_padding_ != 0 && !WriteZeroes(file_writer, object->leading_padding_))
      return false;
    if (!object->WriteObject(file_writer))
      return false;
    object->state_ = State::kWritten;
  }
  return true;
}

MinidumpStreamWriter::MinidumpStreamWriter() = default;
MinidumpStreamWriter::~MinidumpStreamWriter() = default;

bool MinidumpStreamWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  directory_entry_.StreamType = StreamType();
  RegisterLocationDescriptor(&directory_entry_.Location);
  return true;
}

}  // namespace snagwell
