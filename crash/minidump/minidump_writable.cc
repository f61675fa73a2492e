/*
 * Carries out the layout and write passes for a tree of MinidumpWritable objects. LayOut freezes
 * the root, then walks the tree with AssignOffsets once per phase. Each walk places every object
 * of that phase after the previous one with alignment padding, fills its registered RVAs and
 * locations, and appends it to one shared sequence. WriteEverything replays that sequence, writing
 * each object's padding and then its bytes through LaidOutObjectWriter, which refuses bytes beyond
 * the laid-out size; afterwards a check catches objects that wrote fewer. MinidumpStreamWriter
 * registers its directory entry's location at freeze time so the entry is filled by the offset
 * pass.
 */
#include "crash/minidump/minidump_writable.h"

#include <limits>

#include "base/logging.h"

namespace snagwell {

namespace {

// Writes padding in chunks of at most 16 bytes from a static zero buffer; e.g. 37 bytes go out as
// 16, 16 and 5. A count of 0 writes nothing.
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

// Hands one object's bytes on to the file and holds the object to the size it was laid out
// with: bytes past it are refused before they reach the file, so every later offset stays
// true and the dump never outgrows its layout.
class LaidOutObjectWriter final : public FileWriterBase {
 public:
  LaidOutObjectWriter(FileWriterBase* file_writer, size_t size)
      : file_writer_(file_writer), size_(size) {}

  bool Write(const void* data, size_t size) override {
    // size_ - written_ is the remaining allowance and never wraps, because written_ never exceeds
    // size_; comparing this way also avoids overflowing written_ + size.
    if (size > size_ - written_)
      return Overrun();
    if (!file_writer_->Write(data, size))
      return false;
    written_ += size;
    return true;
  }
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override {
    size_t size = 0;
    for (const WritableIoVec& iovec : *iovecs) {
      // Checks every buffer against what is left after the earlier ones, so an oversized call is
      // refused whole, before any byte reaches the file.
      if (iovec.iov_len > size_ - written_ - size)
        return Overrun();
      size += iovec.iov_len;
    }
    if (!file_writer_->WriteIoVec(iovecs))
      return false;
    // Counted only after the underlying write succeeds.
    written_ += size;
    return true;
  }
  // An object writes front to back.
  FileOffset Seek(FileOffset, int32_t) override {
    LOG(ERROR) << "a minidump object may not seek";
    return -1;
  }

  size_t written() const { return written_; }

 private:
  bool Overrun() {
    LOG(ERROR) << "minidump object writes past its " << size_ << " laid-out bytes";
    return false;
  }

  FileWriterBase* file_writer_;
  size_t size_;
  size_t written_ = 0;
};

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
  // Marks the object frozen before its children; a failing child stops the walk, leaving the later
  // children unfrozen.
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
  // Only objects of the current phase take space here. Children are still visited, because an
  // object of the other phase can hang below this one.
  if (WritePhase() == phase) {
    sequence->push_back(this);
    size = SizeOfObject();
    // Recorded so that WriteEverything can hold WriteObject to exactly this many bytes.
    laid_out_size_ = size;
    if (size != 0) {
      const size_t alignment = Alignment();
      // Rounds up to the next multiple of the alignment: offset 10 with alignment 4 gives padding
      // 2 and placement at 12, while offset 12 gives padding 0. A zero-size object takes no
      // padding.
      padding = (alignment - offset % alignment) % alignment;
      offset += padding;
    }
    leading_padding_ = padding;
    // The object sees its final offset and can abort the layout by returning false.
    if (!WillWriteAtOffsetImpl(offset))
      return -1;
    // A 32-bit RVA cannot hold an offset past 4 GiB. This only matters when such a field is
    // registered, so objects with only 64-bit RVAs may lie beyond that point.
    if ((!registered_rvas_.empty() || !registered_locations_.empty()) &&
        offset > std::numeric_limits<uint32_t>::max()) {
      LOG(ERROR) << "offset " << offset << " out of range";
      return -1;
    }
    for (RVA* rva : registered_rvas_)
      *rva = static_cast<RVA>(offset);
    // The size must fit the 32-bit DataSize only when a location descriptor will receive it.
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
    // Children are placed right after this object's own bytes; total accumulates each child's
    // bytes including its padding.
    const int64_t taken = child->AssignOffsets(phase, offset + total, sequence);
    if (taken < 0)
      return -1;
    total += static_cast<uint64_t>(taken);
  }
  // Includes this object's own padding, so the parent's running offset lands after everything.
  // E.g. at offset 10 with alignment 4 and size 8, the object returns 10 and the next object
  // starts at 20.
  return static_cast<int64_t>(total + padding);
}

bool MinidumpWritable::LayOut(uint64_t* bytes) {
  if (layout_ == Layout::kNone) {
    // Marked failed up front so that every early return leaves the layout failed and later calls
    // refuse it.
    layout_ = Layout::kFailed;
    std::vector<MinidumpWritable*> sequence;
    if (!Freeze()) {
      LOG(ERROR) << "minidump layout failed: the contents cannot be fixed";
      return false;
    }
    // The early phase starts at 0 and the late phase starts where the early one ended. Both phases
    // append to one sequence, so all early objects are written before any late one.
    const int64_t early = AssignOffsets(Phase::kEarly, 0, &sequence);
    const int64_t late =
        early < 0 ? -1 : AssignOffsets(Phase::kLate, static_cast<uint64_t>(early), &sequence);
    if (late < 0) {
      LOG(ERROR) << "minidump layout failed: an offset or size is out of range";
      return false;
    }
    sequence_ = std::move(sequence);
    // Both values are non-negative here, so their sum is the number of bytes that WriteEverything
    // will produce.
    laid_out_bytes_ = static_cast<uint64_t>(early) + static_cast<uint64_t>(late);
    layout_ = Layout::kDone;
  } else if (layout_ == Layout::kFailed) {
    LOG(ERROR) << "minidump layout failed before";
    return false;
  }
  *bytes = laid_out_bytes_;
  return true;
}

bool MinidumpWritable::WriteEverything(FileWriterBase* file_writer) {
  uint64_t bytes = 0;
  if (!LayOut(&bytes))
    return false;
  for (MinidumpWritable* object : sequence_) {
    // Padding is written just as the layout counted it, so the object's bytes start at its
    // assigned offset.
    if (object->leading_padding_ != 0 && !WriteZeroes(file_writer, object->leading_padding_))
      return false;
    LaidOutObjectWriter object_writer(file_writer, object->laid_out_size_);
    if (!object->WriteObject(&object_writer))
      return false;
    // A short write would shift every later object away from its recorded offset; writing too much
    // was already refused by object_writer.
    if (object_writer.written() != object->laid_out_size_) {
      LOG(ERROR) << "minidump object wrote " << object_writer.written() << " of its "
                 << object->laid_out_size_ << " laid-out bytes";
      return false;
    }
    object->state_ = State::kWritten;
  }
  return true;
}

MinidumpStreamWriter::MinidumpStreamWriter() = default;
MinidumpStreamWriter::~MinidumpStreamWriter() = default;

bool MinidumpStreamWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  // Filled at freeze, before offsets are assigned, so the entry's location receives this stream's
  // size and offset in the offset pass.
  directory_entry_.StreamType = StreamType();
  RegisterLocationDescriptor(&directory_entry_.Location);
  return true;
}

}  // namespace snagwell
